// Privacy settings: one read of all categories, a per-client cache of the last answer that
// readers take without a lock, one change at a time, the default disappearing timer, and the
// changes the service announces in account-sync notifications.
#include "parlo/client.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"

namespace parlo {

namespace {

using types::PrivacySettings;
using PrivacyEvent = types::events::PrivacySettings;

// One category: its wire name, its field, its flag in the change event, and whether a
// successful change records the new value in the cache (the last three are recorded only
// when the service reports them back).
struct PrivacyCategory {
  std::string_view name;
  types::PrivacySetting PrivacySettings::*field;
  bool PrivacyEvent::*changed;
  bool updatedBySet;
};

constexpr PrivacyCategory kPrivacyCategories[] = {
    {types::PrivacySettingTypeGroupAdd, &PrivacySettings::GroupAdd, &PrivacyEvent::GroupAddChanged, true},
    {types::PrivacySettingTypeLastSeen, &PrivacySettings::LastSeen, &PrivacyEvent::LastSeenChanged, true},
    {types::PrivacySettingTypeStatus, &PrivacySettings::Status, &PrivacyEvent::StatusChanged, true},
    {types::PrivacySettingTypeProfile, &PrivacySettings::Profile, &PrivacyEvent::ProfileChanged, true},
    {types::PrivacySettingTypeReadReceipts, &PrivacySettings::ReadReceipts, &PrivacyEvent::ReadReceiptsChanged, true},
    {types::PrivacySettingTypeCallAdd, &PrivacySettings::CallAdd, &PrivacyEvent::CallAddChanged, true},
    {types::PrivacySettingTypeOnline, &PrivacySettings::Online, &PrivacyEvent::OnlineChanged, true},
    {types::PrivacySettingTypeMessages, &PrivacySettings::Messages, &PrivacyEvent::MessagesChanged, false},
    {types::PrivacySettingTypeDefense, &PrivacySettings::Defense, &PrivacyEvent::DefenseChanged, false},
    {types::PrivacySettingTypeStickers, &PrivacySettings::Stickers, &PrivacyEvent::StickersChanged, false},
};

const PrivacyCategory* findCategory(std::string_view name) {
  for (const auto& c : kPrivacyCategories) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

InfoQuery privacyQuery(InfoQueryType type, binary::Node content) {
  return serverQuery("privacy", type, binary::Node{"privacy", {}, std::vector<binary::Node>{std::move(content)}});
}

}  // namespace

PrivacyEvent AccountQueries::parsePrivacySettings(const binary::Node& privacyNode, PrivacySettings& settings) const {
  PrivacyEvent evt;
  for (const auto& child : privacyNode.GetChildren()) {
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    const auto* category = findCategory(ag.OptionalString("name"));
    if (category == nullptr) continue;
    settings.*(category->field) = ag.OptionalString("value");
    evt.*(category->changed) = true;
  }
  return evt;
}

// Privacy settings. Values and names pass unchanged: which value a category accepts is the
// service's matter, and a refusal comes back as the request's error.
// The cached settings unless ignoreCache, else one query whose answer replaces the cache.
Result<PrivacySettings> Client::TryFetchPrivacySettings(const Context& ctx, bool ignoreCache) {
  if (!ignoreCache) {
    if (auto cached = caches_->privacySettings()) return *cached;
  }
  auto resp = sendIQ(ctx, serverQuery("privacy", InfoQueryType::Get, binary::Node{"privacy", {}, {}}));
  if (!resp) return util::fail(resp.error());
  auto privacy = (*resp)->GetOptionalChildByTag({"privacy"});
  if (!privacy.found) return util::fail(MakeElementMissingError("privacy", "response to privacy settings query"));
  auto settings = std::make_shared<PrivacySettings>();
  (void)queries_->parsePrivacySettings(privacy.node, *settings);
  caches_->setPrivacySettings(settings);
  return *settings;
}

PrivacySettings Client::GetPrivacySettings(const Context& ctx) {
  if (MessengerConfig) return {};
  auto settings = TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    Log->Errorf("Failed to fetch privacy settings: {}", settings.error().message());
    return {};
  }
  return *settings;
}

Result<PrivacySettings> Client::SetPrivacySetting(const Context& ctx, const types::PrivacySettingType& name,
                                                  const types::PrivacySetting& value) {
  auto current = TryFetchPrivacySettings(ctx, false);
  if (!current) return util::fail(current.error());
  auto resp =
      sendIQ(ctx, privacyQuery(InfoQueryType::Set, binary::Node{"category", {{"name", name}, {"value", value}}, {}}));
  if (!resp) return util::fail(resp.error());
  auto settings = std::make_shared<PrivacySettings>(*current);
  if (const auto* category = findCategory(name); category != nullptr && category->updatedBySet) {
    (*settings).*(category->field) = value;
  }
  caches_->setPrivacySettings(settings);
  return *settings;
}

Result<void> Client::SetDefaultDisappearingTimer(const Context& ctx, util::Duration timer) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timer).count();
  auto resp = sendIQ(ctx, serverQuery("disappearing_mode", InfoQueryType::Set,
                                      binary::Node{"disappearing_mode", {{"duration", std::to_string(seconds)}}, {}}));
  if (!resp) return util::fail(resp.error());
  return util::ok();
}

void AccountQueries::handlePrivacySettingsNotification(const Context& ctx, const binary::Node& privacyNode) {
  core_.log()->Debugf("Parsing privacy settings change notification");
  auto current = core_.tryFetchPrivacySettings(ctx, false);
  if (!current) {
    core_.log()->Errorf("Failed to fetch privacy settings when handling change: {}", current.error().message());
    return;
  }
  auto settings = std::make_shared<PrivacySettings>(*current);
  auto evt = parsePrivacySettings(privacyNode, *settings);
  caches_->setPrivacySettings(settings);
  // The event carries the merged settings, so a handler need not read them back.
  evt.NewSettings = *settings;
  core_.dispatchEvent(evt);
}

}  // namespace parlo
