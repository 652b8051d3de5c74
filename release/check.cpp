// harrowmere-release check: what an updater's pass would do with a manifest
// and a package, in the updater's own words.
#include <algorithm>
#include <ctime>
#include <iostream>

#include "platform/escape.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "release/commands.h"
#include "release/digest.h"
#include "release/files.h"
#include "release/folder.h"
#include "release/manifest_signature.h"
#include "release/settings.h"
#include "release/signatures.h"
#include "release/stop.h"
#include "release/unpacking.h"
#include "release/version_resource.h"
#include "updater/updater/digest_text.h"
#include "updater/updater/manifest_decoder.h"
#include "updater/updater/signature_rule.h"
#include "updater/updater/version_text.h"

namespace release {

namespace {

constexpr const char* kPanic = "Panic recovered in tryUpdate : ";

std::string Quoted(const std::string& line) { return "\"" + line + "\""; }

class Verdict {
 public:
  explicit Verdict(const CheckOptions& o)
      : who_(o.from ? "an updater of " + platform::EscapeControls(*o.from) : std::string("an updater of another version")) {}

  void Announce(const std::string& version) { new_version_ = "New version available " + version; }

  // The pass fails with `message` logged by its handler.
  int Fails(const std::string& message) const {
    std::cout << who_ << " would log ";
    if (!new_version_.empty()) std::cout << Quoted(new_version_) << ", then ";
    std::cout << Quoted(kPanic + message) << std::endl;
    return kRefused;
  }

  void Note(const std::string& line) const { std::cout << "note: " << line << std::endl; }

  const std::string& who() const { return who_; }
  const std::string& announced() const { return new_version_; }

 private:
  std::string who_;
  std::string new_version_;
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

Signature SignatureOf(const UnpackedFile& file, const TemporaryFolder& scratch, const std::string& roots) {
  const fs::path copy = scratch.path() / "program.exe";
  WriteFileInOnePiece(copy, file.content);
  return ReadSignature(copy, roots);
}

// The signer of the package's updater.exe, which the check takes for the
// running updater's; none when the package gives no valid one.
std::optional<std::string> PackageSigner(const CheckOptions& o, const std::string& version) {
  if (!fs::exists(o.package)) return std::nullopt;
  auto [top, error] = Unpack(ReadFile(o.package), ScratchFolder(version));
  if (error) return std::nullopt;
  const UnpackedFile* updater = TopFile(top, "updater.exe");
  if (!updater) return std::nullopt;
  TemporaryFolder scratch;
  const Signature signature = SignatureOf(*updater, scratch, o.roots);
  if (!signature.valid) return std::nullopt;
  return signature.signer;
}

// The manifest's signature as an updater that requires one judges it; gives
// the exit status of a refusal, 0 when it passes.
int CheckSignature(const CheckOptions& o, const std::string& body, const updater::Package& manifest, bool installs,
                   const Verdict& verdict) {
  const fs::path file = o.signature ? *o.signature : ManifestSignaturePath(o.manifest);
  ManifestSignatureCheck check;
  check.manifest = body;
  if (fs::exists(file)) check.signature = ReadFile(file);
  check.roots = o.roots;
  check.installs = installs;
  check.has_sha256 = manifest.Packages.Win.Sha256.has_value();
  check.max_age_days = o.max_age_days;
  check.now = static_cast<std::int64_t>(std::time(nullptr));
  const std::optional<std::string> own = PackageSigner(o, manifest.Version);
  // Without a signer of the package's own, the signature's is compared with itself.
  ManifestSignatureVerdict judged = JudgeManifestSignature(check);
  if (!own && !judged.signer.empty()) {
    check.own_signer = judged.signer;
    judged = JudgeManifestSignature(check);
  } else if (own) {
    check.own_signer = *own;
    judged = JudgeManifestSignature(check);
  }
  if (judged.refused) {
    const std::string reason =
        check.signature ? judged.refused.text() : "there is no signature file " + file.string();
    return verdict.Fails(updater::manifestSignatureFailure(file.string(), reason));
  }
  std::cout << "signature " << file.string() << ": signed by \"" << platform::EscapeControls(judged.signer) << "\""
            << (judged.signing_time ? " at " + updater::utcText(*judged.signing_time) : std::string(", no signing time"))
            << "; an updater that requires a signature accepts it";
  if (!own) std::cout << " (the package's updater.exe gives no signer to compare it with)";
  std::cout << std::endl;
  return kDone;
}

}  // namespace

std::string ScratchFolder(const std::string& version) {
  return "%TEMP%\\" + std::string(settings::AppName) + "\\version_" + version + "_files";
}

int Check(const CheckOptions& o) {
  Verdict verdict(o);
  const std::string body = ReadFile(o.manifest);
  auto [manifest, decode_error] = updater::DecodeManifest(body);
  if (decode_error) {
    std::cout << "every updater would log " << Quoted(decode_error.text()) << " and end with status 1" << std::endl;
    return kRefused;
  }
  const std::string& version = manifest.Version;
  const std::string& address = manifest.Packages.Win.Url;
  const std::optional<std::string>& sha256 = manifest.Packages.Win.Sha256;
  const bool installs = !(o.from && version == *o.from);
  if (!o.unsigned_manifest && (installs || o.max_age_days > 0)) {
    if (int refused = CheckSignature(o, body, manifest, installs, verdict)) return refused;
  }
  if (o.from && version == *o.from) {
    std::cout << "no update: " << verdict.who() << " finds its own version in the manifest" << std::endl;
    return kDone;
  }
  if (platform::Error refused = updater::CheckVersionText(version, o.from.value_or(""))) {
    return verdict.Fails(refused.text());
  }
  if (sha256) {
    if (platform::Error refused = updater::CheckDigestText(*sha256)) return verdict.Fails(refused.text());
  }
  verdict.Announce(version);
  if (platform::Error refused = platform::url::Parse(address).second) {
    return verdict.Fails("download read error: " +
                         platform::OpError("get", platform::EscapeControls(address), refused.text()).text());
  }

  std::string package = ReadFile(o.package);
  if (sha256) {
    const std::string got = Sha256(package);
    if (!updater::SameDigest(got, *sha256)) {
      return verdict.Fails("download: package SHA-256 " + got + " differs from the manifest's " + *sha256);
    }
  } else {
    verdict.Note("the manifest gives no Packages.Win.Sha256: the updater cannot tell a damaged download "
                 "from the package");
  }

  const std::string scratch_folder = ScratchFolder(version);
  auto [top, unpack_error] = Unpack(std::move(package), scratch_folder);
  if (unpack_error) return verdict.Fails(unpack_error.text());
  const UnpackedFile* updater = TopFile(top, "updater.exe");
  const UnpackedFile* launcher = TopFile(top, "launcher.exe");
  if ((!updater && !TopFolder(top, "updater.exe")) || (!launcher && !TopFolder(top, "launcher.exe"))) {
    return verdict.Fails("no updater.exe or launcher.exe found it archive");
  }
  // The running updater's signer is taken to be that of the package's own.
  // The programs are checked in the order in which Windows lists them.
  TemporaryFolder scratch;
  const Signature own = updater ? SignatureOf(*updater, scratch, o.roots) : Signature();
  std::vector<const UnpackedFile*> programs;
  for (const UnpackedFile& file : top.files) {
    if (IsProgramName(file.name)) programs.push_back(&file);
  }
  std::sort(programs.begin(), programs.end(), [](const UnpackedFile* a, const UnpackedFile* b) {
    return platform::unicode::ToSimpleUpper(a->name) < platform::unicode::ToSimpleUpper(b->name);
  });
  for (const UnpackedFile* file : programs) {
    const Signature signature = file == updater ? own : SignatureOf(*file, scratch, o.roots);
    const std::string where = scratch_folder + "\\" + file->name;
    if (!signature.valid) {
      return verdict.Fails("package program without a valid signature: " + where + ": " + signature.reason);
    }
    if (own.valid && signature.signer != own.signer) {
      return verdict.Fails("package program " + where + " is signed by \"" + signature.signer + "\", not by \"" +
                           own.signer + "\" as the running updater");
    }
  }
  if (!updater || !launcher) {
    return verdict.Fails("Error running " + scratch_folder + "\\" + (updater ? "launcher.exe" : "updater.exe") +
                         "test: it is a folder, not a program");
  }

  const ProgramVersion launcher_version = ReadProductVersion(launcher->content, launcher->name);
  std::cout << verdict.who() << " would log " << Quoted(verdict.announced()) << " and install " << version
            << " once the test runs of updater.exe and launcher.exe answer \"ok\" (this check does not run them);"
            << " it takes the running updater to be signed by \"" << own.signer << "\" as the package's updater.exe"
            << std::endl;
  if (!launcher_version.product_version || *launcher_version.product_version != version) {
    std::cout << "but the package's launcher.exe "
              << (launcher_version.product_version
                      ? "gives the version \"" + platform::EscapeControls(*launcher_version.product_version) + "\""
                      : std::string("carries no version resource"))
              << ": as the start program it would not start the main program of " << version << std::endl;
    return kRefused;
  }
  return kDone;
}

}  // namespace release
