#include "parlo/util/log/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "parlo/util/mutex.h"

namespace parlo::util::log {

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing descriptor loses the line, as a plain write would
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The buffer kept between bursts; a larger one, grown by a rare burst, is let go.
constexpr std::size_t kKeptBuffer = std::size_t{64} << 10;

}  // namespace

LineWriter::LineWriter(int fd, std::size_t maxPending) : fd_(fd), maxPending_(maxPending) {}

void LineWriter::write(std::string_view bytes) {
  MutexLock lk(mu_);
  while (writing_ && pending_.size() + bytes.size() > maxPending_ && !pending_.empty()) {
    ++waiting_;
    done_.wait(lk);
    --waiting_;
  }
  if (writing_) {
    pending_.append(bytes);
    return;
  }
  writing_ = true;
  lk.unlock();
  writeAll(fd_, bytes);
  lk.lock();
  std::string batch;
  while (!pending_.empty()) {
    batch.swap(pending_);
    // Whatever waited for room may now leave its bytes.
    if (waiting_ > 0) done_.notify_all();
    lk.unlock();
    writeAll(fd_, batch);
    batch.clear();
    lk.lock();
  }
  if (batch.capacity() > pending_.capacity() && batch.capacity() <= kKeptBuffer) pending_.swap(batch);
  if (pending_.capacity() > kKeptBuffer) std::string().swap(pending_);
  writing_ = false;
  if (waiting_ > 0) done_.notify_all();
}

void LineWriter::flush() {
  MutexLock lk(mu_);
  ++waiting_;
  done_.wait(lk, [&]() REQUIRES(mu_) { return !writing_; });
  --waiting_;
}

LineWriter* LineWriter::forDescriptor(int fd) {
  // Never destroyed: threads may still log while the process exits. What another thread was
  // left to write when the process ends normally is written before it goes.
  static LineWriter* out = new LineWriter(STDOUT_FILENO);
  static LineWriter* err = new LineWriter(STDERR_FILENO);
  static const bool flushedAtExit = std::atexit([] {
                                      out->flush();
                                      err->flush();
                                    }) == 0;
  (void)flushedAtExit;
  if (fd == STDOUT_FILENO) return out;
  if (fd == STDERR_FILENO) return err;
  return nullptr;
}

}  // namespace parlo::util::log
