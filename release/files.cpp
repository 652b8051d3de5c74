/*
 * Gives the release tool its file and process helpers on a POSIX build machine. These are whole
 * and streamed reads, writes that replace a file by rename, a self-removing temporary folder, and
 * running a helper program with its output captured. Read and write failures stop the command
 * through CannotRun, while Run reports failure in its result instead.
 */
#include "release/files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/escape.h"
#include "release/stop.h"

// The process's environment, handed unchanged to spawned programs.
extern char** environ;

namespace release {

std::string SystemError(int error) { return std::strerror(error); }

std::string Shown(const fs::path& path) { return platform::EscapeControls(path.string()); }

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) CannotRun(Shown(file) + ": cannot be read: " + SystemError(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only bad() marks a failure during the copy; reaching the end of the file is not one.
  if (in.bad()) CannotRun(Shown(file) + ": cannot be read: " + SystemError(errno));
  return bytes.str();
}

void ReadFileInPieces(const fs::path& file, const std::function<void(const char*, std::size_t)>& take) {
  std::ifstream in(file, std::ios::binary);
  if (!in) CannotRun(file.string() + ": cannot be read: " + SystemError(errno));
  // One 1 MiB buffer is reused for every piece, so memory stays bounded whatever the file's size.
  std::vector<char> piece(1 << 20);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read sets failbit at the end of the file yet may have filled part of the buffer, so
    // gcount is handed on before the loop test ends the loop.
    if (in.gcount() > 0) take(piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) CannotRun(file.string() + ": cannot be read: " + SystemError(errno));
}

void WriteFileInOnePiece(const fs::path& file, const std::string& bytes) {
  // The partial file sits in the same folder as the target, so the rename replaces the target in
  // one step.
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) CannotRun(Shown(partial) + ": cannot be written: " + SystemError(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed flush count as a failed write; the partial file is
    // then removed.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      CannotRun(Shown(partial) + ": cannot be written: " + SystemError(errno));
    }
  }
  std::error_code error;
  fs::rename(partial, file, error);
  if (error) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    CannotRun(Shown(file) + ": cannot be written: " + error.message());
  }
}

TemporaryFolder::TemporaryFolder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "harrowmere-release-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern then holds the path of the folder it made.
  if (mkdtemp(pattern.data()) == nullptr) {
    CannotRun(pattern + ": cannot make a temporary folder: " + SystemError(errno));
  }
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Ran Run(const std::vector<std::string>& args) {
  Ran ran;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    ran.output = SystemError(errno);
    return ran;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input is /dev/null. Its standard output and error both go to the pipe's
  // write end, and both original pipe ends are closed in the child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once, so read sees end of file when the child closes its
  // copies.
  close(pipe_ends[1]);
  if (spawn_error != 0) {
    close(pipe_ends[0]);
    ran.output = SystemError(spawn_error);
    return ran;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n > 0) {
      ran.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.started = true;
  // Exit status 3 gives 3; a child killed by signal 9 gives 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace release
