#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parlo/binary/node.h"
#include "pkg/sendMessage/interactive/header_media.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::interactive {

// What a builder hands to the send pipeline: the message, the name of the kind of content it
// holds, and the extra child nodes of the message stanza.
struct InteractiveContent {
  WAWebProtobufsE2E::Message Message;
  std::string MessageType;
  std::vector<parlo::binary::Node> AdditionalNodes;
};

// The image or video record of an uploaded header.
WAWebProtobufsE2E::ImageMessage headerImage(const UploadedMedia& media);
WAWebProtobufsE2E::VideoMessage headerVideo(const UploadedMedia& media);

// Wraps content the way business messages travel: the content inside a future-proof
// documentWithCaptionMessage, and a fresh 32-byte message secret beside it.
WAWebProtobufsE2E::Message wrapWithSecret(WAWebProtobufsE2E::Message content);

// The "bot" node that marks a business message to a person; group recipients (a number text
// holding "@g.us") do not get it.
void appendBotNode(std::string_view number, std::vector<parlo::binary::Node>& nodes);

}  // namespace meridian::sendmessage::interactive
