// Detached CMS signatures: what makes one the signature of given bytes.
// The fixtures are made by tests/support/signing.sh (manifest-signatures);
// the test root is trusted in this prefix's machine Root store (the fixture
// trusted_test_root), the look-alike's self-signed certificate is not.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/cms.h"
#include "windows_test_support.h"

namespace {

using platform::cms::VerifyDetached;
using test_support::BuildPath;
using test_support::ReadFile;

// Every fixture of this file is read from signing\manifest under the build folder.
std::string Fixture(const std::string& name) { return ReadFile(BuildPath("signing\\manifest\\" + name)); }

TEST(Cms, GivesTheSignersNameAndSigningTime) {
  const std::string manifest = Fixture("manifest.json");
  // Two signatures over the same manifest by different signers, so the name checked must come from
  // the signature itself, not from anything shared by the two.
  for (const auto& [file, name] : {std::pair{"good.p7s", "Harrowmere Test Signer"},
                                   std::pair{"other-signer.p7s", "Other Test Signer"}}) {
    auto [signer, error] = VerifyDetached(manifest, Fixture(file));
    ASSERT_FALSE(error) << file << ": " << error.text();
    EXPECT_EQ(signer.name, name);
    // signing_time is optional, and a signature carrying none fails here.
    ASSERT_TRUE(signer.signing_time) << file;
    // Made when this build made its fixtures.
    EXPECT_LT(*signer.signing_time, platform::clock::UnixNow() + 60);
    // 30 * 86400 is 2,592,000 seconds, thirty days, so fixtures older than that fail. The
    // 60-second margin above lets a signing time that is slightly ahead of this clock pass.
    EXPECT_GT(*signer.signing_time, platform::clock::UnixNow() - 30 * 86400);
  }
}

TEST(Cms, RefusesWhatIsNotTheTrustedSignatureOfTheseBytes) {
  const std::string manifest = Fixture("manifest.json");
  std::string changed = manifest;
  // The byte four past where "4.0.1" begins is its last digit, so the version becomes "4.0.2": the
  // content differs from what was signed by exactly one byte.
  changed[changed.find("4.0.1") + 4] = '2';
  const std::string good = Fixture("good.p7s");
  const struct {
    const char* what;
    std::string content, signature;
    const char* reason;
  } cases[] = {
      {"one byte changed", changed, good, "it is not over these bytes"},
      {"another manifest's", manifest, Fixture("other-manifest.p7s"), "it is not over these bytes"},
      {"a self-signed look-alike", manifest, Fixture("lookalike.p7s"), "does not lead to a trusted root"},
      {"another root of the same name, not carried", manifest, Fixture("foreign.p7s"),
       "does not lead to a trusted root"},
      {"no code-signing usage", manifest, Fixture("nocode.p7s"), "not for code signing"},
      {"no signed attributes", manifest, Fixture("no-attributes.p7s"), "no messageDigest signed attribute"},
      {"a SHA-1 digest", manifest, Fixture("sha1.p7s"), "is not SHA-256"},
      {"truncated", manifest, Fixture("truncated.p7s"), "it is no CMS signature"},
      {"garbage", manifest, Fixture("garbage.p7s"), "it is no CMS signature"},
      {"empty", manifest, "", "it is no CMS signature"},
      {"value damaged", manifest, good.substr(0, good.size() - 5) + "xxxxx", ""},
  };
  for (const auto& c : cases) {
    auto [signer, error] = VerifyDetached(c.content, c.signature);
    ASSERT_TRUE(error) << c.what << " passed, signer " << signer.name;
    // An empty reason is always found, because find("") gives 0, so the damaged-value case checks
    // only that it is refused, not why.
    EXPECT_NE(error.text().find(c.reason), std::string::npos) << c.what << ": " << error.text();
    // A refused signature must leave the signer's name empty, so a caller cannot take a name from
    // a failed check.
    EXPECT_EQ(signer.name, "") << c.what;
  }
}

}  // namespace
