#include "updater/updater/manifest_decoder.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/escape.h"
#include "platform/unicode.h"

namespace updater {
namespace {

using nlohmann::json;

platform::Error Rejected(const std::string& what) { return platform::Error::Failed("manifest: " + what); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of "\uXXXX" at s[pos], or nothing.
std::optional<unsigned> Escape16(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    if (!IsHex(s[i])) return std::nullopt;
    const char c = s[i];
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// True when the whole of `s` is one number by the JSON grammar.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A stretch of the body that the clean-up below wrote with another length:
// `in_length` bytes at `in` in the body became `out_length` bytes at `out`.
struct Rewrite {
  std::size_t out, out_length, in, in_length;
};

// The offset in the body of offset `p` of the cleaned-up text, given its
// rewrites in order. An offset inside a rewritten stretch gives the stretch's
// start in the body, or its end when `end` is set (an excerpt then takes the
// stretch whole).
std::size_t BodyOffset(const std::vector<Rewrite>& rewrites, std::size_t p, bool end) {
  std::size_t out_end = 0, in_end = 0;  // where the last rewrite before p ends
  for (const Rewrite& r : rewrites) {
    if (p < r.out || (end && p == r.out)) break;
    if (p < r.out + r.out_length) return end ? r.in + r.in_length : r.in;
    out_end = r.out + r.out_length;
    in_end = r.in + r.in_length;
  }
  return in_end + (p - out_end);
}

// Rewrites the body, without changing its structure, into a text that the
// JSON library takes as this decoder must: inside strings, bytes that are no
// valid UTF-8 become U+FFFD and so do unpaired surrogate escapes; a number
// that the library would refuse as out of its range (which JSON's grammar
// allows) becomes 0, since no field holds a number. Records in `rewrites`
// each stretch whose length changed, so that positions in `out` can be told
// in the body. Checks the depth on the way. Gives an error for nesting
// beyond kMaxManifestDepth and for a NUL byte outside strings.
platform::Error Sanitise(std::string_view in, std::string& out, std::vector<Rewrite>& rewrites) {
  static constexpr char kFffd[] = "\xEF\xBF\xBD";
  out.clear();
  rewrites.clear();
  out.reserve(in.size());
  int depth = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < in.size() && in[i] != '"') {
        const auto b = static_cast<unsigned char>(in[i]);
        if (in[i] == '\\') {
          if (const std::optional<unsigned> unit = Escape16(in, i)) {
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
              const std::optional<unsigned> low = Escape16(in, i + 6);
              if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(in.substr(i, 12));
                i += 12;
                continue;
              }
              out += "\\uFFFD";
            } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
              out += "\\uFFFD";
            } else {
              out.append(in.substr(i, 6));
            }
            i += 6;
          } else {
            out.append(in.substr(i, 2));  // a short or unknown escape stays for the parser to refuse
            i += 2;
          }
        } else if (b >= 0x80) {
          std::size_t length = 1;
          platform::unicode::DecodeUtf8(in, i, length);
          if (length <= 1) {
            rewrites.push_back({out.size(), 3, i, 1});
            out += kFffd;
            i += 1;
          } else {
            out.append(in.substr(i, length));
            i += length;
          }
        } else {
          out += in[i];
          ++i;
        }
      }
      if (i < in.size()) {
        out += '"';
        ++i;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < in.size() && IsNumberChar(in[end])) ++end;
      const std::string_view run = in.substr(i, end - i);
      const bool risky = run.size() > 300 || run.find_first_of("eE") != std::string_view::npos;
      if (risky && IsJsonNumber(run)) {
        if (run.size() != 1) rewrites.push_back({out.size(), 1, i, run.size()});
        out += '0';
      } else {
        out.append(run);
      }
      i = end;
    } else if (c == '\0') {
      // The library would take a NUL byte for the end of the text.
      return Rejected("syntax error at byte " + std::to_string(i + 1) + ": invalid character NUL");
    } else {
      if (c == '{' || c == '[') {
        if (++depth > kMaxManifestDepth) {
          return Rejected("nested deeper than " + std::to_string(kMaxManifestDepth) + " levels");
        }
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      }
      out += c;
      ++i;
    }
  }
  return platform::Error();
}

// Takes the library's text of a syntax error, with the position and the
// excerpt that it names in the cleaned-up text told in the body as received:
// "parse error at byte N (line L, column C): syntax error while parsing ...;
// last read: '...'", the excerpt's control characters escaped.
class SyntaxMessage : public nlohmann::json_sax<json> {
 public:
  SyntaxMessage(std::string_view body, std::string_view text, const std::vector<Rewrite>& rewrites)
      : body_(body), text_(text), rewrites_(rewrites) {}

  std::string message = "syntax error";

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // `position` counts the bytes that the library read, the end of the text
  // included when it reached it; `token` is what it read of the token at
  // fault, each control byte shown as "<U+00XX>".
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    if (const std::size_t tag = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    // Less the library's "parse error at line L, column C: ".
    if (const std::size_t colon = what.find(": "); what.rfind("parse error", 0) == 0 && colon != std::string::npos) {
      what.erase(0, colon + 2);
    }

    // The token's bytes end where the reading stopped.
    const std::size_t end = std::min(position, text_.size());
    std::size_t start = end, shown = 0;
    while (start > 0 && shown < token.size()) {
      --start;
      shown += static_cast<unsigned char>(text_[start]) <= 0x1F ? 8 : 1;
    }
    std::string excerpt = platform::EscapeControls(token);
    if (shown == token.size()) {
      const std::size_t from = BodyOffset(rewrites_, start, false);
      excerpt = platform::EscapeControls(body_.substr(from, BodyOffset(rewrites_, end, true) - from));
    }
    const std::string library_excerpt = "; last read: '" + token + "'";
    if (const std::size_t at = what.find(library_excerpt); at != std::string::npos) {
      what.replace(at, library_excerpt.size(), "; last read: '" + excerpt + "'");
    }

    // The byte at fault, counted from 1; past the end when the text ended early.
    const std::size_t at = position == 0 || position > text_.size() ? body_.size()
                                                                      : BodyOffset(rewrites_, position - 1, false);
    const std::size_t line_start = at == 0 ? 0 : body_.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    const auto lines = std::count(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    message = "parse error at byte " + std::to_string(at + 1) + " (line " + std::to_string(lines + 1) + ", column " +
              std::to_string(at - line_start + 1) + "): " + what;
    return false;
  }

 private:
  std::string_view body_;
  std::string_view text_;
  const std::vector<Rewrite>& rewrites_;
};

// Fills the Package in document order.
class Filler : public nlohmann::json_sax<json> {
 public:
  explicit Filler(Package& pack) : pack_(pack) {}

  platform::Error error;

  bool null() override { return Scalar("null", nullptr); }
  bool boolean(bool) override { return Scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return Scalar("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("a number", nullptr); }
  bool string(string_t& value) override { return Scalar("a string", &value); }
  bool binary(binary_t&) override { return Scalar("binary data", nullptr); }

  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      frames_.push_back({Record::kPackage, &pack_, nullptr, nullptr, nullptr, ""});
      return true;
    }
    if (frames_.back().record == Record::kSkip || !pending_) {
      frames_.push_back({Record::kSkip, nullptr, nullptr, nullptr, nullptr, ""});
      return true;
    }
    const Field field = *pending_;
    pending_.reset();
    if (field.IsText()) return WrongKind(field.path, "an object", "a string");
    frames_.push_back({field.record, field.package, field.set, field.url, field.win, field.path});
    return true;
  }

  bool start_array(std::size_t) override {
    if (frames_.empty()) return WrongKind("", "an array", "an object");
    if (frames_.back().record == Record::kSkip || !pending_) {
      frames_.push_back({Record::kSkip, nullptr, nullptr, nullptr, nullptr, ""});
      return true;
    }
    const Field field = *pending_;
    pending_.reset();
    return WrongKind(field.path, "an array", field.IsText() ? "a string" : "an object");
  }

  bool end_object() override { return Pop(); }
  bool end_array() override { return Pop(); }

  bool key(string_t& name) override {
    pending_.reset();
    const Frame& frame = frames_.back();
    if (frame.record == Record::kSkip) return true;
    std::vector<Field> fields = FieldsOf(frame);
    for (const Field& f : fields) {
      if (name == f.name) {
        pending_ = f;
        return true;
      }
    }
    for (const Field& f : fields) {
      if (platform::unicode::EqualFold(name, f.name)) {
        pending_ = f;
        return true;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = Rejected(platform::EscapeControls(e.what()));  // the text was accepted before: not expected
    return false;
  }

 private:
  enum class Record { kPackage, kSet, kUrl, kWin, kSkip };

  struct Frame {
    Record record;
    Package* package;
    PackageSet* set;
    PackageUrl* url;
    WinPackageUrl* win;
    std::string path;  // the fields' names from the top, joined by dots
  };

  // A field of the record on top: a text, an optional text, or a record to
  // fill.
  struct Field {
    const char* name;
    std::string path;
    std::string* text = nullptr;
    std::optional<std::string>* optional_text = nullptr;
    Record record = Record::kSkip;
    Package* package = nullptr;
    PackageSet* set = nullptr;
    PackageUrl* url = nullptr;
    WinPackageUrl* win = nullptr;

    bool IsText() const { return text != nullptr || optional_text != nullptr; }
  };

  static std::string Join(const std::string& path, const char* name) {
    return path.empty() ? std::string(name) : path + "." + name;
  }

  static std::vector<Field> FieldsOf(const Frame& frame) {
    std::vector<Field> fields;
    auto text = [&](const char* name, std::string* target) {
      Field f{name, Join(frame.path, name)};
      f.text = target;
      fields.push_back(f);
    };
    switch (frame.record) {
      case Record::kPackage: {
        text("Name", &frame.package->Name);
        text("Version", &frame.package->Version);
        text("ManifestUrl", &frame.package->ManifestUrl);
        Field packages{"Packages", Join(frame.path, "Packages")};
        packages.record = Record::kSet;
        packages.set = &frame.package->Packages;
        fields.push_back(packages);
        break;
      }
      case Record::kSet: {
        Field mac{"Mac", Join(frame.path, "Mac")};
        mac.record = Record::kUrl;
        mac.url = &frame.set->Mac;
        fields.push_back(mac);
        Field win{"Win", Join(frame.path, "Win")};
        win.record = Record::kWin;
        win.win = &frame.set->Win;
        fields.push_back(win);
        break;
      }
      case Record::kUrl:
        text("Url", &frame.url->Url);
        break;
      case Record::kWin: {
        text("Url", &frame.win->Url);
        Field sha256{"Sha256", Join(frame.path, "Sha256")};
        sha256.optional_text = &frame.win->Sha256;
        fields.push_back(sha256);
        Field chunks{"ChunksUrl", Join(frame.path, "ChunksUrl")};
        chunks.optional_text = &frame.win->ChunksUrl;
        fields.push_back(chunks);
        Field chunks_sha256{"ChunksSha256", Join(frame.path, "ChunksSha256")};
        chunks_sha256.optional_text = &frame.win->ChunksSha256;
        fields.push_back(chunks_sha256);
        break;
      }
      case Record::kSkip:
        break;
    }
    return fields;
  }

  bool Scalar(const char* kind, const std::string* value) {
    if (frames_.empty()) {
      if (value == nullptr && std::string_view(kind) == "null") return true;
      return WrongKind("", kind, "an object");
    }
    if (frames_.back().record == Record::kSkip || !pending_) return true;
    const Field field = *pending_;
    pending_.reset();
    if (std::string_view(kind) == "null") return true;
    if (value != nullptr && field.text != nullptr) {
      *field.text = *value;
      return true;
    }
    if (value != nullptr && field.optional_text != nullptr) {
      *field.optional_text = *value;
      return true;
    }
    return WrongKind(field.path, kind, field.IsText() ? "a string" : "an object");
  }

  bool WrongKind(const std::string& path, const char* found, const char* wanted) {
    if (path.empty()) {
      error = Rejected(std::string("the manifest is ") + found + ", not " + wanted);
    } else {
      error = Rejected("field " + path + " holds " + found + " where " + wanted + " belongs");
    }
    return false;
  }

  bool Pop() {
    frames_.pop_back();
    pending_.reset();
    return true;
  }

  Package& pack_;
  std::vector<Frame> frames_;
  std::optional<Field> pending_;
};

}  // namespace

std::pair<Package, platform::Error> DecodeManifest(std::string_view body) {
  try {
    // The library would skip a byte-order mark; JSON's grammar does not allow one.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
      return {Package(), Rejected("invalid character U+FEFF (byte-order mark) before the value")};
    }
    std::string text;
    std::vector<Rewrite> rewrites;
    if (platform::Error error = Sanitise(body, text, rewrites)) return {Package(), error};
    if (!json::accept(text)) {
      SyntaxMessage syntax(body, text, rewrites);
      json::sax_parse(text, &syntax);
      return {Package(), Rejected(syntax.message)};
    }
    Package pack;
    Filler filler(pack);
    if (!json::sax_parse(text, &filler)) return {Package(), filler.error};
    return {pack, platform::Error()};
  } catch (const std::bad_alloc&) {
    throw platform::Failure("manifest: out of memory while decoding " + std::to_string(body.size()) + " bytes");
  } catch (const std::length_error&) {
    throw platform::Failure("manifest: out of memory while decoding " + std::to_string(body.size()) + " bytes");
  }
}

}  // namespace updater
