#pragma once

#include <memory>

#include "pkg/call/service.h"
#include "pkg/server/context.h"

namespace meridian::call {

// The answer of POST /call/reject.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  virtual void RejectCall(server::Context& c) = 0;
};

std::unique_ptr<CallHandler> NewCallHandler(CallService& service);

}  // namespace meridian::call
