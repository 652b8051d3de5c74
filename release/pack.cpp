// harrowmere-release pack: a version folder into its package and manifest.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <iostream>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/url.h"
#include "release/archive_writer.h"
#include "release/commands.h"
#include "release/digest.h"
#include "release/files.h"
#include "release/folder.h"
#include "release/manifest_signature.h"
#include "release/stop.h"
#include "release/version_resource.h"
#include "updater/updater/signature_rule.h"
#include "updater/updater/version_text.h"

namespace release {

namespace {

// Progress goes to standard error when that is a terminal, as a pack of a
// large folder takes a while; a script sees only the result or the refusal.
void Progress(const std::string& line) {
  static const bool shown = isatty(STDERR_FILENO) == 1;
  if (shown) std::cerr << "harrowmere-release: " << line << std::endl;
}

bool AtTop(const FolderEntry& entry) { return !entry.is_folder && entry.name.find('/') == std::string::npos; }

const FolderEntry& TopLevel(const std::vector<FolderEntry>& entries, std::string_view name) {
  for (const FolderEntry& entry : entries) {
    if (AtTop(entry) && platform::path::EqualAsciiNoCase(entry.name, name)) return entry;
  }
  CannotRun(std::string(name) + ": no longer there");
}

// Whether `inner` is `outer` or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  std::error_code error;
  const fs::path relative = fs::weakly_canonical(inner, error).lexically_relative(fs::weakly_canonical(outer, error));
  return !relative.empty() && *relative.begin() != "..";
}

void CheckTexts(const PackOptions& o) {
  const std::string version = "--version \"" + platform::EscapeControls(o.version) + "\": ";
  if (!IsUtf8(o.version)) Refuse(version + "it is no UTF-8 text, as the updater reads the manifest");
  if (platform::Error refused = updater::CheckVersionText(o.version, "")) Refuse("--version: " + refused.text());
  if (!IsUtf8(o.url)) Refuse("--url: the address is no UTF-8 text, as the updater reads the manifest");
  if (platform::Error refused = platform::url::Parse(o.url).second) {
    Refuse("--url: " + refused.text() + " (the updater fetches the package from an absolute http or https address)");
  }
}

// Every top-level program signed by updater.exe's signer.
void CheckSignatures(const std::vector<FolderEntry>& entries, const fs::path& shown, const std::string& roots) {
  std::vector<const FolderEntry*> programs;
  for (const FolderEntry& entry : entries) {
    if (AtTop(entry) && IsProgramName(entry.name)) programs.push_back(&entry);
  }
  Progress("checking the signatures of " + std::to_string(programs.size()) + " programs");
  const FolderEntry& updater = TopLevel(entries, "updater.exe");
  const Signature own = ReadSignature(updater.path, roots);
  if (!own.valid) Refuse((shown / updater.name).string() + ": no valid signature: " + own.reason);
  for (const FolderEntry* program : programs) {
    const Signature signature = program == &updater ? own : ReadSignature(program->path, roots);
    const std::string file = (shown / program->name).string();
    if (!signature.valid) Refuse(file + ": no valid signature: " + signature.reason);
    if (signature.signer != own.signer) {
      Refuse(file + ": signed by \"" + signature.signer + "\", not by \"" + own.signer +
             "\" as updater.exe; the updater installs only programs of its own signer");
    }
  }
}

void CheckLauncher(const std::vector<FolderEntry>& entries, const fs::path& shown, const std::string& version) {
  const FolderEntry& launcher = TopLevel(entries, "launcher.exe");
  const std::string file = (shown / launcher.name).string();
  const ProgramVersion found = ReadProductVersion(ReadFile(launcher.path), file);
  if (!found.error.empty()) Refuse(file + ": " + found.error);
  if (!found.product_version) {
    Refuse(file + ": carries no version resource with a ProductVersion, so nothing shows which version it starts");
  }
  if (*found.product_version != version) {
    Refuse(file + ": its version resource gives \"" + platform::EscapeControls(*found.product_version) +
           "\", not \"" + platform::EscapeControls(version) +
           "\": as the start program it would start the main program of another version folder");
  }
}

std::string Manifest(const PackOptions& o, const std::string& sha256) {
  nlohmann::ordered_json manifest;
  manifest["Version"] = o.version;
  manifest["Packages"]["Win"]["Url"] = o.url;
  manifest["Packages"]["Win"]["Sha256"] = sha256;
  return manifest.dump(2) + "\n";
}

}  // namespace

int Pack(const PackOptions& o) {
  CheckTexts(o);
  const std::int64_t signing_time = o.signing ? SigningTime(o.sign_time) : 0;
  if (Within(o.out, o.folder)) {
    CannotRun("--out " + o.out.string() + ": lies inside the version folder " + o.folder.string());
  }
  std::vector<FolderEntry> entries = ScanVersionFolder(o.folder);
  Progress("read " + o.folder.string() + ": " + std::to_string(entries.size()) + " files and folders");

  // Signing works on a copy: the folder given stays as it is.
  std::optional<TemporaryFolder> copy;
  if (o.signing) {
    copy.emplace();
    const fs::path folder = copy->path() / "version";
    std::error_code error;
    fs::copy(o.folder, folder, fs::copy_options::recursive, error);
    if (error) CannotRun(o.folder.string() + ": cannot be copied to " + folder.string() + ": " + error.message());
    entries = ScanVersionFolder(folder);
    std::size_t count = 0;
    for (const FolderEntry& entry : entries) count += AtTop(entry) && IsProgramName(entry.name);
    Progress("signing the " + std::to_string(count) + " top-level programs of a copy of " + o.folder.string());
    for (const FolderEntry& entry : entries) {
      if (AtTop(entry) && IsProgramName(entry.name)) Sign(entry.path, *o.signing);
    }
  }
  CheckSignatures(entries, o.folder, o.roots);
  CheckLauncher(entries, o.folder, o.version);

  std::error_code error;
  fs::create_directories(o.out, error);
  if (error) CannotRun(o.out.string() + ": cannot be made: " + error.message());
  const fs::path archive = o.out / (o.version + ".zip");
  Progress("writing " + archive.string());
  WriteArchive(archive, entries, [&](double done) {
    if (done > 0 && done < 1) Progress("writing " + archive.string() + ": " + std::to_string(int(done * 100 + 0.5)) + "%");
  });
  const std::string sha256 = Sha256OfFile(archive);
  const fs::path manifest = o.out / "autoupdate_package.json";
  const std::string manifest_text = Manifest(o, sha256);
  // A signature left from an earlier pack would not be this manifest's.
  const fs::path signature = ManifestSignaturePath(manifest);
  fs::remove(signature, error);
  if (error) CannotRun(signature.string() + ": cannot be removed: " + error.message());
  WriteFileInOnePiece(manifest, manifest_text);
  std::cout << "wrote " << archive.string() << " (" << fs::file_size(archive, error) << " bytes, SHA-256 " << sha256
            << ")\nwrote " << manifest.string() << "\n";
  if (o.signing) {
    WriteFileInOnePiece(signature, SignManifest(manifest_text, *o.signing, signing_time));
    std::cout << "wrote " << signature.string() << " (signed at " << updater::utcText(signing_time) << ")\n";
  } else {
    std::cout << "note: the manifest is not signed; an updater that requires a signature refuses it until "
                 "harrowmere-release sign-manifest signs it\n";
  }
  return kDone;
}

}  // namespace release
