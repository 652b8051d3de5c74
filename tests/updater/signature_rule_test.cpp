// What a pass requires of a manifest whose signature verified: its signer,
// its age and the package's digest.
#include "updater/updater/signature_rule.h"

#include <gtest/gtest.h>

namespace {

using updater::judgeManifestSigner;

constexpr std::int64_t kNow = 1765000000;  // 2025-12-06 05:46:40 UTC
constexpr std::int64_t kDay = 86400;
const std::string kOwn = "Harrowmere Test Signer";

// Each case pairs a signing time relative to kNow with a maximum age in days: a signature may be
// up to max_age_days old and up to one day ahead, both limits inclusive, and zero days turns the
// time check off.
TEST(SignatureRule, SigningTimeWithinTheMaximumAgeAndADayAhead) {
  const struct {
    std::optional<std::int64_t> signed_at;
    int max_age_days;
    const char* refusal;  // part of it; "" when accepted
  } cases[] = {
      {kNow - 30 * kDay, 30, ""},
      {kNow - 30 * kDay - 1, 30, "signed at 2025-11-06 05:46:39 UTC, more than 30 days before this computer's clock "
                                 "(2025-12-06 05:46:40 UTC)"},
      {kNow + kDay, 30, ""},
      {kNow + kDay + 1, 30, "more than 1 day after this computer's clock"},
      {kNow - 2 * kDay, 1, "more than 1 day before"},
      {std::nullopt, 30, "it carries no signing time, and this updater takes only manifests signed within 30 days"},
      {std::nullopt, 0, ""},           // no limit: the time is not read
      {kNow - 3650 * kDay, 0, ""},
      {kNow + 3650 * kDay, 0, ""},
  };
  for (const auto& c : cases) {
    // The signer matches kOwn and both flags are true, so only the signing time can cause a
    // refusal.
    const platform::Error refused = judgeManifestSigner(kOwn, c.signed_at, kOwn, kNow, c.max_age_days, true, true);
    // The offset from kNow in seconds, or "none", labels a failing case.
    const std::string at = c.signed_at ? std::to_string(*c.signed_at - kNow) : "none";
    // An empty refusal text marks a case that must be accepted.
    if (*c.refusal == '\0') {
      EXPECT_FALSE(refused) << at << " / " << c.max_age_days << ": " << refused.text();
    } else {
      ASSERT_TRUE(refused) << at << " / " << c.max_age_days;
      EXPECT_NE(refused.text().find(c.refusal), std::string::npos) << refused.text();
    }
  }
}

TEST(SignatureRule, TheRunningUpdatersSignerAndThePackagesDigest) {
  EXPECT_EQ(judgeManifestSigner("Other\r\nSigner", kNow, kOwn, kNow, 0, true, true).text(),
            "signed by \"Other\\r\\nSigner\", not by \"Harrowmere Test Signer\" as the running updater");
  // Compared character for character.
  EXPECT_TRUE(judgeManifestSigner("harrowmere test signer", kNow, kOwn, kNow, 0, true, true));
  // With the sixth argument true and the seventh false, the manifest is refused for lacking a
  // package digest even though signer and time pass.
  EXPECT_EQ(judgeManifestSigner(kOwn, kNow, kOwn, kNow, 0, true, false).text(),
            "the manifest gives no Packages.Win.Sha256, so its signature would not reach the package");
  // A manifest of the installed version names no package to reach.
  EXPECT_FALSE(judgeManifestSigner(kOwn, kNow, kOwn, kNow, 30, false, false));
}

// utcText prints seconds since the epoch as a UTC time, across a leap day and before the epoch;
// manifestSignatureFailure masks the password of the address it names.
TEST(SignatureRule, UtcText) {
  EXPECT_EQ(updater::utcText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(updater::utcText(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(updater::utcText(4102444799), "2099-12-31 23:59:59 UTC");
  EXPECT_EQ(updater::utcText(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(updater::manifestSignatureFailure("https://u:secret@h/x.json.p7s", "why"),
            "manifest signature https://u:xxxxx@h/x.json.p7s: why");
}

}  // namespace
