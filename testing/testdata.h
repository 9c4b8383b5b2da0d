#pragma once

#include <string>

namespace meridian::testing {

// The path of a file under the shared public test vectors (the testdata folder that sits
// beside the checkout, in shared/testdata), e.g. testdataPath("sigv4/aws-s3-examples.json").
std::string testdataPath(const std::string& relative);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace meridian::testing
