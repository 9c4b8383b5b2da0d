#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::logger {

struct RotationOptions {
  // Rotate before a write that would make the file larger than this. Zero or less refuses
  // every write, as a misconfigured size must not silently grow a file without bound.
  int64_t maxSizeBytes = int64_t{100} << 20;
  // Backups kept, newest first; zero or less keeps them all.
  int64_t maxBackups = 5;
  // Backups older than this many days are removed; zero or less keeps them regardless of age.
  int64_t maxAgeDays = 30;
  bool compress = true;
  // Calendar time, for backup names and their age.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct CompressionsPending;

// The files of all writers together stay within a bound (the process serves thousands of
// instances, each with its own file): past it, the file written least recently is closed
// and opened again by its next write.
//
// An append-only file that moves itself aside to a timestamped backup ("<stem>-<UTC time>
// <ext>", gzip-compressed when asked) once it would pass its size limit, and prunes old
// backups by count and age. The file is opened (or created, 0600) at the first write.
// Backups are compressed in the background, one at a time for the process; close() and
// the destructor wait until this writer's backups are compressed.
class RotatingWriter {
 public:
  RotatingWriter(std::filesystem::path file, RotationOptions opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes the bytes whole with one write call, rotating first when needed.
  parlo::util::Result<void> write(std::string_view bytes);
  // Closes the file, once its backups are compressed; a later write opens it again.
  parlo::util::Result<void> close();

  // The most files all writers keep open at once (256 unless changed); for tests.
  static void setOpenFileLimit(size_t limit);

  // The backup name of a rotation at `when`, without the ".gz" of compression.
  static std::string backupName(std::string_view stem, std::string_view ext,
                                std::chrono::system_clock::time_point when);

 private:
  parlo::util::Result<void> openExistingOrNew(size_t writeLen) REQUIRES(mu_);
  parlo::util::Result<void> rotate() REQUIRES(mu_);
  void pruneBackups() REQUIRES(mu_);
  parlo::util::Result<void> writeLocked(std::string_view bytes) EXCLUDES(mu_);
  // Marks this writer (holding mu_, its file open) as written last, counting its file among
  // the open ones.
  void touched() REQUIRES(mu_);
  // Closes the files written least recently past the limit, skipping writers at work.
  static void trimOpenFiles();
  // Removes this writer from the open files, when its file was closed.
  void forget();
  // Closes the file unless the writer is busy; false when it is.
  bool closeIfIdle() EXCLUDES(mu_);

  const std::filesystem::path file_;
  const RotationOptions opts_;
  parlo::util::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool milled_ GUARDED_BY(mu_) = false;
  // True while this writer is among the open files.
  bool listed_ GUARDED_BY(mu_) = false;
  // The tick of its last write, read by other writers choosing whose file to close.
  std::atomic<uint64_t> lastWrite_{0};
  // This writer's backups still to compress; shared with the compressing thread.
  std::shared_ptr<CompressionsPending> compressions_;
};

// Compresses src into dst with gzip, keeping src's permission bits; removes src on success.
parlo::util::Result<void> gzipFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace meridian::logger
