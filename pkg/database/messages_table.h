#pragma once

#include <span>

namespace meridian::database {

// The statements that bring the table of message states up to its model, in order. The
// main migration runs them with the other tables.
std::span<const char* const> messagesTableStatements();

}  // namespace meridian::database
