#pragma once

// What the document tests share: the API document as the gateway registers it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/docs/docs.h"

namespace meridian::docs {

// The API document as the gateway registers it, parsed.
inline boost::json::object readRegistered() {
  Register(swaggerInfo());
  auto doc = ReadDoc("swagger");
  EXPECT_TRUE(doc.has_value());
  return boost::json::parse(doc.has_value() ? *doc : "{}").as_object();
}

}  // namespace meridian::docs
