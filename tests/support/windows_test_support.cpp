/*
 * Runs test programs under wine with their standard streams piped, and turns Unix paths of the
 * build into Windows paths on the Z: drive. Started creates three pipes and keeps only the read
 * ends of the two outputs. It launches the program with an environment that carries a fresh
 * process-tree token. Finish drains both outputs, then collects the exit code and reports the
 * result as taken. Run is the one-shot form of that pair, and the file helpers take UTF-8 paths
 * and widen them for the wide Windows and filesystem calls.
 */
#include "windows_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/unicode.h"
#include "process_tree.h"
#include "test_config.h"

namespace test_support {
namespace {

std::wstring Wide(const std::string& s) {
  const std::u16string u = platform::unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// Reads until ReadFile fails or returns zero bytes, which for a pipe happens once every holder of
// its write end has closed it.
void Drain(HANDLE pipe, std::string* into) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

}  // namespace

// Prefixes the Z: drive and turns every slash into a backslash, so "/tmp/a" becomes "Z:\tmp\a".
std::string WindowsPath(const std::string& unix_path) {
  std::string out = "Z:" + unix_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string BuildPath(const std::string& relative) {
  return WindowsPath(std::string(test_config::kBuildDir) + "/" + relative);
}

std::string FreshFolder(const std::string& name) {
  const std::string dir = BuildPath("test-scratch\\" + name);
  std::error_code ignored;
  // Errors, such as the folder not existing yet, are ignored, so a first run and a later run start
  // from the same empty folder.
  std::filesystem::remove_all(std::filesystem::path(Wide(dir)), ignored);
  MakeFolders(dir);
  return dir;
}

Started::Started(const std::string& program, const std::string& command_line, const std::string& current_dir) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  CreatePipe(&in_read, &in_write, &inherit, 0);
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  // The parent's own ends are made non-inheritable so the child receives only its ends; an
  // inherited output read end or input write end would keep a pipe from ever reaching its end.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  // Closing the only write end of the input pipe now means the child sees end of input on its
  // first read.
  CloseHandle(in_write);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  std::wstring line = Wide(command_line);
  // The program and its own children carry the token of this tree, so that
  // the test runner can tell a death of wine among them from our failures.
  std::vector<wchar_t> environment = tree::EnvironmentWith(tree_);
  const BOOL ok = CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                 current_dir.empty() ? nullptr : Wide(current_dir).c_str(), &startup, &info);
  // The parent drops the child's ends so the output pipes end once the child, and anything that
  // inherited its handles, have closed theirs.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  out_ = out_read;
  err_ = err_read;
  // On failure the read handles are still stored for the destructor to close, and process_ stays
  // null, so EndsWithin returns false and Finish returns the default result.
  if (!ok) {
    const DWORD error = GetLastError();
    tree::FailedStart(tree_, error);
    ADD_FAILURE() << "cannot start " << program << ": error " << error;
    return;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
}

Started::~Started() {
  if (process_ != nullptr) {
    // A process still running when the object goes is terminated and awaited before its handle is
    // closed.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  CloseHandle(out_);
  CloseHandle(err_);
}

bool Started::EndsWithin(unsigned long ms) {
  return process_ != nullptr && WaitForSingleObject(process_, ms) == WAIT_OBJECT_0;
}

RunResult Started::Finish() {
  if (process_ == nullptr) return result_;
  // Standard error is drained on its own thread while this thread drains standard output, so the
  // child never stalls on a full pipe that nobody is reading.
  std::thread err_reader(Drain, err_, &result_.err);
  Drain(out_, &result_.out);
  err_reader.join();
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  result_.exit_code = code;
  tree::Taken(tree_);
  return result_;
}

std::wstring NewTreeToken() { return tree::NewToken(); }

RunResult Run(const std::string& program, const std::string& command_line, const std::string& current_dir) {
  return Started(program, command_line, current_dir).Finish();
}

void EndProcess(unsigned long id) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
  // No process could be opened for that id, which is taken as one that has already ended.
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  EXPECT_EQ(WaitForSingleObject(process, 60'000), WAIT_OBJECT_0) << "process " << id;
  CloseHandle(process);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(Wide(path)), std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void CopyFileTo(const std::string& from, const std::string& to) {
  ASSERT_TRUE(CopyFileW(Wide(from).c_str(), Wide(to).c_str(), FALSE)) << from << " -> " << to;
}

void MakeFolders(const std::string& path) {
  // Starts at index 3 to skip the drive root "Z:\" and creates each prefix that ends before a
  // backslash, then the whole path; for "Z:\a\b" that is "Z:\a", then "Z:\a\b". CreateDirectoryW
  // fails on a folder that already exists, and that failure is ignored.
  for (std::size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') CreateDirectoryW(Wide(path.substr(0, i)).c_str(), nullptr);
  }
}

}  // namespace test_support
