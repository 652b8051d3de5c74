// The package download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"

namespace updater {

// Fetches `url` and gives its whole body with the error of the request or
// the read (none when the body arrived whole); after a failed read the text
// holds what arrived before it. Raises only when closing the body fails.
std::pair<std::string, platform::Error> getStringResponse(const std::string& url);

// What ends the line of a pass that failed on a body that came with a status
// other than 2xx: " (the server answered 404 Not Found)", the reason as the
// server sent it, its control characters escaped. Empty for a 2xx status.
// The status decides nothing: the body is taken whatever it is.
std::string AnsweredNote(int status, const std::string& reason);

// The download folder's name inside `download_directory`, and the archive's
// path in it for a version.
std::string DownloadFolder(const std::string& download_directory);
std::string ArchivePath(const std::string& download_directory, const std::string& version);

// The seed: the package that a version came in, kept in the download folder
// for the next pass to take the chunks it shares with the new package.
inline constexpr const char* kSeedPrefix = "seed_";
inline constexpr const char* kSeedSuffix = ".zip";
std::string SeedPath(const std::string& download_directory, const std::string& version);

// The most bytes that a chunk index may take (some 95,000 chunks), and that
// one range request asks for.
inline constexpr std::size_t kMaxIndexBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxRangeBytes = 16 * 1024 * 1024;

}  // namespace updater
