#include "release/manifest_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "platform/unicode.h"

namespace release {

namespace {

std::string JsonString(const std::string& text) { return nlohmann::json(text).dump(); }

std::string WinObject(const std::vector<WinField>& win) {
  std::string object = "{";
  for (const WinField& field : win) {
    object += (object.size() > 1 ? ", " : "") + JsonString(field.key) + ": " + JsonString(field.value);
  }
  return object + "}";
}

// One member of an object: its key as decoded, and where its value lies.
struct Member {
  std::optional<std::string> key;  // none when the key is no text that could name a field
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Object {
  std::size_t open = 0;  // the "{"
  std::vector<Member> members;
};

// Finds the spans of a JSON text that the decoder has accepted: no syntax is
// checked here.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t Skip() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' ||
                                   text_[pos_] == '\n')) {
      ++pos_;
    }
    return pos_;
  }

  // The value at the current position (after blanks), skipped.
  void Value() {
    Skip();
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (c == '"') {
      String();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      for (;;) {
        Skip();
        if (pos_ >= text_.size()) return;
        if (text_[pos_] == close) {
          ++pos_;
          return;
        }
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (c == '{') {
          String();
          Skip();
          ++pos_;  // ':'
        }
        Value();
      }
    } else {
      while (pos_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    }
  }

  // The object at the current position (after blanks), read.
  Object ReadObject() {
    Object object;
    object.open = Skip();
    ++pos_;
    for (;;) {
      Skip();
      if (pos_ >= text_.size()) return object;
      if (text_[pos_] == '}') {
        ++pos_;
        return object;
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      const std::size_t key_begin = pos_;
      String();
      Member member;
      try {
        member.key = nlohmann::json::parse(text_.substr(key_begin, pos_ - key_begin)).get<std::string>();
      } catch (const nlohmann::json::exception&) {
        // Invalid UTF-8 or a lone surrogate: the decoder makes U+FFFD of
        // it, which no field's name holds.
      }
      Skip();
      ++pos_;  // ':'
      member.begin = Skip();
      Value();
      member.end = pos_;
      object.members.push_back(member);
    }
  }

  void Seek(std::size_t pos) { pos_ = pos; }
  char At(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

 private:
  void String() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool Names(const Member& member, std::string_view field) {
  return member.key && platform::unicode::EqualFold(*member.key, field);
}

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// Inserts a member after the object's last one, or into an empty object.
Edit Append(const Object& object, const std::string& key, const std::string& value) {
  if (object.members.empty()) return {object.open + 1, object.open + 1, JsonString(key) + ": " + value};
  const std::size_t at = object.members.back().end;
  return {at, at, ", " + JsonString(key) + ": " + value};
}

}  // namespace

std::string ReleaseManifest(std::string_view base, const std::string& version, const std::vector<WinField>& win) {
  Scanner scanner(base);
  if (base.empty() || scanner.At(scanner.Skip()) != '{') {
    nlohmann::ordered_json manifest;
    manifest["Version"] = version;
    manifest["Packages"]["Win"] = nlohmann::ordered_json::object();
    for (const WinField& field : win) manifest["Packages"]["Win"][field.key] = field.value;
    return manifest.dump(2) + "\n";
  }
  const Object top = scanner.ReadObject();
  std::vector<Edit> edits;
  bool version_found = false, win_found = false;
  std::optional<Object> last_packages;
  for (const Member& member : top.members) {
    if (Names(member, "Version")) {
      version_found = true;
      edits.push_back({member.begin, member.end, JsonString(version)});
    } else if (Names(member, "Packages") && scanner.At(member.begin) == '{') {
      scanner.Seek(member.begin);
      Object packages = scanner.ReadObject();
      for (const Member& inner : packages.members) {
        if (!Names(inner, "Win")) continue;
        win_found = true;
        edits.push_back({inner.begin, inner.end, WinObject(win)});
      }
      last_packages = std::move(packages);
    }
  }
  if (!version_found) edits.push_back(Append(top, "Version", JsonString(version)));
  if (!win_found) {
    if (last_packages) {
      edits.push_back(Append(*last_packages, "Win", WinObject(win)));
    } else {
      edits.push_back(Append(top, "Packages", "{\"Win\": " + WinObject(win) + "}"));
    }
  }
  // Applied from the end, so that each edit's place is still where it was
  // found; of two insertions at one place the later goes in first, so that
  // they stand in the order they were made in.
  std::reverse(edits.begin(), edits.end());
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string text(base);
  for (const Edit& e : edits) text.replace(e.begin, e.end - e.begin, e.text);
  return text;
}

}  // namespace release
