#pragma once

#include <string>

#include "parlo/util/keys.h"

namespace parlo::socket {

// Where the service is and how its certificates are rooted. The defaults are the real
// service; tests point them at the loopback test peer.
struct ServiceSettings {
  // The service's WebSocket endpoint.
  std::string WebSocketURL = "wss://web.whatsapp.com/ws/chat";
  // The "Origin" header of the opening request: the web client's origin.
  std::string Origin = "https://web.whatsapp.com";
  // The host at the start of every QR payload shown for linking.
  std::string QRLinkHost = "wa.me";
  // What an invite code follows in a group-invite link.
  std::string GroupInviteLinkPrefix = "https://chat.whatsapp.com/";
  // The hosts of shared links: short links ("https://<host>/message/…", "…/qr/…"), the same
  // on the API host, and channel links ("https://<host>/channel/…").
  std::string ShortLinkHost = "wa.me";
  std::string APIHost = "api.whatsapp.com";
  std::string ChannelHost = "whatsapp.com";
  // The public key that signs the service's intermediate Noise certificates.
  util::keys::Key32 CertRootKey = {0x14, 0x23, 0x75, 0x57, 0x4d, 0x0a, 0x58, 0x71, 0x66, 0xaa, 0xe7,
                                   0x1e, 0xbe, 0x51, 0x64, 0x37, 0xc4, 0xa2, 0x8b, 0x73, 0xe3, 0x69,
                                   0x5c, 0x6c, 0xe1, 0xf7, 0xf9, 0x54, 0x5d, 0xa8, 0xee, 0x6b};
};

}  // namespace parlo::socket
