// Switching the application over to a new version: the start program and
// the starter script.
#pragma once

#include <optional>
#include <string>

namespace updater {

// Replaces the start program (AppExe in the application folder, the parent
// of appDir) with appDir's "launcher.exe". The copy is made beside it under a
// temporary name and moved over it only when complete; on failure the
// previous start program stays as it was. Raises on failure.
void makeLinks(const std::string& appDir);

// Writes appDirectory's "update.vbs", which starts appDirectory's
// "updater.exe" hidden and without waiting, and copies it into the
// application folder (a failed copy is ignored). Raises on failure.
void linkUpdaterLauncher(const std::string& appDirectory);

// The bytes of the starter script for appDirectory: its text as UTF-8 when
// the path is ASCII, else as UTF-16LE with a byte-order mark, which is how
// the Script Host reads a script that is not in the ANSI code page.
std::string starterScript(const std::string& appDirectory);

// The program that a starter script starts: the text of its path line, when
// `script` is byte for byte what starterScript writes for some folder, and
// none for anything else.
std::optional<std::string> starterScriptProgram(const std::string& script);

}  // namespace updater
