#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meridian::server {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string contentType;
  std::string data;
};

struct MultipartForm {
  std::vector<FormPart> parts;

  // The first value sent under the name (files included), or nothing.
  std::optional<std::string> value(std::string_view name) const;
};

// Parses a multipart/form-data body with the boundary of its Content-Type header. A body that
// does not parse gives nothing.
std::optional<MultipartForm> parseMultipartForm(std::string_view contentType, std::string_view body);

}  // namespace meridian::server
