#pragma once

#include <boost/json/fwd.hpp>

#include "parlo/util/error.h"
#include "pkg/sendMessage/interactive/model.h"

namespace meridian::sendmessage {

// Readers of the /send/button, /send/list and /send/carousel bodies, by the rules of the
// other send records: a missing key or null leaves the field empty, a value of the wrong
// kind fails with the decoder's text.
parlo::util::Result<interactive::ButtonStruct> buttonFromJson(const boost::json::object& o);
parlo::util::Result<interactive::ListStruct> listFromJson(const boost::json::object& o);
parlo::util::Result<interactive::CarouselStruct> carouselFromJson(const boost::json::object& o);

}  // namespace meridian::sendmessage
