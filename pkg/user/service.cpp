/*
 * Carries out the /user operations on the WhatsApp client of the calling instance. Each public
 * operation gives feature::onLibraryClient a lambda that receives the client, or goes through
 * updateBlocklist, which does the same. Inside, numbers are parsed first, then the client is
 * called, and the first error ends the operation and is returned. The registration check can take
 * two passes, joined by mergeCheckUserResults. The object itself holds only the shared services
 * and the picture download, both const.
 */
#include "pkg/user/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/store/device.h"
#include "pkg/feature/app_state.h"
#include "pkg/utils/utils.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace meridian::user {

using parlo::types::JID;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
using ClientPtr = std::shared_ptr<parlo::Client>;

namespace {

// Bounds the picture request of GetAvatar alone; the other operations pass a plain context with no
// deadline of their own.
constexpr auto kAvatarDeadline = std::chrono::seconds(80);

// The LID the device's store holds for a phone-number user; none for every failure.
std::optional<std::string> lidFor(parlo::Client& client, const JID& jid) {
  auto lids = client.Store->LIDs();
  if (!lids) return std::nullopt;
  auto lid = lids->GetLIDForPN(parlo::util::Context(), jid);
  // A failed lookup and an empty LID count alike, so the answer carries null and not an empty
  // string.
  if (!lid || lid->IsEmpty()) return std::nullopt;
  return lid->String();
}

// Turns the parser's valid flag into an error result, so that callers can return it directly. The
// registration check doesn't come through here: it prepares its numbers with
// utils::PrepareNumbersForWhatsAppCheck.
Result<JID> parsePhone(const std::string& number) {
  auto [jid, valid] = feature::ParseJID(number);
  if (!valid) return fail(Error(ErrInvalidPhoneNumber));
  return jid;
}

class userService final : public UserService {
 public:
  userService(feature::Services s, PictureDownload download) : s_(s), download_(download) {}

  Result<UserCollection> GetUser(const CheckUserStruct& data, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<UserCollection> {
      std::vector<JID> jids;
      // All numbers are parsed before the request goes out. One invalid number fails the whole
      // call, so the caller gets no partial result for the others.
      for (const auto& n : data.Number) {
        auto jid = parsePhone(n);
        if (!jid) return fail(jid.error());
        jids.push_back(*jid);
      }
      auto infos = client.GetUserInfo(parlo::util::Context(), jids);
      if (!infos) return fail(infos.error());
      UserCollection out;
      for (const auto& [jid, info] : *infos) {
        // Built from what the client returned, not from the numbers asked for: a number the client
        // gave no entry for has none here either. The map key keeps one entry per JID.
        out.Users[jid] = UserInfo{info.VerifiedName, info.Status, info.PictureID, info.Devices, lidFor(client, jid)};
      }
      return out;
    });
  }

  Result<CheckUserCollection> CheckUser(const CheckUserStruct& data, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<CheckUserCollection> {
      // A flag that was not sent counts as false, and then there is a single pass, because only a
      // formatted pass can ask for a retry.
      const bool formatJid = data.FormatJid.value_or(false);
      bool retry = false;
      auto first = performCheckUser(client, data.Number, formatJid, inst.Id, retry);
      if (!first) return first;
      if (!retry) return first;
      s_.log(inst.Id).LogInfo("[{}] Some users not found with formatJid=true, retrying with formatJid=false", inst.Id);
      bool again = false;
      // Sends all the numbers again, not just the unknown ones; the merge picks out the new finds.
      // With formatJid false the pass leaves again at false, so there is no third one. An error
      // here fails the whole check, even though the first pass had succeeded.
      auto second = performCheckUser(client, data.Number, false, inst.Id, again);
      if (!second) return second;
      return mergeCheckUserResults(std::move(*first), *second);
    });
  }

  Result<parlo::types::ProfilePictureInfo> GetAvatar(const GetAvatarStruct& data,
                                                     const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::types::ProfilePictureInfo> {
          // Both states are tested before the number is parsed, so a disconnected client is
          // reported as such even when the number is invalid too.
          if (!client.IsConnected()) return fail(Error("client is not connected to WhatsApp"));
          if (!client.IsLoggedIn()) return fail(Error("client is not logged in to WhatsApp"));
          auto jid = parsePhone(data.Number);
          if (!jid) return fail(jid.error());
          auto& log = s_.log(inst.Id);
          log.LogInfo("[{}] Requesting avatar for JID: {}, Preview: {}", inst.Id, jid->String(), data.Preview);
          auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), kAvatarDeadline);
          // Calls cancel on every way out, including the early error returns below. It holds a
          // reference, which is fine because it is declared after cancel and so destroyed before
          // it.
          struct Release {
            parlo::util::CancelFunc& f;
            ~Release() { f(); }
          } release{cancel};
          log.LogInfo("[{}] Starting GetProfilePictureInfo request...", inst.Id);
          parlo::GetProfilePictureParams params;
          params.Preview = data.Preview;
          auto [picture, err] = client.GetProfilePictureInfo(ctx, *jid, params);
          if (err) {
            log.LogError("[{}] GetProfilePictureInfo failed: {}", inst.Id, err->message());
            return fail(*err);
          }
          // No error and no picture is a case of its own. It must be caught before the dereference
          // below, and it reaches the caller as an error, not as an empty record.
          if (!picture) return fail(Error("no profile picture found"));
          log.LogInfo("[{}] Got avatar {}", inst.Id, picture->URL);
          return *picture;
        });
  }

  Result<std::vector<ContactInfo>> GetContacts(const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<std::vector<ContactInfo>> {
      // Read from the device's contact store, so the list holds what is stored there.
      auto all = client.Store->Contacts()->GetAllContacts(parlo::util::Context());
      if (!all) return fail(all.error());
      std::vector<ContactInfo> out;
      for (const auto& [jid, c] : *all)
        out.push_back(ContactInfo{jid.String(), c.Found, c.FirstName, c.FullName, c.PushName, c.BusinessName});
      std::sort(out.begin(), out.end(), [](const ContactInfo& a, const ContactInfo& b) { return a.Jid < b.Jid; });
      return out;
    });
  }

  Result<parlo::types::PrivacySettings> GetPrivacy(const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::types::PrivacySettings> {
      return client.TryFetchPrivacySettings(parlo::util::Context(), false);
    });
  }

  Result<parlo::types::PrivacySettings> SetPrivacy(const PrivacyStruct& data, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::types::PrivacySettings> {
      // Pairs each setting name the client expects with a pointer to the requested value. The
      // pointers refer to data, which stays alive for the whole call.
      const std::pair<const char*, const std::string*> settings[] = {{"groupadd", &data.GroupAdd},
                                                                     {"last", &data.LastSeen},
                                                                     {"status", &data.Status},
                                                                     {"profile", &data.Profile},
                                                                     {"readreceipts", &data.ReadReceipts},
                                                                     {"calladd", &data.CallAdd},
                                                                     {"online", &data.Online}};
      for (const auto& [name, value] : settings) {
        // The settings go out one by one and the first failure stops the loop, with no rollback:
        // if "status" fails, "groupadd" and "last" have already been set and the four after it are
        // not sent.
        if (auto r = client.SetPrivacySetting(parlo::util::Context(), name, *value); !r) return fail(r.error());
      }
      // The answer is asked from the client after the writes and is not an echo of the request.
      return client.TryFetchPrivacySettings(parlo::util::Context(), false);
    });
  }

  Result<parlo::types::Blocklist> BlockContact(const BlockStruct& data, const instance::Instance& inst) override {
    return updateBlocklist(data, inst, parlo::types::events::BlocklistChangeActionBlock);
  }
  Result<parlo::types::Blocklist> UnlockContact(const BlockStruct& data, const instance::Instance& inst) override {
    return updateBlocklist(data, inst, parlo::types::events::BlocklistChangeActionUnblock);
  }

  Result<parlo::types::Blocklist> GetBlockList(const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::types::Blocklist> {
      return client.GetBlocklist(parlo::util::Context());
    });
  }

  Result<void> SetProfilePicture(const SetProfilePictureStruct& data, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      // The download comes first, so a picture that can't be fetched leaves the current one in
      // place.
      auto picture = feature::downloadPicture(download_, data.Image);
      if (!picture) return fail(picture.error());
      // The client's group photo call also serves the own account: the empty JID stands where a
      // group's would be.
      auto set = client.SetGroupPhoto(parlo::util::Context(), parlo::types::EmptyJID, *picture);
      if (!set) return fail(set.error());
      return parlo::util::ok();
    });
  }

  Result<void> SetProfileName(const SetProfileNameStruct& data, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      // The own name is the account's push-name setting in app state, not a group subject.
      return feature::acceptedChange(s_, inst.Id, client.SetPushName(parlo::util::Context(), data.Name));
    });
  }

  Result<void> SetProfileStatus(const SetProfileStatusStruct& data, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      return client.SetStatusMessage(parlo::util::Context(), data.Status);
    });
  }

 private:
  // One pass of the registration check; `retry` tells whether a number came back unknown
  // while formatted, so the numbers as sent are worth a second try.
  Result<CheckUserCollection> performCheckUser(parlo::Client& client, const std::vector<std::string>& numbers,
                                               bool formatJid, const std::string& instanceId, bool& retry) {
    // Reset on entry, so the result depends on this pass alone and not on what the caller had in
    // the variable.
    retry = false;
    auto phones = utils::PrepareNumbersForWhatsAppCheck(numbers, formatJid);
    if (!phones) return fail(phones.error());
    auto answers = client.IsOnWhatsApp(parlo::util::Context(), *phones);
    if (!answers) {
      s_.log(instanceId).LogError("[{}] Failed to check users on WhatsApp: {}", instanceId, answers.error().message());
      return fail(answers.error());
    }
    CheckUserCollection out;
    for (const auto& a : *answers) {
      User u;
      u.Query = a.Query;
      u.IsInWhatsapp = a.IsIn;
      u.JID = a.JID.String();
      // RemoteJID always has a value: the JID for a known user, otherwise the query. One unknown
      // number is enough to ask for a retry, but only in a formatted pass: with formatJid true and
      // one of three unknown, retry becomes true, and with formatJid false it stays false.
      if (a.IsIn) {
        u.RemoteJID = u.JID;
      } else {
        u.RemoteJID = a.Query;
        if (formatJid) retry = true;
      }
      // Looked up for unknown users as well; without a stored LID the field stays absent.
      u.LID = lidFor(client, a.JID);
      // Either level can be missing, so both are tested before the name is read; otherwise the
      // name stays empty.
      if (a.VerifiedName && a.VerifiedName->Details) u.VerifiedName = a.VerifiedName->Details->verifiedname();
      out.Users.push_back(std::move(u));
    }
    return out;
  }

  // Common path of block and unblock, which differ only in the action. An invalid number ends it
  // before the client is asked to change anything, and the result is the blocklist that the update
  // call returns.
  Result<parlo::types::Blocklist> updateBlocklist(const BlockStruct& data, const instance::Instance& inst,
                                                  std::string_view action) {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::types::Blocklist> {
      auto jid = parsePhone(data.Number);
      if (!jid) return fail(jid.error());
      return client.UpdateBlocklist(parlo::util::Context(), *jid, std::string(action));
    });
  }

  const feature::Services s_;
  const PictureDownload download_;
};

}  // namespace

std::unique_ptr<UserService> NewUserService(feature::Services services, PictureDownload download) {
  return std::make_unique<userService>(services, download);
}

}  // namespace meridian::user
