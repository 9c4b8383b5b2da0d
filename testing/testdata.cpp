#include "testing/testdata.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace meridian::testing {

std::string testdataPath(const std::string& relative) {
  if (const char* dir = std::getenv("MERIDIAN_TESTDATA")) return std::string(dir) + "/" + relative;
  return std::string(MERIDIAN_SOURCE_DIR) + "/../shared/testdata/" + relative;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace meridian::testing
