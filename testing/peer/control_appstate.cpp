// Control routes of app state: labels, push names, contacts, the app-state keys the phone shares and rotates.
#include "testing/peer/control_service.h"

namespace meridian::testing::peer::control {

// Puts the device on a queue and returns at once, since the keys can go out only when the device's
// one-time pre-keys are in. The thread that works the queue, shareAppStateKeys, is started here by
// the first device. Testing and starting it under mu_ keeps two callers from each starting one,
// and after closing_ is set nothing more is queued or started.
void Service::shareAppStateKeysWith(const JID& device) {
  std::lock_guard lk(mu_);
  if (closing_.load()) return;
  // The time stored with the device is when waiting for its pre-keys ends: 30 seconds from now.
  toShare_.emplace_back(device, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!sharer_.joinable()) sharer_ = std::thread([this] { shareAppStateKeys(); });
  shareWork_.notify_one();
}

// Takes one ready device per round, so that mu_ is let go before the keys are sent. A failed send
// is dropped and not queued again.
void Service::shareAppStateKeys() {
  for (;;) {
    JID device;
    {
      std::unique_lock lk(mu_);
      // Sleeps without a time limit while the queue is empty; closing_ is part of the condition so
      // that shutdown can end the wait.
      shareWork_.wait(lk, [&] { return closing_.load() || !toShare_.empty(); });
      if (closing_.load()) return;
      const auto now = std::chrono::steady_clock::now();
      // Stops at the first device found. Entries passed on the way are either dropped as too old
      // or left for a later round.
      for (auto it = toShare_.begin(); it != toShare_.end() && device.IsEmpty();) {
        // Pre-keys are looked at before the deadline, so a device whose keys came in just as its
        // time ran out is still served.
        if (relay_.PreKeysHeld(it->first) != 0) {
          device = it->first;
          it = toShare_.erase(it);
        } else if (it->second <= now) {
          it = toShare_.erase(it);
        } else {
          ++it;
        }
      }
      if (device.IsEmpty()) {
        // None is ready: a look again soon, or at once when a device is added.
        shareWork_.wait_for(lk, std::chrono::milliseconds(20));
        continue;
      }
    }
    (void)shareAppStateKeysNow(device);
  }
}

// Sends the account's keys in three steps: note the attempt under mu_, send without the lock, then
// store the message's id under mu_ again. That id is what later lets a receipt be matched to this
// share.
Result<void> Service::shareAppStateKeysNow(const JID& device) {
  auto phone = phoneOf(device.User);
  if (!phone) return parlo::util::fail(phone.error());
  // A device that holds the keys already is listed so while it is sent more.
  bool held = false;
  {
    std::lock_guard lk(mu_);
    auto d = devices_.find(device.String());
    if (d == devices_.end()) return {};  // logged out meanwhile
    // The same three conditions listDevices reports as "appStateKeys": synced after a share, a
    // share id stored, and a receipt for that id.
    held = d->second.appStateSynced && !d->second.keyShareID.empty() &&
           relay_.Receipted(d->second.jid, d->second.keyShareID);
    if (!held) {
      // Set before the keys go out, because observe counts a sync only once this is true, and the
      // device may sync before ShareKeys has returned. Clearing the other two keeps an older
      // receipt or sync from being taken for this share's.
      d->second.keyShareSent = true;
      d->second.keyShareID.clear();
      d->second.appStateSynced = false;
    }
  }
  auto id = AppStatePhone::ShareKeys(**phone, appStatePhone_->Keys(device.User), device);
  if (!id) return parlo::util::fail(id.error());
  std::lock_guard lk(mu_);
  // Looked up again because the device may have logged out while mu_ was free. For a device that
  // held the keys, the old id stays, so its receipt still counts.
  if (auto d = devices_.find(device.String()); !held && d != devices_.end()) d->second.keyShareID = *id;
  return {};
}

// Reads devices_ without locking, so the caller must hold mu_. Left out are other accounts'
// devices, device 0 (the account's phone) and devices whose linking is not finished; the zero wait
// only asks for the state now.
std::vector<JID> Service::linkedDevicesOf(const std::string& number) const {
  std::vector<JID> out;
  for (const auto& [key, d] : devices_) {
    if (d.jid.User != number || d.jid.Device == 0 || (d.phone && !d.phone->WaitLinked(Duration(0)))) continue;
    out.push_back(d.jid);
  }
  return out;
}

// Sends one patch from the account's phone and writes the HTTP answer itself, on success and on
// failure, so callers must not answer again. The result tells a caller such as setPushName whether
// the change went through.
bool Service::sendAppStateChange(Context& ctx, parlo::appstate::PatchInfo patch, json::object answer, bool spoilt) {
  const std::string number = digitsOf(ctx.param("number"));
  auto phone = phoneOf(number);
  if (!phone) return answerNo(ctx, 404, json::object{{"error", phone.error().message()}});
  // One change at a time, so that each is made on the version the last one left.
  std::lock_guard changing(changingAppState_);
  // A spoilt patch goes round the client's own sending, and its answer also carries the version
  // that SendPatchWithBadMAC returned.
  if (spoilt) {
    auto v = SendPatchWithBadMAC(**phone, *appState_, std::move(patch));
    if (!v) return answerNo(ctx, 502, json::object{{"error", v.error().message()}});
    answer["version"] = *v;
  } else if (auto r = (*phone)->Client().SendAppState(parlo::util::Context(), std::move(patch)); !r) {
    return answerNo(ctx, 502, json::object{{"error", r.error().message()}});
  }
  ctx.json(200, std::move(answer));
  return true;
}

void Service::editLabel(Context& ctx) {
  auto v = body(ctx);
  if (!v || !v->is_object()) return ctx.json(400, json::object{{"error", "the body is not a JSON object"}});
  const auto& o = v->get_object();
  const std::string id = memberText(*v, "id");
  if (id.empty()) return ctx.json(400, json::object{{"error", "id is required"}});
  int32_t color = 0;
  if (const auto* c = o.if_contains("color"); c != nullptr && c->is_int64())
    color = static_cast<int32_t>(c->as_int64());
  // A "deleted" that is absent or not a boolean counts as false, so the text "true" does not
  // delete the label.
  const bool deleted = o.contains("deleted") && o.at("deleted").is_bool() && o.at("deleted").as_bool();
  auto patch = parlo::appstate::BuildLabelEdit(id, memberText(*v, "name"), color, deleted);
  sendAppStateChange(ctx, std::move(patch), json::object{{"id", id}}, flagOf(o, "badMAC"));
}

// The body is optional: without one, or without "silent", the phone is set to not silent. The
// setting is made before the keys are shared and stays even if sharing then fails with a 502.
void Service::runPhone(Context& ctx) {
  auto v = body(ctx);
  const std::string number = digitsOf(ctx.param("number"));
  const bool silent = v && v->is_object() && flagOf(v->as_object(), "silent");
  auto phone = phoneOf(number);
  if (!phone) return ctx.json(404, json::object{{"error", phone.error().message()}});
  appStatePhone_->SetSilent(number, silent);
  if (auto r = shareWithLinked(number); !r) return ctx.json(502, json::object{{"error", r.error().message()}});
  ctx.json(200, json::object{{"jid", (*phone)->Device().String()}, {"silent", silent}});
}

// The list is copied under mu_ and the lock released, because shareAppStateKeysNow takes mu_
// itself. The first failure ends the loop; devices earlier in the list have been sent their keys
// by then.
Result<void> Service::shareWithLinked(const std::string& number) {
  std::vector<JID> linked;
  {
    std::lock_guard lk(mu_);
    linked = linkedDevicesOf(number);
  }
  for (const auto& device : linked) {
    if (auto r = shareAppStateKeysNow(device); !r) return r;
  }
  return {};
}

void Service::phoneState(Context& ctx) {
  const std::string number = digitsOf(ctx.param("number"));
  ctx.json(200, json::object{{"recoveryRequests", appStatePhone_->RecoveryRequests(number)},
                             {"recoveryAnswers", appStatePhone_->RecoveryAnswers(number)}});
}

// Makes a new key, puts it in the phone's own store, then adds it to the keys that are shared. A
// failed store therefore leaves the shared keys as they were.
void Service::rotateAppStateKey(Context& ctx) {
  auto v = body(ctx);
  const std::string number = digitsOf(ctx.param("number"));
  auto sender = phoneOf(number);
  if (!sender) return ctx.json(404, json::object{{"error", sender.error().message()}});
  // The lock sendAppStateChange uses, so no change from these routes is made halfway through a
  // rotation. It is held while shareWithLinked takes mu_, so code holding mu_ must not wait for
  // it.
  std::lock_guard changing(changingAppState_);
  // A key made later than the others takes over.
  PhoneAppStateKey key{
      parlo::util::randomBytes(6), parlo::util::randomBytes(32),
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() +
          1};
  // The clock alone is not enough when rotations follow quickly. With the time at 1000 the key
  // starts at 1001; if an existing key has 1005, it becomes 1006.
  for (const auto& k : appStatePhone_->Keys(number)) key.timestamp = std::max(key.timestamp, k.timestamp + 1);
  parlo::store::AppStateSyncKey record{key.data, {}, key.timestamp};
  if (auto r = (*sender)->Client().Store->AppStateKeys()->PutAppStateSyncKey(parlo::util::Context(), key.id, record);
      !r)
    return ctx.json(502, json::object{{"error", r.error().message()}});
  appStatePhone_->AddKey(number, key);
  if (v && v->is_object() && flagOf(v->as_object(), "share")) {
    if (auto r = shareWithLinked(number); !r) return ctx.json(502, json::object{{"error", r.error().message()}});
  }
  ctx.json(200, json::object{{"id", parlo::util::hexEncode(key.id)}});
}

// A missing or unreadable body counts as "hold": false, so it ends a hold instead of being
// refused.
void Service::holdAppState(Context& ctx) {
  auto v = body(ctx);
  const bool hold = v && v->is_object() && flagOf(v->as_object(), "hold");
  appState_->HoldAnnouncements(hold);
  ctx.json(200, json::object{{"hold", hold}});
}

void Service::serveAppStateSnapshots(Context& ctx) {
  auto v = body(ctx);
  const bool on = v && v->is_object() && flagOf(v->as_object(), "on");
  // A null media server is how serving snapshots is switched off.
  appState_->ServeSnapshots(on ? media_ : nullptr);
  ctx.json(200, json::object{{"on", on}});
}

void Service::setPushName(Context& ctx) {
  auto v = body(ctx);
  const std::string name = v ? memberText(*v, "name") : std::string();
  if (name.empty()) return ctx.json(400, json::object{{"error", "name is required"}});
  // The name is recorded in people_ only after the patch was accepted, so a failed change leaves
  // the old name there.
  if (sendAppStateChange(ctx, parlo::appstate::BuildPushNameSetting(name), json::object{{"name", name}}))
    people_->SetPushName(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer), name);
}

// Builds one patch with a mutation per number and sends it once. A bad number answers 400 before
// anything is sent, so no part of the list is saved.
void Service::saveContacts(Context& ctx) {
  auto v = body(ctx);
  const auto* numbers = v && v->is_object() ? v->as_object().if_contains("numbers") : nullptr;
  if (numbers == nullptr || !numbers->is_array() || numbers->as_array().empty())
    return ctx.json(400, json::object{{"error", "numbers are required"}});
  parlo::appstate::PatchInfo patch;
  patch.Type = std::string(parlo::appstate::WAPatchCriticalUnblockLow);
  for (const auto& n : numbers->as_array()) {
    const std::string digits = n.is_string() ? digitsOf(n.as_string()) : std::string();
    if (digits.empty()) return ctx.json(400, json::object{{"error", "numbers are phone numbers"}});
    const JID contact = parlo::types::NewJID(digits, parlo::types::DefaultUserServer);
    auto known = people_->Find(contact);
    auto value = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
    // The contact gets the account's push name if it has one, otherwise its digits, so the full
    // name is never empty.
    value->mutable_contactaction()->set_fullname(known && !known->PushName.empty() ? known->PushName : digits);
    patch.Mutations.push_back({{"contact", contact.String()}, 2, std::move(value)});
  }
  // Counted before the patch is moved away. A number listed twice makes two mutations and counts
  // as 2.
  const auto saved = static_cast<int64_t>(patch.Mutations.size());
  sendAppStateChange(ctx, std::move(patch), json::object{{"saved", saved}});
}

// An account with no entry in phones_ gives an empty list with status 200, not a 404.
void Service::appStateOfAccount(Context& ctx) {
  std::shared_ptr<AccountSender> sender;
  {
    std::lock_guard lk(mu_);
    // Copying the shared pointer keeps the sender alive, so its events can be read after mu_ is
    // released.
    if (auto it = phones_.find(digitsOf(ctx.param("number"))); it != phones_.end()) sender = it->second;
  }
  json::array out;
  if (sender) {
    for (const auto& e : sender->AppStateEvents()) {
      json::object values;
      for (const auto& [k, v] : e.values) values[k] = v;
      out.push_back(json::object{
          {"type", e.type}, {"jid", e.jid}, {"labelId", e.labelId}, {"messageId", e.messageId}, {"values", values}});
    }
  }
  ctx.json(200, std::move(out));
}

}  // namespace meridian::testing::peer::control
