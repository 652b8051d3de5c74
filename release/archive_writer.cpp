#include "release/archive_writer.h"

#include <zip.h>

#include <memory>
#include <string>

#include "release/stop.h"

namespace release {

namespace {

// MS-DOS time 00:00:00 and date 1980-01-01, the format's earliest.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t kDosFolder = 0x10;
constexpr zip_uint32_t kDosFile = 0x20;

struct Discard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

void OnProgress(zip_t*, double done, void* state) { (*static_cast<const std::function<void(double)>*>(state))(done); }

}  // namespace

void WriteArchive(const std::filesystem::path& archive, const std::vector<FolderEntry>& entries,
                  const std::function<void(double)>& progress) {
  const std::string where = archive.string();
  int open_error = 0;
  std::unique_ptr<zip_t, Discard> zip(zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    CannotRun(where + ": cannot be written: " + text);
  }
  auto failed = [&](const std::string& what) {
    CannotRun(where + ": " + what + ": " + zip_strerror(zip.get()));
  };
  for (const FolderEntry& entry : entries) {
    zip_int64_t index = -1;
    if (entry.is_folder) {
      index = zip_dir_add(zip.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_file(zip.get(), entry.path.c_str(), 0, -1);
      if (source == nullptr) failed(entry.path.string());
      index = zip_file_add(zip.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) failed(entry.name);
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip.get(), i, entry.is_folder ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(zip.get(), i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip.get(), i, 0, ZIP_OPSYS_DOS, entry.is_folder ? kDosFolder : kDosFile) != 0) {
      failed(entry.name);
    }
  }
  std::function<void(double)> report = progress;
  zip_register_progress_callback_with_state(zip.get(), 0.1, OnProgress, nullptr, &report);
  if (zip_close(zip.get()) != 0) failed("cannot be written");
  zip.release();  // closed
}

}  // namespace release
