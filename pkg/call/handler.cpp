/*
 * Turns a reject request into a service call: the caller's instance is looked up, the body is
 * bound and its two fields are read, then the service runs and its result becomes an error or
 * success answer. Each step runs only if the one before it succeeded.
 */
#include "pkg/call/handler.h"

#include <boost/json.hpp>

#include "pkg/feature/handler.h"

namespace meridian::call {

namespace json = boost::json;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using server::Context;

namespace {

class callHandler final : public CallHandler {
 public:
  explicit callHandler(CallService& service) : service_(service) {}

  void RejectCall(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    json::object body;
    if (inst == nullptr || !feature::bindBody(c, body)) return;
    RejectCallStruct data;
    if (!feature::readFields(c, {feature::readJID(body, "callCreator", data.CallCreator),
                                 feature::readString(body, "callId", data.CallID)})) {
      return;
    }
    auto r = service_.RejectCall(data, *inst);
    if (!r) return feature::answerError(c, r.error());
    feature::answerSuccess(c);
  }

 private:
  // Held by reference, so the service must outlive the handler.
  CallService& service_;
};

}  // namespace

std::unique_ptr<CallHandler> NewCallHandler(CallService& service) { return std::make_unique<callHandler>(service); }

}  // namespace meridian::call
