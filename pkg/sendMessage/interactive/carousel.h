#pragma once

#include "parlo/types/jid.h"
#include "parlo/util/error.h"
#include "pkg/sendMessage/interactive/content.h"
#include "pkg/sendMessage/interactive/model.h"

namespace meridian::sendmessage::interactive {

inline const parlo::util::ErrorCode ErrInvalidPhoneNumber{"invalid phone number"};

// The recipient a carousel is built for, for its log lines. With formatJid true or absent
// the number must parse (else ErrInvalidPhoneNumber); with formatJid false an unparsable
// number is taken as a user on the default server.
parlo::util::Result<parlo::types::JID> CarouselRecipient(const CarouselStruct& request);

// The native-flow button of a card button: the type in upper case picks "cta_url",
// "cta_call", "cta_copy", and anything else is a quick reply.
WAWebProtobufsE2E::InteractiveMessage::NativeFlowMessage::NativeFlowButton CarouselButtonOf(
    const CarouselButtonStruct& button);

// One card; its image or video header comes from `media`, and a card whose media fails goes
// out without it.
WAWebProtobufsE2E::InteractiveMessage BuildCarouselCard(const CarouselCardStruct& card, HeaderMedia& media);

// The carousel message: the cards in one interactive message at the top level, the quote in
// its context, no message secret and no extra nodes.
InteractiveContent BuildCarouselMessage(const CarouselStruct& request, HeaderMedia& media);

}  // namespace meridian::sendmessage::interactive
