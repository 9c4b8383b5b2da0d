// Links the service hands out for sharing: the code a pasted link carries.
#include "parlo/client.h"

namespace parlo {

std::string stripURLPrefix(std::string_view link, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (!link.starts_with(prefix)) continue;
    std::string_view rest = link.substr(prefix.size());
    if (auto q = rest.find('?'); q != std::string_view::npos && q > 0) rest = rest.substr(0, q);
    return std::string(rest);
  }
  return std::string(link);
}

}  // namespace parlo
