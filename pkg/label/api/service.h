#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"
#include "pkg/instance/model.h"
#include "pkg/label/model.h"
#include "pkg/label/repository.h"

namespace meridian::label {

struct ChatLabelStruct {
  std::string JID;  // the chat's number or address
  std::string LabelID;
};
struct MessageLabelStruct {
  std::string JID;  // the chat of the message
  std::string LabelID;
  std::string MessageID;
};
struct EditLabelStruct {
  std::string LabelID;
  std::string Name;
  std::int64_t Color = 0;  // its low 32 bits are sent
  bool Deleted = false;
};

inline const parlo::util::ErrorCode ErrInvalidChatJID{"invalid chat jid"};

// Labels of the account's chats and messages, sent as app-state changes; the list is the one
// the labels table holds for the instance, which follows the account's label edits. Each
// operation starts with the client check.
class LabelService {
 public:
  virtual ~LabelService() = default;
  virtual parlo::util::Result<void> ChatLabel(const ChatLabelStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> ChatUnlabel(const ChatLabelStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> EditLabel(const EditLabelStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::vector<Label>> GetLabels(const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> MessageLabel(const MessageLabelStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> MessageUnlabel(const MessageLabelStruct& data, const instance::Instance& inst) = 0;
};

// The repository must outlive the service.
std::unique_ptr<LabelService> NewLabelService(feature::Services services, LabelRepository& labelRepository);

}  // namespace meridian::label
