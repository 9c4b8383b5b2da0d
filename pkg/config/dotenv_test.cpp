/*
 * Loads a temporary file with one line per syntax case and checks the resulting environment, then
 * checks the error for a path that cannot be opened. The loaded variables stay set in the test
 * process.
 */
#include "pkg/config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace meridian::config {
namespace {

TEST(DotEnv, LoadsValuesAndExistingVariablesWin) {
  auto path = std::filesystem::temp_directory_path() / ("meridian-dotenv-" + std::to_string(::getpid()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the load reads the file.
  std::ofstream(path) << "# comment\n"
                         "MERIDIAN_T_PLAIN=one\n"
                         "export MERIDIAN_T_EXPORTED = two # trailing\n"
                         "MERIDIAN_T_DOUBLE=\"a b\\n#c\"\n"
                         "MERIDIAN_T_SINGLE='x \\n y'\n"
                         "MERIDIAN_T_KEPT=from-file\n"
                         "\tMERIDIAN_T_CRLF\t=\tthree \r\n"
                         "\n";
  ::setenv("MERIDIAN_T_KEPT", "from-env", 1);
  ASSERT_TRUE(loadDotEnv(path.string()));
  EXPECT_STREQ(std::getenv("MERIDIAN_T_PLAIN"), "one");
  EXPECT_STREQ(std::getenv("MERIDIAN_T_EXPORTED"), "two");
  // The file holds a backslash and an n, which double quotes turn into a newline; the # inside
  // quotes is data.
  EXPECT_STREQ(std::getenv("MERIDIAN_T_DOUBLE"), "a b\n#c");
  EXPECT_STREQ(std::getenv("MERIDIAN_T_SINGLE"), "x \\n y");
  EXPECT_STREQ(std::getenv("MERIDIAN_T_KEPT"), "from-env");
  // A file written on Windows, indented with tabs.
  EXPECT_STREQ(std::getenv("MERIDIAN_T_CRLF"), "three");
  std::filesystem::remove(path);

  auto missing = loadDotEnv("/nonexistent/.env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/.env: No such file or directory");
}

}  // namespace
}  // namespace meridian::config
