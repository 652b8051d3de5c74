/*
 * Converts between a Windows command line and its words. Split walks the line once and builds each
 * word as it goes. Quote produces text that Split turns back into the same argument, and Compose
 * joins a program and its quoted arguments with one blank each.
 */
#include "platform/cmdline.h"

namespace platform::cmdline {

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      const char c = line[i];
      if ((c == ' ' || c == '\t') && !quoted) break;
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          word.append(slashes / 2, '\\');
          // For example, three backslashes and a quote give one backslash and a literal quote. Two
          // give one backslash, and the quote is left for the next step to switch quoting.
          if (slashes % 2 == 1) {
            word += '"';  // an escaped, literal quote
            ++i;
          }
        } else {
          word.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          word += '"';  // "" inside quotes: a literal quote that ends the stretch
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string Quote(std::string_view arg) {
  // An empty argument must be written as two quotes, or Split would give no word for it.
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  if (wrap) out += '"';
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the run, then escape the quote
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // Trailing backslashes are doubled, two becoming four, so that Split reads them as backslashes
    // and not as an escape of the closing quote.
    out.append(slashes, '\\');  // the closing quote must stay a quote
    out += '"';
  }
  return out;
}

std::string Compose(std::string_view program, const std::vector<std::string>& args) {
  std::string line = Quote(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += Quote(arg);
  }
  return line;
}

}  // namespace platform::cmdline
