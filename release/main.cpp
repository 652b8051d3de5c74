// harrowmere-release: packs a version folder into the package and manifest
// that the update server publishes, and checks a published pair as the
// updater will read it.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "release/commands.h"
#include "release/stop.h"

namespace {

constexpr const char* kUsage =
    R"(usage: harrowmere-release pack <version folder> --version V --url <package address> --out <folder>
                          [--sign-cert <file> --sign-key <file> [--sign-timestamp <address>]
                           [--sign-time <seconds>]] [--ca-file <file>]
       harrowmere-release sign-manifest <manifest file> --sign-cert <file> --sign-key <file>
                          [--sign-time <seconds>]
       harrowmere-release check <manifest file> <package file> [--from VERSION] [--ca-file <file>]
                          [--signature <file> | --unsigned] [--max-age-days N]
       harrowmere-release --help

pack    refuses, with one line and status 1, a version folder that the updater would refuse:
        a version text that cannot name a version folder, a package address that is not
        absolute http or https, no file updater.exe or launcher.exe at the top level, an entry
        name that the updater does not unpack, a top-level .exe that is unsigned or signed by
        another signer than updater.exe, and a launcher.exe whose version resource is not V.
        Otherwise it writes <out>/<V>.zip, every file and folder of the version folder at its
        top level (the same folder gives the same bytes), and <out>/autoupdate_package.json
        with Version, Packages.Win.Url and Packages.Win.Sha256. Its progress goes to standard
        error when that is a terminal.
        --sign-cert, --sign-key  sign the top-level programs of a copy of the folder first
                                 (the certificate file holds the signing certificate and those
                                 that lead to its root); the folder given is left as it is
        --sign-timestamp         the time-stamp server for those signatures
        With --sign-cert it also writes <out>/autoupdate_package.json.p7s, the manifest's
        signature, which the updater fetches beside the manifest.
sign-manifest  writes <manifest file>.p7s: a detached CMS signature (DER) of the manifest's
        bytes by the certificate of --sign-cert (with those that lead to its root) and the
        key of --sign-key, with its signing time. It refuses a manifest that the updater
        would refuse once signed (no Packages.Win.Sha256 among them).
--sign-time  the manifest signature's signing time, in seconds since 1970; the environment's
        SOURCE_DATE_EPOCH otherwise, else the clock.
check   says what a pass of an updater of VERSION (of another version when none is given)
        would do with the manifest and the package: no update, install, or the failure it
        would log, in the updater's words. It does not run the package's programs. It checks
        the manifest's signature (<manifest file>.p7s, or --signature) as an updater that
        requires one does, against the signer of the package's updater.exe; --unsigned
        judges for an updater built with UPDATER_MANIFEST_SIGNATURE=off, --max-age-days for
        one built with that UPDATER_MANIFEST_MAX_AGE_DAYS.
--ca-file  the root certificates (PEM) that signatures must lead to; the system's otherwise.
           Signatures are read with osslsigncode, without fetching revocation lists.

Exit status: 0 done, 1 refused (or the pass would fail), 2 the tool could not do its work.
)";

[[noreturn]] void Usage(const std::string& line) { release::CannotRun(line + " (harrowmere-release --help)"); }

// The positional arguments and the options (each with one value) of a command.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

Arguments Parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      parsed.positional.push_back(arg);
      continue;
    }
    bool is_known = false;
    for (const std::string& k : known) is_known = is_known || k == arg;
    if (!is_known) Usage("unknown option " + arg);
    if (i + 1 == args.size()) Usage(arg + " needs a value");
    if (!parsed.options.emplace(arg, args[++i]).second) Usage(arg + " is given twice");
  }
  return parsed;
}

std::string Option(const Arguments& a, const std::string& name) {
  const auto found = a.options.find(name);
  return found == a.options.end() ? std::string() : found->second;
}

int PackCommand(const std::vector<std::string>& args) {
  const Arguments a = Parse(
      args, {"--version", "--url", "--out", "--sign-cert", "--sign-key", "--sign-timestamp", "--sign-time", "--ca-file"});
  if (a.positional.size() != 1) Usage("pack takes one version folder");
  for (const char* required : {"--version", "--url", "--out"}) {
    if (!a.options.count(required)) Usage(std::string("pack needs ") + required);
  }
  release::PackOptions o;
  o.folder = a.positional[0];
  o.version = Option(a, "--version");
  o.url = Option(a, "--url");
  o.out = Option(a, "--out");
  o.roots = Option(a, "--ca-file");
  const bool cert = a.options.count("--sign-cert") != 0, key = a.options.count("--sign-key") != 0;
  if (cert != key) Usage("--sign-cert and --sign-key go together");
  if (cert) {
    o.signing = release::SigningKey{Option(a, "--sign-cert"), Option(a, "--sign-key"), Option(a, "--sign-timestamp")};
  } else if (a.options.count("--sign-timestamp") || a.options.count("--sign-time")) {
    Usage(std::string(a.options.count("--sign-time") ? "--sign-time" : "--sign-timestamp") +
          " needs --sign-cert and --sign-key");
  }
  if (a.options.count("--sign-time")) o.sign_time = Option(a, "--sign-time");
  return release::Pack(o);
}

int SignManifest(const std::vector<std::string>& args) {
  const Arguments a = Parse(args, {"--sign-cert", "--sign-key", "--sign-time"});
  if (a.positional.size() != 1) Usage("sign-manifest takes one manifest file");
  for (const char* required : {"--sign-cert", "--sign-key"}) {
    if (!a.options.count(required)) Usage(std::string("sign-manifest needs ") + required);
  }
  release::SignManifestOptions o;
  o.manifest = a.positional[0];
  o.key = release::SigningKey{Option(a, "--sign-cert"), Option(a, "--sign-key"), ""};
  if (a.options.count("--sign-time")) o.sign_time = Option(a, "--sign-time");
  return release::SignManifestCommand(o);
}

int CheckCommand(std::vector<std::string> args) {
  // --unsigned is the one option without a value.
  bool unsigned_manifest = false;
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--unsigned") {
      if (unsigned_manifest) Usage("--unsigned is given twice");
      unsigned_manifest = true;
      it = args.erase(it);
    } else {
      it += it + 1 != args.end() && it->rfind("--", 0) == 0 ? 2 : 1;
    }
  }
  const Arguments a = Parse(args, {"--from", "--ca-file", "--signature", "--max-age-days"});
  if (a.positional.size() != 2) Usage("check takes a manifest file and a package file");
  if (unsigned_manifest && (a.options.count("--signature") || a.options.count("--max-age-days"))) {
    Usage(std::string(a.options.count("--signature") ? "--signature" : "--max-age-days") +
          " judges a signature, which --unsigned does not check");
  }
  release::CheckOptions o;
  o.manifest = a.positional[0];
  o.package = a.positional[1];
  if (a.options.count("--from")) o.from = Option(a, "--from");
  o.roots = Option(a, "--ca-file");
  o.unsigned_manifest = unsigned_manifest;
  if (a.options.count("--signature")) o.signature = Option(a, "--signature");
  if (a.options.count("--max-age-days")) {
    const std::string days = Option(a, "--max-age-days");
    if (days.empty() || days.size() > 5 || days.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(days) > 36500) {
      Usage("--max-age-days \"" + days + "\": not a number of days from 0 to 36500");
    }
    o.max_age_days = std::stoi(days);
  }
  return release::Check(o);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) Usage("no command");
    if (args[0] == "--help" || args[0] == "-h") {
      std::cout << kUsage;
      return release::kDone;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "pack") return PackCommand(rest);
    if (args[0] == "check") return CheckCommand(rest);
    if (args[0] == "sign-manifest") return SignManifest(rest);
    Usage("unknown command " + args[0]);
  } catch (const release::Stop& stop) {
    std::cerr << "harrowmere-release: " << stop.what() << std::endl;
    return stop.status();
  } catch (const std::exception& failure) {
    std::cerr << "harrowmere-release: " << failure.what() << std::endl;
    return release::kCannotRun;
  }
}
