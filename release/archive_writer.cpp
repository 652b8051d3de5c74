/*
 * Packs a list of folder entries into a ZIP archive, switching to ZIP64 fields where sizes,
 * offsets or counts demand it. Pack reads each file in order, cuts it into pieces and deflates
 * them on a Pool, each thread with its own Deflater; pieces closed with full flushes join into one
 * deflate stream. Writer takes the pieces back strictly in entry order through a bounded queue of
 * futures. It writes a provisional local header, then patches it with the final CRC and sizes, or
 * rewinds and stores the file when deflating did not shrink it. Output buffers the bytes and
 * tracks the offsets the headers record, and the result goes to a ".partial" file that is renamed
 * over the archive only once complete.
 */
#include "release/archive_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <optional>
#include <thread>

#include "platform/chunks.h"
#include "release/files.h"
#include "release/stop.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// MS-DOS time 00:00:00 and date 1980-01-01, the format's earliest.
constexpr std::uint16_t kDosTime = 0;
// Year minus 1980 sits in bits 9 and up, the month in bits 5 to 8 and the day in bits 0 to 4, so
// this is 0 | 32 | 1 = 33.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t kDosFolder = 0x10;
constexpr std::uint32_t kDosFile = 0x20;
constexpr std::uint16_t kNameIsUtf8 = 1 << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// 0xFFFFFFFF is both the largest 32-bit field and the marker that the real value is in the ZIP64
// extra field, so a value equal to it must overflow too; hence the >= tests below.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint64_t kMax16 = 0xFFFFu;
constexpr int kLevel = 6;

// The piece of a file between two restarts, and what deflate made of it.
struct Piece {
  // The bytes as read, the deflate output for them, and the CRC-32 of the raw bytes alone, which
  // Writer combines across pieces.
  std::vector<unsigned char> raw;
  std::vector<unsigned char> packed;
  std::uint32_t crc = 0;
};

// A raw deflate stream at level 6, reset for every piece.
class Deflater {
 public:
  Deflater() {
    // Window bits of -15 give raw deflate with no zlib header or trailer, the form ZIP entry data
    // takes; a failed init is reported as bad_alloc.
    if (deflateInit2(&zs_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses the piece as a stream of its own: its last block is final
  // when it ends the file; otherwise it ends with a full flush, byte-aligned,
  // so that the next piece's stream goes on from it.
  void Compress(Piece& piece, bool last) {
    // Each piece starts a fresh stream, so its output never refers back to an earlier piece's
    // bytes; this is what lets pieces be compressed on different threads and still be
    // concatenated.
    deflateReset(&zs_);
    piece.packed.resize(deflateBound(&zs_, static_cast<uLong>(piece.raw.size())) + 64);
    zs_.next_in = piece.raw.data();
    zs_.avail_in = static_cast<uInt>(piece.raw.size());
    std::size_t written = 0;
    for (;;) {
      zs_.next_out = piece.packed.data() + written;
      zs_.avail_out = static_cast<uInt>(piece.packed.size() - written);
      const int result = deflate(&zs_, last ? Z_FINISH : Z_FULL_FLUSH);
      written = piece.packed.size() - zs_.avail_out;
      if (result == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      // A flush is complete only once all input is taken and output space is left over; if
      // avail_out reached 0, deflate may hold more, so the buffer doubles and the same call
      // repeats on the rest.
      const bool done = last ? result == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0;
      if (done) break;
      piece.packed.resize(piece.packed.size() * 2);
    }
    piece.packed.resize(written);
    piece.crc = static_cast<std::uint32_t>(
        crc32(0, piece.raw.data(), static_cast<uInt>(piece.raw.size())));
  }

 private:
  z_stream zs_{};
};

// Threads that run tasks in any order.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Workers leave only when stopping and the queue is empty, so the destructor lets every
        // queued task run before it joins.
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Little-endian, as ZIP stores numbers; only the low bits of v are kept, so callers clamp
// overflowing values to the 0xFFFF or 0xFFFFFFFF markers first.
void Put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, v & kMax32);
  Put32(out, v >> 32);
}

// The archive file, written through a buffer, with its offset.
class Output {
 public:
  explicit Output(const fs::path& path) : path_(path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) Fail();
  }
  ~Output() {
    if (fd_ >= 0) close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::uint64_t offset() const { return offset_; }

  // offset_ counts buffered bytes too, so it is the archive position of the next byte. Writes of 1
  // MiB or more go straight to the file, after the queued bytes, which keeps their order.
  void Write(const void* data, std::size_t size) {
    if (buffer_.size() + size > kBuffer) Flush();
    if (size >= kBuffer) {
      WriteAll(data, size);
    } else {
      buffer_.append(static_cast<const char*>(data), size);
    }
    offset_ += size;
  }
  void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }

  // Overwrites bytes already written.
  void Patch(std::uint64_t at, const std::string& bytes) {
    // pwrite leaves the file position where it was, so later writes still append at the end.
    Flush();
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size())) Fail();
  }

  // Drops everything from `at` on.
  void Cut(std::uint64_t at) {
    // The flush comes before the truncation so no queued bytes land past the cut; the seek makes
    // the next write start at `at`.
    Flush();
    if (ftruncate(fd_, static_cast<off_t>(at)) != 0 || lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) Fail();
    offset_ = at;
  }

  void Close() {
    Flush();
    // fd_ is cleared before close so the destructor never closes it again, even when Fail throws.
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Fail();
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;

  void Flush() {
    WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void WriteAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes is treated as a failure rather than retried forever.
      if (n <= 0) Fail();
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  [[noreturn]] void Fail() { CannotRun(path_.string() + ": cannot be written: " + SystemError(errno)); }

  fs::path path_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::string buffer_;
};

// A file of the version folder, read in order.
class Input {
 public:
  explicit Input(const fs::path& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail();
  }
  ~Input() { close(fd_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Up to `size` bytes; 0 at the end.
  std::size_t Read(void* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) Fail();
    }
  }

 private:
  [[noreturn]] void Fail() { CannotRun(path_.string() + ": cannot be read: " + SystemError(errno)); }
  fs::path path_;
  int fd_ = -1;
};

[[noreturn]] void Changed(const FolderEntry& entry) {
  CannotRun(entry.path.string() + ": changed while it was packed");
}

// What one entry's headers must record: method, CRC-32 of the content, sizes and the local
// header's offset.
struct Written {
  std::uint16_t method = kStored;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// Decided from the entry's listed size, not the bytes written, so a local header keeps its length
// when it is patched.
bool NeedsZip64(const FolderEntry& entry) { return entry.size >= kMax32; }

std::uint16_t VersionNeeded(const FolderEntry& entry, std::uint16_t method) {
  if (NeedsZip64(entry)) return 45;
  return method == kDeflated ? 20 : 10;
}

// Both sizes become 0xFFFFFFFF for a ZIP64 entry, and the extra field (tag 1, 16 bytes, 20 with
// its own header) holds the uncompressed then the compressed size.
std::string LocalHeader(const FolderEntry& entry, const Written& w) {
  std::string h;
  const bool zip64 = NeedsZip64(entry);
  Put32(h, 0x04034b50);
  Put16(h, VersionNeeded(entry, w.method));
  Put16(h, kNameIsUtf8);
  Put16(h, w.method);
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, w.crc);
  Put32(h, zip64 ? kMax32 : w.compressed);
  Put32(h, zip64 ? kMax32 : w.size);
  Put16(h, entry.name.size());
  Put16(h, zip64 ? 20 : 0);
  h += entry.name;
  if (zip64) {
    Put16(h, 0x0001);
    Put16(h, 16);
    Put64(h, w.size);
    Put64(h, w.compressed);
  }
  return h;
}

// Only fields that overflowed go into the extra field, in the order uncompressed size, compressed
// size, offset: a 5 GiB file deflated to 4.2 GiB at offset 100 gets 16 bytes (field length 20),
// and its offset stays in the 32-bit field.
std::string CentralHeader(const FolderEntry& entry, const Written& w) {
  std::string extra;
  if (w.size >= kMax32) Put64(extra, w.size);
  if (w.compressed >= kMax32) Put64(extra, w.compressed);
  if (w.offset >= kMax32) Put64(extra, w.offset);
  const bool zip64 = !extra.empty() || NeedsZip64(entry);
  std::string h;
  Put32(h, 0x02014b50);
  Put16(h, zip64 ? 45 : 20);  // made by: MS-DOS, the format's version
  Put16(h, VersionNeeded(entry, w.method));
  Put16(h, kNameIsUtf8);
  Put16(h, w.method);
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, w.crc);
  Put32(h, std::min(w.compressed, kMax32));
  Put32(h, std::min(w.size, kMax32));
  Put16(h, entry.name.size());
  Put16(h, extra.empty() ? 0 : extra.size() + 4);
  Put16(h, 0);  // comment
  Put16(h, 0);  // disk
  Put16(h, 0);  // internal attributes
  Put32(h, entry.is_folder ? kDosFolder : kDosFile);
  Put32(h, std::min(w.offset, kMax32));
  h += entry.name;
  if (!extra.empty()) {
    Put16(h, 0x0001);
    Put16(h, extra.size());
    h += extra;
  }
  return h;
}

// From 0xFFFF entries, or a directory offset or size of 0xFFFFFFFF, a ZIP64 end record and its
// locator precede the classic record, which then holds clamped markers. The ZIP64 record is
// written right after the directory, so the locator points at directory + directory_size.
std::string End(std::uint64_t entries, std::uint64_t directory, std::uint64_t directory_size) {
  std::string e;
  if (entries >= kMax16 || directory >= kMax32 || directory_size >= kMax32) {
    const std::uint64_t record = directory + directory_size;
    Put32(e, 0x06064b50);
    // The record's size after this field: 56 bytes minus the 12 of the signature and this size.
    Put64(e, 44);
    Put16(e, 45);
    Put16(e, 45);
    Put32(e, 0);
    Put32(e, 0);
    Put64(e, entries);
    Put64(e, entries);
    Put64(e, directory_size);
    Put64(e, directory);
    Put32(e, 0x07064b50);
    Put32(e, 0);
    Put64(e, record);
    Put32(e, 1);
  }
  Put32(e, 0x06054b50);
  Put16(e, 0);
  Put16(e, 0);
  // For example, 70000 entries are written here as 0xFFFF and as 70000 in the ZIP64 record.
  Put16(e, std::min(entries, kMax16));
  Put16(e, std::min(entries, kMax16));
  Put32(e, std::min(directory_size, kMax32));
  Put32(e, std::min(directory, kMax32));
  Put16(e, 0);
  return e;
}

// A piece on its way to the archive, in the entries' order.
struct Pending {
  std::size_t entry = 0;
  bool last = false;
  std::future<Piece> piece;
};

// Writes the entries' pieces as they come, in order.
class Writer {
 public:
  Writer(Output& out, const std::vector<FolderEntry>& entries, const ArchiveProgress& progress, std::uint64_t total)
      : out_(out), entries_(entries), progress_(progress), total_(total) {}

  // Pieces must arrive in entry order, each entry ending with a piece flagged last; get() waits
  // for the deflate task and rethrows its failure.
  void Take(Pending& pending) {
    Piece piece = pending.piece.get();
    const FolderEntry& entry = entries_[pending.entry];
    // The first piece opens the entry with a header whose CRC and sizes are still 0; Finish
    // patches it. Folders and empty files are stored, and that zero header already fits them.
    if (!open_) {
      open_ = true;
      current_ = Written();
      current_.offset = out_.offset();
      current_.method = entry.size > 0 ? kDeflated : kStored;
      out_.Write(LocalHeader(entry, current_));
    }
    out_.Write(piece.packed.data(), piece.packed.size());
    // Combining the running CRC with the piece's CRC over its raw length yields the whole file's
    // CRC-32 without rereading; from 0 it gives the first piece's CRC unchanged.
    current_.crc = static_cast<std::uint32_t>(
        crc32_combine(current_.crc, piece.crc, static_cast<z_off_t>(piece.raw.size())));
    current_.size += piece.raw.size();
    current_.compressed += piece.packed.size();
    done_ += piece.raw.size();
    if (progress_ && !piece.raw.empty()) progress_(done_, total_);
    if (pending.last) Finish(entry);
  }

  // Must follow every entry's last piece: written_ then holds one record per entry in entries_
  // order, paired by index.
  void End() {
    const std::uint64_t directory = out_.offset();
    std::string central;
    for (std::size_t i = 0; i < entries_.size(); ++i) central += CentralHeader(entries_[i], written_[i]);
    out_.Write(central);
    out_.Write(release::End(entries_.size(), directory, central.size()));
  }

 private:
  void Finish(const FolderEntry& entry) {
    open_ = false;
    // The file was read to its end, so a different total means it grew or shrank after it was
    // listed.
    if (current_.size != entry.size) Changed(entry);
    if (current_.method == kDeflated && current_.compressed >= current_.size) {
      // Deflating did not help: the entry is stored, copied once more.
      out_.Cut(current_.offset);
      current_.method = kStored;
      current_.compressed = current_.size;
      out_.Write(LocalHeader(entry, current_));
      Input in(entry.path);
      std::vector<unsigned char> buffer(1 << 20);
      std::uint64_t copied = 0;
      std::uint32_t crc = 0;
      for (std::size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;) {
        out_.Write(buffer.data(), n);
        crc = static_cast<std::uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(n)));
        copied += n;
      }
      // Comparison with the size and CRC of the deflating pass catches a file that changed between
      // the two reads.
      if (copied != current_.size || crc != current_.crc) Changed(entry);
    } else if (current_.method == kDeflated) {
      const std::string header = LocalHeader(entry, current_);
      // The header's length depends only on the entry, so the patch covers exactly the provisional
      // header.
      out_.Patch(current_.offset, header);
    }
    written_.push_back(current_);
  }

  Output& out_;
  const std::vector<FolderEntry>& entries_;
  const ArchiveProgress& progress_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  bool open_ = false;
  Written current_;
  std::vector<Written> written_;
};

// Reads the entries in order, cuts each file at its restarts and hands the
// pieces to the threads; `writer` takes them back in order.
void Pack(const std::vector<FolderEntry>& entries, Writer& writer, unsigned threads) {
  const platform::chunks::Limits& limits = kEntryRestarts;
  std::optional<Pool> pool;
  if (threads > 1) pool.emplace(threads);
  std::deque<Pending> pending;
  // Beyond this many waiting pieces, the oldest is taken, blocking on its task, which bounds
  // memory to about in_flight pieces plus the read buffer.
  const std::size_t in_flight = std::max(4u, threads * 4);
  auto submit = [&](std::size_t index, bool last, Piece piece) {
    auto task = std::make_shared<std::packaged_task<Piece()>>([piece = std::move(piece), last]() mutable {
      // One Deflater per thread, reused by each piece that thread compresses; with no pool it
      // belongs to the calling thread.
      thread_local Deflater deflater;
      deflater.Compress(piece, last);
      return std::move(piece);
    });
    pending.push_back(Pending{index, last, task->get_future()});
    if (pool) {
      // The packaged_task is held through a shared pointer because it is move-only, while
      // std::function needs a copyable callable.
      pool->Submit([task] { (*task)(); });
    } else {
      (*task)();
    }
    while (pending.size() > in_flight) {
      writer.Take(pending.front());
      pending.pop_front();
    }
  };
  auto submit_empty = [&](std::size_t index) {
    std::promise<Piece> ready;
    ready.set_value(Piece());
    // Folders and empty files get a ready, empty last piece, so Take opens and finishes them in
    // order like any other entry.
    pending.push_back(Pending{index, true, ready.get_future()});
  };

  std::vector<unsigned char> buffer(limits.max + (1 << 20));
  try {
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const FolderEntry& entry = entries[index];
      if (entry.is_folder || entry.size == 0) {
        submit_empty(index);
        continue;
      }
      Input in(entry.path);
      std::size_t start = 0, end = 0;
      bool at_end = false, any = false;
      for (;;) {
        // At least one more byte than a piece can hold, or the rest of the file.
        if (!at_end && end - start <= limits.max) {
          // Refilling happens only when no more than limits.max bytes are left, and it reads until
          // the buffer is full or the file ends. A piece holds at most limits.max bytes, so before
          // the end of the file bytes always remain after a cut, and a piece can empty the buffer
          // only as the file's last.
          std::memmove(buffer.data(), buffer.data() + start, end - start);
          end -= start;
          start = 0;
          while (!at_end && end < buffer.size()) {
            const std::size_t n = in.Read(buffer.data() + end, buffer.size() - end);
            at_end = n == 0;
            end += n;
          }
        }
        // Reached only at end of file, once the last piece is out.
        if (start == end) break;
        const std::size_t length = platform::chunks::CutLength(buffer.data() + start, end - start, limits);
        Piece piece;
        piece.raw.assign(buffer.data() + start, buffer.data() + start + length);
        start += length;
        any = true;
        // The piece is last when the file has been read to its end and the buffer is empty after
        // it.
        submit(index, at_end && start == end, std::move(piece));
      }
      // A file listed with a size but read as empty counts as changed.
      if (!any) Changed(entry);
    }
    while (!pending.empty()) {
      writer.Take(pending.front());
      pending.pop_front();
    }
  } catch (...) {
    // Every task ends before the pieces' owners go.
    pool.reset();
    throw;
  }
}

}  // namespace

void WriteArchive(const fs::path& archive, const std::vector<FolderEntry>& entries, const ArchiveProgress& progress,
                  unsigned threads) {
  if (threads == 0) {
    // The cores this process may run on (taskset, a container's share).
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // Falls back to the hardware's count when the affinity cannot be read, and to one thread when
    // that gives 0.
    threads = sched_getaffinity(0, sizeof cores, &cores) == 0 ? static_cast<unsigned>(CPU_COUNT(&cores))
                                                             : std::thread::hardware_concurrency();
    threads = std::max(1u, threads);
  }
  std::uint64_t total = 0;
  for (const FolderEntry& entry : entries) total += entry.is_folder ? 0 : entry.size;
  const fs::path partial = archive.string() + ".partial";
  try {
    Output out(partial);
    Writer writer(out, entries, progress, total);
    Pack(entries, writer, threads);
    writer.End();
    out.Close();
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
  std::error_code error;
  // The archive is replaced only by a complete file; on failure the partial file is removed and
  // the old archive is left as it was.
  fs::rename(partial, archive, error);
  if (error) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    CannotRun(archive.string() + ": cannot be written: " + error.message());
  }
}

}  // namespace release
