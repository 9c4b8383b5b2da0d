#include "pkg/logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "parlo/util/mutex.h"

namespace meridian::logger {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;
namespace fs = std::filesystem;

namespace {

Error sysError(std::string_view what, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Parses the UTC time that backupName wrote; false for names of other files.
bool parseBackupTime(std::string_view name, std::string_view stem, std::string_view ext,
                     std::chrono::system_clock::time_point& out) {
  std::string prefix = std::string(stem) + "-";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.ends_with(ext)) return false;
  name.remove_suffix(ext.size());
  int y, mo, d, h, mi, s, ms;
  char tail;
  std::string text(name);
  if (text.size() != 23 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

// The writers whose files are open. A write to an open file takes no lock shared with other
// writers: it only stamps the writer with the next tick of a counter. Opening a file takes
// mu, and past the limit closes the files of the writers stamped earliest; while busy
// writers keep the files past the limit, every write tries again. State below is
// protected by mu. A writer's own mu_ is taken only with try_lock while mu is held, so a
// writer that holds its mu_ and waits for mu never deadlocks with an eviction.
struct OpenFiles {
  parlo::util::Mutex mu;
  size_t limit GUARDED_BY(mu) = 256;
  std::vector<RotatingWriter*> open GUARDED_BY(mu);
  std::atomic<uint64_t> ticks{0};
  // Set under mu while more files are open than the limit.
  std::atomic<bool> over{false};

  static OpenFiles& get() {
    static OpenFiles* files = new OpenFiles;  // outlives writers destroyed at exit
    return *files;
  }
};

void RotatingWriter::setOpenFileLimit(size_t limit) {
  auto& files = OpenFiles::get();
  parlo::util::MutexLock lk(files.mu);
  files.limit = std::max<size_t>(limit, 1);
  files.over.store(files.open.size() > files.limit);
}

void RotatingWriter::touched() {
  auto& files = OpenFiles::get();
  lastWrite_.store(files.ticks.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!listed_) {
    parlo::util::MutexLock lk(files.mu);
    files.open.push_back(this);
    listed_ = true;
    files.over.store(files.open.size() > files.limit);
  }
}

void RotatingWriter::trimOpenFiles() {
  auto& files = OpenFiles::get();
  parlo::util::MutexLock lk(files.mu);
  if (files.open.size() <= files.limit) {
    files.over.store(false);
    return;
  }
  // Least recently written first; writers busy right now count as recently used, and each is
  // tried once.
  std::vector<std::pair<uint64_t, RotatingWriter*>> byAge;
  byAge.reserve(files.open.size());
  for (RotatingWriter* w : files.open) byAge.emplace_back(w->lastWrite_.load(std::memory_order_relaxed), w);
  std::sort(byAge.begin(), byAge.end());
  const size_t excess = files.open.size() - files.limit;
  std::vector<RotatingWriter*> closed;
  for (const auto& [tick, victim] : byAge) {
    if (closed.size() == excess) break;
    if (victim->closeIfIdle()) closed.push_back(victim);
  }
  std::erase_if(files.open,
                [&](RotatingWriter* w) { return std::find(closed.begin(), closed.end(), w) != closed.end(); });
  files.over.store(files.open.size() > files.limit);
}

void RotatingWriter::forget() {
  auto& files = OpenFiles::get();
  parlo::util::MutexLock lk(files.mu);
  std::erase(files.open, this);
  files.over.store(files.open.size() > files.limit);
}

bool RotatingWriter::closeIfIdle() {
  if (!mu_.try_lock()) return false;
  parlo::util::MutexLock lk(mu_, std::adopt_lock);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  listed_ = false;
  return true;
}

// Compresses backups on a thread of its own, one after the other: a gzip of a full backup
// takes seconds, which the line that caused the rotation (and every line of the instance
// behind it) would otherwise wait. Each writer counts its compressions still to do, so that
// closing it can wait for them.
struct CompressionsPending {
  parlo::util::Mutex mu;
  parlo::util::CondVar cv;
  int count GUARDED_BY(mu) = 0;

  void waitNone() {
    parlo::util::MutexLock lk(mu);
    cv.wait(lk, [&]() REQUIRES(mu) { return count == 0; });
  }
};

namespace {

class Compressor {
 public:
  static Compressor& get() {
    // Never destroyed: a compression cut off at exit leaves the backup and a partial copy,
    // which the next pruning resolves.
    static Compressor* c = new Compressor;
    return *c;
  }

  void add(fs::path src, const std::shared_ptr<CompressionsPending>& pending) {
    {
      parlo::util::MutexLock lk(pending->mu);
      ++pending->count;
    }
    {
      parlo::util::MutexLock lk(mu_);
      jobs_.push_back({std::move(src), pending});
      if (!running_) {
        running_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    fs::path src;
    std::shared_ptr<CompressionsPending> pending;
  };

  void run() {
    parlo::util::MutexLock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&]() REQUIRES(mu_) { return !jobs_.empty(); });
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      std::error_code ec;
      // Pruned meanwhile, or already compressed by an earlier job. A file that fails to
      // compress stays whole and uncompressed (gzipFile removes only its own partial copy),
      // and this writer is the log: there is nowhere better to report it.
      if (fs::exists(job.src, ec)) (void)gzipFile(job.src, job.src.string() + ".gz");
      {
        parlo::util::MutexLock plk(job.pending->mu);
        --job.pending->count;
      }
      job.pending->cv.notify_all();
      lk.lock();
    }
  }

  parlo::util::Mutex mu_;
  parlo::util::CondVar cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace

RotatingWriter::RotatingWriter(fs::path file, RotationOptions opts)
    : file_(std::move(file)), opts_(std::move(opts)), compressions_(std::make_shared<CompressionsPending>()) {}

RotatingWriter::~RotatingWriter() {
  forget();
  {
    parlo::util::MutexLock lk(mu_);
    if (fd_ >= 0) ::close(fd_);
  }
  compressions_->waitNone();
}

std::string RotatingWriter::backupName(std::string_view stem, std::string_view ext,
                                       std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}-{}.{:03d}{}", stem, buf, ms, ext);
}

Result<void> RotatingWriter::write(std::string_view bytes) {
  Result<void> written = writeLocked(bytes);
  // Looked at once this writer's own lock is let go, so that a writer another's trim found
  // busy trims after its write.
  if (OpenFiles::get().over.load()) trimOpenFiles();
  return written;
}

Result<void> RotatingWriter::writeLocked(std::string_view bytes) {
  parlo::util::MutexLock lk(mu_);
  if (static_cast<int64_t>(bytes.size()) > opts_.maxSizeBytes) {
    return fail(Error(fmt::format("write length {} exceeds maximum file size {}", bytes.size(), opts_.maxSizeBytes)));
  }
  if (fd_ < 0) {
    if (auto r = openExistingOrNew(bytes.size()); !r) return r;
  } else if (size_ + static_cast<int64_t>(bytes.size()) > opts_.maxSizeBytes) {
    if (auto r = rotate(); !r) return r;
  }
  ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return fail(sysError("write", file_, errno));
  size_ += n;
  touched();
  if (static_cast<size_t>(n) != bytes.size()) return fail(Error("short write to " + file_.string()));
  return ok();
}

Result<void> RotatingWriter::close() {
  int err = 0;
  {
    parlo::util::MutexLock lk(mu_);
    if (fd_ >= 0) {
      forget();
      listed_ = false;
      if (::close(fd_) != 0) err = errno;
      fd_ = -1;
    }
  }
  compressions_->waitNone();
  if (err != 0) return fail(sysError("close", file_, err));
  return ok();
}

Result<void> RotatingWriter::openExistingOrNew(size_t writeLen) {
  if (!milled_) {
    milled_ = true;
    pruneBackups();
  }
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError("stat", file_, errno));
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open", file_, errno));
    fd_ = fd;
    size_ = 0;
    return ok();
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > opts_.maxSizeBytes) return rotate();
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return rotate();  // unreadable old file: start a fresh one beside it
  fd_ = fd;
  size_ = st.st_size;
  return ok();
}

Result<void> RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string stem = file_.stem().string();
    std::string ext = file_.extension().string();
    auto when = opts_.now();
    fs::path backup;
    // Two rotations within one millisecond would share a name; never overwrite a backup.
    for (;;) {
      backup = file_.parent_path() / backupName(stem, ext, when);
      std::error_code ec;
      if (!fs::exists(backup, ec) && !fs::exists(backup.string() + ".gz", ec)) break;
      when += std::chrono::milliseconds(1);
    }
    if (::rename(file_.c_str(), backup.c_str()) != 0) return fail(sysError("rename", file_, errno));
  } else if (errno != ENOENT) {
    return fail(sysError("stat", file_, errno));
  }
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", file_, errno));
  ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  pruneBackups();
  return ok();
}

void RotatingWriter::pruneBackups() {
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point when;
    bool compressed;
  };
  std::string stem = file_.stem().string();
  std::string ext = file_.extension().string();
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file_.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    std::chrono::system_clock::time_point when;
    if (entry.is_regular_file(ec) && parseBackupTime(name, stem, ext, when)) {
      backups.push_back({entry.path(), when, name.ends_with(".gz")});
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });
  // A backup and its compressed copy (left by an interrupted compression) count once.
  std::vector<Backup> keep;
  std::vector<Backup> drop;
  for (auto& b : backups) {
    bool duplicate = !keep.empty() && keep.back().when == b.when;
    bool tooMany = opts_.maxBackups > 0 && !duplicate && static_cast<int64_t>(keep.size()) >= opts_.maxBackups;
    bool tooOld = opts_.maxAgeDays > 0 && opts_.now() - b.when > std::chrono::hours(24 * opts_.maxAgeDays);
    if (tooMany || tooOld) {
      drop.push_back(b);
    } else if (duplicate && !b.compressed) {
      drop.push_back(b);  // the .gz already holds it
    } else if (!duplicate) {
      keep.push_back(b);
    }
  }
  for (const auto& b : drop) fs::remove(b.path, ec);
  if (!opts_.compress) return;
  for (const auto& b : keep) {
    if (b.compressed) continue;
    Compressor::get().add(b.path, compressions_);
  }
}

Result<void> gzipFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysError("open", src, errno));
  struct stat st {};
  ::fstat(in, &st);
  int outFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (outFd < 0) {
    int err = errno;
    ::close(in);
    return fail(sysError("open", dst, err));
  }
  gzFile out = gzdopen(outFd, "wb");
  if (out == nullptr) {
    ::close(outFd);
    ::close(in);
    return fail(Error("gzdopen failed for " + dst.string()));
  }
  std::vector<char> buf(1 << 16);
  bool good = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      good = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      good = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(out) != Z_OK) good = false;
  std::error_code ec;
  if (!good) {
    fs::remove(dst, ec);
    return fail(Error("failed to compress " + src.string()));
  }
  fs::remove(src, ec);
  return ok();
}

}  // namespace meridian::logger
