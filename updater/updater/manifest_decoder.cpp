#include "updater/updater/manifest_decoder.h"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Rewrites the body, without changing its structure, into a text that the
// JSON library takes as this decoder must: inside strings, bytes that are no
// valid UTF-8 become U+FFFD and so do unpaired surrogate escapes; a number
// that the library would refuse as out of its range (which JSON's grammar
// allows) becomes 0, since no field holds a number. Checks the depth on the
// way. Gives an error for nesting beyond kMaxManifestDepth and for a NUL
// byte outside strings.
platform::Error Sanitise(std::string_view in, std::string& out) {
  static constexpr char kFffd[] = "\xEF\xBF\xBD";
  out.clear();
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

// Takes the library's text of a syntax error, less its "[json.exception...] " tag.
class SyntaxMessage : public nlohmann::json_sax<json> {
 public:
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string text = e.what();
    if (const std::size_t tag = text.find("] "); text.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) {
      text.erase(0, tag + 2);
    }
    message = text;
    return false;
  }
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
      frames_.push_back({Record::kPackage, &pack_, nullptr, nullptr, ""});
      return true;
    }
    if (frames_.back().record == Record::kSkip || !pending_) {
      frames_.push_back({Record::kSkip, nullptr, nullptr, nullptr, ""});
      return true;
    }
    const Field field = *pending_;
    pending_.reset();
    if (field.text != nullptr) return WrongKind(field.path, "an object", "a string");
    frames_.push_back({field.record, field.package, field.set, field.url, field.path});
    return true;
  }

  bool start_array(std::size_t) override {
    if (frames_.empty()) return WrongKind("", "an array", "an object");
    if (frames_.back().record == Record::kSkip || !pending_) {
      frames_.push_back({Record::kSkip, nullptr, nullptr, nullptr, ""});
      return true;
    }
    const Field field = *pending_;
    pending_.reset();
    return WrongKind(field.path, "an array", field.text != nullptr ? "a string" : "an object");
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
    error = Rejected(e.what());  // the text was accepted before: not expected
    return false;
  }

 private:
  enum class Record { kPackage, kSet, kUrl, kSkip };

  struct Frame {
    Record record;
    Package* package;
    PackageSet* set;
    PackageUrl* url;
    std::string path;  // the fields' names from the top, joined by dots
  };

  // A field of the record on top: a text, or a record to fill.
  struct Field {
    const char* name;
    std::string path;
    std::string* text = nullptr;
    Record record = Record::kSkip;
    Package* package = nullptr;
    PackageSet* set = nullptr;
    PackageUrl* url = nullptr;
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
      case Record::kSet:
        for (auto [name, target] : {std::pair{"Mac", &frame.set->Mac}, std::pair{"Win", &frame.set->Win}}) {
          Field f{name, Join(frame.path, name)};
          f.record = Record::kUrl;
          f.url = target;
          fields.push_back(f);
        }
        break;
      case Record::kUrl:
        text("Url", &frame.url->Url);
        break;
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
    if (field.text != nullptr && value != nullptr) {
      *field.text = *value;
      return true;
    }
    return WrongKind(field.path, kind, field.text != nullptr ? "a string" : "an object");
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
    if (platform::Error error = Sanitise(body, text)) return {Package(), error};
    if (!json::accept(text)) {
      SyntaxMessage syntax;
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
