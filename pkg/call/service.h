#pragma once

#include <memory>
#include <string>

#include "parlo/types/jid.h"
#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"
#include "pkg/instance/model.h"

namespace meridian::call {

// A call as the instance's call events name it.
struct RejectCallStruct {
  parlo::types::JID CallCreator;
  std::string CallID;
};

// Rejects incoming calls on the caller's connected client.
class CallService {
 public:
  virtual ~CallService() = default;
  // Succeeds once the rejection is handed to the connection; nothing is awaited.
  virtual parlo::util::Result<void> RejectCall(const RejectCallStruct& data, const instance::Instance& inst) = 0;
};

std::unique_ptr<CallService> NewCallService(feature::Services services);

}  // namespace meridian::call
