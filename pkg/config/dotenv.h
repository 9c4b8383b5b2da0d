#pragma once

#include <string>

#include "parlo/util/error.h"

namespace meridian::config {

// Loads KEY=VALUE lines of a ".env" file into the environment; variables that are already
// set keep their values. Understands "export " prefixes, "#" comments, and single- or
// double-quoted values (double quotes expand \n, \t, \" and \\).
parlo::util::Result<void> loadDotEnv(const std::string& path);

}  // namespace meridian::config
