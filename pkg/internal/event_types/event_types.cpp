/*
 * Checks subscription names against one fixed list, built on first use and then shared by
 * reference; "ALL" is not in that list, so the check accepts it on its own.
 */
#include "pkg/internal/event_types/event_types.h"

#include <algorithm>

namespace meridian::event_types {

const std::vector<std::string>& AllEventTypes() {
  static const std::vector<std::string> all = {
      "MESSAGE", "SEND_MESSAGE", "READ_RECEIPT", "PRESENCE",   "HISTORY_SYNC", "CHAT_PRESENCE", "CALL",    "CONNECTION",
      "LABEL",   "CONTACT",      "GROUP",        "NEWSLETTER", "QRCODE",       "BUTTON_CLICK",  "PICTURE", "USER_ABOUT",
  };
  return all;
}

bool IsEventType(std::string_view name) {
  if (name == "ALL") return true;
  const auto& all = AllEventTypes();
  return std::find(all.begin(), all.end(), name) != all.end();
}

}  // namespace meridian::event_types
