#include "testing/testdata.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace meridian::testing {

std::string testdataPath(const std::string& relative) {
  if (const char* dir = std::getenv("MERIDIAN_TESTDATA")) return std::string(dir) + "/" + relative;
  // shared/ sits beside the checkout; a worktree may be nested a level or two further down.
  std::filesystem::path dir(MERIDIAN_SOURCE_DIR);
  for (int up = 0; up < 4 && dir.has_parent_path(); ++up) {
    dir = dir.parent_path();
    if (std::filesystem::is_directory(dir / "shared" / "testdata"))
      return (dir / "shared" / "testdata" / relative).string();
  }
  return std::string(MERIDIAN_SOURCE_DIR) + "/../shared/testdata/" + relative;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace meridian::testing
