#include <utility>

#include <boost/json.hpp>

#include "parlo/util/mutex.h"
#include "pkg/parlo/service/event/envelope.h"
#include "pkg/parlo/service/event/qrimage.h"
#include "pkg/parlo/service/myclient.h"

namespace meridian::parlo_service {

// One batch of codes on its way. Its steps run one after another (each sets the timer of the
// next), so next needs no lock; woken and the timer are shared with wakeQRTask.
struct MyClient::QRBatch {
  std::vector<std::string> codes;
  size_t next = 0;
  parlo::util::Mutex mu;
  bool woken GUARDED_BY(mu) = false;
  parlo::util::Timer timer GUARDED_BY(mu);
};

void MyClient::handleQRCodes(std::vector<std::string> codes) {
  auto batch = std::make_shared<QRBatch>();
  batch->codes = std::move(codes);
  {
    parlo::util::MutexLock lk(mu_);
    qrBatch_ = batch;
  }
  context.spawn([self = shared_from_this(), batch] { self->runQRStep(batch); });
}

void MyClient::wakeQRTask() {
  std::shared_ptr<QRBatch> batch;
  {
    parlo::util::MutexLock lk(mu_);
    batch = std::exchange(qrBatch_, nullptr);
  }
  if (!batch) return;
  parlo::util::MutexLock lk(batch->mu);
  batch->woken = true;
  // Dropping the timer's callback lets the batch and this client go.
  batch->timer.cancel();
}

void MyClient::runQRStep(const std::shared_ptr<QRBatch>& batch) {
  {
    // Woken: the device linked, and the batch is over without a timeout.
    parlo::util::MutexLock lk(batch->mu);
    if (batch->woken) return;
  }
  auto& log = context.log(userID);
  const auto& cfg = context.config;
  const int64_t maxCount = cfg.QrcodeMaxCount;
  auto& ceremonies = context.ceremonies;
  auto maxReached = [&] { return maxCount >= 1 && qrcodeCount.load() >= maxCount; };
  // The limit counts the codes shown: the one after the last allowed ends the batch.
  auto tearDownAtMax = [&] {
    if (ceremonies.HasActiveByInstance(userID)) {
      log.LogInfo("[{}] QR max-count reached but passkey ceremony active — not tearing down", userID);
      return;
    }
    log.LogWarn("[{}] Maximum QR code count reached ({}), forcing logout and QRTimeout", userID, maxCount);
    if (WAClient->IsConnected()) {
      if (auto r = WAClient->Logout(parlo::util::Context()); !r)
        log.LogWarn("[{}] Error during forced logout: {}", userID, r.error().message());
    }
    teardownQR(fmt::format("Maximum QR code count ({}) reached", maxCount), true);
  };

  // A batch belongs to one run of the client: once the instance was stopped or restarted it
  // must neither publish its codes nor raise the stop signal of the run that replaced it.
  if (!WAClient || linked() || context.myClient(userID).get() != this) return;
  const size_t i = batch->next;
  if (i == batch->codes.size()) {
    if (ceremonies.HasActiveByInstance(userID)) {
      log.LogInfo("[{}] QR codes exhausted but passkey ceremony active — keeping socket alive", userID);
      return;
    }
    if (maxReached()) return tearDownAtMax();
    return teardownQR("", false);
  }
  if (ceremonies.HasActiveByInstance(userID)) {
    log.LogInfo("[{}] Passkey ceremony in progress — pausing QR rotation, keeping socket alive", userID);
    return;
  }
  if (maxReached()) return tearDownAtMax();
  const int64_t count = ++qrcodeCount;
  if (maxCount < 1)
    log.LogInfo("[{}] QR code generated #{} (limit disabled)", userID, count);
  else
    log.LogInfo("[{}] QR code generated #{} (max: {})", userID, count, maxCount);

  const std::string& code = batch->codes[i];
  if (cfg.LogType != "json") context.showQr("QR code:\n " + code + "\n");
  auto image = qrCodeDataURL(code);
  if (!image) {
    log.LogError("[{}] Error rendering QR code: {}", userID, image.error().message());
  } else if (auto r = context.repo.UpdateQrcode(userID, *image + "|" + code); !r) {
    log.LogError("[{}] Error updating instance: {}", userID, r.error().message());
  }
  Envelope env;
  env.set("event", boost::json::string("QRCode"));
  auto& data = env.reencodeData();
  data["qrcode"] = image ? *image : std::string();
  data["code"] = code;
  data["count"] = count;
  data["maxCount"] = maxCount;
  dispatch(env);

  batch->next = i + 1;
  parlo::util::MutexLock lk(batch->mu);
  if (batch->woken) return;
  // The timer's thread is shared by every timer of the process: the next step runs as a task.
  batch->timer = context.clock.scheduleAfter(
      i == 0 ? std::chrono::seconds(60) : std::chrono::seconds(20),
      [self = shared_from_this(), batch] { self->context.spawn([self, batch] { self->runQRStep(batch); }); });
}

void MyClient::teardownQR(const std::string& reason, bool forceLogout) {
  auto& log = context.log(userID);
  auto& repo = context.repo;
  if (auto r = repo.UpdateQrcode(userID, ""); !r)
    log.LogError("[{}] Error updating instance: {}", userID, r.error().message());
  if (!reason.empty()) {
    if (auto r = repo.UpdateConnected(userID, false, reason); !r)
      log.LogError("[{}] Error updating instance status: {}", userID, r.error().message());
  }
  Envelope env;
  env.set("event", boost::json::string("QRTimeout"));
  auto& data = env.reencodeData();
  if (!reason.empty()) {
    data["reason"] = reason;
    data["qrcount"] = qrcodeCount.load();
    data["maxCount"] = context.config.QrcodeMaxCount;
    data["forceLogout"] = forceLogout;
  }
  dispatch(env);
  log.LogWarn("[{}] QR timeout — signaling kill channel", userID);
  context.raiseKill(userID);
}

}  // namespace meridian::parlo_service
