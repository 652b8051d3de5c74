/*
 * Parses a program file's bytes with LIEF and takes ProductVersion from the first language table
 * of its version resource's string information. A missing resource, version, string information or
 * table leaves both fields empty, while a file LIEF cannot parse, or an exception, fills `error`
 * instead.
 */
#include "release/version_resource.h"

#include <LIEF/PE.hpp>
#include <LIEF/logging.hpp>

#include <vector>

#include "platform/unicode.h"

namespace release {

ProgramVersion ReadProductVersion(const std::string& bytes, const std::string& name) {
  // Logging is turned off so that the parser's messages stay out of the tool's output.
  LIEF::Logger::disable();
  ProgramVersion result;
  try {
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    const std::unique_ptr<LIEF::PE::Binary> program = LIEF::PE::Parser::parse(raw, name);
    if (!program) {
      result.error = "is no Windows program file";
      return result;
    }
    if (!program->has_resources()) return result;
    const LIEF::PE::ResourcesManager resources = program->resources_manager();
    if (!resources.has_version()) return result;
    const LIEF::PE::ResourceVersion version = resources.version();
    if (!version.has_string_file_info()) return result;
    const std::vector<LIEF::PE::LangCodeItem>& tables = version.string_file_info().langcode_items();
    if (tables.empty()) return result;
    // Only the first table is consulted, even when the resource carries several languages.
    const auto& strings = tables.front().items();
    if (const auto found = strings.find(u"ProductVersion"); found != strings.end()) {
      result.product_version = platform::unicode::Utf16ToUtf8(found->second);
    }
  } catch (const std::exception& failure) {
    result.error = std::string("is no Windows program file that can be read: ") + failure.what();
  }
  return result;
}

}  // namespace release
