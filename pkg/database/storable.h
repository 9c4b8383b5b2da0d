#pragma once

#include <string>
#include <string_view>

namespace meridian::database {

// Texts as PostgreSQL's text, json and jsonb columns take them. No text column can hold
// U+0000, and libpq passes a text parameter as a C string, cut short at a NUL byte; jsonb
// refuses the escape "\u0000" as well. Texts a contact chose reach these columns, and a row
// that can never be stored must not hold its message back, so U+0000 becomes U+FFFD.

// The text with every NUL byte replaced by U+FFFD.
std::string storableText(std::string text);
// JSON text with every "\u0000" escape, in keys and values, replaced by "\ufffd" (and any
// raw NUL byte by U+FFFD). Other escapes, an escaped backslash before "u0000" among them, stay.
std::string storableJson(std::string json);

}  // namespace meridian::database
