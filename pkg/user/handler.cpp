/*
 * Turns each /user request into one service call and the outcome into a JSON answer. A handler
 * resolves the caller's instance, binds and reads the body where the route has one, checks the
 * required fields and only then calls the service. The order matters: a step that fails has
 * already answered, so the handler must return at once and write nothing more. The private helpers
 * hold the sequences that several routes share. The only state is a reference to the service, and
 * request data lives on the stack of the call.
 */
#include "pkg/user/handler.h"

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "pkg/feature/handler.h"
#include "pkg/instance/model.h"

namespace meridian::user {

namespace json = boost::json;
using feature::readFields;
using feature::readString;
using feature::require;
using server::Context;

namespace {

// The account's name goes to every device of the account and is shown to its contacts: a
// generous bound that only keeps an absurd text from being sent at all.
constexpr size_t kMaxProfileNameLength = 1024;

// Gives a library type's ToJSON overload set a single name that can be passed as a callable. An
// overloaded ToJSON can't be handed to feature::answer by itself, while record<T> names exactly
// one function.
template <class T>
json::value record(const T& v) {
  return parlo::types::ToJSON(v);
}

class userHandler final : public UserHandler {
 public:
  explicit userHandler(UserService& service) : service_(service) {}

  void GetUser(Context& c) override {
    CheckUserStruct data;
    const instance::Instance* inst = numbers(c, data);
    if (inst == nullptr) return;
    feature::answer(c, service_.GetUser(data, *inst), [](const UserCollection& r) { return toJson(r); });
  }

  void CheckUser(Context& c) override {
    CheckUserStruct data;
    const instance::Instance* inst = numbers(c, data);
    if (inst == nullptr) return;
    feature::answer(c, service_.CheckUser(data, *inst), [](const CheckUserCollection& r) { return toJson(r); });
  }

  void GetAvatar(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    GetAvatarStruct data;
    if (!readFields(c, {readString(body, "number", data.Number), feature::readBool(body, "preview", data.Preview)}))
      return;
    if (!require(c, {{data.Number.empty(), "phone number is required"}})) return;
    feature::answer(c, service_.GetAvatar(data, *inst), record<parlo::types::ProfilePictureInfo>);
  }

  void GetContacts(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    feature::answer(c, service_.GetContacts(*inst), [](const std::vector<ContactInfo>& r) { return toJson(r); });
  }

  void GetPrivacy(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    feature::answer(c, service_.GetPrivacy(*inst), record<parlo::types::PrivacySettings>);
  }

  void SetPrivacy(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    PrivacyStruct d;
    if (!readFields(c, {readString(body, "groupAdd", d.GroupAdd), readString(body, "lastSeen", d.LastSeen),
                        readString(body, "status", d.Status), readString(body, "profile", d.Profile),
                        readString(body, "readReceipts", d.ReadReceipts), readString(body, "callAdd", d.CallAdd),
                        readString(body, "online", d.Online)})) {
      return;
    }
    // The service writes all seven settings one after another, so there is no partial update:
    // leaving out only "online" refuses the request before any setting is sent.
    if (!require(c, {{d.CallAdd.empty(), "call add is required"},
                     {d.GroupAdd.empty(), "group add is required"},
                     {d.LastSeen.empty(), "last seen is required"},
                     {d.Online.empty(), "online is required"},
                     {d.Profile.empty(), "profile is required"},
                     {d.ReadReceipts.empty(), "read receipts is required"},
                     {d.Status.empty(), "status is required"}})) {
      return;
    }
    feature::answer(c, service_.SetPrivacy(d, *inst), record<parlo::types::PrivacySettings>);
  }

  // Both routes differ only in the service method, passed as a member pointer. The call through it
  // is still virtual, so the implementation behind service_ runs.
  void BlockContact(Context& c) override { block(c, &UserService::BlockContact); }
  void UnblockContact(Context& c) override { block(c, &UserService::UnlockContact); }

  void GetBlockList(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    feature::answer(c, service_.GetBlockList(*inst), record<parlo::types::Blocklist>);
  }

  void SetProfilePicture(Context& c) override {
    // The record is declared here and not in oneText because the lambda captures it by reference:
    // oneText writes the text into data.Image first and runs the lambda afterwards, so the service
    // sees the filled record.
    SetProfilePictureStruct data;
    oneText(c, "image", data.Image, "image is required",
            [&](const instance::Instance& inst) { return service_.SetProfilePicture(data, inst); });
  }
  void SetProfileName(Context& c) override {
    SetProfileNameStruct data;
    // The only one of the three text routes that passes a bound; the picture address and the
    // status keep the default npos, which skips the length check.
    oneText(
        c, "name", data.Name, "name is required",
        [&](const instance::Instance& inst) { return service_.SetProfileName(data, inst); }, kMaxProfileNameLength);
  }
  void SetProfileStatus(Context& c) override {
    SetProfileStatusStruct data;
    oneText(c, "status", data.Status, "status is required",
            [&](const instance::Instance& inst) { return service_.SetProfileStatus(data, inst); });
  }

 private:
  // The instance and the decoded body; nothing once a step has answered.
  static const instance::Instance* begin(Context& c, json::object& body) {
    // The instance comes first and the || stops there, so the body is not bound for a caller
    // without one. A null return means an answer has been written, and callers must not add a
    // second.
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr || !feature::bindBody(c, body)) return nullptr;
    return inst;
  }

  // Shared by GetUser and CheckUser, which take the same body. On null the caller returns at once,
  // and data may then be partly filled.
  static const instance::Instance* numbers(Context& c, CheckUserStruct& data) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return nullptr;
    if (!readFields(c, {feature::readStrings(body, "number", data.Number),
                        feature::readOptionalBool(body, "formatJid", data.FormatJid)})) {
      return nullptr;
    }
    // Tests the list, not its entries: an empty list ends here, while the form of each number is
    // judged later in the service.
    if (!require(c, {{data.Number.empty(), "phone number is required"}})) return nullptr;
    return inst;
  }

  // Both operations must keep this exact signature to be passed as op. The answer is the blocklist
  // that the operation returns.
  void block(Context& c, parlo::util::Result<parlo::types::Blocklist> (UserService::*op)(const BlockStruct&,
                                                                                         const instance::Instance&)) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    BlockStruct data;
    if (!readFields(c, {readString(body, "number", data.Number)})) return;
    if (!require(c, {{data.Number.empty(), "phone number is required"}})) return;
    feature::answer(c, (service_.*op)(data, *inst), record<parlo::types::Blocklist>);
  }

  // The three own-profile routes: one required text, answered back under its key.
  template <class Call>
  static void oneText(Context& c, const char* key, std::string& field, const char* missing, Call&& call,
                      size_t maxLength = std::string::npos) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    if (!readFields(c, {readString(body, key, field)})) return;
    if (!require(c, {{field.empty(), missing}})) return;
    // The body's reader refused a NUL already: only a bound is left to check.
    if (maxLength != std::string::npos) {
      // Runs before the service call, so a text over the bound gets a 400 and changes nothing on
      // the account.
      if (auto bounded = instance::checkStoredText(key, field, maxLength); !bounded)
        return c.abortWithError(400, bounded.error().message());
    }
    // The call takes only the instance; the text reaches the service through the record whose
    // member field refers to, so this must stay below readFields.
    auto r = call(*inst);
    if (!r) return feature::answerError(c, r.error());
    // These service calls return no value, so the answer is built from the request: a status of
    // "hi" gives the data {"status":"hi"}.
    feature::answerData(c, json::object{{key, field}});
  }

  // Not owned: the service must outlive the handler.
  UserService& service_;
};

}  // namespace

std::unique_ptr<UserHandler> NewUserHandler(UserService& service) { return std::make_unique<userHandler>(service); }

}  // namespace meridian::user
