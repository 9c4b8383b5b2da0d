/*
 * Answers the group routes by turning a JSON body into the service's argument record and the
 * service's result into JSON. A handler with a body runs in a fixed order: begin() finds the
 * instance and decodes the body, readFields fills the record, require rejects missing fields, and
 * only then is the service called. Whichever step refuses has already written the answer, so the
 * handler just returns. Handlers that return data end in feature::answer, the others in done(),
 * which answers success without data.
 */
#include "pkg/group/handler.h"

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "pkg/feature/handler.h"

namespace meridian::group {

namespace json = boost::json;
using feature::readFields;
using feature::readString;
using feature::readStrings;
using feature::require;
using parlo::types::GroupInfo;
using server::Context;

namespace {

// No groups gives [] and not null; GetMyGroups depends on that difference.
json::value groupsJSON(const std::vector<GroupInfo>& groups) {
  json::array out;
  for (const auto& g : groups) out.push_back(parlo::types::ToJSON(g));
  return out;
}

// Keeps nothing between requests: the only member is the service, and the body and the record live
// on the stack of each call.
class groupHandler final : public GroupHandler {
 public:
  explicit groupHandler(GroupService& service) : service_(service) {}

  void ListGroups(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    // An account in no group gets an empty list.
    feature::answer(c, service_.ListGroups(*inst), groupsJSON);
  }

  void GetGroupInfo(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    GetGroupInfoStruct d;
    // The reader is a call inside the braced list, so `d` is filled before readFields looks at the
    // result. An absent or null key is no failure here; it leaves the text empty for the next
    // check to catch.
    if (!readFields(c, {readString(body, "groupJid", d.GroupJID)})) return;
    if (!require(c, {{d.GroupJID.empty(), "groupJID is required"}})) return;
    feature::answer(c, service_.GetGroupInfo(d, *inst), parlo::types::ToJSON<GroupInfo>);
  }

  void GetGroupInviteLink(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    GetGroupInviteLinkStruct d;
    // A missing "reset" leaves the record's own default, so it needs no check below.
    if (!readFields(c, {readString(body, "groupJid", d.GroupJID), feature::readBool(body, "reset", d.Reset)})) return;
    if (!require(c, {{d.GroupJID.empty(), "groupJID is required"}})) return;
    feature::answer(c, service_.GetGroupInviteLink(d, *inst), [](const std::string& s) { return json::value(s); });
  }

  void SetGroupPhoto(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    SetGroupPhotoStruct d;
    // "image" is passed on as text; whether it is a web address or a data URL is decided in the
    // service's photoBytes.
    if (!readFields(c, {readString(body, "groupJid", d.GroupJID), readString(body, "image", d.Image)})) return;
    if (!require(c, {{d.GroupJID.empty(), "groupJID is required"}, {d.Image.empty(), "image is required"}})) return;
    feature::answer(c, service_.SetGroupPhoto(d, *inst), [](const std::string& s) { return json::value(s); });
  }

  void SetGroupName(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    SetGroupNameStruct d;
    if (!readFields(c, {readString(body, "groupJid", d.GroupJID), readString(body, "name", d.Name)})) return;
    // A name must be present, unlike a description, where an empty text has a meaning.
    if (!require(c, {{d.GroupJID.empty(), "groupJID is required"}, {d.Name.empty(), "name is required"}})) return;
    done(c, service_.SetGroupName(d, *inst));
  }

  void SetGroupDescription(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    SetGroupDescriptionStruct d;
    if (!readFields(c, {readString(body, "groupJid", d.GroupJID), readString(body, "description", d.Description)})) {
      return;
    }
    // An empty description is a request to delete it.
    if (!require(c, {{d.GroupJID.empty(), "groupJID is required"}})) return;
    done(c, service_.SetGroupDescription(d, *inst));
  }

  void CreateGroup(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    CreateGroupStruct d;
    if (!readFields(c,
                    {readString(body, "groupName", d.GroupName), readStrings(body, "participants", d.Participants)})) {
      return;
    }
    if (!require(c, {{d.GroupName.empty(), "groupName is required"},
                     {d.Participants.empty(), "participants are required"}})) {
      return;
    }
    // The answer carries the members in the group and those refused, so a partly refused request
    // is still a 200.
    feature::answer(c, service_.CreateGroup(d, *inst), createGroupJSON);
  }

  void UpdateParticipant(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    AddParticipantStruct d;
    // readJID parses here, so an address the parser rejects fails as a field and the service is
    // not called. The handlers that read "groupJid" as text leave the conversion to the service,
    // and its failure comes back as the service's error.
    if (!readFields(c, {feature::readJID(body, "groupJid", d.GroupJID),
                        readStrings(body, "participants", d.Participants), readString(body, "action", d.Action)})) {
      return;
    }
    // An unset address has an empty String(), which is how a missing one is recognised after
    // parsing.
    if (!require(c, {{d.GroupJID.String().empty(), "groupJid is required"},
                     {d.Action.empty(), "action is required"},
                     {d.Participants.empty(), "participants are required"}})) {
      return;
    }
    done(c, service_.UpdateParticipant(d, *inst));
  }

  void GetMyGroups(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    // Three outcomes: a failure goes to answerError, no value becomes null, and a list becomes an
    // array.
    feature::answer(c, service_.GetMyGroups(*inst), [](const std::optional<std::vector<GroupInfo>>& groups) {
      return groups ? groupsJSON(*groups) : json::value(nullptr);
    });
  }

  void JoinGroupLink(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    JoinGroupStruct d;
    if (!readFields(c, {readString(body, "code", d.Code)})) return;
    if (!require(c, {{d.Code.empty(), "code is required"}})) return;
    done(c, service_.JoinGroupLink(d, *inst));
  }

  void LeaveGroup(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    LeaveGroupStruct d;
    if (!readFields(c, {feature::readJID(body, "groupJid", d.GroupJID)})) return;
    if (!require(c, {{d.GroupJID.String().empty(), "groupJid is required"}})) return;
    done(c, service_.LeaveGroup(d, *inst));
  }

  void UpdateGroupSettings(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    UpdateGroupSettingsStruct d;
    if (!readFields(c, {readString(body, "groupJid", d.GroupJID), readString(body, "action", d.Action)})) return;
    if (!require(c, {{d.GroupJID.empty(), "groupJid is required"}, {d.Action.empty(), "action is required"}})) return;
    done(c, service_.UpdateGroupSettings(d, *inst));
  }

 private:
  // The null pointer stands for either refusal. callerInstance comes first, so a request without a
  // usable instance is refused before its body is decoded.
  static const instance::Instance* begin(Context& c, json::object& body) {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr || !feature::bindBody(c, body)) return nullptr;
    return inst;
  }

  // For calls that report only success or failure; feature::answer needs a value to convert.
  static void done(Context& c, const parlo::util::Result<void>& r) {
    if (!r) return feature::answerError(c, r.error());
    feature::answerSuccess(c);
  }

  // Borrowed: the service must outlive the handler.
  GroupService& service_;
};

json::array texts(const std::vector<std::string>& v) {
  json::array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

json::value createGroupJSON(const CreateGroupResult& r) {
  json::object o;
  o["jid"] = r.JID;
  o["name"] = r.Name;
  o["owner"] = r.Owner;
  o["added"] = texts(r.Added);
  // Both branches are wrapped in json::value because the conditional needs a single type.
  o["failed"] = r.Failed ? json::value(texts(*r.Failed)) : json::value(nullptr);
  return o;
}

std::unique_ptr<GroupHandler> NewGroupHandler(GroupService& service) { return std::make_unique<groupHandler>(service); }

}  // namespace meridian::group
