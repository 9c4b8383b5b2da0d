/*
 * Runs an external program with given input, collecting its output and error text under a time
 * limit and size caps. `runTool` sets up three pipes, spawns the program in its own process group,
 * then serves all pipes from one poll loop so that neither side can block the other. Once the loop
 * ends it reaps the process, killing the group if a limit was passed, and turns the outcome into a
 * result or a distinct error. `toolOnPath` answers separately whether a program could be found at
 * all.
 */
#include "pkg/sendMessage/media/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace meridian::sendmessage::media {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// A file descriptor closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes what was held before taking the new descriptor. A value of -1 means none, and `runTool`
  // uses that state to tell which pipes are still open.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps the original ends out of the tool, which gets only the copies made by
  // dup2. If it inherited the write end of its own input, it would never see that input end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole process.
// The signal is held back for this thread while the tool runs and any pending one is taken.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    // Pending signals must be taken before the old mask returns, or unblocking would deliver them.
    // The zero timeout makes each call return at once.
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
};

// Gives texts such as "exit status 1" or "signal: KILL"; a signal without a known abbreviation
// appears as its number.
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("signal: ") + (name != nullptr ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "exit status unknown";
}

}  // namespace

bool toolOnPath(const std::string& program) {
  if (program.empty()) return false;
  // A name with a slash is a path of its own and is not searched for, as in a shell.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory: "/a::/b" tries "/a", "." and "/b".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    // A directory can pass the X_OK test too, so the regular-file check is needed.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// On failure partial still receives what was collected, but it is left untouched when the pipes or
// the start fail.
Result<ToolOutput> runTool(const ToolRun& run, ToolOutput* partial) {
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    return fail(Error(std::string("cannot create pipes: ") + std::strerror(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out also ends whatever the tool started itself.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child would inherit this thread's mask, in which SIGPIPE is blocked by the guard below,
  // and an ignored signal stays ignored across exec. Both are undone so the tool meets a broken
  // pipe in the usual way.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.reserve(run.args.size() + 1);
  argvText.push_back(run.program);
  argvText.insert(argvText.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  // These pointers refer into argvText, so it must not change from here until the spawn.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  SigpipeGuard sigpipe;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, run.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT)
      return fail(Error(ErrToolNotStarted, "exec: \"" + run.program + "\": executable file not found in $PATH"));
    return fail(Error(ErrToolNotStarted, "exec: \"" + run.program + "\": " + std::strerror(rc)));
  }
  // The parent's copies of the child's ends must go: while outWrite or errWrite is open here,
  // reading would never reach end of file and the loop would run to the time limit.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  // A blocking write could stall here while the tool is itself stuck waiting for its output to be
  // read.
  for (int fd : {inWrite.get(), outRead.get(), errRead.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  ToolOutput got;
  size_t written = 0;
  if (run.input.empty()) inWrite.reset();
  const auto deadline = std::chrono::steady_clock::now() + run.timeLimit;
  bool timedOut = false;
  bool tooLarge = false;
  char buf[65536];
  // Runs until both outputs reach end of file, whether or not all input was taken. A process left
  // behind by the tool that still holds one of them keeps the loop going up to the deadline.
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (inWrite.get() >= 0) {
      inIdx = int(n);
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (outRead.get() >= 0) {
      outIdx = int(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (errRead.get() >= 0) {
      errIdx = int(n);
      fds[n++] = {errRead.get(), POLLIN, 0};
    }
    // Rounded down to whole milliseconds, so less than one left already counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int ready = ::poll(fds, n, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if ((fds[inIdx].revents & POLLOUT) != 0) {
        // A write may take only part: after 65536 of 100000 bytes the next one starts at offset
        // 65536. Closing the pipe after the last byte is what tells the tool its input is over.
        ssize_t w = ::write(inWrite.get(), run.input.data() + written, run.input.size() - written);
        if (w > 0) written += size_t(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) inWrite.reset();
      } else {
        // The tool closed its input early; it decides by its exit status whether that was fine.
        inWrite.reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string& into, size_t cap, bool fatalPastCap) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        // With a cap of 10 and 8 bytes held, a read of 5 keeps 2 and drops 3. For the output that
        // ends the run; error text is cut but still read, so the tool does not block on a full
        // pipe. Exactly 10 bytes is within the cap.
        size_t room = into.size() < cap ? cap - into.size() : 0;
        into.append(buf, std::min(room, size_t(r)));
        if (size_t(r) > room && fatalPastCap) tooLarge = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(outIdx, outRead, got.out, run.maxOutputBytes, true);
    drain(errIdx, errRead, got.err, run.maxErrorBytes, false);
    if (tooLarge) break;
  }
  inWrite.reset();

  int status = 0;
  // The negative pid addresses the whole process group set up at the spawn.
  if (timedOut || tooLarge) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    // Both outputs are closed: the tool is ending. Its exit is still bounded by the limit.
    while (true) {
      // Checks without blocking, with a short sleep between tries, because a tool may close its
      // outputs and still keep running.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(2000);
    }
  }
  if (partial != nullptr) *partial = got;
  // The limits are tested before the exit status; otherwise a tool killed here would be reported
  // as ErrToolFailed with a signal text.
  if (timedOut) {
    return fail(Error(ErrToolTimedOut,
                      "signal: killed (time limit of " + std::to_string(run.timeLimit.count()) + "ms exceeded)"));
  }
  if (tooLarge) {
    return fail(Error(ErrToolOutputTooLarge,
                      "tool output exceeds the size limit of " + std::to_string(run.maxOutputBytes) + " bytes"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error(ErrToolFailed, exitText(status)));
  return got;
}

}  // namespace meridian::sendmessage::media
