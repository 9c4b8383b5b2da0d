#pragma once

#include "pkg/sendMessage/service_interactive.h"
#include "pkg/server/context.h"

namespace meridian::sendmessage {

// The answers of POST /send/button, /send/list and /send/carousel, in the request pattern of
// every /send route. The service and the options must outlive the handler.
class InteractiveHandler {
 public:
  InteractiveHandler(sendService& service, InteractiveOptions options)
      : service_(service), options_(std::move(options)) {}
  void SendButton(server::Context& c);
  void SendList(server::Context& c);
  void SendCarousel(server::Context& c);

 private:
  sendService& service_;
  const InteractiveOptions options_;
};

}  // namespace meridian::sendmessage
