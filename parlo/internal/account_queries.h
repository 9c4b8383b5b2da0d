#pragma once

// The private steps of the account's queries: the group namespace and its notifications, user
// sync and device lists, privacy tokens, names, privacy settings, channels over the GraphQL
// interface and shared links, with the plain parsers beside them. The public query operations
// are Client's; what is kept between queries is the AccountCaches' (account_caches.h).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/types/events/events.h"

namespace WAWebProtobufsHistorySync {
class Pushname;
}

namespace parlo {

class AccountQueries {
 public:
  AccountQueries(ClientCore& core, AccountCaches& caches, Connection& conn)
      : core_(core), caches_(&caches), conn_(&conn) {}
  AccountQueries(const AccountQueries&) = delete;
  AccountQueries& operator=(const AccountQueries&) = delete;

  // What a send to a group needs of it.
  struct groupMetaCache {
    types::AddressingMode AddressingMode;
    bool CommunityAnnouncementGroup = false;
    std::vector<types::JID> Members;
  };
  // One group notification ("w:gp2") as an event (JoinedGroup or events::GroupInfo), with the
  // addresses it revealed; the group cache is already current when it returns.
  struct GroupNotification {
    Event event;
    std::vector<store::LIDMapping> lidPairs;
    std::vector<store::RedactedPhoneEntry> redactedPhones;
  };
  // Extras of one user-sync query (at most one per call).
  struct UsyncQueryExtras {
    std::vector<types::BotListInfo> BotListInfo;
    bool IncludePrivacyToken = false;
  };
  // One user's cached device list and its hash.
  struct deviceCache {
    std::vector<types::JID> devices;
    std::string dhash;
  };
  // An answer of the GraphQL interface: data and errors may come together.
  struct MexAnswer {
    boost::json::value Data;  // null when the answer had none
    std::optional<Error> Err;
  };

  // The one path of every request in the group namespace.
  Result<NodePtr> sendGroupIQ(const Context& ctx, InfoQueryType type, const types::JID& jid, binary::Node content);
  // lockParticipantCache is false only for a caller that holds groupCacheLock_.
  Result<types::GroupInfo> getGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache);
  // Every field the node carries; errors of the group's own attributes come back beside it.
  std::pair<types::GroupInfo, std::optional<Error>> parseGroupNode(const binary::Node& node) const;
  // The answer's "list" element (sharing the answer's lifetime).
  Result<std::shared_ptr<const binary::Node>> usync(const Context& ctx, const std::vector<types::JID>& jids,
                                                    std::string_view mode, std::string_view context,
                                                    std::vector<binary::Node> query,
                                                    const std::vector<UsyncQueryExtras>& extra = {});
  // Call only with userDevicesCacheLock_ held.
  Result<std::vector<types::JID>> getFBIDDevices(const Context& ctx, const std::vector<types::JID>& jids);

  // The valid privacy token a contact issued to this account, or none.
  Result<std::optional<util::Bytes>> ensureTCToken(const Context& ctx, const types::JID& jid);
  types::JID resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid);

  Result<types::BusinessProfile> parseBusinessProfile(const binary::Node& node) const;

  // Names seen on incoming messages and in history sync; failures are logged.
  void updatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const Context& ctx, const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  // Applies the node's known categories to settings; the event flags the categories applied.
  types::events::PrivacySettings parsePrivacySettings(const binary::Node& privacyNode,
                                                      types::PrivacySettings& settings) const;
  void handlePrivacySettingsNotification(const Context& ctx, const binary::Node& privacyNode);
  MexAnswer sendMexIQ(const Context& ctx, std::string_view queryID, boost::json::value variables);
  std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> getNewsletterInfo(const Context& ctx,
                                                                                              boost::json::object input,
                                                                                              bool fetchViewerMeta);
  // The "message" children of node, in order; content that does not decode is left out of
  // its record, which is kept.
  std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node) const;
  // Children without a JID "jid" are left out (and logged).
  types::Blocklist parseBlocklist(const binary::Node& node) const;
  // True when an event handler refused the change, so that it is not acknowledged.
  bool handleGroupNotification(const Context& ctx, const NodePtr& node);
  Result<std::pair<types::GroupInfo, std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>>
  fetchGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache);
  void storeGroupMemberAddresses(const Context& ctx, const types::JID& jid, const std::vector<store::LIDMapping>& pairs,
                                 const std::vector<store::RedactedPhoneEntry>& phones);
  Result<NodePtr> linkQuery(const Context& ctx, InfoQueryType type, binary::Node qr, const ErrorCode* notFound);

 private:
  friend class DangerousInternalClient;
  Result<GroupNotification> parseGroupNotification(const binary::Node& node);
  Result<GroupNotification> parseGroupCreate(const binary::Node& node, const binary::Node& create);
  Result<std::pair<types::events::GroupInfo, std::vector<store::LIDMapping>>> parseGroupChange(
      const binary::Node& node) const;
  Result<std::shared_ptr<const binary::Node>> getFBIDDevicesInternal(const Context& ctx,
                                                                     const std::vector<types::JID>& jids);
  void storeNameChange(const Context& ctx, bool business, const types::JID& user, const types::JID& userAlt,
                       const std::optional<types::MessageInfo>& info, const std::string& name);
  ClientCore& core_;
  AccountCaches* caches_ = nullptr;
  Connection* conn_ = nullptr;
};

// A participant node read through the caller's attribute reader.
types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node);
std::pair<types::GroupLinkTarget, std::optional<Error>> parseGroupLinkTargetNode(const binary::Node& node);
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
// The devices of one user's "devices" element in a user-sync answer.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& node);
AccountQueries::deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& node);
// "2:" and the unpadded Base64 of the first 6 bytes of the SHA-256 of the sorted device texts.
std::string participantListHashV2(const std::vector<types::JID>& devices);
// The GraphQL query id to send: the web id, or for a native client the id it knows.
std::string convertQueryID(const store::Device& device, std::string_view queryID);
std::string convertQueryID(const Client& client, std::string_view queryID);
// The code of a pasted link: after the first matching prefix, cut before a "?" that does
// not start the rest; text that matches no prefix unchanged.
std::string stripURLPrefix(std::string_view link, std::initializer_list<std::string_view> prefixes);
Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& business);
Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedName);

}  // namespace parlo
