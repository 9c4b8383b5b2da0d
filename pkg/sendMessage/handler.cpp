/*
 * Answers the /send routes by turning a request into a call on the send service. Text and link
 * requests are handled here in full, through the shared frame helpers; the others are forwarded
 * with the same service to the media handlers. Each step that fails writes its own answer, so the
 * method just returns.
 */
#include "pkg/sendMessage/handler.h"

#include <boost/json.hpp>

#include "pkg/sendMessage/handler_frame.h"
#include "pkg/sendMessage/handler_media.h"

namespace meridian::sendmessage {

using server::Context;

namespace {

class sendHandler final : public SendHandler {
 public:
  // Keeps a reference, so the service must outlive this handler.
  explicit sendHandler(SendService& s) : sendMessageService_(s) {}

  void SendText(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    auto data = textFromJson(*body);
    if (!data) return c.abortWithError(400, data.error().message());
    // Entries are tested in order and the first empty one is reported: with both fields empty the
    // answer is "phone number is required".
    if (!frame::required(
            c, {{data->Number.empty(), "phone number is required"}, {data->Text.empty(), "message body is required"}}))
      return;
    // Set after parsing, so the caller comes from the request itself and replaces whatever the
    // parsed data held.
    data->Caller = c.request().caller;
    auto sent = sendMessageService_.SendText(*data, *inst);
    if (!sent) return frame::failure(c, sent.error());
    frame::success(c, toJson(*sent));
  }

  void SendLink(Context& c) override {
    const auto* inst = frame::caller(c);
    if (inst == nullptr) return;
    auto body = frame::bind(c);
    if (!body) return;
    auto data = linkFromJson(*body);
    // A body that is a valid object but does not convert to link data is answered with 400, before
    // the service is called.
    if (!data) return c.abortWithError(400, data.error().message());
    if (!frame::required(
            c, {{data->Number.empty(), "phone number is required"}, {data->Text.empty(), "message body is required"}}))
      return;
    data->Caller = c.request().caller;
    auto sent = sendMessageService_.SendLink(*data, *inst);
    if (!sent) return frame::failure(c, sent.error());
    frame::success(c, toJson(*sent));
  }

  void SendMedia(Context& c) override { mediahandlers::SendMedia(c, sendMessageService_); }
  void SendSticker(Context& c) override { mediahandlers::SendSticker(c, sendMessageService_); }
  void SendLocation(Context& c) override { mediahandlers::SendLocation(c, sendMessageService_); }
  void SendContact(Context& c) override { mediahandlers::SendContact(c, sendMessageService_); }
  void SendPoll(Context& c) override { mediahandlers::SendPoll(c, sendMessageService_); }
  void SendStatusText(Context& c) override { mediahandlers::SendStatusText(c, sendMessageService_); }
  void SendStatusMedia(Context& c) override { mediahandlers::SendStatusMedia(c, sendMessageService_); }

 private:
  SendService& sendMessageService_;
};

}  // namespace

std::unique_ptr<SendHandler> NewSendHandler(SendService& sendMessageService) {
  return std::make_unique<sendHandler>(sendMessageService);
}

}  // namespace meridian::sendmessage
