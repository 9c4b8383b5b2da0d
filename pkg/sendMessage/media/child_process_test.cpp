/*
 * Runs small real programs through runTool and checks what comes back on success and which error
 * code and text a failure carries. Most are looked up on the machine's own search path, so sh,
 * printf and true have to be present there; the time-limit test brings a script of its own.
 */
#include "pkg/sendMessage/media/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/media/media_test_support.h"

namespace meridian::sendmessage::media {
namespace {

TEST(RunTool, FeedsInputLargerThanAPipeAndCollectsOutputAndErrorApart) {
  ToolRun run;
  run.program = "sh";
  run.args = {"-c", "cat; echo done >&2"};
  run.input = std::string(3 << 20, 'x');  // far past a pipe's buffer, so both sides must interleave
  auto out = runTool(run);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, run.input);
  EXPECT_EQ(out->err, "done\n");
}

// printf applies its format again while arguments are left, so "%s|" prints the three values with
// a bar behind each. A shell in between would have split "a b" or run the $(...).
TEST(RunTool, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  ToolRun run;
  run.program = "printf";
  run.args = {"%s|", "a b", "$(echo no)", ";rm -rf x"};
  auto out = runTool(run);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "a b|$(echo no)|;rm -rf x|");
}

TEST(RunTool, AFailingExitIsAnErrorThatStillHandsBackTheMessages) {
  ToolRun run;
  run.program = "sh";
  run.args = {"-c", "echo broken input >&2; exit 3"};
  ToolOutput partial;
  auto out = runTool(run, &partial);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrToolFailed));
  EXPECT_EQ(out.error().message(), "exit status 3");
  EXPECT_EQ(partial.err, "broken input\n");
}

TEST(RunTool, AMissingProgramIsReportedAsNotFound) {
  ToolRun run;
  run.program = "no-such-tool-for-media";
  auto out = runTool(run);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrToolNotStarted));
  EXPECT_EQ(out.error().message(), "exec: \"no-such-tool-for-media\": executable file not found in $PATH");
  EXPECT_FALSE(toolOnPath("no-such-tool-for-media"));
  EXPECT_TRUE(toolOnPath("sh"));
}

TEST(RunTool, AProgramPastItsTimeLimitIsKilledWithWhatItStarted) {
  testing::FakeToolPath path;
  // The shell waits on a child that holds the output pipe open: both must go.
  path.script("hanging-tool", "/bin/sleep 30 & wait");
  ToolRun run;
  run.program = "hanging-tool";
  // 300 ms against a 30 second sleep, with 10 seconds allowed below: a run that waited for the
  // sleeping child to close the pipe would fail the last check.
  run.timeLimit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto out = runTool(run);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrToolTimedOut));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(RunTool, OutputPastTheBoundStopsTheProgram) {
  ToolRun run;
  run.program = "sh";
  run.args = {"-c", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done"};
  // The loop never ends by itself; the error code tells this bound from the default 60 second
  // limit.
  run.maxOutputBytes = 100000;
  auto out = runTool(run);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrToolOutputTooLarge));
}

// true exits without reading, and a write to a pipe with no reader raises SIGPIPE, which by
// default ends the writer.
TEST(RunTool, AProgramThatIgnoresItsInputDoesNotEndTheProcess) {
  ToolRun run;
  run.program = "true";
  run.input = std::string(1 << 20, 'x');
  auto out = runTool(run);
  EXPECT_TRUE(out) << out.error().message();
}

}  // namespace
}  // namespace meridian::sendmessage::media
