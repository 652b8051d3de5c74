/*
 * Turns a folder's SDDL text into a protected access list that gives full file access only to
 * those who could already add files to the folder. Parse splits the text into sections, keeping
 * the owner and the entries of every D: section. It passes every SID through SidKey so that the
 * "S-" text and the two-letter name of one SID compare equal. LockFileList then walks those
 * entries in order, granting the caller's account, "SY", "BA" and each SID that an allow entry
 * lets add files, unless an earlier deny entry already decided that SID. The output is one "D:P"
 * list of full-access entries.
 */
#include "platform/access_list.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/escape.h"

namespace platform::access {

namespace {

constexpr std::uint32_t kAddFile = 0x2;  // FILE_ADD_FILE, FILE_WRITE_DATA
// An entry counts as letting its SID add files when its rights hold any one of these three bits.
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;

// The two-letter names of rights that SDDL writes.
const std::map<std::string_view, std::uint32_t>& RightNames() {
  static const std::map<std::string_view, std::uint32_t> names = {
      {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x00020000},
      {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"RP", 0x00000010}, {"WP", 0x00000020},
      {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080},
      {"DT", 0x00000040}, {"CR", 0x00000100}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
      {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
      {"NR", 0x00000001}, {"NW", 0x00000002}, {"NX", 0x00000004},
  };
  return names;
}

// SIDs that SDDL writes by a two-letter name, whatever the machine.
const std::map<std::string_view, std::string_view>& SidNames() {
  static const std::map<std::string_view, std::string_view> names = {
      {"AN", "S-1-5-7"},      {"AO", "S-1-5-32-548"}, {"AU", "S-1-5-11"},     {"BA", "S-1-5-32-544"},
      {"BG", "S-1-5-32-546"}, {"BO", "S-1-5-32-551"}, {"BU", "S-1-5-32-545"}, {"CG", "S-1-3-1"},
      {"CO", "S-1-3-0"},      {"ED", "S-1-5-9"},      {"IU", "S-1-5-4"},      {"LS", "S-1-5-19"},
      {"NO", "S-1-5-32-556"}, {"NS", "S-1-5-20"},     {"NU", "S-1-5-2"},      {"OW", "S-1-3-4"},
      {"PO", "S-1-5-32-550"}, {"PS", "S-1-5-10"},     {"PU", "S-1-5-32-547"}, {"RC", "S-1-5-12"},
      {"RD", "S-1-5-32-555"}, {"RE", "S-1-5-32-552"}, {"RU", "S-1-5-32-554"}, {"SO", "S-1-5-32-549"},
      {"SU", "S-1-5-6"},      {"SY", "S-1-5-18"},     {"WD", "S-1-1-0"},      {"WR", "S-1-5-33"},
      {"AC", "S-1-15-2-1"},   {"IS", "S-1-5-32-568"}, {"MU", "S-1-5-32-558"}, {"LU", "S-1-5-32-559"},
  };
  return names;
}

// One way of writing each SID, so that two texts for one SID compare equal:
// the two-letter name where SDDL has one for it, else the "S-" text with its
// letters in upper case. Names that stand for a SID of this machine or domain
// ("LA", "DU") stay as they are.
std::string SidKey(std::string_view sid) {
  // Only ASCII letters are upper-cased, so "ba" becomes "BA" and "s-1-5-18" becomes "SY" through
  // the table below.
  std::string upper(sid);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.rfind("S-", 0) == 0) {
    for (const auto& [name, text] : SidNames()) {
      if (text == upper) return std::string(name);
    }
  }
  return upper;
}

Error Bad(std::string_view sddl, const std::string& why) {
  return Error::Failed("access list \"" + EscapeControls(sddl) + "\": " + why);
}

struct Ace {
  std::string type;
  std::string flags;
  std::uint32_t rights = 0;
  std::string sid;
};

std::optional<std::uint32_t> ParseRights(std::string_view text) {
  // An empty field means no rights. Text that starts with a digit goes to strtoull with base 0, so
  // "0x1F" is read as hex and "017" as octal; trailing text or a value above 32 bits is rejected.
  // Otherwise the text must be whole two-letter names, OR-ed together: "FRFW" gives FR|FW, and
  // "FRF" fails on its odd length.
  if (text.empty()) return 0;
  if (text[0] >= '0' && text[0] <= '9') {
    const std::string digits(text);
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
    if (*end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t rights = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto it = RightNames().find(text.substr(i, 2));
    if (it == RightNames().end()) return std::nullopt;
    rights |= it->second;
  }
  return rights;
}

bool HasFlag(std::string_view flags, std::string_view flag) {
  // Flags are compared in aligned pairs, so "OICIIO" holds "IO" at index 4, but "OIO" does not
  // hold "IO".
  for (std::size_t i = 0; i + 1 < flags.size(); i += 2) {
    if (flags.substr(i, 2) == flag) return true;
  }
  return false;
}

// The folder's descriptor: its owner and its access list (none when it has
// no list, which lets everyone in).
struct Descriptor {
  std::string owner;
  bool has_list = false;
  std::vector<Ace> aces;
};

// Where the section that begins at `at` ends: at the next "X:" of a section
// letter outside parentheses, or at the end.
std::size_t SectionEnd(std::string_view sddl, std::size_t at) {
  // For "O:BAG:BAD:(A;;FA;;;SY)", the scan from index 2 stops at 4, the 'G' before ':', so the
  // owner's body is "BA". Parentheses keep a letter and colon inside an entry from ending the
  // section.
  int depth = 0;
  for (std::size_t i = at; i < sddl.size(); ++i) {
    if (sddl[i] == '(') ++depth;
    if (sddl[i] == ')') --depth;
    if (depth == 0 && i + 1 < sddl.size() && sddl[i + 1] == ':' &&
        (sddl[i] == 'O' || sddl[i] == 'G' || sddl[i] == 'D' || sddl[i] == 'S')) {
      return i;
    }
  }
  return sddl.size();
}

std::pair<Descriptor, Error> Parse(std::string_view sddl) {
  Descriptor d;
  bool list_seen = false;
  std::size_t at = 0;
  while (at < sddl.size()) {
    // Each section must open with its letter and a colon; text such as "BA" at the start is
    // rejected.
    if (at + 1 >= sddl.size() || sddl[at + 1] != ':') return {d, Bad(sddl, "a section without its letter")};
    const char section = sddl[at];
    const std::size_t end = SectionEnd(sddl, at + 2);
    const std::string_view body = sddl.substr(at + 2, end - at - 2);
    at = end;
    if (section == 'O') d.owner = SidKey(body);
    // G: and S: sections are read past and dropped. Several D: sections add to one list, and a
    // later O: replaces the owner.
    if (section != 'D') continue;
    list_seen = true;
    const std::size_t first_ace = body.find('(');
    const std::string_view flags = body.substr(0, first_ace);
    if (flags.find("NO_ACCESS_CONTROL") != std::string_view::npos) continue;  // no list
    d.has_list = true;
    std::size_t i = first_ace == std::string_view::npos ? body.size() : first_ace;
    while (i < body.size()) {
      if (body[i] != '(') return {d, Bad(sddl, "text between its entries")};
      int depth = 0;
      std::size_t close = i;
      for (; close < body.size(); ++close) {
        if (body[close] == '(') ++depth;
        if (body[close] == ')' && --depth == 0) break;
      }
      if (close == body.size()) return {d, Bad(sddl, "an entry without its closing parenthesis")};
      const std::string_view text = body.substr(i + 1, close - i - 1);
      i = close + 1;
      std::vector<std::string_view> fields;
      std::size_t start = 0;
      // At most six fields are cut. The sixth stops at its own semicolon, so an entry with more
      // fields is accepted and uses the sixth as its SID.
      while (fields.size() < 6) {
        const std::size_t semicolon = text.find(';', start);
        fields.push_back(text.substr(start, semicolon == std::string_view::npos ? text.npos : semicolon - start));
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
      }
      if (fields.size() < 6) return {d, Bad(sddl, "an entry with fewer than six fields")};
      const std::optional<std::uint32_t> rights = ParseRights(fields[2]);
      if (!rights) return {d, Bad(sddl, "an entry whose rights are no number or names of rights")};
      if (fields[5].empty()) return {d, Bad(sddl, "an entry that names nobody")};
      d.aces.push_back(Ace{std::string(fields[0]), std::string(fields[1]), *rights, SidKey(fields[5])});
    }
  }
  if (!list_seen) d.has_list = false;  // a descriptor without a list lets everyone in
  return {d, Error()};
}

}  // namespace

std::pair<std::string, Error> LockFileList(std::string_view folder, std::string_view account) {
  auto [descriptor, error] = Parse(folder);
  if (error) return {{}, error};

  // The account comes first, then "SY" and "BA"; the set keeps each SID once, so an account of
  // "S-1-5-18" adds nothing beyond "SY".
  std::vector<std::string> granted = {SidKey(account), "SY", "BA"};
  std::set<std::string> decided(granted.begin(), granted.end());
  const auto grant = [&](const std::string& sid) {
    if (decided.insert(sid).second) granted.push_back(sid);
  };
  if (!descriptor.has_list) grant("WD");
  for (const Ace& ace : descriptor.aces) {
    // Entries flagged IO are skipped even when they carry write rights.
    if (HasFlag(ace.flags, "IO")) continue;
    const bool adds = (ace.rights & (kAddFile | kGenericAll | kGenericWrite)) != 0;
    if (!adds) continue;
    std::string sid = ace.sid;
    // "CO" and "CG" entries grant nothing. "OW" counts for the owner from the O: section, and is
    // skipped when no owner was given.
    if (sid == "CO" || sid == "CG") continue;
    if (sid == "OW") {
      if (descriptor.owner.empty()) continue;
      sid = descriptor.owner;
    }
    // Order decides. With "(D;;FW;;;BU)(A;;FA;;;BU)", the deny holds 0x2 within FW and marks "BU"
    // first, so the allow adds nothing. A deny without any of the three rights blocks nothing.
    if (ace.type == "A") {
      grant(sid);
    } else if (ace.type == "D" || ace.type == "XD" || ace.type == "OD") {
      decided.insert(sid);  // denied before any allow entry granted it
    }
  }

  // For account "S-1-5-21-1" and folder "D:(A;;0x2;;;AU)", this gives
  // "D:P(A;;FA;;;S-1-5-21-1)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;AU)".
  std::string list = "D:P";
  for (const std::string& sid : granted) list += "(A;;FA;;;" + sid + ")";
  return {list, Error()};
}

}  // namespace platform::access
