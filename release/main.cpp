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
                          [--sign-cert <file> --sign-key <file> [--sign-timestamp <address>]]
                          [--ca-file <file>]
       harrowmere-release check <manifest file> <package file> [--from VERSION] [--ca-file <file>]
                                [--chunks <index file>]
       harrowmere-release --help

pack    refuses, with one line and status 1, a version folder that the updater would refuse:
        a version text that cannot name a version folder, a package address that is not
        absolute http or https, no file updater.exe or launcher.exe at the top level, an entry
        name that the updater does not unpack, a top-level .exe that is unsigned or signed by
        another signer than updater.exe, and a launcher.exe whose version resource is not V.
        Otherwise it writes <out>/<V>.zip, every file and folder of the version folder at its
        top level (the same folder gives the same bytes), <out>/<V>.zip.chunks, the package's
        chunk index, and <out>/autoupdate_package.json with Version, Packages.Win.Url,
        Packages.Win.Sha256, Packages.Win.ChunksUrl (the package's address with ".chunks"
        after its path) and Packages.Win.ChunksSha256. Its progress goes to standard error
        when that is a terminal.
        --sign-cert, --sign-key  sign the top-level programs of a copy of the folder first
                                 (the certificate file holds the signing certificate and those
                                 that lead to its root); the folder given is left as it is
        --sign-timestamp         the time-stamp server for those signatures
check   says what a pass of an updater of VERSION (of another version when none is given)
        would do with the manifest and the package: no update, install, or the failure it
        would log, in the updater's words. It does not run the package's programs. When the
        manifest names a chunk index, it must describe the package: --chunks names it
        (<package file>.chunks by default).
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
  const Arguments a =
      Parse(args, {"--version", "--url", "--out", "--sign-cert", "--sign-key", "--sign-timestamp", "--ca-file"});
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
  } else if (a.options.count("--sign-timestamp")) {
    Usage("--sign-timestamp needs --sign-cert and --sign-key");
  }
  return release::Pack(o);
}

int CheckCommand(const std::vector<std::string>& args) {
  const Arguments a = Parse(args, {"--from", "--ca-file", "--chunks"});
  if (a.positional.size() != 2) Usage("check takes a manifest file and a package file");
  release::CheckOptions o;
  o.manifest = a.positional[0];
  o.package = a.positional[1];
  if (a.options.count("--from")) o.from = Option(a, "--from");
  o.roots = Option(a, "--ca-file");
  if (a.options.count("--chunks")) o.chunks = Option(a, "--chunks");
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
    Usage("unknown command " + args[0]);
  } catch (const release::Stop& stop) {
    std::cerr << "harrowmere-release: " << stop.what() << std::endl;
    return stop.status();
  } catch (const std::exception& failure) {
    std::cerr << "harrowmere-release: " << failure.what() << std::endl;
    return release::kCannotRun;
  }
}
