#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util::log {

// Whole lines bound for one descriptor that many threads write at once (the process's standard
// output and error). Each write call costs a system call, and on a busy process the threads
// logging at the same moment queued for one each: here a thread that finds another writing
// leaves its bytes with it and goes on, and the writing thread writes all it was left in one
// call once its own write is done. Bytes keep the order they were handed over in, and bytes
// handed over in one call are written in one piece. A thread alone writes at once, as before.
class LineWriter {
 public:
  // maxPending: how many bytes may wait for the writing thread; past it a writer waits for the
  // descriptor as a plain write would (a stalled reader must not make the process hold
  // everything logged meanwhile).
  explicit LineWriter(int fd, std::size_t maxPending = std::size_t{1} << 20);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Returns once the bytes are written, or left with the thread writing, which writes them next.
  void write(std::string_view bytes);
  // Returns once everything handed over before it is written (before the process ends at once).
  void flush();

  // The process's writers of standard output and standard error; other descriptors get none.
  static LineWriter* forDescriptor(int fd);

 private:
  const int fd_;
  const std::size_t maxPending_;
  Mutex mu_;
  CondVar done_;
  std::string pending_ GUARDED_BY(mu_);  // left for the writing thread
  bool writing_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;  // threads waiting for the writing thread to finish
};

}  // namespace parlo::util::log
