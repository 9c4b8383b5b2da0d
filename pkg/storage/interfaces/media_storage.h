#pragma once

#include <string>
#include <string_view>

#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace meridian::storage {

// Where the media of received messages are kept. ctx bounds the remote calls.
class MediaStorage {
 public:
  virtual ~MediaStorage() = default;
  virtual parlo::util::Result<void> Delete(const parlo::util::Context& ctx, std::string_view fileName) = 0;
  // A download link of an existing object.
  virtual parlo::util::Result<std::string> GetURL(const parlo::util::Context& ctx, std::string_view fileName) = 0;
  // Stores the bytes and returns their download link.
  virtual parlo::util::Result<std::string> Store(const parlo::util::Context& ctx, std::string_view data,
                                                 std::string_view fileName, std::string_view contentType) = 0;
};

}  // namespace meridian::storage
