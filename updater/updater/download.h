// The package download.
#pragma once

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

}  // namespace updater
