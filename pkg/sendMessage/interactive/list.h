#pragma once

#include "pkg/sendMessage/interactive/content.h"
#include "pkg/sendMessage/interactive/model.h"

namespace meridian::sendmessage::interactive {

// The single-select list message of a list request, wrapped with a message secret and marked
// as a business list. Untitled sections and rows get the title " "; a row without an id gets
// "row_<section>_<row>" (zero-based), so default ids never repeat within one message.
InteractiveContent BuildListMessage(const ListStruct& request);

}  // namespace meridian::sendmessage::interactive
