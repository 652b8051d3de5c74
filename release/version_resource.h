// A program file's version resource, read with LIEF.
#pragma once

#include <optional>
#include <string>

namespace release {

struct ProgramVersion {
  std::string error;                         // why the file cannot be read as a program, or empty
  std::optional<std::string> product_version;  // ProductVersion of its first string table, if it has one
};

// Reads the ProductVersion text (as UTF-8) that the version resource of the
// Windows program file `bytes` carries; `name` names it in errors.
ProgramVersion ReadProductVersion(const std::string& bytes, const std::string& name);

}  // namespace release
