// Uploaded and downloaded media are outside input: sniffing any bytes ends with one of the
// standard's type names, and reads no further than the sniffed prefix.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/sendMessage/media/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using meridian::sendmessage::media::detectContentType;
  using meridian::sendmessage::media::SniffLength;
  const std::string type = detectContentType(parlo::util::ByteView(data, size));
  if (type.empty() || type.find('/') == std::string::npos) std::abort();
  // Bytes past the prefix never change the answer.
  if (size > SniffLength && detectContentType(parlo::util::ByteView(data, SniffLength)) != type) std::abort();
  return 0;
}
