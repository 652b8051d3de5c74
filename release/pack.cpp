// harrowmere-release pack: a version folder into its package and manifest.
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/url.h"
#include "release/archive_writer.h"
#include "release/chunk_index.h"
#include "release/commands.h"
#include "release/digest.h"
#include "release/files.h"
#include "release/folder.h"
#include "release/manifest_signature.h"
#include "release/manifest_text.h"
#include "release/path_lengths.h"
#include "release/settings.h"
#include "release/stop.h"
#include "release/version_resource.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/signature_rule.h"
#include "updater/updater/version_text.h"

namespace release {

namespace {

// Progress goes to standard error when that is a terminal, as a pack of a
// large folder takes a while; a script sees only the result or the refusal.
class Progress {
 public:
  // Shown only when quiet is off and standard error is a terminal; otherwise Line and Bytes print
  // nothing.
  explicit Progress(bool quiet) : shown_(!quiet && isatty(STDERR_FILENO) == 1) {}

  void Line(const std::string& line) const {
    if (shown_) std::cerr << "harrowmere-release: " << line << std::endl;
  }

  // The bytes of file content written so far, on one line that each step
  // rewrites, in steps of a percent.
  void Bytes(const std::string& what, std::uint64_t done, std::uint64_t total) {
    // A total of zero returns before the division, so no file content means no percent line.
    if (!shown_ || total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    // Prints only when the whole percent changes: with a total of 1,000 bytes, calls at 5 and 9
    // bytes both give 0 and only the first prints. The carriage return rewrites the same terminal
    // line, which ends once done reaches total.
    if (percent == percent_) return;
    percent_ = percent;
    std::cerr << "\rharrowmere-release: " << what << ": " << percent << "% (" << done << " of " << total << " bytes)"
              << (done == total ? "\n" : "") << std::flush;
  }

 private:
  bool shown_;
  // Starts at -1 so that the first call prints, even at 0%.
  int percent_ = -1;
};

// A file, not a folder, whose name holds no '/', so it lies directly in the version folder.
bool AtTop(const FolderEntry& entry) { return !entry.is_folder && entry.name.find('/') == std::string::npos; }

// Matches ignoring ASCII case, so "Updater.EXE" is found for "updater.exe"; when no top-level file
// matches, the command stops, naming the file.
const FolderEntry& TopLevel(const std::vector<FolderEntry>& entries, std::string_view name) {
  for (const FolderEntry& entry : entries) {
    if (AtTop(entry) && platform::path::EqualAsciiNoCase(entry.name, name)) return entry;
  }
  CannotRun(platform::EscapeControls(name) + ": no longer there");
}

// Whether `inner` is `outer` or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  std::error_code error;
  // Both sides are made canonical first, so links and ".." segments do not hide nesting. An empty
  // relative path (no route between them) counts as outside, and an equal path gives ".", which
  // counts as inside: with the folder /r/v and --out /r/v/out the relative path is "out", so
  // inside.
  const fs::path relative = fs::weakly_canonical(inner, error).lexically_relative(fs::weakly_canonical(outer, error));
  return !relative.empty() && *relative.begin() != "..";
}

// Refuses bad --version and --url texts before any file is read or written; the last call only
// refuses a URL whose path ends in no file name, and its result is unused here.
void CheckTexts(const PackOptions& o) {
  const std::string version = "--version \"" + platform::EscapeControls(o.version) + "\": ";
  if (!IsUtf8(o.version)) Refuse(version + "it is no UTF-8 text, as the updater reads the manifest");
  if (platform::Error refused = updater::CheckVersionText(o.version, "")) Refuse("--version: " + refused.text());
  if (!IsUtf8(o.url)) Refuse("--url: the address is no UTF-8 text, as the updater reads the manifest");
  if (platform::Error refused = platform::url::Parse(o.url).second) {
    Refuse("--url: " + refused.text() + " (the updater fetches the package from an absolute http or https address)");
  }
  PackageFileName(o.url);
}

// The main program that the launcher starts: <AppName>.exe.
std::string MainProgram() {
  // This AppName is taken as none given, and the command stops, since the main program's name is
  // built from AppName.
  if (settings::AppName == "no_project_provided") {
    CannotRun("this build of harrowmere-release has no application name (UPDATER_APP_NAME), so it cannot tell "
              "the main program");
  }
  return std::string(settings::AppName) + ".exe";
}

// Every top-level program signed by updater.exe's signer; every program
// that is not is named in the one line of the refusal.
void CheckSignatures(const std::vector<FolderEntry>& entries, const fs::path& shown, const std::string& roots,
                     const Progress& progress) {
  std::vector<const FolderEntry*> programs;
  for (const FolderEntry& entry : entries) {
    if (AtTop(entry) && IsProgramName(entry.name)) programs.push_back(&entry);
  }
  progress.Line("checking the signatures of " + std::to_string(programs.size()) + " programs");
  const FolderEntry& updater = TopLevel(entries, "updater.exe");
  // updater.exe's signer is the one that every other top-level program must match.
  const Signature own = ReadSignature(updater.path, roots);
  std::vector<std::string> unsigned_programs, others;
  for (const FolderEntry* program : programs) {
    // The address comparison finds updater.exe among the programs, so its signature is not read
    // twice.
    const Signature signature = program == &updater ? own : ReadSignature(program->path, roots);
    const std::string file = Shown(shown / program->name);
    if (!signature.valid) {
      unsigned_programs.push_back(file + ": " + platform::EscapeControls(signature.reason));
    } else if (own.valid && signature.signer != own.signer) {
      others.push_back(file + ": signed by \"" + platform::EscapeControls(signature.signer) + "\"");
    }
  }
  std::string line;
  // Appends one group to the single refusal line, joined by "; and ": two unsigned programs a and
  // b give "2 programs with no valid signature: a, b".
  auto list = [&](const std::vector<std::string>& files, const std::string& fault) {
    if (files.empty()) return;
    line += (line.empty() ? "" : "; and ") + std::to_string(files.size()) +
            (files.size() == 1 ? " program " : " programs ") + fault + ": ";
    for (std::size_t i = 0; i < files.size(); ++i) line += (i ? ", " : "") + files[i];
  };
  list(unsigned_programs, "with no valid signature");
  list(others, "signed by another signer than \"" + platform::EscapeControls(own.signer) + "\" as updater.exe");
  // Both groups are collected before refusing, so one run names every faulty program.
  if (!line.empty()) Refuse(line + "; the updater installs only programs of its own signer");
}

void CheckLauncher(const std::vector<FolderEntry>& entries, const fs::path& shown, const std::string& version) {
  const FolderEntry& launcher = TopLevel(entries, "launcher.exe");
  const std::string file = Shown(shown / launcher.name);
  const ProgramVersion found = ReadProductVersion(ReadFile(launcher.path), file);
  if (!found.error.empty()) Refuse(file + ": " + found.error);
  if (!found.product_version) {
    Refuse(file + ": carries no version resource with a ProductVersion, so nothing shows which version it starts");
  }
  // Compared as exact text, so "1.0" and "1.0.0" differ.
  if (*found.product_version != version) {
    Refuse(file + ": its version resource gives \"" + platform::EscapeControls(*found.product_version) +
           "\", not \"" + platform::EscapeControls(version) +
           "\": as the start program it would start the main program of another version folder");
  }
}

// The existing manifest that --manifest names, as the updater decodes it.
std::string BaseManifest(const PackOptions& o) {
  if (!o.manifest) return {};
  std::string base = ReadFile(*o.manifest);
  // Decoding here refuses an unreadable manifest before the long scan, signing and archive work
  // begin.
  if (platform::Error refused = updater::DecodeManifest(base).second) {
    Refuse("--manifest " + Shown(*o.manifest) + ": the updater cannot read it: " + refused.text());
  }
  return base;
}

}  // namespace

std::string PackageFileName(const std::string& url) {
  const platform::url::Url parsed = platform::url::Parse(url).first;
  const std::string path = parsed.target.substr(0, parsed.target.find('?'));
  const std::optional<std::string> name = platform::url::PercentDecode(path.substr(path.rfind('/') + 1));
  // A decoded name that is empty, "." or "..", or that holds '/' (from %2F), a null byte or
  // non-UTF-8 bytes, cannot serve as a file name in --out, so the URL is refused.
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos || !IsUtf8(*name)) {
    Refuse("--url " + platform::url::Redacted(url) +
           ": its path ends in no file name, which the package is written under");
  }
  return *name;
}

int Pack(const PackOptions& o) {
  // The option texts are checked before any file is read or written.
  CheckTexts(o);
  // Taken at the start, so that a pack of hours still signs with the time it began.
  const std::int64_t signing_time = o.signing ? (o.sign_time ? *o.sign_time : SigningTime(std::nullopt)) : 0;
  const std::string package_name = PackageFileName(o.url);
  // Compared with the manifest's fixed name ignoring ASCII case, since both files are written into
  // the same --out folder.
  if (platform::path::EqualAsciiNoCase(package_name, "autoupdate_package.json")) {
    Refuse("--url " + platform::url::Redacted(o.url) + ": names the package as the manifest, which goes beside it");
  }
  // An output folder inside the version folder would put the package into the folder being packed;
  // the command stops before anything is written.
  if (Within(o.out, o.folder)) {
    CannotRun("--out " + Shown(o.out) + ": lies inside the version folder " + Shown(o.folder));
  }
  const std::string base = BaseManifest(o);
  Progress progress(o.quiet);
  std::vector<FolderEntry> entries = ScanVersionFolder(o.folder, MainProgram());
  progress.Line("read " + Shown(o.folder) + ": " + std::to_string(entries.size()) + " files and folders");
  // Installed paths past MAX_PATH are only warnings on standard error; CheckPathLengths itself
  // refuses an entry past the system's limit.
  for (const std::string& warning : CheckPathLengths(entries, settings::AppName, o.version)) {
    std::cerr << "harrowmere-release: warning: " << warning << std::endl;
  }

  // Signing works on a copy: the folder given stays as it is.
  std::optional<TemporaryFolder> copy;
  if (o.signing) {
    CheckSigningKey(*o.signing);
    SigningKey key = *o.signing;
    key.time = o.sign_time;
    // The copy is held in `copy`, which is declared outside this block, because the entries point
    // into it until the archive is written.
    copy.emplace();
    const fs::path folder = copy->path() / "version";
    std::error_code error;
    fs::copy(o.folder, folder, fs::copy_options::recursive, error);
    if (error) CannotRun(Shown(o.folder) + ": cannot be copied to " + Shown(folder) + ": " + error.message());
    // Rescanned so that the entries name the copy's files, which are the ones signed and packed.
    entries = ScanVersionFolder(folder);
    std::size_t count = 0;
    for (const FolderEntry& entry : entries) count += AtTop(entry) && IsProgramName(entry.name);
    progress.Line("signing the " + std::to_string(count) + " top-level programs of a copy of " + Shown(o.folder));
    for (const FolderEntry& entry : entries) {
      // Each program is named in messages by its path in the given folder, not by its path in the
      // copy.
      if (AtTop(entry) && IsProgramName(entry.name)) Sign(entry.path, key, Shown(o.folder / entry.name));
    }
    entries = ScanVersionFolder(folder);  // the signed programs' sizes
  }
  // Checked after signing, so the signatures just made are the ones verified against updater.exe's
  // signer and the roots.
  CheckSignatures(entries, o.folder, o.roots, progress);
  CheckLauncher(entries, o.folder, o.version);
  // The top-level programs change in every release (the launcher's version,
  // new signatures), so they come last: their new lengths move no other
  // entry's offset, and the central directory's records of the other
  // entries stay the same bytes for a download by chunks.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const FolderEntry& entry) { return !(AtTop(entry) && IsProgramName(entry.name)); });

  std::error_code error;
  fs::create_directories(o.out, error);
  if (error) CannotRun(Shown(o.out) + ": cannot be made: " + error.message());
  const fs::path archive = o.out / package_name;
  const std::string what = "writing " + Shown(archive);
  progress.Line(what);
  WriteArchive(archive, entries,
               [&](std::uint64_t done, std::uint64_t total) { progress.Bytes(what, done, total); });
  // The digest and the chunk index are both taken from the finished archive file, so they describe
  // exactly the bytes written.
  const std::string sha256 = Sha256OfFile(archive);
  const fs::path chunks = o.out / (package_name + ".chunks");
  const std::string index = ChunkIndexOfFile(archive);
  WriteFileInOnePiece(chunks, index);
  const fs::path manifest = o.out / "autoupdate_package.json";
  // The chunk index's own SHA-256 comes from the same in-memory text that was written beside the
  // package.
  const std::string chunks_sha256 = Sha256(index);
  const std::string text = ReleaseManifest(base, o.version,
                                           {{"Url", o.url},
                                            {"Sha256", sha256},
                                            {"ChunksUrl", ChunkIndexUrl(o.url)},
                                            {"ChunksSha256", chunks_sha256}});
  // The new text is decoded as the updater would decode it, and every value the release set is
  // compared. When the base manifest's keys prevent that, the command stops before the manifest or
  // its signature is touched, though the package and chunk index are already written.
  const auto [written, unread] = updater::DecodeManifest(text);
  const updater::WinPackageUrl& win = written.Packages.Win;
  if (unread || written.Version != o.version || win.Url != o.url || win.Sha256 != sha256 ||
      win.ChunksUrl != ChunkIndexUrl(o.url) || win.ChunksSha256 != chunks_sha256) {
    CannotRun((o.manifest ? "--manifest " + Shown(*o.manifest) : std::string("the manifest")) +
              ": its keys cannot be kept so that the updater reads the release");
  }
  // A signature left from an earlier pack would not be this manifest's.
  const fs::path signature = ManifestSignaturePath(manifest);
  // Removed before the new manifest is written, so a failed write leaves no old signature beside a
  // new manifest; a missing signature file is no error.
  fs::remove(signature, error);
  if (error) CannotRun(Shown(signature) + ": cannot be removed: " + error.message());
  WriteFileInOnePiece(manifest, text);
  std::cout << "wrote " << Shown(archive) << " (" << fs::file_size(archive, error) << " bytes, SHA-256 " << sha256
            << ")\nwrote " << Shown(chunks) << " (" << index.size() << " bytes)\nwrote " << Shown(manifest) << "\n";
  if (o.signing) {
    WriteFileInOnePiece(signature, SignManifest(text, *o.signing, signing_time));
    std::cout << "wrote " << Shown(signature) << " (signed at " << updater::utcText(signing_time) << ")\n";
  } else {
    std::cout << "note: the manifest is not signed; an updater that requires a signature refuses it until "
                 "harrowmere-release sign-manifest signs it\n";
  }
  return kDone;
}

}  // namespace release
