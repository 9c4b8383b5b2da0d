/*
 * Sends label changes to the account as app-state patches and reads the label list from the
 * database. Each change runs in a callback given to onLibraryClient, which supplies the client:
 * the callback builds the patch, sends it, and logs a failure before passing the same error on.
 * Labelling and unlabelling share one path and differ only in a flag. Nothing here writes to the
 * labels table.
 */
#include "pkg/label/api/service.h"

#include "parlo/appstate/appstate.h"
#include "parlo/client.h"
#include "pkg/feature/app_state.h"
#include "pkg/utils/utils.h"

namespace meridian::label {

using parlo::types::JID;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

class labelService final : public LabelService {
 public:
  labelService(feature::Services s, LabelRepository& repo) : s_(s), labelRepository_(repo) {}

  Result<void> ChatLabel(const ChatLabelStruct& d, const instance::Instance& i) override { return chat(d, i, true); }
  Result<void> ChatUnlabel(const ChatLabelStruct& d, const instance::Instance& i) override { return chat(d, i, false); }
  Result<void> MessageLabel(const MessageLabelStruct& d, const instance::Instance& i) override {
    return message(d, i, true);
  }
  Result<void> MessageUnlabel(const MessageLabelStruct& d, const instance::Instance& i) override {
    return message(d, i, false);
  }

  // Color is narrowed by way of unsigned types, which drops the high bits: 4294967297 is sent as
  // 1, while -1 stays -1.
  Result<void> EditLabel(const EditLabelStruct& d, const instance::Instance& inst) override {
    // The callback captures the arguments by reference, so it must finish before this method
    // returns; the same holds for the chat and message paths.
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      // The low 32 bits, as the colour field holds them.
      const auto color = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(d.Color)));
      auto sent = feature::sendAppState(s_, client, inst.Id,
                                        parlo::appstate::BuildLabelEdit(d.LabelID, d.Name, color, d.Deleted));
      if (!sent) {
        s_.log(inst.Id).LogError("[{}] error edit label: {}", inst.Id, sent.error().message());
        return fail(sent.error());
      }
      return parlo::util::ok();
    });
  }

  Result<std::vector<Label>> GetLabels(const instance::Instance& inst) override {
    // The list comes from the database alone, yet the client check comes first: when it fails, the
    // caller gets that error and not the stored rows.
    auto client = feature::ensureClientConnected(s_, inst.Id);
    if (!client) return fail(client.error());
    auto rows = labelRepository_.GetAllLabelsByInstanceID(inst.Id);
    if (!rows) {
      s_.log(inst.Id).LogError("[{}] error fetching labels from database: {}", inst.Id, rows.error().message());
      return fail(rows.error());
    }
    return rows;
  }

 private:
  // Logs the text as it was given, since the returned error code does not carry it. It is called
  // inside the client callback, so a client error is reported ahead of a bad chat address.
  Result<JID> chatOf(const std::string& text, const std::string& instanceId) {
    auto [jid, valid] = feature::ParseJID(text);
    if (!valid) {
      s_.log(instanceId).LogError("[{}] error parse chat jid: {}", instanceId, text);
      return fail(Error(ErrInvalidChatJID));
    }
    return jid;
  }

  // With labeled true the patch adds the label to the chat, with false it takes it off.
  Result<void> chat(const ChatLabelStruct& d, const instance::Instance& inst, bool labeled) {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      auto jid = chatOf(d.JID, inst.Id);
      if (!jid) return fail(jid.error());
      auto sent = feature::sendAppState(s_, client, inst.Id, parlo::appstate::BuildLabelChat(*jid, d.LabelID, labeled));
      if (!sent) {
        s_.log(inst.Id).LogError("[{}] error label chat: {}", inst.Id, sent.error().message());
        return fail(sent.error());
      }
      return parlo::util::ok();
    });
  }

  // The label and message ids go into the patch unchecked; the request handler has already refused
  // empty ones.
  Result<void> message(const MessageLabelStruct& d, const instance::Instance& inst, bool labeled) {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      auto jid = chatOf(d.JID, inst.Id);
      if (!jid) return fail(jid.error());
      auto sent = feature::sendAppState(s_, client, inst.Id,
                                        parlo::appstate::BuildLabelMessage(*jid, d.LabelID, d.MessageID, labeled));
      if (!sent) {
        s_.log(inst.Id).LogError("[{}] error label message: {}", inst.Id, sent.error().message());
        return fail(sent.error());
      }
      return parlo::util::ok();
    });
  }

  // The services are held as a copy, the repository only by reference.
  const feature::Services s_;
  LabelRepository& labelRepository_;
};

}  // namespace

std::unique_ptr<LabelService> NewLabelService(feature::Services services, LabelRepository& labelRepository) {
  return std::make_unique<labelService>(services, labelRepository);
}

}  // namespace meridian::label
