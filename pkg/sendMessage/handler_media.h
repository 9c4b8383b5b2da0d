#pragma once

// The handlers of /send/media, /send/sticker, /send/location, /send/contact, /send/poll,
// /send/status/text and /send/status/media, in the request pattern of handler_frame.h.
#include "pkg/sendMessage/service.h"
#include "pkg/server/context.h"

namespace meridian::sendmessage::mediahandlers {

void SendMedia(server::Context& c, SendService& service);
void SendSticker(server::Context& c, SendService& service);
void SendLocation(server::Context& c, SendService& service);
void SendContact(server::Context& c, SendService& service);
void SendPoll(server::Context& c, SendService& service);
void SendStatusText(server::Context& c, SendService& service);
void SendStatusMedia(server::Context& c, SendService& service);

}  // namespace meridian::sendmessage::mediahandlers
