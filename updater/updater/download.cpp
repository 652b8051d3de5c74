// The package download: the body streams into a temporary file beside the
// archive, which takes the archive's name only once the body is complete (and,
// when the manifest gives the package's SHA-256, matches it), so a failed
// transfer leaves no new or truncated archive behind.
#include "updater/updater/download.h"

#include <optional>
#include <vector>

#include "platform/digest.h"
#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/scope.h"
#include "updater/updater/digest_text.h"
#include "updater/updater/records.h"
#include "updater/updater/settings.h"

namespace updater {

namespace fs = platform::fs;
using platform::Error;
using platform::Failure;

std::pair<std::string, Error> getStringResponse(const std::string& url) {
  auto [response, error] = platform::http::Get(url);
  if (error) return {std::string(), error};
  return platform::WithCleanup([&] { return platform::http::ReadAll(response); },
                               [&] { platform::RaiseIf(response.Close()); });
}

std::string AnsweredNote(int status, const std::string& reason) {
  if (status >= 200 && status < 300) return "";
  return " (the server answered " + std::to_string(status) + (reason.empty() ? "" : " " + platform::EscapeControls(reason)) +
         ")";
}

std::string DownloadFolder(const std::string& download_directory) {
  return download_directory + "\\" + std::string(settings::AppName);
}

std::string ArchivePath(const std::string& download_directory, const std::string& version) {
  return DownloadFolder(download_directory) + "\\version" + version + ".zip";
}

std::string UpdateManager::DownloadUpdate(const VersionInfo& info, std::string* answered) const {
  auto [response, request_error] = platform::http::Get(info.UpdateUrl);
  if (request_error) throw Failure("download read error: " + request_error.text());
  const std::string note = AnsweredNote(response.status(), response.reason());
  if (answered) *answered = note;
  return platform::WithCleanup(
      [&] {
        // The digest of the body as it is written, when the manifest gives one.
        std::optional<platform::digest::Sha256> digest;
        if (info.Sha256) {
          auto [sha256, error] = platform::digest::StartSha256();
          if (error) throw Failure("download: " + error.text());
          digest = std::move(sha256);
        }

        const std::string dir = DownloadFolder(DownloadDirectory);
        fs::Mkdir(dir, 0777).Ignore();  // an existing folder is simply used
        const std::string tmpFilename = ArchivePath(DownloadDirectory, info.Version);
        const std::string partial = tmpFilename + ".part";
        auto [fileHandle, open_error] = fs::Open(partial, fs::kReadWrite | fs::kCreate | fs::kTruncate, 0666);
        if (open_error) throw Failure("download: file creation err: " + open_error.text());

        Error write_error;
        bool complete = false;
        platform::WithCleanup(
            [&] {
              std::vector<char> chunk(64 * 1024);
              for (;;) {
                auto [n, read_error] = response.Read(chunk.data(), chunk.size());
                if (read_error) throw Failure("download read error: " + read_error.text() + note);
                if (n == 0) break;
                write_error = fileHandle.Write(chunk.data(), n).second;
                if (write_error) throw Failure("download: file write err: " + write_error.text());
                if (digest) {
                  if (Error error = digest->Add(chunk.data(), n)) throw Failure("download: " + error.text());
                }
              }
              if (digest) {
                auto [got, error] = digest->Finish();
                if (error) throw Failure("download: " + error.text());
                // The manifest's text passed CheckDigestText: it is safe to show.
                if (!SameDigest(got, *info.Sha256)) {
                  throw Failure("download: package SHA-256 " + got + " differs from the manifest's " + *info.Sha256 +
                                note);
                }
              }
              complete = true;
            },
            [&] {
              fileHandle.Close().Ignore();
              if (!complete) fs::RemoveAll(partial).Ignore();
              // The write's own error takes the place of the step's message.
              if (write_error) throw Failure(write_error);
            });
        if (Error error = fs::Rename(partial, tmpFilename)) {
          fs::RemoveAll(partial).Ignore();
          throw Failure("download: file creation err: " + error.text());
        }
        return tmpFilename;
      },
      [&] { platform::RaiseIf(response.Close()); });
}

}  // namespace updater
