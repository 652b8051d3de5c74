// SHA-256, with OpenSSL's libcrypto, as lower-case hexadecimal digits.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace release {

std::string Sha256(std::string_view bytes);
// Of a whole file, read in pieces; stops the command (status 2) when it
// cannot be read.
std::string Sha256OfFile(const std::filesystem::path& file);

}  // namespace release
