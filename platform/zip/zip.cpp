#include "platform/zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace platform::zip {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr std::size_t kLocalHeaderLength = 30;
constexpr std::size_t kCentralHeaderLength = 46;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kEnd64Length = 56;
constexpr std::size_t kEnd64LocatorLength = 20;
constexpr std::size_t kMaxCommentLength = 0xFFFF;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x8;

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// Host systems of "version made by".
constexpr std::uint16_t kCreatorFat = 0;
constexpr std::uint16_t kCreatorUnix = 3;
constexpr std::uint16_t kCreatorNtfs = 11;
constexpr std::uint16_t kCreatorVfat = 14;
constexpr std::uint16_t kCreatorMacOsX = 19;

// The largest piece of the archive read at once.
constexpr std::size_t kInputBufferSize = 256 * 1024;

Error NotValid() { return Error::Failed(kNotValid); }

// Little-endian fields of a byte block, read front to back. Reading past
// the end yields zeros and marks the block as short.
class Fields {
 public:
  Fields(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}
  std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
  std::uint64_t U64() { return Take(8); }
  void Skip(std::size_t n) { pos_ = n > n_ - std::min(pos_, n_) ? n_ + 1 : pos_ + n; }
  bool short_read() const { return pos_ > n_; }
  std::size_t remaining() const { return pos_ >= n_ ? 0 : n_ - pos_; }
  const unsigned char* here() const { return p_ + std::min(pos_, n_); }

 private:
  std::uint64_t Take(std::size_t width) {
    std::uint64_t v = 0;
    if (pos_ + width > n_) {
      pos_ = n_ + 1;
      return 0;
    }
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// Reads exactly `size` bytes at `offset`; a shorter file is not valid.
Error ReadFull(Source& source, void* buffer, std::size_t size, std::uint64_t offset) {
  if (offset > source.Size() || size > source.Size() - offset) return NotValid();
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    auto [got, err] = source.ReadAt(p, size, offset);
    if (err) return err;
    if (got == 0) return NotValid();
    p += got;
    size -= got;
    offset += got;
  }
  return Error();
}

// Sequential reads from a source through a fixed buffer.
class Stream {
 public:
  Stream(Source& source, std::uint64_t offset) : source_(source), offset_(offset) {}

  // Fills `out` with the next `size` bytes.
  Error Next(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    return Take(size, [&](const unsigned char* piece, std::size_t n) {
      std::memcpy(p, piece, n);
      p += n;
    });
  }

  // Appends the next `size` bytes to `out`.
  Error Append(std::string& out, std::size_t size) {
    return Take(size, [&](const unsigned char* piece, std::size_t n) {
      out.append(reinterpret_cast<const char*>(piece), n);
    });
  }

  Error Skip(std::size_t size) {
    return Take(size, [](const unsigned char*, std::size_t) {});
  }

 private:
  // Hands the next `size` bytes to `use`, in pieces of the buffer.
  template <class Use>
  Error Take(std::size_t size, Use&& use) {
    while (size > 0) {
      if (pos_ == len_) {
        if (Error err = Fill()) return err;
      }
      const std::size_t n = std::min(size, len_ - pos_);
      use(buffer_.get() + pos_, n);
      pos_ += n;
      size -= n;
    }
    return Error();
  }

  Error Fill() {
    const std::uint64_t total = source_.Size();
    if (offset_ >= total) return NotValid();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBufferSize, total - offset_));
    auto [got, err] = source_.ReadAt(buffer_.get(), want, offset_);
    if (err) return err;
    if (got == 0) return NotValid();
    offset_ += got;
    pos_ = 0;
    len_ = got;
    return Error();
  }

  Source& source_;
  std::uint64_t offset_;
  std::unique_ptr<unsigned char[]> buffer_ = std::make_unique_for_overwrite<unsigned char[]>(kInputBufferSize);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Directory {
  std::uint64_t records = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// Finds the end-of-central-directory record: the last signature in the
// file's tail whose comment fits in the bytes after it.
Error FindEnd(Source& source, Directory& dir, std::uint64_t& end_offset) {
  const std::uint64_t size = source.Size();
  if (size < kEndLength) return NotValid();
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndLength + kMaxCommentLength));
  std::vector<unsigned char> block(tail);  // a fixed bound, whatever the archive says
  const std::uint64_t block_offset = size - tail;
  if (Error err = ReadFull(source, block.data(), tail, block_offset)) return err;
  for (std::size_t i = tail - kEndLength + 1; i-- > 0;) {
    Fields f(block.data() + i, tail - i);
    if (f.U32() != kEndSignature) continue;
    f.U16();  // number of this disk
    f.U16();  // disk of the central directory
    f.U16();  // records on this disk
    const std::uint16_t records = f.U16();
    const std::uint32_t directory_size = f.U32();
    const std::uint32_t directory_offset = f.U32();
    const std::size_t comment = f.U16();
    if (i + kEndLength + comment > tail) continue;
    dir.records = records;
    dir.size = directory_size;
    dir.offset = directory_offset;
    end_offset = block_offset + i;
    return Error();
  }
  return NotValid();
}

// Takes the ZIP64 end record's values when a locator precedes the end
// record.
Error ReadEnd64(Source& source, std::uint64_t end_offset, Directory& dir) {
  if (end_offset < kEnd64LocatorLength) return Error();
  unsigned char locator[kEnd64LocatorLength];
  if (Error err = ReadFull(source, locator, sizeof(locator), end_offset - kEnd64LocatorLength)) return err;
  Fields l(locator, sizeof(locator));
  if (l.U32() != kEnd64LocatorSignature) return Error();  // not ZIP64
  l.U32();  // disk of the ZIP64 end record
  const std::uint64_t record_offset = l.U64();
  if (record_offset > end_offset - kEnd64LocatorLength) return NotValid();
  unsigned char record[kEnd64Length];
  if (Error err = ReadFull(source, record, sizeof(record), record_offset)) return err;
  Fields r(record, sizeof(record));
  if (r.U32() != kEnd64Signature) return NotValid();
  r.U64();  // size of the record
  r.U16();  // version made by
  r.U16();  // version needed
  r.U32();  // number of this disk
  r.U32();  // disk of the central directory
  r.U64();  // records on this disk
  dir.records = r.U64();
  dir.size = r.U64();
  dir.offset = r.U64();
  return Error();
}

std::uint32_t ModeOf(const Entry& e) {
  switch (e.creator) {
    case kCreatorUnix:
    case kCreatorMacOsX:
      return (e.external_attributes >> 16) & 0777;
    case kCreatorFat:
    case kCreatorNtfs:
    case kCreatorVfat: {
      const bool dir = (e.external_attributes & 0x10) != 0;
      std::uint32_t mode = dir ? 0777 : 0666;
      if ((e.external_attributes & 0x01) != 0) mode &= ~0222u;  // read-only
      return mode;
    }
    default:
      return 0;
  }
}

bool IsDirectory(const Entry& e) {
  if (!e.name.empty() && e.name.back() == '/') return true;
  switch (e.creator) {
    case kCreatorUnix:
    case kCreatorMacOsX:
      return ((e.external_attributes >> 16) & 0xF000) == 0x4000;
    case kCreatorFat:
    case kCreatorNtfs:
    case kCreatorVfat:
      return (e.external_attributes & 0x10) != 0;
    default:
      return false;
  }
}

// Reads one central-directory header and what follows it.
// `extra` holds at least 0xFFFF bytes.
Error ReadCentralHeader(Stream& in, Entry& e, unsigned char* extra) {
  unsigned char fixed[kCentralHeaderLength];
  if (Error err = in.Next(fixed, sizeof(fixed))) return err;
  Fields f(fixed, sizeof(fixed));
  if (f.U32() != kCentralHeaderSignature) return NotValid();
  e.creator = f.U16() >> 8;
  f.U16();  // version needed
  e.flags = f.U16();
  e.method = f.U16();
  f.U32();  // modification time and date
  e.crc32 = f.U32();
  const std::uint32_t compressed = f.U32();
  const std::uint32_t uncompressed = f.U32();
  const std::size_t name_length = f.U16();
  const std::size_t extra_length = f.U16();
  const std::size_t comment_length = f.U16();
  f.U16();  // disk start
  f.U16();  // internal attributes
  e.external_attributes = f.U32();
  const std::uint32_t header_offset = f.U32();

  e.name.clear();
  if (Error err = in.Append(e.name, name_length)) return err;
  if (Error err = in.Next(extra, extra_length)) return err;
  if (Error err = in.Skip(comment_length)) return err;

  e.compressed_size = compressed;
  e.uncompressed_size = uncompressed;
  e.header_offset = header_offset;
  bool need_uncompressed = uncompressed == 0xFFFFFFFF;
  bool need_compressed = compressed == 0xFFFFFFFF;
  bool need_offset = header_offset == 0xFFFFFFFF;
  Fields x(extra, extra_length);
  while (x.remaining() >= 4) {
    const std::uint16_t id = x.U16();
    const std::size_t size = x.U16();
    if (size > x.remaining()) return NotValid();
    if (id == kZip64ExtraId) {
      Fields z(x.here(), size);
      // Only the fields saturated in the header are present, in this order.
      if (need_uncompressed) {
        e.uncompressed_size = z.U64();
        if (z.short_read()) return NotValid();
        need_uncompressed = false;
      }
      if (need_compressed) {
        e.compressed_size = z.U64();
        if (z.short_read()) return NotValid();
        need_compressed = false;
      }
      if (need_offset) {
        e.header_offset = z.U64();
        if (z.short_read()) return NotValid();
        need_offset = false;
      }
    }
    x.Skip(size);
  }
  // An uncompressed size of 2^32-1 without a ZIP64 field may be genuine; a
  // saturated compressed size or header offset without one is not.
  if (need_compressed || need_offset) return NotValid();
  e.mode = ModeOf(e);
  e.is_directory = IsDirectory(e);
  return Error();
}

class MemorySourceImpl final : public Source {
 public:
  explicit MemorySourceImpl(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::pair<std::size_t, Error> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override {
    if (offset >= bytes_.size()) return {0, Error()};
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string bytes_;
};

}  // namespace

std::unique_ptr<Source> MemorySource(std::string bytes) { return std::make_unique<MemorySourceImpl>(std::move(bytes)); }

// A piece of the archive held in memory: the bytes at [start, start + length).
struct Window {
  // No larger than the archive.
  explicit Window(std::uint64_t archive_size)
      : capacity(static_cast<std::size_t>(std::clamp<std::uint64_t>(archive_size, 1, kInputBufferSize))) {}

  std::size_t capacity;
  std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(capacity);
  std::uint64_t start = 0;
  std::size_t length = 0;
  bool lent = false;

  // Whether the `n` bytes at `offset` are here.
  bool Holds(std::uint64_t offset, std::size_t n) const {
    return offset >= start && offset - start <= length && n <= length - (offset - start);
  }
  const unsigned char* At(std::uint64_t offset) const { return bytes.get() + (offset - start); }

  // One read of the piece at `offset`, as much of it as the file holds.
  Error Load(Source& source, std::uint64_t offset) {
    start = offset;
    length = 0;
    const std::uint64_t total = source.Size();
    if (offset >= total) return Error();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, total - offset));
    auto [got, err] = source.ReadAt(bytes.get(), want, offset);
    if (err) return err;
    length = got;
    return Error();
  }
};

// ---------------------------------------------------------------------------
// Entry content.

struct EntryReader::Impl {
  Source* source = nullptr;
  std::uint16_t method = 0;
  bool has_descriptor = false;
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;

  std::uint64_t next_in = 0;  // the next compressed byte to fetch
  std::uint64_t end_in = 0;   // the end of the entry's data (clamped to the file)
  std::uint64_t descriptor_offset = 0;

  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool stream_ended = false;
  bool finished = false;
  Error failure;  // once set, every Read returns it
  bool closed = false;

  z_stream z{};
  bool inflating = false;
  // This reader's own while it is open; inflate reads from it in place.
  std::shared_ptr<Window> window;

  ~Impl() { Release(); }

  void Release() {
    if (inflating) inflateEnd(&z);
    inflating = false;
    if (window) window->lent = false;
    window.reset();
  }

  // Up to `want` bytes of raw data into `out`, from the window where it
  // holds them; 0 when the entry's data (or the file) has ended.
  std::pair<std::size_t, Error> Fetch(unsigned char* out, std::size_t want) {
    if (next_in >= end_in) return {0, Error()};
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end_in - next_in));
    if (window->Holds(next_in, 1)) {
      const std::size_t n = std::min<std::size_t>(want, window->length - (next_in - window->start));
      std::memcpy(out, window->At(next_in), n);
      next_in += n;
      return {n, Error()};
    }
    auto [got, err] = source->ReadAt(out, want, next_in);
    if (err) return {0, err};
    if (got == 0) end_in = next_in;  // the file is shorter than it claimed
    next_in += got;
    return {got, Error()};
  }

  // Points inflate's input at the next raw data in the window, reading the
  // window's next piece when it holds none of it; false when the entry's
  // data (or the file) has ended.
  std::pair<bool, Error> NextInput() {
    if (next_in >= end_in) return {false, Error()};
    if (!window->Holds(next_in, 1)) {
      if (Error err = window->Load(*source, next_in)) return {false, err};
      if (window->length == 0) {
        end_in = next_in;  // the file is shorter than it claimed
        return {false, Error()};
      }
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(window->length - (next_in - window->start), end_in - next_in));
    z.next_in = const_cast<unsigned char*>(window->At(next_in));
    z.avail_in = static_cast<uInt>(n);
    next_in += n;
    return {true, Error()};
  }

  // Decodes into `out` until `want` bytes are there or the stream ends
  // (fewer, down to 0). A failure comes with the bytes decoded before it.
  std::pair<std::size_t, Error> Decode(unsigned char* out, std::size_t want) {
    if (method == kStored) {
      std::size_t filled = 0;
      while (filled < want) {
        auto [got, err] = Fetch(out + filled, want - filled);
        if (err) return {filled, err};
        if (got == 0) break;
        filled += got;
      }
      return {filled, Error()};
    }
    z.next_out = out;
    z.avail_out = static_cast<uInt>(want);
    const auto decoded = [&] { return want - z.avail_out; };
    while (z.avail_out > 0 && !stream_ended) {
      // With every compressed byte taken, inflate may still hold output (a
      // match decoded ahead, the end of the last block): it comes with a
      // call that has no new input. Only a call that makes no progress then
      // shows the stream cut short.
      bool input_ended = false;
      if (z.avail_in == 0) {
        auto [more, err] = NextInput();
        if (err) return {decoded(), err};
        input_ended = !more;
      }
      const uInt room = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_ended = true;
      } else if (rc == Z_DATA_ERROR) {
        return {decoded(),
                Error::Failed(std::string("zip: damaged deflate data: ") + (z.msg ? z.msg : "invalid data"))};
      } else if (rc == Z_MEM_ERROR) {
        return {decoded(), Error::Failed("zip: out of memory while inflating")};
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return {decoded(), Error::Failed("zip: inflate failed")};
      } else if (input_ended && z.avail_out == room) {
        return {decoded(), Error::Failed(kUnexpectedEof)};  // the deflate stream is cut short
      }
    }
    return {decoded(), Error()};
  }

  // The size and CRC-32 tests at the end of the entry's data.
  Error Finish() {
    if (produced != uncompressed_size) return Error::Failed(kUnexpectedEof);
    if (has_descriptor) {
      // An optional signature, then the CRC-32; the sizes after it are not used.
      unsigned char d[8];
      const std::uint64_t total = source->Size();
      std::size_t n = 0;
      if (descriptor_offset < total) n = static_cast<std::size_t>(std::min<std::uint64_t>(8, total - descriptor_offset));
      if (window->Holds(descriptor_offset, n)) {
        std::memcpy(d, window->At(descriptor_offset), n);
      } else if (n > 0) {
        if (Error err = ReadFull(*source, d, n, descriptor_offset)) return err;
      }
      Fields f(d, n);
      std::uint32_t recorded = f.U32();
      if (recorded == kDataDescriptorSignature) recorded = f.U32();
      if (f.short_read()) return Error::Failed(kUnexpectedEof);
      if (recorded != crc32 || crc != crc32) return Error::Failed(kChecksum);
      return Error();
    }
    if (crc != crc32) return Error::Failed(kChecksum);
    return Error();
  }
};

EntryReader::EntryReader() = default;
EntryReader::EntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;

std::pair<std::size_t, Error> EntryReader::Read(void* buffer, std::size_t size) {
  if (!impl_ || impl_->closed) return {0, Error::Failed("zip: read of a closed entry")};
  Impl& r = *impl_;
  if (r.failure) return {0, r.failure};
  if (r.finished || size == 0) return {0, Error()};
  // One byte more than the entry may still yield shows a lying size.
  const std::uint64_t left = r.uncompressed_size - std::min(r.produced, r.uncompressed_size);
  std::size_t want = std::min<std::size_t>(size, 1u << 30);
  if (left < want) want = static_cast<std::size_t>(left) + 1;
  unsigned char overflow_byte = 0;
  unsigned char* out = left == 0 ? &overflow_byte : static_cast<unsigned char*>(buffer);
  auto [got, err] = r.Decode(out, want);
  // A failure after some bytes waits for the next call.
  if (got > left) {
    got = static_cast<std::size_t>(left);
    r.failure = Error::Failed(kUnexpectedEof);
  } else if (err) {
    r.failure = err;
  }
  if (r.failure && got == 0) return {0, r.failure};
  if (got == 0) {
    r.finished = true;
    r.failure = r.Finish();
    return {0, r.failure};
  }
  r.crc = static_cast<std::uint32_t>(crc32(r.crc, out, static_cast<uInt>(got)));
  r.produced += got;
  return {got, Error()};
}

bool EntryReader::ended() const { return impl_ && impl_->finished; }

Error EntryReader::Close() {
  if (!impl_ || impl_->closed) return Error::Failed("zip: entry already closed");
  impl_->closed = true;
  impl_->Release();
  return Error();
}

// ---------------------------------------------------------------------------
// The archive.

Reader::Reader() = default;
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

std::pair<Reader, Error> Reader::Open(std::unique_ptr<Source> source) {
  Reader reader;
  Directory dir;
  std::uint64_t end_offset = 0;
  if (Error err = FindEnd(*source, dir, end_offset)) return {Reader(), err};
  if (dir.records == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF) {
    if (Error err = ReadEnd64(*source, end_offset, dir)) return {Reader(), err};
  }
  if (dir.offset >= source->Size()) return {Reader(), NotValid()};
  // Every header takes at least its fixed part from the file, so the count
  // can ask for no more entries than the file holds.
  if (dir.records > (source->Size() - dir.offset) / kCentralHeaderLength) return {Reader(), NotValid()};
  Stream in(*source, dir.offset);
  const auto extra = std::make_unique<unsigned char[]>(0x10000);
  for (std::uint64_t i = 0; i < dir.records; ++i) {
    Entry e;
    if (Error err = ReadCentralHeader(in, e, extra.get())) return {Reader(), err};
    reader.entries_.push_back(std::move(e));
  }
  reader.source_ = std::move(source);
  return {std::move(reader), Error()};
}

std::pair<EntryReader, Error> Reader::OpenEntry(const Entry& entry) {
  if (!source_) return {EntryReader(), Error::Failed("zip: archive already closed")};
  auto impl = std::make_unique<EntryReader::Impl>();
  if (!window_) window_ = std::make_shared<Window>(source_->Size());
  impl->window = window_->lent ? std::make_shared<Window>(source_->Size()) : window_;
  impl->window->lent = true;
  Window& window = *impl->window;
  // The local header, from the window or with the piece of the archive that
  // begins with it (and mostly holds the entry's data too).
  unsigned char header[kLocalHeaderLength];
  const unsigned char* local = header;
  if (!window.Holds(entry.header_offset, kLocalHeaderLength)) {
    if (Error err = window.Load(*source_, entry.header_offset)) return {EntryReader(), err};
  }
  if (window.Holds(entry.header_offset, kLocalHeaderLength)) {
    local = window.At(entry.header_offset);
  } else if (Error err = ReadFull(*source_, header, sizeof(header), entry.header_offset)) {
    return {EntryReader(), err};
  }
  Fields f(local, kLocalHeaderLength);
  if (f.U32() != kLocalHeaderSignature) return {EntryReader(), NotValid()};
  if (entry.method != kStored && entry.method != kDeflated) {
    return {EntryReader(), Error::Failed(kUnsupportedMethod)};
  }
  f.Skip(22);
  const std::uint64_t name_length = f.U16();
  const std::uint64_t extra_length = f.U16();
  const std::uint64_t total = source_->Size();
  const std::uint64_t data = entry.header_offset + kLocalHeaderLength + name_length + extra_length;

  impl->source = source_.get();
  impl->method = entry.method;
  impl->has_descriptor = (entry.flags & kFlagDataDescriptor) != 0;
  impl->crc32 = entry.crc32;
  impl->uncompressed_size = entry.uncompressed_size;
  impl->next_in = std::min(data, total);
  impl->end_in = entry.compressed_size > total - impl->next_in ? total : impl->next_in + entry.compressed_size;
  impl->descriptor_offset = entry.compressed_size > total - impl->next_in ? total : impl->end_in;
  if (entry.method == kDeflated) {
    if (inflateInit2(&impl->z, -MAX_WBITS) != Z_OK) return {EntryReader(), Error::Failed("zip: inflate set-up failed")};
    impl->inflating = true;
  }
  return {EntryReader(std::move(impl)), Error()};
}

Error Reader::Close() {
  if (!source_) return Error::Failed("zip: archive already closed");
  std::unique_ptr<Source> source = std::move(source_);
  entries_.clear();
  window_.reset();
  return source->Close();
}

}  // namespace platform::zip
