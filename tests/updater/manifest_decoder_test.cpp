/*
 * Checks DecodeManifest, which turns a manifest body into a Package and an error that tests true
 * on failure and whose text names the cause. The accepted cases show how keys are matched: letter
 * case is ignored, including the folding in the long s and Kelvin sign case. They also show that
 * later duplicates replace earlier values, that null and unknown keys leave fields alone, and that
 * invalid UTF-8 and lone surrogates are rewritten rather than refused. The rejected cases show
 * that a top level other than an object or null fails, as do a field of the wrong kind, a syntax
 * error and nesting past kMaxManifestDepth, each with a message beginning "manifest: ". Syntax
 * errors give positions in the body as received.
 */
#include "updater/updater/manifest_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using updater::DecodeManifest;
using updater::Package;

// Wraps inner in depth opening and depth closing brackets, so Nested(3, "") gives "[[[]]]", an
// array nested three deep; the depth cases build on it just below and at the limit.
std::string Nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// A plain manifest with every field: each named key lands in its Package member, and the nested
// Packages.Mac and Packages.Win records each get their own Url.
TEST(ManifestDecoder, FillsThePackage) {
  auto [pack, error] = DecodeManifest(R"({"Name":"Harrowmere","Version":"4.0.0","ManifestUrl":"m",
      "Packages":{"Mac":{"Url":"http://h/mac.zip"},"Win":{"Url":"http://h/win.zip"}}})");
  // The error converts to true on failure, so its text is streamed only when the decode went
  // wrong.
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(pack.Name, "Harrowmere");
  EXPECT_EQ(pack.Version, "4.0.0");
  EXPECT_EQ(pack.ManifestUrl, "m");
  EXPECT_EQ(pack.Packages.Mac.Url, "http://h/mac.zip");
  EXPECT_EQ(pack.Packages.Win.Url, "http://h/win.zip");
}

// Bodies the decoder must take without error; each case gives only the Version and
// Packages.Win.Url it should yield, with empty text standing for a field left unset.
TEST(ManifestDecoder, AcceptedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string version;
    std::string win_url;
  };
  // The deep nesting case puts kMaxManifestDepth - 1 arrays under the outer object, one level less
  // than the rejected case below; the repeated object case shows a later Packages object merging
  // into the earlier one, so Win keeps its Url, rather than replacing it.
  const Case cases[] = {
      {"other letter cases", R"({"version":"4","PACKAGES":{"wIn":{"uRL":"w"}}})", "4", "w"},
      {"long s and Kelvin sign fold", "{\"Ver\\u017Fion\":\"4\",\"Pac\xE2\x84\xAA" "ages\":{\"Win\":{\"Url\":\"w\"}}}",
       "4", "w"},
      {"unknown keys at every depth",
       R"({"Size":12,"Packages":{"Linux":[1,{"Version":"no"}],"Win":{"Url":"w","Sha":"x","More":{"Url":5}}},
          "Extra":{"Version":7},"Version":"4"})",
       "4", "w"},
      {"null manifest", "null", "", ""},
      {"empty object", " \t\r\n{}\r\n", "", ""},
      {"missing Version", R"({"Packages":{"Win":{"Url":"w"}}})", "", "w"},
      {"null leaves a field", R"({"Version":"4","Version":null,"Packages":null,"Name":null})", "4", ""},
      {"null records", R"({"Packages":{"Win":null,"Mac":null}})", "", ""},
      {"repeated key, last wins", R"({"Version":"1","version":"2"})", "2", ""},
      {"repeated object fills only its keys",
       R"({"Packages":{"Win":{"Url":"w"},"Mac":{"Url":"m"}},"Packages":{"Mac":{}},"Packages":{"Win":{"Sha":1}}})", "",
       "w"},
      {"escapes resolved", R"({"Version":"4\u002e0\t\"\\\/"})", "4.0\t\"\\/", ""},
      {"key escapes resolved", R"({"V\u0065rsion":"4"})", "4", ""},
      {"invalid UTF-8 bytes", "{\"Version\":\"a\xFF" "b\xC0\xAF\xE2\x82\"}",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"encoded surrogate bytes", "{\"Version\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"lone surrogate escapes", R"({"Version":"\ud800x\udc00\ud800\ud83d\ude00"})",
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80", ""},
      {"valid UTF-8 kept", "{\"Version\":\"\xC3\xA4\xEF\xBF\xBD\xF4\x8F\xBF\xBF\"}", "\xC3\xA4\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       ""},
      {"invalid UTF-8 in a key names no field", "{\"Versi\xFFon\":\"4\"}", "", ""},
      {"numbers beyond a double, skipped", R"({"Size":1e999,"Neg":-1E+400,"Big":123456789012345678901234567890,"Version":"4"})",
       "4", ""},
      {"deep nesting within the limit", "{\"x\":" + Nested(updater::kMaxManifestDepth - 1, "") + ",\"Version\":\"4\"}",
       "4", ""},
      {"NUL escape kept", R"({"Version":"a\u0000b"})", std::string("a\0b", 3), ""},
  };
  // Every case is checked even after an earlier one fails, with its name streamed so the failing
  // body can be found.
  for (const Case& c : cases) {
    auto [pack, error] = DecodeManifest(c.body);
    EXPECT_FALSE(error) << c.name << ": " << error.text();
    EXPECT_EQ(pack.Version, c.version) << c.name;
    EXPECT_EQ(pack.Packages.Win.Url, c.win_url) << c.name;
  }
}

// Bodies the decoder must refuse; message_part is a piece the message must contain, such as the
// JSON kind found where a field wanted text or an object.
TEST(ManifestDecoder, RejectedBodies) {
  struct Case {
    const char* name;
    std::string body;
    const char* message_part;  // the message names this
  };
  // The wrong-kind cases name the field's dotted path in its canonical letter case even where the
  // body spelled the keys in lower or upper case, and a syntax error outranks a wrong kind seen
  // before it.
  const Case cases[] = {
      {"empty body", "", "unexpected end of input"},
      {"HTML error page", "<html><body>404 Not Found</body></html>", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"text after the object", R"({"Version":"4"} trailing)", "syntax error"},
      {"two objects", "{}{}", "syntax error"},
      {"array", R"([{"Version":"4"}])", "array"},
      {"string", R"("4.0.0")", "string"},
      {"number", "4", "number"},
      {"true", "true", "boolean"},
      {"Version a number", R"({"Version":4,"Packages":{"Win":{"Url":"w"}}})", "Version holds a number"},
      {"Version an object", R"({"Version":{}})", "Version holds an object"},
      {"Name false, after valid keys", R"({"Version":"4","Name":false})", "Name holds a boolean"},
      {"Packages a string", R"({"Version":"4","Packages":"w"})", "Packages holds a string"},
      {"Packages an array", R"({"Packages":[]})", "Packages holds an array"},
      {"Win a string", R"({"Packages":{"Win":"w"}})", "Packages.Win holds a string"},
      {"Url an array", R"({"Packages":{"win":{"url":["w"]}}})", "Packages.Win.Url holds an array"},
      {"Sha256 a number", R"({"Packages":{"Win":{"Url":"w","Sha256":12}}})", "Packages.Win.Sha256 holds a number"},
      {"Sha256 an object", R"({"Packages":{"Win":{"sha256":{}}}})", "Packages.Win.Sha256 holds an object"},
      {"Sha256 an array", R"({"Packages":{"Win":{"SHA256":["ab"]}}})", "Packages.Win.Sha256 holds an array"},
      {"wrong kind in a later duplicate", R"({"Version":"4","Version":4})", "Version"},
      {"wrong kind before a syntax error", R"({"Version":4,)", "syntax error"},
      {"raw control character in a string", "{\"Version\":\"a\x01\"}", "syntax error"},
      {"invalid byte outside strings", "{\xFF}", "syntax error"},
      {"single quotes", "{'Version':'4'}", "syntax error"},
      {"comment", "{} // note", "syntax error"},
      {"trailing comma", R"({"Version":"4",})", "syntax error"},
      {"leading zero", R"({"x":01})", "syntax error"},
      {"bare exponent", R"({"x":1e})", "syntax error"},
      {"NaN", R"({"x":NaN})", "syntax error"},
      {"unknown escape", R"({"Version":"\q"})", "syntax error"},
      {"short unicode escape", R"({"Version":"\u12"})", "syntax error"},
      {"unterminated string", "{\"Version\":\"4", "syntax error"},
      {"NUL after the value", std::string("{}\0", 3), "syntax error"},
      {"NUL inside a string", std::string("{\"Version\":\"\0\"}", 15), "syntax error"},
      {"format directives", "%s%s%n%n", "syntax error"},
      {"nested beyond the limit", "{\"x\":" + Nested(updater::kMaxManifestDepth, "") + "}", "nested deeper"},
      {"nested 10,000 deep", Nested(10000, ""), "nested deeper"},
  };
  for (const Case& c : cases) {
    auto [pack, error] = DecodeManifest(c.body);
    ASSERT_TRUE(error) << c.name;
    // rfind with start 0 only matches the prefix at position 0, so this checks that every message
    // begins with "manifest: ".
    EXPECT_EQ(error.text().rfind("manifest: ", 0), 0u) << c.name << ": " << error.text();
    EXPECT_NE(error.text().find(c.message_part), std::string::npos) << c.name << ": " << error.text();
  }
}

// The optional digest of the Windows package: absent unless a string gives it.
TEST(ManifestDecoder, PackageDigest) {
  // A 64-character digest text; the short "x" and empty cases below show that any text is kept as
  // given.
  const std::string digest(64, 'A');
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> sha256;
  } cases[] = {
      {"absent", R"({"Packages":{"Win":{"Url":"w"}}})", std::nullopt},
      {"given", R"({"Packages":{"Win":{"Url":"w","Sha256":")" + digest + R"("}}})", digest},
      {"key in other letter case", R"({"packages":{"win":{"SHA256":"x"}}})", "x"},
      {"empty text is given", R"({"Packages":{"Win":{"Sha256":""}}})", ""},
      {"null leaves it absent", R"({"Packages":{"Win":{"Sha256":null}}})", std::nullopt},
      {"null keeps an earlier one", R"({"Packages":{"Win":{"Sha256":"a","Sha256":null}}})", "a"},
      {"repeated Win keeps it", R"({"Packages":{"Win":{"Sha256":"a"},"Win":{"Url":"w"}}})", "a"},
      {"last one wins", R"({"Packages":{"Win":{"Sha256":"a"},"Win":{"Sha256":"b"}}})", "b"},
      {"not read for Mac or at the top",
       R"({"Sha256":1,"Packages":{"Sha256":[],"Mac":{"Url":"m","Sha256":{}},"Win":{"Url":"w"}}})", std::nullopt},
  };
  // Only Packages.Win.Sha256 is compared; an absent digest must stay nullopt, which differs from a
  // given empty text.
  for (const auto& c : cases) {
    auto [pack, error] = DecodeManifest(c.body);
    ASSERT_FALSE(error) << c.name << ": " << error.text();
    EXPECT_EQ(pack.Packages.Win.Sha256, c.sha256) << c.name;
  }
}

// The chunk index's address and digest: optional texts of Packages.Win, as Sha256.
TEST(ManifestDecoder, ChunkIndexFields) {
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> url, sha256;
  } cases[] = {
      {"absent", R"({"Packages":{"Win":{"Url":"w","Sha256":"s"}}})", std::nullopt, std::nullopt},
      {"given", R"({"Packages":{"Win":{"ChunksUrl":"c","ChunksSha256":"d"}}})", "c", "d"},
      {"other letter case, null keeps", R"({"packages":{"win":{"chunksurl":"c","CHUNKSSHA256":"d","ChunksUrl":null}}})",
       "c", "d"},
      {"not read for Mac", R"({"Packages":{"Mac":{"ChunksUrl":1},"Win":{}}})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [pack, error] = DecodeManifest(c.body);
    ASSERT_FALSE(error) << c.name << ": " << error.text();
    EXPECT_EQ(pack.Packages.Win.ChunksUrl, c.url) << c.name;
    EXPECT_EQ(pack.Packages.Win.ChunksSha256, c.sha256) << c.name;
  }
  // A wrong kind in either chunk field is refused like any other field; .second of the returned
  // pair is the error.
  for (const char* body : {R"({"Packages":{"Win":{"ChunksUrl":5}}})", R"({"Packages":{"Win":{"ChunksSha256":[]}}})"}) {
    EXPECT_TRUE(DecodeManifest(body).second) << body;
  }
}

// Positions and excerpts name the body as received, whatever the decoder
// rewrote before parsing (numbers beyond a double, bytes that are no UTF-8,
// lone surrogate escapes), with control characters escaped.
TEST(ManifestDecoder, SyntaxErrorsNameTheBodyAsReceived) {
  const struct {
    std::string body;
    const char* message;
  } cases[] = {
      {R"({"a":1e5 x})",
       "manifest: parse error at byte 10 (line 1, column 10): syntax error while parsing object - invalid literal; "
       "last read: '1e5 x'; expected '}'"},
      {R"({"a":[1e5,2E400]x)",
       "manifest: parse error at byte 17 (line 1, column 17): syntax error while parsing object - invalid literal; "
       "last read: '2E400]x'; expected '}'"},
      {"{\"a\":\"\xFF\xFF\",\"b\":tru}",
       "manifest: parse error at byte 18 (line 1, column 18): syntax error while parsing value - invalid literal; "
       "last read: '\"b\":tru}'"},
      {R"({"V":"\ud800\q"})",
       "manifest: parse error at byte 14 (line 1, column 14): syntax error while parsing value - invalid string: "
       "forbidden character after backslash; last read: '\"\\ud800\\q'"},
      {"{\"a\":1e999,",
       "manifest: parse error at byte 12 (line 1, column 12): syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"{\n  \"Version\": 4.0.0\n}",
       "manifest: parse error at byte 19 (line 2, column 17): syntax error while parsing object - invalid literal; "
       "last read: '4.0.'; expected '}'"},
      {"{\"Version\":\"4\n2026/12/15 10:00:00 forged\"}",
       "manifest: parse error at byte 14 (line 1, column 14): syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"4\\n'"},
      {"{\x7F\r\n}",
       "manifest: parse error at byte 2 (line 1, column 2): syntax error while parsing object key - invalid literal; "
       "last read: '{\\x7F'; expected string literal"},
  };
  for (const auto& c : cases) {
    auto [pack, error] = DecodeManifest(c.body);
    EXPECT_EQ(error.text(), c.message) << c.body;
  }
}

}  // namespace
