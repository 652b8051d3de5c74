// harrowmere-release: packs a version folder into the package and manifest
// that the update server publishes, and checks a published pair as the
// updater will read it.
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "release/commands.h"
#include "release/settings.h"
#include "release/stop.h"

namespace {

// The text that pack --help prints on standard output. PackCommand only passes the options on to
// release::Pack, which does the refusing and writing described here. A change to what Pack does
// needs a matching change to this text.
constexpr const char* kPackUsage =
    R"(usage: harrowmere-release pack <version folder> --version V --url <package address> --out <folder>
                          [--manifest <file>] [--sign-cert <file> --sign-key <file>
                          [--sign-timestamp <address>] [--sign-time <seconds since 1970>]]
                          [--ca-file <file>] [--quiet]

Refuses, with one line and status 1, a version folder that the updater would refuse or
that would not start: a version text that cannot name a version folder, a package address
that is not absolute http or https or whose path ends in no file name, no file updater.exe,
launcher.exe or the main program (the application's name and ".exe", which the launcher
starts) at the top level, an entry name that the updater does not unpack, top-level .exe
files that are unsigned or signed by another signer than updater.exe (all of them named),
and a launcher.exe whose version resource is not V. Otherwise it writes the package under
the last path segment of the address into <out> (every file and folder of the version
folder at its top level; the same folder gives the same bytes), its chunk index beside it
(the package's name with ".chunks") and <out>/autoupdate_package.json with Version,
Packages.Win.Url, Packages.Win.Sha256, Packages.Win.ChunksUrl (the package's address with
".chunks" after its path) and Packages.Win.ChunksSha256. Its progress, in bytes, goes to
standard error when that is a terminal. With --sign-cert it also writes
<out>/autoupdate_package.json.p7s, the manifest's signature, which the updater fetches
beside the manifest.
  --manifest <file>        start from this manifest: only Version and Packages.Win change,
                           every other key stays as it is, in its place
  --sign-cert, --sign-key  sign the top-level programs of a copy of the folder first (the
                           certificate file holds the signing certificate and those that
                           lead to its root); the folder given is left as it is
  --sign-timestamp         the time-stamp server for those signatures
  --sign-time              the signing time of those signatures and of the manifest's, in
                           seconds since 1970; SOURCE_DATE_EPOCH when not given, else the
                           clock's
  --ca-file                the root certificates (PEM) that signatures must lead to; the
                           system's otherwise (revocation lists are not fetched)
  --quiet                  no progress
)";

// The text that sign-manifest --help prints. The --sign-time it describes is handed on as text and
// parsed by release::SigningTime, not by Seconds below.
constexpr const char* kSignManifestUsage =
    R"(usage: harrowmere-release sign-manifest <manifest file> --sign-cert <file> --sign-key <file>
                          [--sign-time <seconds since 1970>]

Writes <manifest file>.p7s: a detached CMS signature (DER) of the manifest's bytes by the
certificate of --sign-cert (with those that lead to its root) and the key of --sign-key,
with its signing time. It refuses a manifest that the updater would refuse once signed
(no Packages.Win.Sha256 among them). Signing again refreshes the signing time.
  --sign-time  the signing time, in seconds since 1970; SOURCE_DATE_EPOCH when not given,
               else the clock's
)";

// The text that check --help prints. CheckCommand tells the two forms apart only by a "://" inside
// a lone positional argument, so these two usage lines depend on that test.
constexpr const char* kCheckUsage =
    R"(usage: harrowmere-release check <manifest address> [--from VERSION] [--ca-file <file>]
                                [--unsigned | --max-age-days N]
       harrowmere-release check <manifest file> <package file> [--from VERSION] [--ca-file <file>]
                                [--chunks <index file>] [--signature <file> | --unsigned]
                                [--max-age-days N]

Says what a pass of an updater of VERSION (of another version when none is given) would do
with the manifest and the package: no update, install, or the failure it would log, in the
updater's words. When the manifest offers VERSION itself it says "no update" and judges the
package all the same. Given an http:// or https:// address, it fetches the manifest, its
signature (the address with ".p7s") and the package as the updater does: redirects followed
up to 10 requests, the proxy of HTTP_PROXY, HTTPS_PROXY and NO_PROXY, and the body taken
whatever the status, which it names when it is no 2xx answer. It does not run the
package's programs. When the manifest names a chunk index, it must describe the package.
It checks the manifest's signature as an updater that requires one does, against the
signer of the package's updater.exe.
  --chunks        the chunk index file, for a manifest file (<package file>.chunks by default)
  --signature     the manifest's signature file, for a manifest file (<manifest file>.p7s
                  by default)
  --unsigned      judge for an updater built with UPDATER_MANIFEST_SIGNATURE=off
  --max-age-days  judge for an updater built with that UPDATER_MANIFEST_MAX_AGE_DAYS
  --ca-file       the root certificates (PEM) that signatures must lead to; the system's
                  otherwise (revocation lists are not fetched)
)";

// The text printed when --help or -h is the first argument. The exit statuses it lists are those
// that main returns, either from a command, from a caught release::Stop, or as kCannotRun.
constexpr const char* kUsage =
    R"(usage: harrowmere-release pack <version folder> --version V --url <package address> --out <folder> ...
       harrowmere-release check <manifest address> [--from VERSION] ...
       harrowmere-release check <manifest file> <package file> [--from VERSION] ...
       harrowmere-release sign-manifest <manifest file> --sign-cert <file> --sign-key <file> ...
       harrowmere-release pack --help | check --help | sign-manifest --help | --help | --version

pack    writes the package and the manifest of a version folder, refusing what the updater
        would refuse or what would not start
sign-manifest  writes the manifest's signature, or refreshes its signing time
check   says what an updater's pass would do with a published manifest and package

Exit status: 0 done, 1 refused (or the pass would fail), 2 the tool could not do its work.
)";

// Never returns: release::CannotRun ends the command, and main prints the line after
// "harrowmere-release: ". For example, Usage("unknown option --x", "pack") reports "unknown option
// --x (harrowmere-release pack --help)". With no command, the hint is "(harrowmere-release
// --help)".
[[noreturn]] void Usage(const std::string& line, const std::string& command = "") {
  release::CannotRun(line + " (harrowmere-release " + (command.empty() ? "" : command + " ") + "--help)");
}

// The positional arguments, the options with one value, and the flags of a
// command.
struct Arguments {
  // The arguments that do not begin with "--", in their order. A lone "-" or "-x" lands here too,
  // since only "-h" is caught beforehand.
  std::vector<std::string> positional;
  // Each name in with_value maps to the argument that follows it. A repeat is refused, so a first
  // value is never overwritten.
  std::map<std::string, std::string> options;
  // Flags take no value. Repeating one is harmless, since the set keeps one copy.
  std::set<std::string> flags;
  // Set by --help or -h anywhere in the list. Each command then prints its usage and ignores its
  // other arguments.
  bool help = false;
};

// Reads the arguments left to right. Any argument beginning with "--" must be in flags or
// with_value, or Usage stops the command at once. A value is simply the next argument, whatever it
// is, so "--out --quiet" sets --out to "--quiet".
Arguments Parse(const std::string& command, const std::vector<std::string>& args,
                const std::set<std::string>& with_value, const std::set<std::string>& flags = {}) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help is only noted, not returned. An unknown option or a missing value anywhere in the list
    // still stops the command, so "pack --bogus --help" fails rather than printing help.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    // rfind from position 0 is a prefix test: it is true only when the argument starts with "--".
    if (arg.rfind("--", 0) != 0) {
      parsed.positional.push_back(arg);
    } else if (flags.count(arg)) {
      parsed.flags.insert(arg);
    } else if (!with_value.count(arg)) {
      Usage("unknown option " + arg, command);
    } else if (i + 1 == args.size()) {
      Usage(arg + " needs a value", command);
    } else if (!parsed.options.emplace(arg, args[++i]).second) {
      Usage(arg + " is given twice", command);
    }
  }
  return parsed;
}

// Gives empty text for an option not given. That is how an absent --ca-file or --sign-timestamp
// reaches the options. Callers that must tell absent from empty test a.options.count first.
std::string Option(const Arguments& a, const std::string& name) {
  const auto found = a.options.find(name);
  return found == a.options.end() ? std::string() : found->second;
}

// Seconds since 1970 as decimal digits.
std::int64_t Seconds(const std::string& text, const std::string& where) {
  // Accepts 1 to 12 decimal digits, with no sign and no blanks. Twelve digits stay below 10^12, so
  // value * 10 cannot overflow int64. For example, "86400" gives 86400, while "", "-5" and "8e4"
  // stop the command.
  std::int64_t value = 0;
  bool valid = !text.empty() && text.size() <= 12;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '9';
    // Once valid turns false, accumulation stops, so the value after a bad character is never
    // used.
    if (valid) value = value * 10 + (c - '0');
  }
  // The hint names pack because PackCommand is the only caller.
  if (!valid) Usage(where + " is no time in seconds since 1970", "pack");
  return value;
}

// Turns the arguments into release::PackOptions and returns release::Pack's result as the exit
// status. Every check of the folder, version and address is left to Pack.
int PackCommand(const std::vector<std::string>& args) {
  const Arguments a = Parse("pack", args,
                            {"--version", "--url", "--out", "--manifest", "--sign-cert", "--sign-key",
                             "--sign-timestamp", "--sign-time", "--ca-file"},
                            {"--quiet"});
  if (a.help) {
    std::cout << kPackUsage;
    return release::kDone;
  }
  // Exactly one positional argument: the version folder.
  if (a.positional.size() != 1) Usage("pack takes one version folder", "pack");
  for (const char* required : {"--version", "--url", "--out"}) {
    if (!a.options.count(required)) Usage(std::string("pack needs ") + required, "pack");
  }
  release::PackOptions o;
  o.folder = a.positional[0];
  o.version = Option(a, "--version");
  o.url = Option(a, "--url");
  o.out = Option(a, "--out");
  o.roots = Option(a, "--ca-file");
  o.quiet = a.flags.count("--quiet") != 0;
  if (a.options.count("--manifest")) o.manifest = Option(a, "--manifest");
  // The certificate and the key must be given together or not at all. A time-stamp server given
  // alone is refused, since it serves only those signatures.
  const bool cert = a.options.count("--sign-cert") != 0, key = a.options.count("--sign-key") != 0;
  if (cert != key) Usage("--sign-cert and --sign-key go together", "pack");
  if (cert) {
    o.signing = release::SigningKey{Option(a, "--sign-cert"), Option(a, "--sign-key"), Option(a, "--sign-timestamp"),
                                   std::nullopt};
  } else if (a.options.count("--sign-timestamp")) {
    Usage("--sign-timestamp needs --sign-cert and --sign-key", "pack");
  }
  // --sign-time wins over SOURCE_DATE_EPOCH, and an empty SOURCE_DATE_EPOCH counts as unset. With
  // neither, o.sign_time is left as PackOptions starts it.
  if (a.options.count("--sign-time")) {
    o.sign_time = Seconds(Option(a, "--sign-time"), "--sign-time " + Option(a, "--sign-time"));
  } else if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    o.sign_time = Seconds(epoch, std::string("SOURCE_DATE_EPOCH ") + epoch);
  }
  return release::Pack(o);
}

// Unlike pack, this passes --sign-time on as unchecked text. release::SigningTime later parses it,
// falling back to SOURCE_DATE_EPOCH and then the clock.
int SignManifest(const std::vector<std::string>& args) {
  const Arguments a = Parse("sign-manifest", args, {"--sign-cert", "--sign-key", "--sign-time"});
  if (a.help) {
    std::cout << kSignManifestUsage;
    return release::kDone;
  }
  if (a.positional.size() != 1) Usage("sign-manifest takes one manifest file", "sign-manifest");
  for (const char* required : {"--sign-cert", "--sign-key"}) {
    if (!a.options.count(required)) Usage(std::string("sign-manifest needs ") + required, "sign-manifest");
  }
  release::SignManifestOptions o;
  o.manifest = a.positional[0];
  // The third member, which pack fills from --sign-timestamp, is empty here because this command
  // takes no time-stamp server.
  o.key = release::SigningKey{Option(a, "--sign-cert"), Option(a, "--sign-key"), "", std::nullopt};
  if (a.options.count("--sign-time")) o.sign_time = Option(a, "--sign-time");
  return release::SignManifestCommand(o);
}

int CheckCommand(const std::vector<std::string>& args) {
  const Arguments a =
      Parse("check", args, {"--from", "--ca-file", "--chunks", "--signature", "--max-age-days"}, {"--unsigned"});
  if (a.help) {
    std::cout << kCheckUsage;
    return release::kDone;
  }
  const bool unsigned_manifest = a.flags.count("--unsigned") != 0;
  // --unsigned excludes both --signature and --max-age-days. When both are given, the message
  // names --signature.
  if (unsigned_manifest && (a.options.count("--signature") || a.options.count("--max-age-days"))) {
    Usage(std::string(a.options.count("--signature") ? "--signature" : "--max-age-days") +
              " judges a signature, which --unsigned does not check",
          "check");
  }
  release::CheckOptions o;
  const bool address = a.positional.size() == 1 && a.positional[0].find("://") != std::string::npos;
  if (!address && a.positional.size() != 2) {
    Usage("check takes a manifest address, or a manifest file and a package file", "check");
  }
  o.manifest = a.positional[0];
  // For an address, o.package is left unset.
  if (!address) o.package = a.positional[1];
  if (a.options.count("--from")) o.from = Option(a, "--from");
  o.roots = Option(a, "--ca-file");
  if (a.options.count("--chunks")) o.chunks = Option(a, "--chunks");
  o.unsigned_manifest = unsigned_manifest;
  if (a.options.count("--signature")) o.signature = Option(a, "--signature");
  if (a.options.count("--max-age-days")) {
    const std::string days = Option(a, "--max-age-days");
    // The length limit of five digits runs before std::stoi, so stoi cannot overflow, and the
    // value is then capped at 36500. For example, "36501" is refused, "00007" gives 7 and "0" is
    // accepted.
    if (days.empty() || days.size() > 5 || days.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(days) > 36500) {
      Usage("--max-age-days \"" + days + "\": not a number of days from 0 to 36500", "check");
    }
    o.max_age_days = std::stoi(days);
  }
  return release::Check(o);
}

}  // namespace

// Dispatches on the first argument only. --help and --version are recognised only there, so
// "harrowmere-release pack --version" goes to pack's parser, which refuses it because --version
// there needs a value.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Every stop raised by Usage or by a command ends here. A release::Stop carries its own status;
  // any other std::exception becomes kCannotRun.
  try {
    if (args.empty()) Usage("no command");
    if (args[0] == "--help" || args[0] == "-h") {
      std::cout << kUsage;
      return release::kDone;
    }
    if (args[0] == "--version") {
      std::cout << "harrowmere-release " << release::settings::ToolVersion << " (for the application "
                << release::settings::AppName << ")\n";
      return release::kDone;
    }
    // Passes on the arguments after the command, which is what each command's parser expects.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "pack") return PackCommand(rest);
    if (args[0] == "check") return CheckCommand(rest);
    if (args[0] == "sign-manifest") return SignManifest(rest);
    // Usage never returns, so this line leaves only through the catch clauses below.
    Usage("unknown command " + args[0]);
  } catch (const release::Stop& stop) {
    std::cerr << "harrowmere-release: " << stop.what() << std::endl;
    return stop.status();
  } catch (const std::exception& failure) {
    std::cerr << "harrowmere-release: " << failure.what() << std::endl;
    return release::kCannotRun;
  }
}
