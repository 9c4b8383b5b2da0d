// Received payloads are outside input: unpacking, decoding and everything done with a
// decoded node must end with a value or an error, within bounded memory.
#include <cstdint>
#include <cstdlib>

#include <boost/json.hpp>

#include "parlo/binary/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parlo::binary;
  Limits limits;
  limits.maxInflatedSize = 16 << 20;
  auto unpacked = Unpack({data, size}, limits);
  if (!unpacked) return 0;
  auto node = Unmarshal(unpacked->bytes(), limits);
  if (!node) return 0;
  (void)node->String();
  (void)node->LogString();
  (void)boost::json::serialize(boost::json::value_from(*node));
  // Whatever was decoded can be sent again.
  if (!Marshal(*node)) std::abort();
  return 0;
}
