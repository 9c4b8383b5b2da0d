#pragma once

// Runs an outside tool as a child process: an argument vector (never a shell line), the
// program found on the executable search path, bytes fed to its standard input, its standard
// output and error collected in memory up to a bound, and a time limit after which it is
// killed. Safe to call from any number of threads at once; each call has its own pipes.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "parlo/util/error.h"

namespace meridian::sendmessage::media {

// The program is not on the search path, or could not be started.
inline const parlo::util::ErrorCode ErrToolNotStarted{"executable file not found in $PATH"};
// The program ran past its time limit and was killed.
inline const parlo::util::ErrorCode ErrToolTimedOut{"signal: killed (time limit exceeded)"};
// The program wrote more than the caller's bound to standard output; it was killed.
inline const parlo::util::ErrorCode ErrToolOutputTooLarge{"tool output exceeds the size limit"};
// The program ended with a non-zero status or by a signal.
inline const parlo::util::ErrorCode ErrToolFailed{"tool failed"};

struct ToolRun {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  std::string input;  // written to the program's standard input, which is then closed
  std::chrono::milliseconds timeLimit{60000};
  size_t maxOutputBytes = size_t(64) << 20;
  // Standard error is kept up to this many bytes; the rest is read and dropped, so a chatty
  // tool never blocks on a full pipe.
  size_t maxErrorBytes = size_t(1) << 20;
};

struct ToolOutput {
  std::string out;
  std::string err;
};

// Runs the program to its end. A non-zero exit is ErrToolFailed with the text "exit status N"
// (or "signal: NAME"); the collected output is still handed back through `partial` when
// given, so callers can report the tool's own messages.
parlo::util::Result<ToolOutput> runTool(const ToolRun& run, ToolOutput* partial = nullptr);

// Whether the program can be found on the executable search path (or, for a path, exists
// and is executable).
bool toolOnPath(const std::string& program);

}  // namespace meridian::sendmessage::media
