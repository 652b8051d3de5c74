// The chunk index of a finished package file (the format: platform/chunks.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace release {

// The index of the package's bytes, cut by the updater's rule.
std::string ChunkIndexOf(std::string_view package);
std::string ChunkIndexOfFile(const std::filesystem::path& package);

// The index's address beside the package's: ".chunks" after its path.
std::string ChunkIndexUrl(const std::string& package_url);

// Why `index` does not describe `package` as the updater needs it (empty
// when it does): a format it cannot read, another length, a chunk whose
// bytes differ from its SHA-256, or boundaries that are not the rule's
// (which would cost every download the chunks of the seed). Reads the
// package as a stream.
std::string ChunkIndexFault(std::string_view index, const std::filesystem::path& package);

}  // namespace release
