#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "pkg/community/service.h"
#include "pkg/server/context.h"

namespace meridian::community {

// The answers of the three /community routes.
class CommunityHandler {
 public:
  virtual ~CommunityHandler() = default;
  virtual void CommunityAdd(server::Context& c) = 0;
  virtual void CommunityRemove(server::Context& c) = 0;
  virtual void CreateCommunity(server::Context& c) = 0;
};

std::unique_ptr<CommunityHandler> NewCommunityHandler(CommunityService& service);

// {"success", "failed"}, each null when it stayed empty.
boost::json::value linkResultJSON(const LinkResult& r);

}  // namespace meridian::community
