/*
 * Checks the update manifest against a detached signature fetched from beside it.
 * manifestSignatureChecked decides from the settings and the advertised version whether a pass
 * runs the check. checkManifestSignature reads the signature body up to a bound and verifies it
 * over the exact manifest bytes. It then learns the running updater's own signer and passes both
 * signers, the signing time and the current time to judgeManifestSigner. Every refusal is raised
 * as a Failure whose text manifestSignatureFailure builds with the signature's address.
 */
#include "updater/updater/manifest_signature.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/cms.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/scope.h"
#include "platform/signature.h"
#include "updater/updater/download.h"
#include "updater/updater/settings.h"
#include "updater/updater/signature_rule.h"

namespace updater {

namespace {

using platform::Failure;

// The body, or a failure when it is longer than any signature: what lies
// beyond the bound is never read.
std::string ReadSignature(platform::http::Response& response, const std::string& url) {
  std::string body;
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    // One byte past the bound tells a body that is too long.
    const std::size_t wanted = std::min(chunk.size(), kMaxManifestSignatureBytes + 1 - body.size());
    auto [n, error] = response.Read(chunk.data(), wanted);
    if (error) throw Failure(manifestSignatureFailure(url, error.text()));
    // A read of zero bytes ends the body.
    if (n == 0) return body;
    if (body.size() + n > kMaxManifestSignatureBytes) {
      throw Failure(manifestSignatureFailure(
          url, "the body is longer than " + std::to_string(kMaxManifestSignatureBytes) +
                   " bytes, which no manifest signature is; the rest was not read"));
    }
    body.append(chunk.data(), n);
  }
}

// The running updater's signer, as the package's programs must have it.
std::string OwnSigner(const std::string& url) {
  auto [own_file, file_error] = platform::process::ModuleFileName();
  if (file_error) throw Failure(manifestSignatureFailure(url, "the running updater's file: " + file_error.text()));
  auto [own, error] = platform::signature::Check(own_file);
  if (error) {
    throw Failure(manifestSignatureFailure(
        url, "the running updater carries no valid signature, so no signer is known: " + error.text()));
  }
  return own.signer();
}

}  // namespace

bool manifestSignatureChecked(const VersionInfo& info, const std::string& currentVersion) {
  if (!settings::ManifestSignatureRequired) return false;
  // With the same version and no maximum age set, the check is skipped.
  return info.Version != currentVersion || settings::ManifestMaxAgeDays > 0;
}

void checkManifestSignature(const std::string& manifest, const VersionInfo& info, bool installs) {
  const std::string url = manifestSignatureUrl(packageUrl);
  auto [response, request_error] = platform::http::Get(url);
  if (request_error) throw Failure(manifestSignatureFailure(url, request_error.text()));
  // The response is closed whether the read succeeds or throws; a failed close raises.
  const std::string signature = platform::WithCleanup([&] { return ReadSignature(response, url); },
                                                      [&] { platform::RaiseIf(response.Close()); });
  auto [signer, error] = platform::cms::VerifyDetached(manifest, signature);
  if (error) throw Failure(manifestSignatureFailure(url, error.text() + AnsweredNote(response.status(), response.reason())));
  const std::string own = OwnSigner(url);
  if (platform::Error refused =
          judgeManifestSigner(signer.name, signer.signing_time, own, platform::clock::UnixNow(),
                              settings::ManifestMaxAgeDays, installs, info.Sha256.has_value())) {
    throw Failure(manifestSignatureFailure(url, refused.text()));
  }
}

}  // namespace updater
