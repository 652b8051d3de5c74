// The package download: the body streams into a partial file beside the
// archive, which takes the archive's name only once the body is complete (and,
// when the manifest gives the package's SHA-256, matches it), so a failed
// transfer leaves no new or truncated archive behind.
//
// With the package's SHA-256, a transfer cut short keeps its partial file,
// and the next pass asks for the rest (Range and If-Range with the server's
// validator), proving the whole by the digest. With a chunk index as well,
// the new archive is written chunk by chunk: the chunks that the partial
// file already holds in place and those that the seed holds are copied, and
// the others are fetched by single range requests; every chunk is proved by
// the index, and the index by the manifest. An answer that does not fit
// means a whole download in the same pass.
#include "updater/updater/download.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/chunks.h"
#include "platform/digest.h"
#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/scope.h"
#include "updater/updater/digest_text.h"
#include "updater/updater/log.h"
#include "updater/updater/records.h"
#include "updater/updater/settings.h"

namespace updater {

namespace fs = platform::fs;
namespace chunks = platform::chunks;
using platform::Error;
using platform::Failure;

namespace {

constexpr std::size_t kBlock = 64 * 1024;
// Where a resumed download stands: the address, the package's digest and
// the validator that the server gave (a few hundred bytes).
constexpr std::size_t kMaxStateBytes = 16 * 1024;

struct Paths {
  std::string archive;
  std::string partial;
  std::string state;
  std::string seed;
};

// What a pass took from where, for its log line.
struct Tally {
  std::uint64_t fetched = 0;
  std::uint64_t from_seed = 0;
  std::uint64_t from_partial = 0;
};

// Raised inside the download with an index: the index cannot serve, and the
// whole package is fetched instead, for the reason given.
struct WholeInstead {
  std::string why;
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

bool Coded(const platform::http::Response& response) {
  const std::optional<std::string> coding = response.header("Content-Encoding");
  return coding && !coding->empty() && *coding != "identity";
}

// Whether a validator can go into a request header as it is: printable
// ASCII alone, so that no text of the server's adds a header of its own.
bool Sendable(const std::string& validator) {
  if (validator.empty() || validator.size() > 1024) return false;
  for (const char c : validator) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The validator that If-Range may name: a strong ETag, else Last-Modified.
std::optional<std::string> Validator(const platform::http::Response& response) {
  if (std::optional<std::string> etag = response.header("ETag"); etag && Sendable(*etag) && etag->rfind("W/", 0) != 0) {
    return etag;
  }
  if (std::optional<std::string> modified = response.header("Last-Modified"); modified && Sendable(*modified)) {
    return modified;
  }
  return std::nullopt;
}

chunks::Digest Sha256Of(const void* data, std::size_t size);

// A small file's bytes; none when it cannot be read or is larger than `limit`.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  auto [file, open_err] = fs::Open(path, fs::kReadOnly, 0);
  if (open_err) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto [got, read_err] = file.Read(buffer, sizeof buffer);
    if (read_err || bytes.size() + got > limit) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  file.Close().Ignore();
  return bytes;
}

// The package's address goes in as its SHA-256: it may carry a login.
std::string AddressKey(const std::string& url) {
  return platform::digest::HexText(Sha256Of(url.data(), url.size()));
}

struct ResumeState {
  std::string url;  // AddressKey of the package's address
  std::string sha256;
  std::string validator;
};

std::optional<ResumeState> ReadState(const std::string& path) {
  const std::optional<std::string> bytes = ReadSmallFile(path, kMaxStateBytes);
  if (!bytes) return std::nullopt;
  const nlohmann::json state = nlohmann::json::parse(*bytes, nullptr, false);
  if (!state.is_object()) return std::nullopt;
  for (const char* key : {"Url", "Sha256", "Validator"}) {
    if (!state.contains(key) || !state[key].is_string()) return std::nullopt;
  }
  ResumeState read{state["Url"], state["Sha256"], state["Validator"]};
  if (!Sendable(read.validator)) return std::nullopt;
  return read;
}

// Failures only cost the next pass its resumption.
void WriteState(const std::string& path, const ResumeState& state) {
  const std::string text = nlohmann::json{{"Url", state.url}, {"Sha256", state.sha256}, {"Validator", state.validator}}
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto [file, err] = fs::Open(path, fs::kReadWrite | fs::kCreate | fs::kTruncate, 0666);
  if (err) return;
  if (file.Write(text.data(), text.size()).second) {
    file.Close().Ignore();
    fs::RemoveAll(path).Ignore();
    return;
  }
  file.Close().Ignore();
}

std::uint64_t FileSize(const std::string& path) {
  auto [info, err] = fs::Stat(path);
  return err || info.is_directory ? 0 : info.size;
}

// Whether `content_range` is "bytes first-last/total" with these numbers.
bool RangeIs(const std::optional<std::string>& content_range, std::uint64_t first, std::uint64_t last,
             std::optional<std::uint64_t> total) {
  if (!content_range) return false;
  const std::string asked = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
  const std::string got = Trimmed(*content_range);
  if (got.rfind(asked, 0) != 0) return false;
  const std::string rest = got.substr(asked.size());
  if (rest.empty() || rest.size() > 19 || rest.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::uint64_t length = std::stoull(rest);
  return length > last && (!total || length == *total);
}

// Whether `content_range` is "bytes at-(total-1)/total": the rest of the
// package from `at` on.
bool ResumedRange(const std::optional<std::string>& content_range, std::uint64_t at) {
  if (!content_range) return false;
  const std::string got = Trimmed(*content_range);
  const std::size_t slash = got.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string total = got.substr(slash + 1);
  if (total.empty() || total.size() > 19 || total.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::uint64_t length = std::stoull(total);
  return length > at && RangeIs(content_range, at, length - 1, length);
}

std::string RangeText(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

platform::digest::Sha256 StartDigest() {
  auto [sha256, error] = platform::digest::StartSha256();
  if (error) throw Failure("download: " + error.text());
  return std::move(sha256);
}

chunks::Digest Sha256Of(const void* data, std::size_t size) {
  auto [value, error] = platform::digest::Sha256Of(data, size);
  if (error) throw Failure("download: " + error.text());
  return value;
}

// A digest's first bytes are as good a hash as any.
struct DigestHash {
  std::size_t operator()(const chunks::Digest& digest) const {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof value; ++i) value = (value << 8) | digest[i];
    return value;
  }
};
using ChunkPlaces = std::unordered_map<chunks::Digest, std::uint64_t, DigestHash>;

// Reads exactly `size` bytes at `offset`; false when the file holds fewer.
bool ReadExactly(fs::File& file, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    auto [got, err] = file.ReadAt(buffer + done, size - done, offset + done);
    if (err || got == 0) return false;
    done += got;
  }
  return true;
}

// The whole package, fetched into the partial file: after what an earlier
// pass left of it when that can be resumed. Gives whether it resumed.
bool WholeDownload(const VersionInfo& info, const Paths& p, Tally& tally, bool may_resume, const std::string& folder,
                   std::string* answered) {
  // What an earlier pass left, when it is a start of this same package.
  std::uint64_t resume_at = 0;
  std::optional<ResumeState> state;
  if (info.Sha256 && may_resume) {
    state = ReadState(p.state);
    if (state && state->url == AddressKey(info.UpdateUrl) && SameDigest(state->sha256, *info.Sha256)) {
      resume_at = FileSize(p.partial);
    }
  }

  platform::http::Options options;
  if (resume_at > 0) {
    options.headers = {"Range: bytes=" + std::to_string(resume_at) + "-", "If-Range: " + state->validator};
    options.offer_gzip = false;
  }
  auto [first, request_error] = platform::http::Get(info.UpdateUrl, options);
  if (request_error) throw Failure("download read error: " + request_error.text());
  platform::http::Response response = std::move(first);
  bool append = false;
  if (resume_at > 0) {
    append = response.status() == 206 && !Coded(response) && ResumedRange(response.header("Content-Range"), resume_at);
    if (!append && response.status() != 200) {
      // No answer to build on: the plain request, answered whatever its status.
      log::Line("download: the server did not go on with the download from byte " + std::to_string(resume_at) +
                " (status " + std::to_string(response.status()) + "); fetching the whole package");
      response.Close().Ignore();
      auto [again, again_error] = platform::http::Get(info.UpdateUrl);
      if (again_error) throw Failure("download read error: " + again_error.text());
      response = std::move(again);
    }
  }
  const bool resumed = append;
  const std::string note = AnsweredNote(response.status(), response.reason());
  if (answered) *answered = note;

  return platform::WithCleanup(
      [&] {
        std::optional<platform::digest::Sha256> digest;
        if (info.Sha256) digest = StartDigest();

        fs::Mkdir(folder, 0777).Ignore();  // an existing folder is simply used
        auto [fileHandle, open_error] =
            fs::Open(p.partial, fs::kReadWrite | fs::kCreate | (append ? 0 : fs::kTruncate), 0666);
        if (open_error) throw Failure("download: file creation err: " + open_error.text());

        // A transfer cut short keeps what it wrote only when the next pass
        // can prove the whole and ask for the rest by a validator.
        bool keep_partial = append;
        if (!append) {
          const std::optional<std::string> validator = Validator(response);
          if (info.Sha256 && validator && !Coded(response)) {
            WriteState(p.state, {AddressKey(info.UpdateUrl), *info.Sha256, *validator});
            keep_partial = true;
          } else {
            fs::RemoveAll(p.state).Ignore();
          }
        }

        Error write_error;
        bool complete = false;
        bool wrong_digest = false;
        platform::WithCleanup(
            [&] {
              std::vector<char> chunk(kBlock);
              if (append) {
                // The bytes already there go into the digest first.
                std::uint64_t had = 0;
                for (;;) {
                  auto [n, read_error] = fileHandle.Read(chunk.data(), chunk.size());
                  if (read_error) throw Failure("download: " + read_error.text());
                  if (n == 0) break;
                  had += n;
                  if (Error error = digest->Add(chunk.data(), n)) throw Failure("download: " + error.text());
                }
                if (had != resume_at) {
                  keep_partial = false;
                  throw Failure("download: " + p.partial + " changed while the download went on from it");
                }
                tally.from_partial += had;
              }
              for (;;) {
                auto [n, read_error] = response.Read(chunk.data(), chunk.size());
                if (read_error) throw Failure("download read error: " + read_error.text() + note);
                if (n == 0) break;
                write_error = fileHandle.Write(chunk.data(), n).second;
                if (write_error) throw Failure("download: file write err: " + write_error.text());
                tally.fetched += n;
                if (digest) {
                  if (Error error = digest->Add(chunk.data(), n)) throw Failure("download: " + error.text());
                }
              }
              if (digest) {
                auto [got, error] = digest->Finish();
                if (error) throw Failure("download: " + error.text());
                // The manifest's text passed CheckDigestText: it is safe to show.
                if (!SameDigest(got, *info.Sha256)) {
                  wrong_digest = true;
                  if (append) {
                    throw WholeInstead{"the package SHA-256 " + got + " of the resumed download differs from the manifest's " +
                                       *info.Sha256};
                  }
                  throw Failure("download: package SHA-256 " + got + " differs from the manifest's " + *info.Sha256 +
                                note);
                }
              }
              complete = true;
            },
            [&] {
              fileHandle.Close().Ignore();
              if (!complete && (!keep_partial || wrong_digest || FileSize(p.partial) == 0)) {
                fs::RemoveAll(p.partial).Ignore();
                fs::RemoveAll(p.state).Ignore();
              }
              // The write's own error takes the place of the step's message.
              if (write_error) throw Failure(write_error);
            });
        return resumed;
      },
      [&] { platform::RaiseIf(response.Close()); });
}

// The fetched index, proved by the manifest's digest and read.
chunks::Index FetchIndex(const VersionInfo& info, Tally& tally) {
  if (!info.ChunksSha256) throw WholeInstead{"the manifest gives no ChunksSha256 for the chunk index"};
  if (Error refused = CheckDigestText(*info.ChunksSha256)) throw WholeInstead{refused.text()};
  auto [response, error] = platform::http::Get(*info.ChunksUrl);
  if (error) throw WholeInstead{"the chunk index cannot be fetched: " + error.text()};
  std::string bytes;
  std::vector<char> block(kBlock);
  for (;;) {
    auto [n, read_error] = response.Read(block.data(), block.size());
    if (read_error) {
      response.Close().Ignore();
      throw WholeInstead{"the chunk index cannot be fetched: " + read_error.text()};
    }
    if (n == 0) break;
    tally.fetched += n;
    bytes.append(block.data(), n);
    if (bytes.size() > kMaxIndexBytes) {
      response.Close().Ignore();
      throw WholeInstead{"the chunk index is larger than " + std::to_string(kMaxIndexBytes) + " bytes"};
    }
  }
  response.Close().Ignore();
  const std::string got = platform::digest::HexText(Sha256Of(bytes.data(), bytes.size()));
  if (!SameDigest(got, *info.ChunksSha256)) {
    throw WholeInstead{"the chunk index's SHA-256 " + got + " differs from the manifest's " + *info.ChunksSha256};
  }
  auto [index, read_error] = chunks::ReadIndex(bytes);
  if (read_error) throw WholeInstead{read_error.text()};
  return index;
}

// Where each wanted chunk lies in the seed: the seed cut by the same rule,
// its chunks hashed. A seed that cannot be read, or is a link, gives none.
ChunkPlaces SeedChunks(const std::string& seed, const chunks::Index& index, std::size_t from) {
  ChunkPlaces found;
  std::unordered_set<chunks::Digest, DigestHash> wanted;
  for (std::size_t i = from; i < index.chunks.size(); ++i) wanted.insert(index.chunks[i].sha256);
  if (wanted.empty()) return found;
  auto [file, open_err] = fs::Open(seed, fs::kReadOnly | fs::kNoFollow, 0);
  if (open_err) return found;
  auto [info, stat_err] = file.Stat();
  if (stat_err || info.is_link || info.is_directory) return found;
  platform::digest::PieceHasher hasher;
  if (Error error = hasher.Start(chunks::kIndexLimits.max)) throw Failure("download: " + error.text());
  std::deque<std::uint64_t> offsets;  // of the chunks whose digests are not taken yet
  auto settle = [&] {
    auto [value, error] = hasher.Take();
    if (error) throw Failure("download: " + error.text());
    if (wanted.count(value) != 0) found.emplace(value, offsets.front());
    offsets.pop_front();
  };
  // The seed is cut in a window of a maximum chunk and a block, read in place.
  std::vector<unsigned char> window(chunks::kIndexLimits.max + kBlock);
  std::size_t start = 0, end = 0;
  std::uint64_t offset = 0;
  bool at_end = false;
  while (!at_end || start < end) {
    if (!at_end && end - start < chunks::kIndexLimits.max) {
      std::copy(window.begin() + start, window.begin() + end, window.begin());
      end -= start;
      start = 0;
      while (!at_end && end < window.size()) {
        auto [n, err] = file.Read(window.data() + end, window.size() - end);
        if (err) return {};
        at_end = n == 0;
        end += n;
      }
      continue;
    }
    const std::size_t size = chunks::CutLength(window.data() + start, end - start, chunks::kIndexLimits);
    if (hasher.pending() == platform::digest::PieceHasher::kSlots) settle();
    if (Error error = hasher.Submit(window.data() + start, size)) throw Failure("download: " + error.text());
    offsets.push_back(offset);
    start += size;
    offset += size;
  }
  while (!offsets.empty()) settle();
  file.Close().Ignore();
  return found;
}

// The archive written chunk by chunk into the partial file. Raises
// WholeInstead when the index, the seed or the server cannot serve.
void IndexDownload(const VersionInfo& info, const Paths& p, Tally& tally, const std::string& folder) {
  const chunks::Index index = FetchIndex(info, tally);
  fs::Mkdir(folder, 0777).Ignore();  // an existing folder is simply used
  // The partial file is judged by its chunks from now on.
  fs::RemoveAll(p.state).Ignore();
  auto [part, open_error] = fs::Open(p.partial, fs::kReadWrite | fs::kCreate, 0666);
  if (open_error) throw Failure("download: file creation err: " + open_error.text());

  Error write_error;
  platform::WithCleanup(
      [&] {
        platform::digest::Sha256 whole = StartDigest();
        std::vector<unsigned char> buffer(chunks::kIndexLimits.max);
        auto add = [&](const chunks::Chunk& chunk) {
          if (Error error = whole.Add(buffer.data(), chunk.length)) throw Failure("download: " + error.text());
        };
        auto write = [&](const chunks::Chunk& chunk) {
          write_error = part.Write(buffer.data(), chunk.length).second;
          if (write_error) throw Failure("download: file write err: " + write_error.text());
          add(chunk);
        };

        // The chunks that an interrupted download wrote stay where they are.
        std::size_t next = 0;
        std::uint64_t kept = 0;
        for (; next < index.chunks.size(); ++next) {
          const chunks::Chunk& chunk = index.chunks[next];
          if (!ReadExactly(part, buffer.data(), chunk.length, chunk.offset)) break;
          if (Sha256Of(buffer.data(), chunk.length) != chunk.sha256) break;
          add(chunk);
          kept += chunk.length;
        }
        if (Error error = part.Resize(kept)) throw Failure("download: file write err: " + error.text());
        tally.from_partial += kept;

        std::vector<unsigned char>().swap(buffer);  // the seed's cutting has a buffer of its own
        ChunkPlaces in_seed = SeedChunks(p.seed, index, next);
        buffer.resize(chunks::kIndexLimits.max);
        // Fetched chunks are written as they come and proved a few chunks
        // later, on the hasher's thread; a partial file left meanwhile is
        // proved by the next pass before it keeps any of it.
        platform::digest::PieceHasher hasher;
        if (Error error = hasher.Start(chunks::kIndexLimits.max)) throw Failure("download: " + error.text());
        std::deque<std::size_t> unproved;
        auto prove = [&] {
          auto [value, error] = hasher.Take();
          if (error) throw Failure("download: " + error.text());
          const chunks::Chunk& chunk = index.chunks[unproved.front()];
          unproved.pop_front();
          if (value != chunk.sha256) {
            throw WholeInstead{"the bytes " + std::to_string(chunk.offset) + "-" +
                               std::to_string(chunk.offset + chunk.length - 1) + " that the server sent differ from their SHA-256 in the chunk index"};
          }
        };
        std::optional<fs::File> seed;
        if (!in_seed.empty()) {
          auto [file, err] = fs::Open(p.seed, fs::kReadOnly, 0);
          if (err) {
            in_seed.clear();
          } else {
            seed = std::move(file);
          }
        }

        while (next < index.chunks.size()) {
          const chunks::Chunk& chunk = index.chunks[next];
          // A seed's chunk was proved when the seed was cut; a seed that
          // changed since shows in the whole archive's digest.
          if (const auto found = in_seed.find(chunk.sha256); found != in_seed.end()) {
            if (ReadExactly(*seed, buffer.data(), chunk.length, found->second)) {
              write(chunk);
              tally.from_seed += chunk.length;
              ++next;
              continue;
            }
            in_seed.erase(found);  // the seed is shorter than it was
          }
          // A run of neighbours that the seed lacks, in one range request.
          std::size_t end = next;
          std::uint64_t run = 0;
          while (end < index.chunks.size() && (end == next || (in_seed.count(index.chunks[end].sha256) == 0 &&
                                                                run + index.chunks[end].length <= kMaxRangeBytes))) {
            run += index.chunks[end].length;
            ++end;
          }
          const std::uint64_t first = chunk.offset, last = chunk.offset + run - 1;
          const std::string range = RangeText(first, last);
          platform::http::Options options;
          options.headers = {"Range: " + range};
          options.offer_gzip = false;
          auto [response, request_error] = platform::http::Get(info.UpdateUrl, options);
          if (request_error) throw Failure("download read error: " + request_error.text());
          platform::WithCleanup(
              [&] {
                if (response.status() != 206) {
                  throw WholeInstead{"the server answered the range request " + range + " with status " +
                                     std::to_string(response.status())};
                }
                const std::optional<std::string> got_range = response.header("Content-Range");
                if (!RangeIs(got_range, first, last, index.package_length) || Coded(response)) {
                  throw WholeInstead{"the server answered the range request " + range + " with Content-Range \"" +
                                     got_range.value_or("") + "\"" + (Coded(response) ? ", coded" : "")};
                }
                for (std::size_t i = next; i < end; ++i) {
                  const chunks::Chunk& wanted = index.chunks[i];
                  std::size_t done = 0;
                  while (done < wanted.length) {
                    auto [n, read_error] = response.Read(buffer.data() + done, wanted.length - done);
                    if (read_error) throw Failure("download read error: " + read_error.text());
                    if (n == 0) {
                      throw Failure("download read error: " + response.url() + ": the answer to " + range +
                                    " ended early");
                    }
                    done += n;
                  }
                  tally.fetched += wanted.length;
                  if (hasher.pending() == platform::digest::PieceHasher::kSlots) prove();
                  if (Error error = hasher.Submit(buffer.data(), wanted.length)) throw Failure("download: " + error.text());
                  unproved.push_back(i);
                  write(wanted);
                }
                unsigned char extra = 0;
                if (response.Read(&extra, 1).first != 0) {
                  throw WholeInstead{"the server sent more than the range " + range};
                }
                // The run is proved before another request goes out.
                while (!unproved.empty()) prove();
              },
              [&] { response.Close().Ignore(); });
          next = end;
        }

        while (!unproved.empty()) prove();
        auto [got, error] = whole.Finish();
        if (error) throw Failure("download: " + error.text());
        if (!SameDigest(got, *info.Sha256)) {
          throw WholeInstead{"the package made by the chunk index has the SHA-256 " + got + ", not the manifest's " +
                             *info.Sha256};
        }
      },
      [&] {
        part.Close().Ignore();
        if (write_error) throw Failure(write_error);
      });
}

}  // namespace

std::string AnsweredNote(int status, const std::string& reason) {
  if (status >= 200 && status < 300) return "";
  std::string note = " (the server answered " + std::to_string(status);
  if (!reason.empty()) {
    note += ' ';
    note += platform::EscapeControls(reason);
  }
  note += ')';
  return note;
}

std::pair<std::string, Error> getStringResponse(const std::string& url) {
  auto [response, error] = platform::http::Get(url);
  if (error) return {std::string(), error};
  return platform::WithCleanup([&] { return platform::http::ReadAll(response); },
                               [&] { platform::RaiseIf(response.Close()); });
}

std::string DownloadFolder(const std::string& download_directory) {
  return download_directory + "\\" + std::string(settings::AppName);
}

std::string ArchivePath(const std::string& download_directory, const std::string& version) {
  return DownloadFolder(download_directory) + "\\version" + version + ".zip";
}

std::string SeedPath(const std::string& download_directory, const std::string& version) {
  return DownloadFolder(download_directory) + "\\" + kSeedPrefix + version + kSeedSuffix;
}

std::string UpdateManager::DownloadUpdate(const VersionInfo& info, std::string* answered) const {
  Paths p;
  p.archive = ArchivePath(DownloadDirectory, info.Version);
  p.partial = p.archive + ".part";
  p.state = p.partial + ".resume";
  p.seed = SeedPath(DownloadDirectory, Version);

  const std::string folder = DownloadFolder(DownloadDirectory);
  Tally tally;
  bool used = false;
  bool may_resume = true;
  if (info.Sha256 && info.ChunksUrl) {
    try {
      IndexDownload(info, p, tally, folder);
      used = true;
    } catch (const WholeInstead& instead) {
      log::Line("download: " + instead.why + "; fetching the whole package");
      fs::RemoveAll(p.partial).Ignore();
      may_resume = false;
      tally.from_seed = tally.from_partial = 0;  // what was fetched stays counted
    }
  }
  if (!used) {
    bool resumed = false;
    try {
      resumed = WholeDownload(info, p, tally, may_resume, folder, answered);
    } catch (const WholeInstead& instead) {
      log::Line("download: " + instead.why + "; fetching the whole package");
      tally = Tally();
      may_resume = false;
      WholeDownload(info, p, tally, false, folder, answered);
    }
    used = resumed || !may_resume;
  }
  if (Error error = fs::Rename(p.partial, p.archive)) {
    fs::RemoveAll(p.partial).Ignore();
    throw Failure("download: file creation err: " + error.text());
  }
  fs::RemoveAll(p.state).Ignore();
  if (used) {
    log::Line("download: fetched " + std::to_string(tally.fetched) + " bytes, took " +
              std::to_string(tally.from_seed) + " from the seed and " + std::to_string(tally.from_partial) +
              " from the partial download");
  }
  return p.archive;
}

}  // namespace updater
