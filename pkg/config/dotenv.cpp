/*
 * Reads a file line by line, cuts each line into a key and a value, and sets the pair in the
 * process environment where the key is absent. Setting happens during parsing, so the pairs before
 * a malformed line stay set when the load fails. Of two lines with the same key, the first wins.
 */
#include "pkg/config/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "parlo/util/strconv.h"

namespace meridian::config {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

std::string trim(std::string_view s) { return std::string(parlo::util::Trim(s, " \t\r")); }

std::string unquote(const std::string& raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return raw.substr(1, raw.size() - 2);
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 2 < raw.size()) {
        char n = raw[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  // Unquoted: a " #" starts a comment.
  size_t hash = raw.find(" #");
  // The space is part of the marker: two # trailing gives two, while a#b stays whole.
  return trim(hash == std::string::npos ? raw : raw.substr(0, hash));
}

}  // namespace

Result<void> loadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(Error("open " + path + ": " + std::strerror(errno)));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.starts_with("export ")) t = trim(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      return fail(Error("unexpected character in " + path + " at line " + std::to_string(number)));
    }
    std::string key = trim(t.substr(0, eq));
    if (key.empty()) return fail(Error("empty variable name in " + path + " at line " + std::to_string(number)));
    std::string value = unquote(trim(t.substr(eq + 1)));
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
  }
  return ok();
}

}  // namespace meridian::config
