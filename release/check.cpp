// harrowmere-release check: what an updater's pass would do with a manifest
// and a package, in the updater's own words; from files, or fetched from the
// server as the updater fetches them.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iostream>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "release/chunk_index.h"
#include "release/commands.h"
#include "release/digest.h"
#include "release/fetch.h"
#include "release/files.h"
#include "release/folder.h"
#include "release/manifest_signature.h"
#include "release/settings.h"
#include "release/signatures.h"
#include "release/stop.h"
#include "release/unpacking.h"
#include "release/version_resource.h"
#include "updater/updater/digest_text.h"
#include "updater/updater/download.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/signature_rule.h"
#include "updater/updater/version_text.h"

namespace release {

namespace {

constexpr const char* kPanic = "Panic recovered in tryUpdate : ";
// A manifest or its signature larger than this is no manifest of ours.
constexpr std::size_t kSmallBody = 64 << 20;

std::string Quoted(const std::string& line) { return "\"" + line + "\""; }

// The package as it came: a file, or a fetch that failed.
struct PackageBody {
  fs::path file;
  std::string shown;     // how the notes name it: the file, or the address
  std::string answered;  // AnsweredNote() of the response it came with
  std::optional<std::string> failure;  // the updater's line when the fetch failed
};

// What one judgment reads: the manifest's bytes, its signature's, and the
// package's.
struct Published {
  std::string manifest;
  std::string manifest_answered;  // AnsweredNote() of the manifest's response
  std::optional<std::string> signature;  // none when there is none
  std::string signature_shown;           // how the lines name it: the file, or the address
  std::optional<PackageBody> package;   // none when the manifest names none that could be fetched
  std::optional<std::string> chunks;    // the chunk index that ChunksUrl names, when it was fetched
  std::optional<fs::path> chunks_file;  // or the file that holds it, read when it is judged
};

class Verdict {
 public:
  explicit Verdict(const std::optional<std::string>& from)
      : who_(from ? "an updater of " + platform::EscapeControls(*from) : std::string("an updater of another version")) {}

  void Announce(const std::string& version) { new_version_ = "New version available " + version; }
  // The note that the updater adds to a failure on the body it now judges.
  void Judging(const std::string& answered) { answered_ = answered; }

  // The pass fails with `message` logged by its handler.
  int Fails(const std::string& message) const {
    std::cout << who_ << " would log ";
    if (!new_version_.empty()) std::cout << Quoted(new_version_) << ", then ";
    std::cout << Quoted(kPanic + message + answered_) << std::endl;
    return kRefused;
  }

  void Note(const std::string& line) const { std::cout << "note: " << line << std::endl; }

  const std::string& who() const { return who_; }
  const std::string& announced() const { return new_version_; }
  const std::string& answered() const { return answered_; }

 private:
  std::string who_;
  std::string new_version_;
  std::string answered_;
};

const UnpackedFile* TopFile(const UnpackedTop& top, std::string_view name) {
  for (const UnpackedFile& file : top.files) {
    if (platform::path::EqualAsciiNoCase(file.name, name)) return &file;
  }
  return nullptr;
}

bool TopFolder(const UnpackedTop& top, std::string_view name) {
  for (const std::string& folder : top.folders) {
    if (platform::path::EqualAsciiNoCase(folder, name)) return true;
  }
  return false;
}

// Why the updater could not use the chunk index that the manifest names, in
// its words; empty when it can.
std::string IndexProblem(const updater::WinPackageUrl& win, const std::optional<std::string>& index,
                         const fs::path& package) {
  if (!win.ChunksSha256) return "the manifest gives no ChunksSha256 for the chunk index";
  if (platform::Error refused = updater::CheckDigestText(*win.ChunksSha256)) return refused.text();
  if (platform::Error refused = platform::url::Parse(*win.ChunksUrl).second) {
    return "the chunk index cannot be fetched: " +
           platform::OpError("get", platform::url::Redacted(*win.ChunksUrl), refused.text()).text();
  }
  if (!index) return "the chunk index cannot be fetched";
  if (index->size() > updater::kMaxIndexBytes) {
    return "the chunk index is larger than " + std::to_string(updater::kMaxIndexBytes) + " bytes";
  }
  const std::string got = Sha256(*index);
  if (!updater::SameDigest(got, *win.ChunksSha256)) {
    return "the chunk index's SHA-256 " + got + " differs from the manifest's " + *win.ChunksSha256;
  }
  return ChunkIndexFault(*index, package);
}

// The signer of the package's updater.exe, which the check takes for the
// running updater's; none when the package gives no valid one.
std::optional<std::string> PackageSigner(const CheckOptions& o, const Published& published,
                                         const std::string& version) {
  if (!published.package || published.package->failure) return std::nullopt;
  TemporaryFolder scratch;
  auto [top, error] = Unpack(FileSource(published.package->file), ScratchFolder(version), scratch.path());
  if (error) return std::nullopt;
  const UnpackedFile* updater = TopFile(top, "updater.exe");
  if (!updater) return std::nullopt;
  const Signature signature = ReadSignature(updater->content, o.roots);
  if (!signature.valid) return std::nullopt;
  return signature.signer;
}

// The manifest's signature as an updater that requires one judges it; gives
// the exit status of a refusal, 0 when it passes.
int CheckSignature(const CheckOptions& o, const Published& published, const updater::Package& manifest,
                   bool installs, const Verdict& verdict) {
  ManifestSignatureCheck check;
  check.manifest = published.manifest;
  check.signature = published.signature;
  check.roots = o.roots;
  check.installs = installs;
  check.has_sha256 = manifest.Packages.Win.Sha256.has_value();
  check.max_age_days = o.max_age_days;
  check.now = static_cast<std::int64_t>(std::time(nullptr));
  const std::optional<std::string> own = PackageSigner(o, published, manifest.Version);
  // Without a signer of the package's own, the signature's is compared with itself.
  ManifestSignatureVerdict judged = JudgeManifestSignature(check);
  if (!own && !judged.signer.empty()) {
    check.own_signer = judged.signer;
    judged = JudgeManifestSignature(check);
  } else if (own) {
    check.own_signer = *own;
    judged = JudgeManifestSignature(check);
  }
  const std::string& shown = published.signature_shown;
  if (judged.refused) {
    const std::string reason = check.signature ? judged.refused.text() : "there is no signature at " + shown;
    std::cout << verdict.who() << " would log "
              << Quoted(kPanic + updater::manifestSignatureFailure(shown, reason)) << std::endl;
    return kRefused;
  }
  std::cout << "signature " << shown << ": signed by \"" << platform::EscapeControls(judged.signer) << "\""
            << (judged.signing_time ? " at " + updater::utcText(*judged.signing_time) : std::string(", no signing time"))
            << "; an updater that requires a signature accepts it";
  if (!own) std::cout << " (the package's updater.exe gives no signer to compare it with)";
  std::cout << std::endl;
  return kDone;
}

// The one judgment, whichever way the bytes came.
int Judge(const CheckOptions& o, const Published& published) {
  std::optional<std::string> from = o.from;
  Verdict verdict(from);
  verdict.Judging(published.manifest_answered);
  auto [manifest, decode_error] = updater::DecodeManifest(published.manifest);
  if (decode_error) {
    std::cout << "every updater would log " << Quoted(decode_error.text() + published.manifest_answered)
              << " and end with status 1" << std::endl;
    return kRefused;
  }
  const std::string& version = manifest.Version;
  const std::string& address = manifest.Packages.Win.Url;
  const std::optional<std::string>& sha256 = manifest.Packages.Win.Sha256;
  // The signature comes first, as in the pass: before the version is looked at.
  const bool own_version = from && version == *from;
  bool signature_checked = false;
  if (!o.unsigned_manifest && own_version && o.max_age_days > 0) {
    if (int refused = CheckSignature(o, published, manifest, false, verdict)) return refused;
    signature_checked = true;
  }
  if (own_version) {
    std::cout << "no update: " << verdict.who() << " finds its own version in the manifest; the package is judged "
              << "as an updater of another version would take it" << std::endl;
    from.reset();
    verdict = Verdict(from);
    verdict.Judging(published.manifest_answered);
  }
  // An updater that installs from this manifest needs its signature to hold
  // Packages.Win.Sha256 too.
  if (!o.unsigned_manifest && (!signature_checked || !sha256)) {
    if (int refused = CheckSignature(o, published, manifest, true, verdict)) return refused;
  }
  if (platform::Error refused = updater::CheckVersionText(version, from.value_or(""))) {
    return verdict.Fails(refused.text());
  }
  if (sha256) {
    if (platform::Error refused = updater::CheckDigestText(*sha256)) return verdict.Fails(refused.text());
  }
  verdict.Announce(version);
  verdict.Judging("");
  if (platform::Error refused = platform::url::Parse(address).second) {
    return verdict.Fails("download read error: " +
                         platform::OpError("get", platform::url::Redacted(address), refused.text()).text());
  }
  if (!published.package) CannotRun("no package to judge");
  const PackageBody& package = *published.package;
  if (package.failure) return verdict.Fails(*package.failure);
  verdict.Judging(package.answered);

  if (sha256) {
    const std::string got = Sha256OfFile(package.file);
    if (!updater::SameDigest(got, *sha256)) {
      verdict.Note(package.shown + " is not the package whose digest the manifest gives");
      return verdict.Fails("download: package SHA-256 " + got + " differs from the manifest's " + *sha256);
    }
  } else {
    verdict.Note("the manifest gives no Packages.Win.Sha256: the updater cannot tell a damaged download "
                 "from the package");
  }

  if (manifest.Packages.Win.ChunksUrl) {
    if (!sha256) {
      verdict.Note("the manifest gives a chunk index but no Packages.Win.Sha256: the updater does not use the index");
    } else if (const std::string why =
                   IndexProblem(manifest.Packages.Win,
                                published.chunks_file ? ReadFile(*published.chunks_file) : published.chunks,
                                package.file);
               !why.empty()) {
      std::cout << verdict.who() << " would log "
                << Quoted("download: " + platform::EscapeControls(why) + "; fetching the whole package")
                << " and fetch the whole package each time" << std::endl;
      return kRefused;
    }
  }

  const std::string scratch_folder = ScratchFolder(version);
  TemporaryFolder scratch;
  auto [top, unpack_error] = Unpack(FileSource(package.file), scratch_folder, scratch.path());
  if (unpack_error) return verdict.Fails(unpack_error.text());
  const UnpackedFile* updater = TopFile(top, "updater.exe");
  const UnpackedFile* launcher = TopFile(top, "launcher.exe");
  if ((!updater && !TopFolder(top, "updater.exe")) || (!launcher && !TopFolder(top, "launcher.exe"))) {
    return verdict.Fails("no updater.exe or launcher.exe found it archive");
  }
  // The running updater's signer is taken to be that of the package's own.
  // The programs are checked in the order in which Windows lists them.
  const Signature own = updater ? ReadSignature(updater->content, o.roots) : Signature();
  std::vector<const UnpackedFile*> programs;
  for (const UnpackedFile& file : top.files) {
    if (IsProgramName(file.name)) programs.push_back(&file);
  }
  std::sort(programs.begin(), programs.end(), [](const UnpackedFile* a, const UnpackedFile* b) {
    return platform::unicode::ToSimpleUpper(a->name) < platform::unicode::ToSimpleUpper(b->name);
  });
  for (const UnpackedFile* file : programs) {
    const Signature signature = file == updater ? own : ReadSignature(file->content, o.roots);
    const std::string where = scratch_folder + "\\" + platform::EscapeControls(file->name);
    if (!signature.valid) {
      return verdict.Fails("package program without a valid signature: " + where + ": " +
                           platform::EscapeControls(signature.reason));
    }
    if (own.valid && signature.signer != own.signer) {
      return verdict.Fails("package program " + where + " is signed by \"" +
                           platform::EscapeControls(signature.signer) + "\", not by \"" +
                           platform::EscapeControls(own.signer) + "\" as the running updater");
    }
  }
  if (!updater || !launcher) {
    return verdict.Fails("Error running " + scratch_folder + "\\" + (updater ? "launcher.exe" : "updater.exe") +
                         "test: it is a folder, not a program");
  }

  const ProgramVersion launcher_version = ReadProductVersion(ReadFile(launcher->content), launcher->name);
  std::cout << verdict.who() << " would log " << Quoted(verdict.announced()) << " and install " << version
            << " once the test runs of updater.exe and launcher.exe answer \"ok\" (this check does not run them);"
            << " it takes the running updater to be signed by \"" << platform::EscapeControls(own.signer)
            << "\" as the package's updater.exe" << std::endl;
  int status = kDone;
  if (!launcher_version.product_version || *launcher_version.product_version != version) {
    std::cout << "but the package's launcher.exe "
              << (launcher_version.product_version
                      ? "gives the version \"" + platform::EscapeControls(*launcher_version.product_version) + "\""
                      : std::string("carries no version resource"))
              << ": as the start program it would not start the main program of " << version << std::endl;
    status = kRefused;
  }
  const std::string main_program = std::string(settings::AppName) + ".exe";
  if (!TopFile(top, main_program)) {
    std::cout << "but the package holds no " << platform::EscapeControls(main_program)
              << " at its top level: the launcher, which starts it, would fail on every start" << std::endl;
    status = kRefused;
  }
  return status;
}

// A small body (the manifest, its signature) into memory.
Answer FetchSmall(const std::string& address, std::string& bytes) {
  bool too_large = false;
  Answer answer = Fetch(address, [&](const char* data, std::size_t size) {
    if (bytes.size() + size > kSmallBody) too_large = true;
    if (!too_large) bytes.append(data, size);
  });
  if (too_large) {
    CannotRun(platform::url::Redacted(address) + ": its body is larger than " + std::to_string(kSmallBody >> 20) +
              " MB, which no manifest is");
  }
  return answer;
}

int CheckServed(const CheckOptions& o) {
  Verdict verdict(o.from);
  Published published;
  const Answer manifest = FetchSmall(o.manifest, published.manifest);
  if (manifest.error) return verdict.Fails(manifest.error.text() + AnsweredNote(manifest));
  if (!manifest.Success()) {
    verdict.Note("the manifest address " + platform::url::Redacted(o.manifest) + " answered " + manifest.Said());
  }
  published.manifest_answered = AnsweredNote(manifest);

  std::string signature;
  published.signature_shown = platform::url::Redacted(o.manifest + ".p7s");
  const Answer signed_by = FetchSmall(o.manifest + ".p7s", signature);
  // Its body is judged whatever the status, as the updater judges it.
  if (!signed_by.error) {
    if (!signed_by.Success()) {
      verdict.Note("the signature address " + published.signature_shown + " answered " + signed_by.Said());
    }
    published.signature = std::move(signature);
  }

  // The package, when the manifest names one that the updater would fetch.
  TemporaryFolder scratch;
  const updater::Package decoded = updater::DecodeManifest(published.manifest).first;
  const std::string& address = decoded.Packages.Win.Url;
  if (!platform::url::Parse(address).second) {
    PackageBody package;
    package.file = scratch.path() / "package.zip";
    package.shown = "the package at " + platform::url::Redacted(address);
    std::ofstream out(package.file, std::ios::binary | std::ios::trunc);
    if (!out) CannotRun(Shown(package.file) + ": cannot be written: " + SystemError(errno));
    const Answer answer = Fetch(address, [&](const char* data, std::size_t size) {
      out.write(data, static_cast<std::streamsize>(size));
    });
    out.close();
    if (!out) CannotRun(Shown(package.file) + ": cannot be written: " + SystemError(errno));
    if (answer.error) {
      package.failure = "download read error: " + answer.error.text() + AnsweredNote(answer);
    } else {
      package.answered = AnsweredNote(answer);
      if (!answer.Success()) {
        verdict.Note("the package address " + platform::url::Redacted(address) + " answered " + answer.Said());
      }
    }
    published.package = std::move(package);
  }
  // The chunk index, whatever the status of its answer, as the updater reads it.
  if (decoded.Packages.Win.ChunksUrl && !platform::url::Parse(*decoded.Packages.Win.ChunksUrl).second) {
    std::string index;
    const Answer answer = FetchSmall(*decoded.Packages.Win.ChunksUrl, index);
    if (!answer.error) {
      if (!answer.Success()) {
        verdict.Note("the chunk index address " + platform::url::Redacted(*decoded.Packages.Win.ChunksUrl) +
                     " answered " + answer.Said());
      }
      published.chunks = std::move(index);
    }
  }
  return Judge(o, published);
}

}  // namespace

std::string ScratchFolder(const std::string& version) {
  return "%TEMP%\\" + std::string(settings::AppName) + "\\version_" + version + "_files";
}

int Check(const CheckOptions& o) {
  if (!o.package) return CheckServed(o);
  Published published;
  published.manifest = ReadFile(o.manifest);
  const fs::path signature = o.signature ? *o.signature : ManifestSignaturePath(o.manifest);
  published.signature_shown = Shown(signature);
  std::error_code error;
  if (fs::is_regular_file(signature, error)) published.signature = ReadFile(signature);
  PackageBody package;
  package.file = *o.package;
  package.shown = Shown(*o.package);
  // Read once here, so that a missing file stops the command as one that cannot be read.
  std::ifstream probe(package.file, std::ios::binary);
  if (!probe) CannotRun(Shown(package.file) + ": cannot be read: " + SystemError(errno));
  // The chunk index beside the package, or the one given: it must be there
  // when the index is judged.
  published.chunks_file = o.chunks ? *o.chunks : fs::path(package.file.string() + ".chunks");
  published.package = std::move(package);
  return Judge(o, published);
}

}  // namespace release
