/*
 * Stands in for the protocol client without any network: a test sets the public fields, hands the
 * object to the code under test and then looks at what was recorded. Methods that act on the
 * outside write a line to the call log first and then give the preset error or answer, so failed
 * attempts are logged too; uploads are the exception, failing without a line. The message builders
 * log nothing and return real protobuf messages. The connection flags are reported and changed,
 * but no other method consults them, so a send can succeed while disconnected.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/parlo/service/interfaces/client.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::testing {

// A protocol client whose state and answers the test sets; it records what is asked of it,
// and each step that can fail can be made to.
class FakeClient : public parlo_service::InstanceClient {
 public:
  // Atomic because they are read and written without the mutex, possibly from different threads.
  std::atomic<bool> connected{true}, loggedIn{true};
  std::string pushName = "Alice";
  std::string pairCode = "ABCD-EFGH";
  // An error set here stays in force for every later call until the test resets it, unlike the
  // queued send errors, which are used up one by one.
  std::optional<parlo::util::Error> pairError, logoutError;
  std::vector<parlo::util::Error> sendErrors;  // failures of the next sends, in order
  std::optional<parlo::util::Error> presenceError, markError, downloadError, groupError;
  std::vector<parlo::types::IsOnWhatsAppResponse> registry;  // answers of IsOnWhatsApp by query
  std::optional<parlo::util::Error> registryError;
  parlo::types::GroupInfo group;
  std::map<std::string, std::string> media;  // direct path -> plaintext

  // Guards the three logs below and the send error queue; mutable so that const readers can lock
  // it. The other preset fields are read without it, so set them before another thread uses the
  // client.
  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::vector<WAWebProtobufsE2E::Message> sent;
  std::vector<parlo::SendRequestExtra> extras;

  bool IsConnected() const override { return connected; }
  bool IsLoggedIn() const override { return loggedIn; }
  void Disconnect() override {
    record("Disconnect");
    // The login flag is left alone: a dropped connection is not a logout.
    connected = false;
  }
  parlo::util::Result<void> Logout(const parlo::util::Context&) override {
    record("Logout");
    // Returning before the flags change keeps a client whose logout failed both connected and
    // logged in.
    if (logoutError) return parlo::util::fail(*logoutError);
    loggedIn = false;
    connected = false;
    return parlo::util::ok();
  }
  parlo::util::Result<std::string> PairPhone(const parlo::util::Context&, const std::string& phone, bool show,
                                             const std::string& type, const std::string& name) override {
    record("PairPhone " + phone + " " + (show ? "true" : "false") + " " + type + " " + name);
    if (pairError) return parlo::util::fail(*pairError);
    return pairCode;
  }
  parlo::util::Result<void> SendPasskeyResponse(const parlo::util::Context&,
                                                const parlo::types::WebAuthnResponse&) override {
    record("SendPasskeyResponse");
    return parlo::util::ok();
  }
  parlo::util::Result<void> SendPasskeyConfirmation(const parlo::util::Context&) override {
    record("SendPasskeyConfirmation");
    return parlo::util::ok();
  }
  std::optional<parlo::types::JID> ID() const override {
    return parlo::types::NewJID("5511900000000", parlo::types::DefaultUserServer);
  }
  std::string PushName() const override { return pushName; }

  std::string GenerateMessageID() const override { return "3EB0GENERATED"; }
  parlo::util::Result<parlo::SendResponse> SendMessage(const parlo::util::Context&, parlo::types::JID to,
                                                       WAWebProtobufsE2E::Message& message,
                                                       const parlo::SendRequestExtra& extra) override {
    // Held for the whole send, so the call line is pushed directly: record() would lock the same
    // non-recursive mutex again.
    std::lock_guard lk(mu);
    calls.push_back("SendMessage " + to.String());
    // A failed send uses up one queued error and leaves no entry in sent or extras. With one error
    // queued, two sends give two call lines but one sent message.
    if (!sendErrors.empty()) {
      auto e = sendErrors.front();
      sendErrors.erase(sendErrors.begin());
      return parlo::util::fail(e);
    }
    // Pushed together under the lock, so the same index in both lists belongs to the same send.
    sent.push_back(message);
    extras.push_back(extra);
    parlo::SendResponse r;
    // A caller's own ID is echoed back; the fixed one shows that the choice was left to the
    // client.
    r.ID = extra.ID.empty() ? "3EB0LIBRARY" : extra.ID;
    r.ServerID = 77;
    r.Timestamp = parlo::types::Time::Unix(1700000000);
    return r;
  }
  parlo::util::Result<void> SendChatPresence(const parlo::util::Context&, const parlo::types::JID& chat,
                                             const parlo::types::ChatPresence& state,
                                             const parlo::types::ChatPresenceMedia& m) override {
    // The media part and its leading space appear when it is not empty, so a plain state line has
    // no trailing space.
    record("ChatPresence " + chat.String() + " " + state + (m.empty() ? "" : " " + m));
    if (presenceError) return parlo::util::fail(*presenceError);
    return parlo::util::ok();
  }
  parlo::util::Result<void> SendPresence(const parlo::util::Context&, const parlo::types::Presence& state) override {
    record("Presence " + state);
    return parlo::util::ok();
  }
  parlo::util::Result<std::vector<parlo::types::IsOnWhatsAppResponse>> IsOnWhatsApp(
      const parlo::util::Context&, const std::vector<std::string>& phones) override {
    // Just the first number is logged and looked up; an empty list logs an empty number and finds
    // nothing.
    record("IsOnWhatsApp " + (phones.empty() ? std::string() : phones.front()));
    if (registryError) return parlo::util::fail(*registryError);
    std::vector<parlo::types::IsOnWhatsAppResponse> out;
    for (const auto& r : registry) {
      // The query must match the number exactly as passed, including any plus sign. An unknown
      // number gives an empty list, not an error.
      if (!phones.empty() && r.Query == phones.front()) out.push_back(r);
    }
    return out;
  }
  parlo::util::Result<parlo::types::GroupInfo> GetGroupInfo(const parlo::util::Context&,
                                                            const parlo::types::JID& g) override {
    record("GetGroupInfo " + g.String());
    if (groupError) return parlo::util::fail(*groupError);
    return group;
  }
  parlo::util::Result<void> MarkRead(const parlo::util::Context&, const std::vector<std::string>& ids,
                                     parlo::types::Time, const parlo::types::JID& chat, const parlo::types::JID& sender,
                                     const std::vector<parlo::types::ReceiptType>& types) override {
    // One line holds the whole call, with the ids in the order given: ids A and B give "MarkRead A
    // B chat=... sender=...", followed by a type part for each receipt type.
    std::string line = "MarkRead";
    for (const auto& i : ids) line += " " + i;
    line += " chat=" + chat.String() + " sender=" + sender.String();
    for (const auto& t : types) line += " type=" + t;
    record(line);
    if (markError) return parlo::util::fail(*markError);
    return parlo::util::ok();
  }
  parlo::util::Result<parlo::util::Bytes> Download(const parlo::util::Context&,
                                                   const google::protobuf::Message& m) override {
    // Looked up by name through reflection, so one method serves every media message type that has
    // this string field. A message without it is logged with an empty path.
    const auto* f = m.GetDescriptor()->FindFieldByName("directPath");
    const std::string path = f ? m.GetReflection()->GetString(m, f) : std::string();
    record("Download " + path);
    if (downloadError) return parlo::util::fail(*downloadError);
    auto it = media.find(path);
    if (it == media.end()) return parlo::util::fail(parlo::util::Error("no such media"));
    return parlo::util::Bytes(it->second.begin(), it->second.end());
  }
  parlo::util::Result<parlo::UploadResponse> Upload(const parlo::util::Context&, parlo::util::ByteView,
                                                    const parlo::MediaType&) override {
    return parlo::util::fail(parlo::util::Error("uploads are not faked"));
  }
  parlo::util::Result<parlo::UploadResponse> UploadNewsletter(const parlo::util::Context&, parlo::util::ByteView,
                                                              const parlo::MediaType&) override {
    return parlo::util::fail(parlo::util::Error("uploads are not faked"));
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildRevoke(const parlo::types::JID& chat, const parlo::types::JID&,
                                                          const std::string& id) const override {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* p = m->mutable_protocolmessage();
    p->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
    p->mutable_key()->set_remotejid(chat.String());
    // The key is marked as the account's own message whatever sender is passed, since that
    // argument is ignored.
    p->mutable_key()->set_fromme(true);
    p->mutable_key()->set_id(id);
    return m;
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildEdit(const parlo::types::JID& chat, const std::string& id,
                                                        const WAWebProtobufsE2E::Message& content) const override {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    // The edit sits inside an editedMessage wrapper, so a test must go through that wrapper to
    // reach the protocol message with the key and new content.
    auto* p = m->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
    p->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
    p->mutable_key()->set_remotejid(chat.String());
    p->mutable_key()->set_fromme(true);
    p->mutable_key()->set_id(id);
    p->mutable_editedmessage()->CopyFrom(content);
    return m;
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                const std::vector<std::string>& options,
                                                                int selectable) const override {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* p = m->mutable_pollcreationmessage();
    p->set_name(name);
    for (const auto& o : options) p->add_options()->set_optionname(o);
    // A limit that is negative or above the number of options becomes 0: with two options, 2 stays
    // 2 but 3 gives 0. The sign is tested first because a negative value cast to size_t would turn
    // huge.
    p->set_selectableoptionscount(selectable < 0 || size_t(selectable) > options.size() ? 0 : uint32_t(selectable));
    // The secret is one byte repeated 32 times, taken from a counter: all 1 for the first poll,
    // all 2 for the second. Successive polls can thus be told apart while runs stay repeatable;
    // the byte comes round again after 256 polls.
    m->mutable_messagecontextinfo()->set_messagesecret(std::string(32, char(polls++)));
    return m;
  }
  mutable int polls = 1;

  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // calling.
  std::vector<std::string> recorded() const {
    std::lock_guard lk(mu);
    return calls;
  }
  void record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

}  // namespace meridian::testing
