// Sending in the version-3 format of consumer-application chats: the sub-protocol message is
// wrapped in an application record that carries a fresh franking key, that in a transport
// record per device (or once under the group's sender key), and the node carries the
// franking tag outside the encryption.
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/fbmessage.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/internal/sender_key.h"
#include "parlo/proto/armadilloutil/codec.h"
#include "parlo/proto/waMsgApplication/members.h"
#include "parlo/protoutil/wire.h"
#include "parlo/store/signal.h"
#include "parlo/util/digest.h"
#include "parlo/util/random.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace parlo {

using binary::Node;
using types::JID;
using util::Bytes;
namespace App = WAMsgApplication;
namespace Transport = WAMsgTransport;
namespace CA = WAConsumerApplication;

namespace {

// The 16 bytes of a random (version 4) UUID.
Bytes requestID() {
  auto b = util::randomBytes(16);
  // The low four bits stay random and the high four become the version: 0xA7 & 0x0F is 0x07, and |
  // 0x40 gives 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits are forced to binary 10, the UUID variant, so 0xFF becomes 0xBF and this byte
  // always lies between 0x80 and 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

// Marshals any protobuf message to bytes; what becomes the context of the wrapped error, so
// callers can return that error as it is.
Result<Bytes> serialise(const google::protobuf::Message& m, std::string_view what) {
  auto out = protoutil::marshal(m);
  if (!out) return util::fail(Error::wrap(what, out.error()));
  return util::toBytes(*out);
}

}  // namespace

// ---- node attributes -----------------------------------------------------------------------

messageAttrs getAttrsFromFBConsumerMessage(const CA::ConsumerApplication& msg) {
  // Fields left empty here mean the attribute is absent: the node builders test MediaType,
  // PollType, DecryptFail and Edit for emptiness before setting them. Type is the exception and is
  // filled on every path.
  messageAttrs a;
  const auto& payload = msg.payload();
  if (payload.has_content()) {
    using C = CA::ConsumerApplication_Content;
    const auto& c = payload.content();
    switch (c.content_case()) {
      case C::kImageMessage:
        a.MediaType = "image";
        break;
      case C::kStickerMessage:
        a.MediaType = "sticker";
        break;
      case C::kViewOnceMessage:
        // A view-once message takes the media type of what it wraps. With neither an image nor a
        // video inside, MediaType stays empty and the message ends up as "text".
        if (c.viewoncemessage().has_imagemessage()) a.MediaType = "image";
        if (c.viewoncemessage().has_videomessage()) a.MediaType = "video";
        break;
      case C::kDocumentMessage:
        a.MediaType = "document";
        break;
      case C::kVideoMessage:
        a.MediaType = "video";
        break;
      case C::kAudioMessage:
        a.MediaType = c.audiomessage().ptt() ? "ptt" : "audio";
        break;
      case C::kLocationMessage:
      case C::kLiveLocationMessage:
        a.MediaType = "location";
        break;
      case C::kContactMessage:
        a.MediaType = "vcard";
        break;
      case C::kContactsArrayMessage:
        a.MediaType = "contact_array";
        break;
      case C::kPollCreationMessage:
        a.Type = "poll";
        a.PollType = "creation";
        break;
      case C::kPollUpdateMessage:
        // Polls, reactions and edits set Type themselves, so the "media" rule after the switch
        // does not touch them. A vote comes out as type "poll", polltype "vote" and decrypt-fail
        // "hide".
        a.Type = "poll";
        a.PollType = "vote";
        a.DecryptFail = "hide";
        break;
      case C::kReactionMessage:
        a.Type = "reaction";
        a.DecryptFail = "hide";
        break;
      case C::kEditMessage:
        a.Type = "text";
        a.Edit = "1";
        a.DecryptFail = "hide";
        break;
      default:
        a.Type = "text";
        break;
    }
    // The media cases above set only MediaType, and their Type is derived here: a voice note has
    // MediaType "ptt" and so gets Type "media".
    if (!a.MediaType.empty() && a.Type.empty()) a.Type = "media";
  } else if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    const auto& revoke = payload.applicationdata().revoke();
    // The edit code depends on whose message is revoked: "7" when the key says it was sent by this
    // account, "8" otherwise, which includes a revoke without a key.
    a.Edit = revoke.has_key() && revoke.key().fromme() ? "7" : "8";
    a.DecryptFail = "hide";
  }
  // Catches what no case has typed: revokes, other application data, an empty payload and a
  // view-once message without media.
  if (a.Type.empty()) a.Type = "text";
  return a;
}

messageAttrs getAttrsFromFBMessage(const armadillo::RealMessageApplicationSub& msg) {
  // Consumer messages are classified by their content. An Armadillo message gets one fixed answer,
  // a document, without looking inside, and anything else counts as text.
  if (const auto* consumer = msg.as<CA::ConsumerApplication>()) return getAttrsFromFBConsumerMessage(*consumer);
  messageAttrs a;
  if (msg.as<WAArmadilloApplication::Armadillo>() != nullptr) {
    a.Type = "media";
    a.MediaType = "document";
  } else {
    a.Type = "text";
  }
  return a;
}

// Derives the attributes from an already built application record instead of the message object,
// by decoding the consumer message back out of its sub-protocol. A record without one yields plain
// "text"; one that cannot be decoded is an error.
Result<messageAttrs> getAttrsFromFBApplication(const App::MessageApplication& app) {
  const auto& payload = app.payload();
  if (!payload.has_subprotocol() || !payload.subprotocol().has_consumermessage()) {
    messageAttrs text;
    text.Type = "text";
    return text;
  }
  auto consumer = waMsgApplication::DecodeConsumerMessage(payload.subprotocol());
  if (!consumer) return util::fail(Error::wrap("failed to decode consumer message for retry", consumer.error()));
  return getAttrsFromFBConsumerMessage(*consumer);
}

// Wraps the serialised application record without parsing it. The version set here is that of the
// application payload, a separate constant from the FBMessageVersion put on the enc nodes.
Transport::MessageTransport_Payload fbApplicationPayload(const Bytes& appBytes) {
  Transport::MessageTransport_Payload p;
  p.mutable_applicationpayload()->set_payload(appBytes.data(), appBytes.size());
  p.mutable_applicationpayload()->set_version(FBMessageApplicationVersion);
  p.set_futureproof(WACommon::PLACEHOLDER);
  return p;
}

// HMAC-SHA256 of the serialised application record under the franking key, giving 32 bytes. The
// MAC covers exact bytes, so the array passed here must be the same one that goes into the
// transport payload.
Bytes frankingTag(util::ByteView frankingKey, util::ByteView applicationBytes) {
  auto mac = util::HMACSHA256(frankingKey, applicationBytes);
  return Bytes(mac.begin(), mac.end());
}

// ---- SendFBMessage -------------------------------------------------------------------------

// A ConsumerApplication or Armadillo message in the version-3 format, to a user ("msgr" too)
// or a group. metadata may be null; the new franking key is written into it.
Client::SendOutcome Client::SendFBMessage(const Context& ctx, JID to,
                                          const armadillo::RealMessageApplicationSub& message,
                                          App::MessageApplication_Metadata* metadata,
                                          const std::vector<SendRequestExtra>& extras) {
  return sender_->sendFBMessage(ctx, std::move(to), message, metadata, extras);
}

Client::SendOutcome Sender::sendFBMessage(const Context& ctx, JID to,
                                          const armadillo::RealMessageApplicationSub& message,
                                          App::MessageApplication_Metadata* metadata,
                                          const std::vector<SendRequestExtra>& extras) {
  SendResponse resp;
  // Captures resp by reference and copies it when called, so a late failure still reports the ID
  // and timings gathered up to that point, while an early one returns them at their defaults.
  auto failed = [&](Error e) { return SendOutcome{resp, std::move(e)}; };
  if (extras.size() > 1) return failed(Error("only one extra parameter may be provided to SendMessage"));
  SendRequestExtra req = extras.empty() ? SendRequestExtra{} : extras.front();

  // The sub-protocol is built before anything else so that an unsupported or unserialisable
  // message is refused before a lane is entered or a response is awaited.
  App::MessageApplication_SubProtocolPayload sub;
  sub.set_futureproof(WACommon::PLACEHOLDER);
  if (const auto* consumer = message.as<CA::ConsumerApplication>()) {
    if (auto r = waMsgApplication::SetConsumerMessage(sub, *consumer); !r)
      return failed(Error::wrap("failed to marshal consumer message", r.error()));
  } else if (const auto* armadillo = message.as<WAArmadilloApplication::Armadillo>()) {
    if (auto r = waMsgApplication::SetArmadillo(sub, *armadillo); !r)
      return failed(Error::wrap("failed to marshal armadillo message", r.error()));
  } else {
    return failed(
        Error(fmt::format("unsupported message type {}", armadilloutil::TypeName(message.message().GetDescriptor()))));
  }

  App::MessageApplication_Metadata fresh;
  // With no metadata from the caller a local object takes its place, so the code below can write
  // through the pointer without further checks.
  if (metadata == nullptr) metadata = &fresh;
  // Drawn anew on each call and written over any key the caller's metadata held, so a metadata
  // object reused for two messages never carries the same key to both. Its other fields are kept.
  const auto key = util::randomArray<32>();
  metadata->set_frankingkey(key.data(), key.size());
  metadata->set_frankingversion(0);
  const messageAttrs attrs = getAttrsFromFBMessage(message);

  // Shared because the record is also handed to addRecentMessage. The metadata is copied in after
  // the key was set; in the other order the recipients would get a record without the key that
  // made the tag.
  auto app = std::make_shared<App::MessageApplication>();
  *app->mutable_payload()->mutable_subprotocol() = std::move(sub);
  *app->mutable_metadata() = *metadata;
  // Serialised exactly once. Protobuf does not promise identical bytes from two runs, and the tag
  // must match the bytes that are encrypted, so both are taken from this buffer.
  auto appBytes = serialise(*app, "failed to marshal message application");
  if (!appBytes) return failed(appBytes.error());
  const Bytes tag = frankingTag(key, *appBytes);

  // A recipient is an account, not one of its devices: the device list is looked up during the
  // send. An address with a device number is accepted here only for peer requests.
  if (to.Device != 0 && !req.Peer) return failed(Error(ErrRecipientADJID));
  const auto ownJID = core_.store() ? core_.store()->ID() : std::nullopt;
  if (!ownJID || ownJID->Server.empty()) return failed(Error(ErrNotLoggedIn));
  if (req.Timeout == util::Duration::zero()) req.Timeout = DefaultRequestTimeout;
  if (req.ID.empty()) req.ID = core_.generateMessageID();
  // Set before the lane is entered, so each failure from here on still tells the caller which ID
  // was in use.
  resp.ID = req.ID;

  const auto queued = core_.clock().now();
  // The lane is keyed by the full address string. The time spent getting in is reported as Queue,
  // apart from the encryption and network timings.
  auto place = lanes_.enter(ctx, to.String());
  if (!place) return failed(place.error());
  resp.DebugTimings.Queue = core_.clock().now() - queued;
  // The routing functions run under this pinned context, while waiting for the answer further down
  // uses the caller's own.
  const Context sendCtx = place->pinned(ctx);

  if (!req.Peer) {
    // The application record is stored before the node goes out, and if that fails nothing is
    // sent. Peer requests are not recorded.
    if (auto r = addRecentMessage(ctx, to, req.ID, nullptr, app); !r) return failed(r.error());
  }
  // Registered before sending, since the answer could otherwise arrive while nobody is waiting for
  // its ID. From here on a failed route has to cancel the waiter.
  auto waiter = conn_->waitResponse(req.ID);
  // Starts out as the failure for an unknown server, so an address that matches no branch below
  // falls into the common error path.
  Result<routeResult> routed =
      util::fail(Error(ErrUnknownServer, fmt::format("{} {}", Error(ErrUnknownServer).message(), to.Server)));
  if (to.Server == types::GroupServer) {
    routed = sendGroupV3(sendCtx, to, *ownJID, req.ID, *appBytes, attrs, tag, resp.DebugTimings);
  } else if (to.Server == types::DefaultUserServer || to.Server == types::MessengerServer) {
    if (req.Peer) {
      routed = util::fail(Error("peer messages to fb are not yet supported"));
    } else {
      routed = sendDMV3(sendCtx, to, *ownJID, req.ID, *appBytes, attrs, tag, resp.DebugTimings);
    }
  }
  // Called after success and failure alike, once routing is over and before the wait for the
  // answer begins.
  place->written();
  const auto sent = core_.clock().now();
  if (!routed) {
    // No answer will be awaited for a node that failed to go out, so the waiter registered above
    // is withdrawn.
    conn_->cancelResponse(req.ID, waiter);
    return failed(routed.error());
  }

  auto answered = awaitSendAnswer(ctx, waiter, req, routed->data, sent, *place, resp);
  if (!answered) return failed(answered.error());
  const std::string& serverHash = answered->second;
  // An empty hash from the server means there is nothing to compare. A mismatch does not fail the
  // send: it is logged, and for a group the cached data is dropped so that a later send does not
  // reuse the stale member list.
  if (!serverHash.empty() && serverHash != routed->phash) {
    core_.log()->Warnf(
        "Server returned different participant list hash when sending to {}. Some devices may not have received the "
        "message.",
        to.String());
    if (to.Server == types::GroupServer) {
      caches_->forgetGroup(to);
    }
  }
  return SendOutcome{resp, answered->first};
}

Result<Sender::routeResult> Sender::sendGroupV3(const Context& ctx, const JID& to, const JID& ownID,
                                                const std::string& id, const Bytes& appBytes, const messageAttrs& attrs,
                                                const Bytes& tag, MessageDebugTimings& timings) {
  auto start = core_.clock().now();
  auto group = caches_->getCachedGroupData(ctx, to);
  timings.GetParticipants = core_.clock().now() - start;
  if (!group) return util::fail(Error::wrap("failed to get group members", group.error()));

  start = core_.clock().now();
  auto sig = core_.store()->Signal();
  if (!sig) return util::fail(sig.error());
  store::SignalStore& signal = **sig;
  // The sender key name holds only a pointer into this string, so the string must be a local that
  // outlives every use of name; the same goes for the address whose raw form it takes.
  const std::string groupName = to.String();
  const auto sender = ownID.SignalAddress();
  const signal_protocol_sender_key_name name{groupName.data(), groupName.size(), sender.raw()};
  // Must come before the encryption below. A distribution message describes the sender chain at
  // its current position, and the chain only moves forward, so one made afterwards would not let a
  // new recipient read this message.
  auto created = ownSenderKeyDistribution(ctx, signal, name);
  if (!created) {
    return util::fail(
        Error::wrap(fmt::format("failed to create sender key distribution message to send {} to {}", id, groupName),
                    created.error()));
  }
  Transport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage skdm;
  skdm.set_groupid(groupName);
  skdm.set_axolotlsenderkeydistributionmessage(created->data(), created->size());

  Transport::MessageTransport transport;
  *transport.mutable_payload() = fbApplicationPayload(appBytes);
  // Padding an empty input yields the padding alone, which travels in its own transport field
  // instead of being appended to the plaintext.
  const Bytes padding = padMessage({});
  transport.mutable_protocol()->mutable_integral()->set_padding(padding.data(), padding.size());
  auto* backup = transport.mutable_protocol()->mutable_ancillary()->mutable_backupdirective();
  backup->set_messageid(id);
  backup->set_actiontype(Transport::MessageTransport_Protocol_Ancillary_BackupDirective_ActionType_UPSERT);
  auto plaintext = serialise(transport, "failed to marshal message transport");
  if (!plaintext) return util::fail(plaintext.error());
  auto ciphertext = senderKeyEncrypt(ctx, signal, name, *plaintext);
  // Covers everything since the signal store was fetched, including the distribution message, and
  // is recorded even when encryption failed.
  timings.GroupEncrypt = core_.clock().now() - start;
  if (!ciphertext) {
    return util::fail(Error::wrap(fmt::format("failed to encrypt group message to send {} to {}", id, groupName),
                                  ciphertext.error()));
  }

  // A null payload together with the distribution message means that each device receives just the
  // sender key in its own enc node; the content is sent once, in the skmsg node added below.
  auto prepared = prepareMessageNodeV3(ctx, to, ownID, id, nullptr, &skdm, attrs, tag, group->Members, timings);
  if (!prepared) return util::fail(prepared.error());
  auto& [node, devices] = *prepared;
  if (auto reached = checkRecipientReached(node, to, id); !reached) return util::fail(reached.error());
  // Hashed over the whole device list returned with the node, which is not filtered by the
  // skipping of the sending device during encryption. The caller compares the result with the
  // server's hash.
  routeResult out{participantListHashV2(devices), {}};
  node.Attrs.Set("phash", out.phash);
  binary::AttrMap skAttrs{{"v", std::to_string(FBMessageVersion)}, {"type", std::string("skmsg")}};
  // The per-device nodes carry no mediatype when there is no payload, so for groups it belongs on
  // this node, which holds the content.
  if (!attrs.MediaType.empty()) skAttrs.Set("mediatype", attrs.MediaType);
  // The content is known to be a node list because prepareMessageNodeV3 builds it so; std::get
  // would throw on any other alternative.
  std::get<std::vector<Node>>(node.Content).push_back(Node{"enc", std::move(skAttrs), std::move(*ciphertext)});
  start = core_.clock().now();
  auto data = core_.sendNodeAndGetData(ctx, node);
  timings.Send = core_.clock().now() - start;
  if (!data) return util::fail(Error::wrap("failed to send message node", data.error()));
  out.data = std::move(*data);
  return out;
}

Result<Sender::routeResult> Sender::sendDMV3(const Context& ctx, const JID& to, const JID& ownID, const std::string& id,
                                             const Bytes& appBytes, const messageAttrs& attrs, const Bytes& tag,
                                             MessageDebugTimings& timings) {
  // Built once and shared by all devices; only the transport around it, with its padding, differs
  // for each.
  const auto payload = fbApplicationPayload(appBytes);
  auto prepared =
      prepareMessageNodeV3(ctx, to, ownID, id, &payload, nullptr, attrs, tag, {to, ownID.ToNonAD()}, timings);
  if (!prepared) return util::fail(prepared.error());
  auto& [node, devices] = *prepared;
  if (auto reached = checkRecipientReached(node, to, id); !reached) return util::fail(reached.error());
  // Unlike the group path, the hash is not put on the node here, only returned for comparison with
  // the server's answer.
  routeResult out{participantListHashV2(devices), {}};
  const auto start = core_.clock().now();
  auto data = core_.sendNodeAndGetData(ctx, node);
  timings.Send = core_.clock().now() - start;
  if (!data) return util::fail(Error::wrap("failed to send message node", data.error()));
  out.data = std::move(*data);
  return out;
}

// ---- the node and the per-device transports ------------------------------------------------

Result<std::pair<Node, std::vector<JID>>> Sender::prepareMessageNodeV3(
    const Context& ctx, const JID& to, const JID& ownID, const std::string& id, const FBTransportPayload* payload,
    const FBSenderKeyDistribution* skdm, const messageAttrs& attrs, const Bytes& tag,
    const std::vector<JID>& participants, MessageDebugTimings& timings) {
  auto start = core_.clock().now();
  // Expands accounts into devices. For a direct chat the list covers the recipient and the
  // sender's own account, so the sender's other devices get a copy too.
  auto devices = core_.getUserDevices(ctx, participants);
  timings.GetDevices = core_.clock().now() - start;
  if (!devices) return util::fail(Error::wrap("failed to get device list", devices.error()));

  binary::AttrMap encAttrs;
  // mediatype describes the content, so it is set only if these enc nodes carry it. decrypt-fail
  // is set with or without a payload, and again on the meta node below.
  if (payload != nullptr && !attrs.MediaType.empty()) encAttrs.Set("mediatype", attrs.MediaType);
  if (!attrs.DecryptFail.empty()) encAttrs.Set("decrypt-fail", attrs.DecryptFail);
  binary::AttrMap nodeAttrs{{"id", id}, {"type", attrs.Type}, {"to", to}};
  if (!attrs.Edit.empty()) nodeAttrs.Set("edit", attrs.Edit);
  // Tells the sender's own other devices which chat the message went to, since the envelope they
  // receive is addressed to themselves. It is attached only for devices of the own account.
  FBDeviceSentMessage dsm;
  dsm.set_destinationjid(to.String());
  dsm.set_phash("");

  start = core_.clock().now();
  auto encrypted = encryptMessageForDevicesV3(ctx, *devices, ownID, id, payload, skdm, dsm, encAttrs);
  if (!encrypted) return util::fail(encrypted.error());
  timings.PeerEncrypt = core_.clock().now() - start;

  std::vector<Node> children{Node{"participants", {}, std::move(*encrypted)}};
  binary::AttrMap metaAttrs;
  if (!attrs.PollType.empty()) metaAttrs.Set("polltype", attrs.PollType);
  if (!attrs.DecryptFail.empty()) metaAttrs.Set("decrypt-fail", attrs.DecryptFail);
  // The meta node is left out when it would have no attributes, as for a plain text or an image.
  if (!metaAttrs.empty()) children.push_back(Node{"meta", std::move(metaAttrs), {}});
  children.push_back(Node{"franking", {}, std::vector<Node>{Node{"franking_tag", {}, tag}}});
  children.push_back(Node{"trace", {}, std::vector<Node>{Node{"request_id", {}, requestID()}}});
  // The device list is moved out only now, after encryption has finished reading it, and gives the
  // callers the input for their participant hash.
  return std::make_pair(Node{"message", std::move(nodeAttrs), std::move(children)}, std::move(*devices));
}

Result<std::vector<Node>> Sender::encryptMessageForDevicesV3(const Context& ctx, const std::vector<JID>& devices,
                                                             const JID& ownID, const std::string& id,
                                                             const FBTransportPayload* payload,
                                                             const FBSenderKeyDistribution* skdm,
                                                             const FBDeviceSentMessage& dsm,
                                                             const binary::AttrMap& encAttrs) {
  // Every device under its own address: no identity mapping on this path.
  std::vector<std::pair<JID, JID>> targets;
  for (const auto& d : devices) {
    // Compares the full address, so only the sending device itself is left out and the account's
    // other devices stay in.
    if (d != ownID) targets.emplace_back(d, d);
  }
  auto encrypted = encryptForDevices(
      ctx, targets, id,
      [&](const Context& cctx, const JID& d, const JID&, const PreKeyBundle* bundle,
          const std::unordered_map<std::string, bool>& existing) -> Result<std::pair<Node, bool>> {
        // Compares the user alone: with own address user 5, device 2, a target of user 5, device 0
        // gets the device-sent part, while any device of user 6 gets none.
        const FBDeviceSentMessage* own = d.User == ownID.User ? &dsm : nullptr;
        auto to = encryptMessageForDeviceAndWrapV3(cctx, payload, skdm, own, d, bundle, encAttrs, &existing);
        if (!to) return util::fail(to.error());
        return std::make_pair(std::move(*to), false);
      });
  if (!encrypted) return util::fail(encrypted.error());
  return std::move(encrypted->first);
}

Result<Node> Sender::encryptMessageForDeviceAndWrapV3(const Context& ctx, const FBTransportPayload* payload,
                                                      const FBSenderKeyDistribution* skdm,
                                                      const FBDeviceSentMessage* dsm, const JID& to,
                                                      const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
                                                      const std::unordered_map<std::string, bool>* existingSessions) {
  // Encrypts for one device and puts the enc node under a "to" node naming it; these become the
  // children of "participants".
  auto enc = encryptMessageForDeviceV3(ctx, payload, skdm, dsm, to, bundle, encAttrs, existingSessions);
  if (!enc) return util::fail(enc.error());
  return Node{"to", {{"jid", to}}, std::vector<Node>{std::move(*enc)}};
}

Result<Node> Sender::encryptMessageForDeviceV3(const Context& ctx, const FBTransportPayload* payload,
                                               const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage* dsm,
                                               const JID& to, const PreKeyBundle* bundle,
                                               const binary::AttrMap& encAttrs,
                                               const std::unordered_map<std::string, bool>* existingSessions) {
  // The padding lives in the transport and is drawn anew for every device.
  auto sealed = encryptForSession(ctx, to, bundle, existingSessions, [&]() -> Result<Bytes> {
    Transport::MessageTransport transport;
    // With a null payload the field stays unset, so the transport carries only its protocol part,
    // as in the group case.
    if (payload != nullptr) *transport.mutable_payload() = *payload;
    auto* protocol = transport.mutable_protocol();
    const Bytes padding = padMessage({});
    protocol->mutable_integral()->set_padding(padding.data(), padding.size());
    // The two optional parts are independent: in a group, the sender's other devices receive both
    // the device-sent part and the sender key, and other members only the key.
    if (dsm != nullptr) *protocol->mutable_integral()->mutable_dsm() = *dsm;
    if (skdm != nullptr) *protocol->mutable_ancillary()->mutable_skdm() = *skdm;
    return serialise(transport, "failed to marshal message transport");
  });
  if (!sealed) return util::fail(sealed.error());
  return sealedEncNode(std::move(*sealed), FBMessageVersion, &encAttrs);
}

}  // namespace parlo
