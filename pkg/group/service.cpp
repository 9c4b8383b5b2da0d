/*
 * Carries out group operations on the messaging client of one instance. Each method hands
 * feature::onLibraryClient the instance's id and a lambda; the lambda gets the client, converts
 * the texts of the request, makes the library call and returns a Result. Conversion comes before
 * the call, so a malformed address fails without changing anything. Library errors are logged with
 * the instance's id and returned as they came, so that their kind can still be asked for. Mapping
 * settings actions and decoding inline images need no client and are free functions.
 */
#include "pkg/group/service.h"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "parlo/client.h"
#include "parlo/http/http_client.h"
#include "parlo/store/device.h"
#include "parlo/util/base64.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::group {

using parlo::types::GroupInfo;
using parlo::types::JID;
using parlo::util::Bytes;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

constexpr std::string_view kJPEGDataURL = "data:image/jpeg;base64,";
constexpr std::string_view kPNGDataURL = "data:image/png;base64,";

// substr clips the length at the end of `s`, so a text shorter than the prefix compares unequal
// instead of reading past the end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Its members are constant after construction, so the methods change no state of this class. The
// lambdas borrow the arguments and `this` by reference, so they must have finished when
// onLibraryClient returns.
class groupService final : public GroupService {
 public:
  groupService(feature::Services s, feature::PictureDownload photo) : s_(s), photo_(photo) {}

  Result<std::vector<GroupInfo>> ListGroups(const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<std::vector<GroupInfo>> {
      auto groups = client.GetJoinedGroups(parlo::util::Context());
      if (!groups) {
        s_.log(inst.Id).LogError("[{}] error getting groups: {}", inst.Id, groups.error().message());
        return fail(groups.error());
      }
      return groups;
    });
  }

  Result<GroupInfo> GetGroupInfo(const GetGroupInfoStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<GroupInfo> {
      auto jid = groupAddress(inst, d.GroupJID);
      // groupAddress has already logged a failed conversion, so only the library's own failure is
      // logged in this method. The other methods that use it follow the same split.
      if (!jid) return fail(jid.error());
      auto info = client.GetGroupInfo(parlo::util::Context(), *jid);
      if (!info) return fail(logged(inst, "error getting group info", info.error()));
      return info;
    });
  }

  Result<std::string> GetGroupInviteLink(const GetGroupInviteLinkStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<std::string> {
      auto jid = groupAddress(inst, d.GroupJID);
      if (!jid) return fail(jid.error());
      auto link = client.GetGroupInviteLink(parlo::util::Context(), *jid, d.Reset);
      if (!link) return fail(logged(inst, "error getting group invite link", link.error()));
      return link;
    });
  }

  Result<std::string> SetGroupPhoto(const SetGroupPhotoStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<std::string> {
      auto jid = groupAddress(inst, d.GroupJID);
      if (!jid) return fail(jid.error());
      // The address is converted before the picture is fetched, so a bad address costs no
      // download. photoBytes logs its own failures.
      auto picture = photoBytes(inst, d.Image);
      if (!picture) return fail(picture.error());
      // The bytes go on as they came: the service judges what it accepts as a picture.
      auto id = client.SetGroupPhoto(parlo::util::Context(), *jid, *picture);
      if (!id) {
        s_.log(inst.Id).LogError("[{}] Error setting group photo: {}", inst.Id, id.error().message());
        return fail(id.error());
      }
      return id;
    });
  }

  Result<void> SetGroupName(const SetGroupNameStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      auto jid = groupAddress(inst, d.GroupJID);
      if (!jid) return fail(jid.error());
      auto& log = s_.log(inst.Id);
      log.LogInfo("[{}] Attempting to set group name for {}", inst.Id, jid->String());
      auto set = client.SetGroupName(parlo::util::Context(), *jid, d.Name);
      if (!set) {
        // Adds a hint to the log for conflicts only; the error itself is logged and returned below
        // in either case.
        warnOnConflict(inst, set.error(), "name");
        log.LogError("[{}] error setting group name: {}", inst.Id, set.error().message());
        return fail(set.error());
      }
      log.LogInfo("[{}] Group name set successfully", inst.Id);
      return parlo::util::ok();
    });
  }

  Result<void> SetGroupDescription(const SetGroupDescriptionStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      auto jid = groupAddress(inst, d.GroupJID);
      if (!jid) return fail(jid.error());
      auto& log = s_.log(inst.Id);
      log.LogInfo("[{}] Attempting to set group description for {}", inst.Id, jid->String());
      // Empty ids: the library reads the current one and makes the next; empty text deletes.
      auto set = client.SetGroupTopic(parlo::util::Context(), *jid, "", "", d.Description);
      if (!set) {
        warnOnConflict(inst, set.error(), "description");
        log.LogError("[{}] error setting group description: {}", inst.Id, set.error().message());
        return fail(set.error());
      }
      log.LogInfo("[{}] Group description set successfully", inst.Id);
      return parlo::util::ok();
    });
  }

  // Two calls make one answer: the create call says who was refused, and a following read of the
  // group says who is in it. `Failed` and `Added` therefore come from different replies.
  Result<CreateGroupResult> CreateGroup(const CreateGroupStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<CreateGroupResult> {
      auto members = phoneAddresses(inst, d.Participants);
      if (!members) return fail(members.error());
      parlo::ReqCreateGroup req;
      req.Name = d.GroupName;
      req.Participants = std::move(*members);
      auto [made, err] = client.CreateGroup(parlo::util::Context(), std::move(req));
      auto& log = s_.log(inst.Id);
      // Two cases end here: an error, or neither an error nor a group. The second has no text from
      // the library, so one is made up; after this check `made` can be used without further tests.
      if (err || !made) {
        Error e = err ? *err : Error("the service's answer named no group");
        log.LogError("[{}] error create group: {}", inst.Id, e.message());
        return fail(e);
      }
      CreateGroupResult out;
      out.JID = made->JID.String();
      out.Name = made->GroupName.Name;
      out.Owner = made->OwnerJID.String();
      // Error 0 means the member was accepted. With replies of 0, 403 and 0, `Failed` is created
      // at the second member and holds that one address; with only zeros it stays without a value
      // and is written as null.
      for (const auto& p : made->Participants) {
        if (p.Error == 0) continue;
        if (!out.Failed) out.Failed.emplace();
        out.Failed->push_back(p.JID.String());
      }
      // The group exists from here on, whatever the follow-up read answers.
      auto info = client.GetGroupInfo(parlo::util::Context(), made->JID);
      if (!info) {
        log.LogError("[{}] error get group info: {}", inst.Id, info.error().message());
        return fail(info.error());
      }
      // Takes whoever the read returns, so the list is not limited to the addresses in the
      // request.
      for (const auto& p : info->Participants) out.Added.push_back(p.JID.String());
      return out;
    });
  }

  // The call fails if even one member is refused. The changes accepted in the same reply are not
  // undone, so the error's text names the refused members to let the caller tell which ones they
  // are.
  Result<void> UpdateParticipant(const AddParticipantStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      auto members = phoneAddresses(inst, d.Participants);
      if (!members) return fail(members.error());
      // The library refuses an action other than add, remove, promote and demote before it
      // becomes the request's tag.
      auto results = client.UpdateGroupParticipants(parlo::util::Context(), d.GroupJID, *members, d.Action);
      if (!results) return fail(logged(inst, "error updating group participants", results.error()));
      // A member the service refused is not answered as changed.
      std::vector<std::string> refused;
      for (const auto& r : *results) {
        if (r.Error != 0) refused.push_back(fmt::format("{} (error {})", r.JID.String(), r.Error));
      }
      if (refused.empty()) return parlo::util::ok();
      // The total is the number of members asked for: one refusal with code 403 out of three gives
      // "the service refused 1 of 3 participants", followed by the address and "(error 403)".
      Error e(ErrParticipantsRefused, fmt::format("the service refused {} of {} participants: {}", refused.size(),
                                                  members->size(), fmt::join(refused, ", ")));
      s_.log(inst.Id).LogError("[{}] {}", inst.Id, e.message());
      return fail(e);
    });
  }

  // Filters the joined groups down to those whose owner is the account itself. No match gives no
  // value and not an empty list, and the handler writes that as null; ListGroups answers an empty
  // list as [].
  Result<std::optional<std::vector<GroupInfo>>> GetMyGroups(const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& client) -> Result<std::optional<std::vector<GroupInfo>>> {
          auto groups = client.GetJoinedGroups(parlo::util::Context());
          if (!groups) return fail(logged(inst, "error getting groups", groups.error()));
          auto own = client.Store->ID();
          // Without an own address no owner can be compared, so this is an error and not an empty
          // result.
          if (!own) {
            s_.log(inst.Id).LogError("[{}] {}", inst.Id, ErrNoOwnAddress.text);
            return fail(Error(ErrNoOwnAddress));
          }
          // The own address without its device: the owner of a group is recorded that way.
          const std::string text = own->String();
          auto [converted, valid] = feature::ParseJID(std::string_view(text).substr(0, text.find('.')));
          if (!valid) {
            s_.log(inst.Id).LogError("[{}] Error validating message fields", inst.Id);
            return fail(Error(ErrInvalidPhoneNumber));
          }
          std::string user = converted.User;
          // The user part is compared without a leading plus, so "+491" becomes "491".
          if (startsWith(user, "+")) user.erase(0, 1);
          const JID ownPN = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
          std::optional<std::vector<GroupInfo>> mine;
          for (auto& g : *groups) {
            if (g.OwnerJID != ownPN) continue;
            if (!mine) mine.emplace();
            // Moving is fine here: `groups` is local and each entry is visited once.
            mine->push_back(std::move(g));
          }
          return mine;
        });
  }

  Result<void> JoinGroupLink(const JoinGroupStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      // The code goes to the library as given, so a refusal of it comes back as this call's error.
      auto joined = client.JoinGroupWithLink(parlo::util::Context(), d.Code);
      if (!joined) return fail(logged(inst, "error joining group", joined.error()));
      return parlo::util::ok();
    });
  }

  Result<void> LeaveGroup(const LeaveGroupStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      // The record already carries a parsed address, so there is no text to convert, as in
      // UpdateParticipant.
      auto left = client.LeaveGroup(parlo::util::Context(), d.GroupJID);
      if (!left) return fail(logged(inst, "error leave group", left.error()));
      return parlo::util::ok();
    });
  }

  // Both the address and the action are settled before any call, the address first; a request with
  // both wrong is answered with ErrInvalidGroupJID.
  Result<void> UpdateGroupSettings(const UpdateGroupSettingsStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& c) -> Result<void> {
      auto& log = s_.log(inst.Id);
      auto [jid, valid] = feature::ParseJID(d.GroupJID);
      if (!valid) {
        log.LogError("[{}] Error validating group jid", inst.Id);
        return fail(Error(ErrInvalidGroupJID));
      }
      auto change = settingsChangeFor(d.Action);
      if (!change) {
        log.LogError("[{}] Invalid action: {}", inst.Id, d.Action);
        return fail(Error(ErrInvalidSettingsAction));
      }
      // `r` starts as success and the switch has no default, so a kind added without its own case
      // would be answered as done with no call made.
      Result<void> r = parlo::util::ok();
      switch (change->kind) {
        case SettingsChange::Kind::Announce:
          r = c.SetGroupAnnounce(parlo::util::Context(), jid, change->on);
          break;
        case SettingsChange::Kind::Locked:
          r = c.SetGroupLocked(parlo::util::Context(), jid, change->on);
          break;
        case SettingsChange::Kind::JoinApproval:
          r = c.SetGroupJoinApprovalMode(parlo::util::Context(), jid, change->on);
          break;
        case SettingsChange::Kind::MemberAddMode:
          r = c.SetGroupMemberAddMode(parlo::util::Context(), jid, std::string(change->memberAddMode));
          break;
      }
      if (!r) return fail(logged(inst, "error updating group settings", r.error()));
      log.LogInfo("[{}] Group settings updated successfully: {}", inst.Id, d.Action);
      return parlo::util::ok();
    });
  }

  // Lists the pending join requests and adds a display name where one can be found. A failure to
  // read the requests fails the call, while a failure to find a name only leaves PushName empty.
  // The result has one entry per request, in the order of the reply.
  Result<std::vector<EnrichedGroupParticipantRequest>> GetGroupRequestParticipants(
      const GetGroupRequestParticipantsStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& c) -> Result<std::vector<EnrichedGroupParticipantRequest>> {
          auto& log = s_.log(inst.Id);
          auto [jid, valid] = feature::ParseJID(d.GroupJID);
          if (!valid) {
            log.LogError("[{}] Error validating group jid", inst.Id);
            return fail(Error(ErrInvalidGroupJID));
          }
          auto requests = c.GetGroupRequestParticipants(parlo::util::Context(), jid);
          if (!requests) return fail(logged(inst, "error getting group request participants", requests.error()));
          log.LogInfo("[{}] Retrieved {} pending group requests", inst.Id, requests->size());
          std::vector<JID> users;
          for (const auto& r : *requests) {
            // A request without a user part is left out of the lookup but still gets its entry
            // below.
            if (!r.JID.User.empty()) users.push_back(r.JID);
          }
          std::map<JID, parlo::types::UserInfo> infos;
          if (!users.empty()) {
            auto found = c.GetUserInfo(parlo::util::Context(), users);
            if (found) {
              infos = std::move(*found);
            } else {
              // Only a warning: `infos` stays empty and the loop below goes on with the contacts.
              log.LogWarn("[{}] Could not fetch user info: {}", inst.Id, found.error().message());
            }
          }
          auto contacts = c.Store->Contacts();
          std::vector<EnrichedGroupParticipantRequest> out;
          out.reserve(requests->size());
          for (const auto& r : *requests) {
            EnrichedGroupParticipantRequest e{r.JID, r.RequestedAt, {}};
            // The order of these tests matters, as each one guards the access in the next; a user
            // may lack a verified name, or have one without details.
            if (auto it = infos.find(r.JID);
                it != infos.end() && it->second.VerifiedName && it->second.VerifiedName->Details) {
              e.PushName = it->second.VerifiedName->Details->verifiedname();
            }
            if (e.PushName.empty() && contacts != nullptr) {
              if (auto contact = contacts->GetContact(parlo::util::Context(), r.JID)) {
                // The order of preference is verified name, then the contact's PushName, then its
                // FullName. With no verified name, an empty PushName and the FullName "Sales", the
                // entry gets "Sales".
                e.PushName = !contact->PushName.empty() ? contact->PushName : contact->FullName;
              }
            }
            out.push_back(std::move(e));
          }
          return out;
        });
  }

  // Checks the address, the action and then each participant before calling. The first participant
  // that does not convert fails the whole call with its text in the error, so nothing is decided
  // from a half-read list. Unlike UpdateParticipant, a refusal of a single member is not made an
  // error here; the results go back for the caller to read.
  Result<std::vector<parlo::types::GroupParticipant>> UpdateGroupRequestParticipants(
      const UpdateGroupRequestParticipantsStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& client) -> Result<std::vector<parlo::types::GroupParticipant>> {
          auto& log = s_.log(inst.Id);
          auto [jid, valid] = feature::ParseJID(d.GroupJID);
          if (!valid) {
            log.LogError("[{}] Error validating group jid", inst.Id);
            return fail(Error(ErrInvalidGroupJID));
          }
          // Tested before the participants are converted, so a wrong action is reported even when
          // the list is bad as well.
          if (d.Action != parlo::ParticipantChangeApprove && d.Action != parlo::ParticipantChangeReject) {
            log.LogError("[{}] Invalid action: {}", inst.Id, d.Action);
            return fail(Error(ErrInvalidRequestAction));
          }
          std::vector<JID> members;
          for (const auto& p : d.Participants) {
            auto [member, ok] = feature::ParseJID(p);
            if (!ok) {
              log.LogError("[{}] Error validating participant jid: {}", inst.Id, p);
              return fail(Error("invalid participant jid: " + p));
            }
            members.push_back(member);
          }
          auto results = client.UpdateGroupRequestParticipants(parlo::util::Context(), jid, members, d.Action);
          if (!results) {
            log.LogError("[{}] error updating group request participants: {}", inst.Id, results.error().message());
            return fail(results.error());
          }
          log.LogInfo("[{}] Successfully {} {} participants", inst.Id,
                      d.Action == parlo::ParticipantChangeApprove ? "approved" : "rejected", members.size());
          return results;
        });
  }

 private:
  // "groupJid" as a group's address; a text that does not convert is refused.
  Result<JID> groupAddress(const instance::Instance& inst, const std::string& text) {
    auto [jid, valid] = feature::ParseJID(text);
    if (!valid) {
      s_.log(inst.Id).LogError("[{}] Error validating message fields", inst.Id);
      return fail(Error(ErrInvalidGroupJID));
    }
    return jid;
  }

  // Members' numbers or addresses in request order; the first that does not convert refuses all.
  Result<std::vector<JID>> phoneAddresses(const instance::Instance& inst, const std::vector<std::string>& texts) {
    std::vector<JID> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      auto [jid, valid] = feature::ParseJID(t);
      if (!valid) {
        s_.log(inst.Id).LogError("[{}] Error validating message fields", inst.Id);
        return fail(Error(ErrInvalidPhoneNumber));
      }
      out.push_back(jid);
    }
    return out;
  }

  // Gets the bytes from a web address or an inline data URL, chosen by a lower-case prefix;
  // whatever is not http or https goes to decodeDataURLImage, which refuses what it does not know.
  // Both routes keep to photo_.maxBytes. Failures are logged here, so SetGroupPhoto only passes
  // them on.
  Result<Bytes> photoBytes(const instance::Instance& inst, const std::string& image) {
    auto& log = s_.log(inst.Id);
    if (startsWith(image, "http://") || startsWith(image, "https://")) {
      auto picture = feature::downloadPicture(photo_, image);
      if (!picture) {
        // The kind can still be asked for after downloadPicture has wrapped the error in its own
        // text.
        if (picture.error().is(parlo::http::ErrResponseTooLarge)) {
          log.LogError("[{}] Could not read image data from URL", inst.Id);
        } else {
          log.LogError("[{}] Could not download image from URL", inst.Id);
        }
      }
      return picture;
    }
    auto picture = decodeDataURLImage(image, photo_.maxBytes);
    if (!picture) {
      if (picture.error().is(ErrInvalidImageSource)) {
        log.LogError("[{}] Image data should start with \"data:image/jpeg;base64,\" or be a valid URL", inst.Id);
      } else {
        // Covers broken Base64 and an image over the cap alike; the returned error keeps them
        // apart.
        log.LogError("[{}] Could not decode base64 encoded data from payload", inst.Id);
      }
    }
    return picture;
  }

  // A conflict is recognised by the message's text, either "409" or the lower-case word
  // "conflict"; with neither present nothing is logged. The error is not changed, and logging it
  // is left to the caller.
  void warnOnConflict(const instance::Instance& inst, const Error& err, std::string_view what) {
    const std::string& text = err.message();
    if (text.find("409") == std::string::npos && text.find("conflict") == std::string::npos) return;
    s_.log(inst.Id).LogWarn(
        "[{}] WhatsApp returned 409 conflict when setting {}. This usually means: rate limit, duplicate content, or "
        "insufficient permissions",
        inst.Id, what);
  }

  // Returns the same reference it was given, so a caller can log and fail in one expression. The
  // error must therefore live until fail() has taken it, as the error of a local result does.
  const Error& logged(const instance::Instance& inst, std::string_view what, const Error& err) {
    s_.log(inst.Id).LogError("[{}] {}: {}", inst.Id, what, err.message());
    return err;
  }

  const feature::Services s_;
  const feature::PictureDownload photo_;
};

}  // namespace

// The match is exact and case-sensitive, and any other text gives no value. Paired actions share a
// kind and differ in `on`: "locked" gives Locked with true, "unlocked" gives Locked with false.
// For the member-add kind the mode says what to set and `on` is not used.
std::optional<SettingsChange> settingsChangeFor(std::string_view action) {
  using K = SettingsChange::Kind;
  if (action == "announcement") return SettingsChange{K::Announce, true, {}};
  if (action == "not_announcement") return SettingsChange{K::Announce, false, {}};
  if (action == "locked") return SettingsChange{K::Locked, true, {}};
  if (action == "unlocked") return SettingsChange{K::Locked, false, {}};
  if (action == "approval_on") return SettingsChange{K::JoinApproval, true, {}};
  if (action == "approval_off") return SettingsChange{K::JoinApproval, false, {}};
  if (action == "admin_add") return SettingsChange{K::MemberAddMode, false, parlo::types::GroupMemberAddModeAdmin};
  if (action == "all_member_add") {
    return SettingsChange{K::MemberAddMode, false, parlo::types::GroupMemberAddModeAllMember};
  }
  return std::nullopt;
}

// Takes only JPEG and PNG data URLs and returns the decoded bytes without looking at whether they
// form a picture. The size is tested twice: roughly on the text, so that a huge payload is not
// decoded at all, then exactly on the bytes.
Result<Bytes> decodeDataURLImage(std::string_view image, size_t maxBytes) {
  std::string_view payload;
  if (startsWith(image, kJPEGDataURL)) {
    payload = image.substr(kJPEGDataURL.size());
  } else if (startsWith(image, kPNGDataURL)) {
    payload = image.substr(kPNGDataURL.size());
  } else {
    return fail(Error(ErrInvalidImageSource));
  }
  // Four Base64 characters carry three bytes: refuse before decoding what could not fit.
  if (payload.size() / 4 > maxBytes / 3 + 1) {
    return fail(Error(ErrImageTooLarge, fmt::format("image data is larger than {} bytes", maxBytes)));
  }
  auto bytes = parlo::util::Base64Decode(payload);
  if (!bytes) return fail(bytes.error());
  // The estimate lets slightly oversized images through, so this test is the one that holds the
  // cap. A size equal to the cap is allowed.
  if (bytes->size() > maxBytes) {
    return fail(Error(ErrImageTooLarge, fmt::format("image data is larger than {} bytes", maxBytes)));
  }
  return bytes;
}

// The size limit in `photo` bounds downloaded and inline pictures alike; its time limits apply to
// downloads only.
std::unique_ptr<GroupService> NewGroupService(feature::Services services, feature::PictureDownload photo) {
  return std::make_unique<groupService>(services, photo);
}

}  // namespace meridian::group
