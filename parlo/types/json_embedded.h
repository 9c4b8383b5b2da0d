#pragma once

namespace parlo::types {

// Records whose fields the JSON form writes at the level of the record that holds them.
template <class T>
inline constexpr bool kJSONEmbedded = false;

}  // namespace parlo::types

#define PARLO_JSON_EMBEDDED(T) \
  template <>                  \
  inline constexpr bool kJSONEmbedded<T> = true
