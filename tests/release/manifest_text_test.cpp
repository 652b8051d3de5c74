// The manifest that pack writes over an existing one: only the release's
// values change, every other byte stays.
#include "release/manifest_text.h"

#include <gtest/gtest.h>

#include "updater/updater/manifest_decoder.h"

namespace {

// These are the fields handed to ReleaseManifest, with kWinText as the exact text expected for
// them: the fields in the given order, separated by ", " and ": ".
const std::vector<release::WinField> kWin = {{"Url", "https://u.example/4.0.1.zip"}, {"Sha256", "ab"}};
constexpr const char* kWinText = R"({"Url": "https://u.example/4.0.1.zip", "Sha256": "ab"})";

std::string WithWin(std::string text) {
  // Each pass searches from the start again. The loop ends because kWinText itself holds no "WIN".
  for (std::size_t at; (at = text.find("WIN")) != std::string::npos;) text.replace(at, 3, kWinText);
  return text;
}

}  // namespace

TEST(ReleaseManifest, ReplacesOnlyTheReleasesValues) {
  const struct {
    const char* name;
    const char* base;
    const char* expected;  // WIN stands for the new Win object
  } cases[] = {
      {"every other key kept, in its place and spelling",
       "{\"Name\": \"Harrowmere\",\n \"Version\" : \"4.0.0\", \"ManifestUrl\": \"\",\n"
       " \"Packages\": {\"Mac\": {\"Url\": \"m\", \"n\": 1.50}, \"Win\": {\"Url\": \"old\", \"Extra\": [1, {}]}},"
       " \"x\": \"\\u00e9\"}\n",
       "{\"Name\": \"Harrowmere\",\n \"Version\" : \"4.0.1\", \"ManifestUrl\": \"\",\n"
       " \"Packages\": {\"Mac\": {\"Url\": \"m\", \"n\": 1.50}, \"Win\": WIN}, \"x\": \"\\u00e9\"}\n"},
      {"keys the decoder takes for the fields, in any case or escaped",
       R"({"version": "1", "PACKAGES": {"wIn": null}, "Versi\u006fn": "2"})",
       R"({"version": "4.0.1", "PACKAGES": {"wIn": WIN}, "Versi\u006fn": "4.0.1"})"},
      {"missing ones added at the end",
       R"({"Name": "H"})",
       R"({"Name": "H", "Version": "4.0.1", "Packages": {"Win": WIN}})"},
      {"Win added to the last Packages object",
       R"({"Packages": {"Mac": {}}, "Version": "4", "Packages": {"Mac": {"Url": "m"}} })",
       R"({"Packages": {"Mac": {}}, "Version": "4.0.1", "Packages": {"Mac": {"Url": "m"}, "Win": WIN} })"},
      {"into empty objects", R"({"Packages": {}})", R"({"Packages": {"Win": WIN}, "Version": "4.0.1"})"},
      {"a key that only looks like one", R"({"Version ": "x", "Nested": {"Version": "y"}})",
       R"({"Version ": "x", "Nested": {"Version": "y"}, "Version": "4.0.1", "Packages": {"Win": WIN}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Beyond the byte-for-byte match, the updater's own decoder must read the new version and the
    // Win url and digest back out of the result.
    const std::string text = release::ReleaseManifest(c.base, "4.0.1", kWin);
    EXPECT_EQ(text, WithWin(c.expected));
    auto [manifest, error] = updater::DecodeManifest(text);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(manifest.Version, "4.0.1");
    EXPECT_EQ(manifest.Packages.Win.Url, "https://u.example/4.0.1.zip");
    EXPECT_EQ(manifest.Packages.Win.Sha256, "ab");
  }
}
