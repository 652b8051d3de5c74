// Running a child process to its end and capturing its standard output.
//
// The child's output streams are named pipes whose reading ends we open for
// overlapped reads, so one thread can drain both streams, watch the child
// and keep to the time limit without blocking on any one of them.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/process.h"
#include "platform/win32/child_win.h"
#include "platform/win32/win32.h"

namespace platform::process {

namespace {

// The reading end of one of the child's output streams.
struct Stream {
  win32::Handle pipe;
  win32::Handle event;
  OVERLAPPED overlapped{};
  char buffer[16 * 1024];
  std::string* sink = nullptr;  // null: what is read is dropped
  bool pending = false;         // a read is in flight
  bool open = true;             // the child's end is still open
};

// Makes a pipe: the reading end for us (overlapped, not inherited), the
// writing end for the child (inheritable).
Error MakePipe(Stream& stream, win32::Handle& child_end) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[96];
  swprintf(name, 96, L"\\\\.\\pipe\\harrowmere-run-%lu-%u-%llu", static_cast<unsigned long>(GetCurrentProcessId()),
           counter.fetch_add(1), static_cast<unsigned long long>(GetTickCount64()));
  SECURITY_ATTRIBUTES own{sizeof(own), nullptr, FALSE};
  stream.pipe.reset(CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     0, sizeof(stream.buffer), 0, &own));
  if (!stream.pipe.valid()) return win32::LastError("create pipe", win32::Narrow(name));
  SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
  child_end.reset(CreateFileW(name, GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!child_end.valid()) return win32::LastError("open pipe", win32::Narrow(name));
  stream.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stream.event.valid()) return win32::LastError("create event", "");
  stream.overlapped.hEvent = stream.event.get();
  return Error();
}

// Starts the next read; a closed pipe ends the stream.
Error StartRead(Stream& stream, const std::string& program) {
  ResetEvent(stream.event.get());
  if (ReadFile(stream.pipe.get(), stream.buffer, sizeof(stream.buffer), nullptr, &stream.overlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    stream.pending = true;  // done or not, the event tells
    return Error();
  }
  const DWORD code = GetLastError();
  if (code == ERROR_BROKEN_PIPE) {
    stream.open = false;
    return Error();
  }
  return win32::SystemError("read output of", program, code);
}

// Takes the result of the read whose event was signalled.
Error FinishRead(Stream& stream, const std::string& program) {
  stream.pending = false;
  DWORD got = 0;
  if (!GetOverlappedResult(stream.pipe.get(), &stream.overlapped, &got, FALSE)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) {
      stream.open = false;
      return Error();
    }
    return win32::SystemError("read output of", program, code);
  }
  if (stream.sink != nullptr) stream.sink->append(stream.buffer, got);
  return StartRead(stream, program);
}

// Withdraws a read in flight and waits until the system has let go of the
// stream's buffer.
void CancelRead(Stream& stream) {
  if (!stream.pending) return;
  CancelIoEx(stream.pipe.get(), &stream.overlapped);
  DWORD got = 0;
  GetOverlappedResult(stream.pipe.get(), &stream.overlapped, &got, TRUE);
  stream.pending = false;
}

std::string LimitText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::pair<RunResult, Error> Run(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  RunResult result;
  Stream out;
  Stream err;
  out.sink = &result.out;
  win32::Handle child_out;
  win32::Handle child_err;
  if (Error e = MakePipe(out, child_out)) return {result, e};
  if (Error e = MakePipe(err, child_err)) return {result, e};
  win32::Handle child_in = win32::OpenNullDevice(false);
  if (!child_in.valid()) return {result, win32::LastError("open", "NUL")};
  const ULONGLONG started = GetTickCount64();
  auto [process, start_error] =
      win32::CreateChild(program, args, child_in.get(), child_out.get(), child_err.get());
  if (start_error) return {result, start_error};
  // Only the child holds the writing ends now, so its end closes the pipes.
  child_in.reset();
  child_out.reset();
  child_err.reset();

  Error failure = StartRead(out, program);
  if (!failure) failure = StartRead(err, program);
  bool ended = false;
  const ULONGLONG deadline = started + static_cast<ULONGLONG>(limit.count());
  while (!failure && (!ended || out.open || err.open)) {
    HANDLE waits[3];
    Stream* streams[3] = {};
    DWORD n = 0;
    if (!ended) waits[n++] = process.get();
    for (Stream* s : {&out, &err}) {
      if (s->pending) {
        streams[n] = s;
        waits[n++] = s->event.get();
      }
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD wait_ms = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0x7FFFFFFF));
    const DWORD woke = WaitForMultipleObjects(n, waits, FALSE, wait_ms);
    if (woke == WAIT_TIMEOUT) {
      failure = OpError("run", program,
                        ended ? "its output streams stayed open for more than " + LimitText(limit)
                              : "it did not end within " + LimitText(limit) + " and was ended");
    } else if (woke >= WAIT_OBJECT_0 + n) {
      failure = win32::LastError("wait for", program);
    } else if (streams[woke - WAIT_OBJECT_0] == nullptr) {
      ended = true;
    } else {
      failure = FinishRead(*streams[woke - WAIT_OBJECT_0], program);
    }
  }
  CancelRead(out);
  CancelRead(err);
  if (!ended) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    return {result, failure};
  }
  if (failure) return {result, failure};
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return {result, win32::LastError("read exit status of", program)};
  result.status = code;
  return {result, Error()};
}

}  // namespace platform::process
