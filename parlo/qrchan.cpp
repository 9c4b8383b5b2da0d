// The QR channel: the linking events of one unlinked client as one stream of items.
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "parlo/client.h"
#include "parlo/internal/connection.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

namespace events = types::events;

namespace {
QRChannelItem itemOf(std::string event) {
  QRChannelItem item;
  item.Event = std::move(event);
  return item;
}
}  // namespace

const QRChannelItem QRChannelSuccess = itemOf("success");
const QRChannelItem QRChannelTimeout = itemOf("timeout");
const QRChannelItem QRChannelErrUnexpectedEvent = itemOf("err-unexpected-state");
const QRChannelItem QRChannelClientOutdated = itemOf("err-client-outdated");
const QRChannelItem QRChannelScannedWithoutMultidevice = itemOf("err-scanned-without-multidevice");

inline constexpr size_t QRChannelBuffer = 8;
inline constexpr util::Duration QRFirstCodeTimeout = std::chrono::seconds(60);
inline constexpr util::Duration QRCodeTimeout = std::chrono::seconds(20);

namespace {
std::string describe(const QRChannelItem& item) {
  return fmt::format("{{Event:{} Error:{}}}", item.Event, item.Error ? item.Error->message() : "<nil>");
}
}  // namespace

// The channel holds the client weakly: a reader that stops reading must not keep it alive.
class qrChannel : public std::enable_shared_from_this<qrChannel> {
 public:
  // conn is the client's connection: reached only while cli_ can be locked.
  qrChannel(const std::shared_ptr<Client>& cli, ClientCore& core, Connection& conn, Context ctx)
      : cli_(cli),
        conn_(&conn),
        clock_(&core.clock()),
        log_(core.log()->Sub("QRChannel")),
        ctx_(std::move(ctx)),
        output_(std::make_shared<util::Channel<QRChannelItem>>(QRChannelBuffer)) {}

  void setHandlerID(uint32_t id) { handlerID_.store(id); }
  QRChannel output() const { return output_; }

  bool handleEvent(const Event& evt) {
    if (closed_.load()) {
      log_->Debugf("Dropping event of type {}, channel is closed", evt.type().name());
      return true;
    }
    if (const auto* qr = std::any_cast<events::QR>(&evt)) {
      log_->Debugf("Received QR code event, starting to emit codes to channel");
      util::spawn([self = shared_from_this(), codes = qr->Codes] { self->emitQRs(codes); });
    } else if (std::any_cast<events::QRScannedWithoutMultidevice>(&evt)) {
      log_->Debugf("QR code scanned without multidevice enabled");
      put(QRChannelScannedWithoutMultidevice);
    } else if (const auto* req = std::any_cast<events::PairPasskeyRequest>(&evt)) {
      QRChannelItem item = itemOf("passkey-request");
      item.PasskeyRequest = *req;
      put(std::move(item));
    } else if (const auto* conf = std::any_cast<events::PairPasskeyConfirmation>(&evt)) {
      if (!conf->SkipHandoffUX) {
        QRChannelItem item = itemOf("passkey-confirmation");
        item.PasskeyConfirmation = *conf;
        put(std::move(item));
      } else if (auto cli = cli_.lock()) {
        log_->Debugf("Sending automatic passkey confirmation");
        if (auto r = cli->SendPasskeyConfirmation(ctx_); !r) {
          QRChannelItem item = itemOf("error");
          item.Error = Error::wrap("failed to send passkey confirmation automatically", r.error());
          put(std::move(item));
        }
      }
    } else if (const auto* perr = std::any_cast<events::PairPasskeyError>(&evt)) {
      QRChannelItem item = itemOf("error");
      item.Error = perr->Error;
      put(std::move(item));
    } else if (std::any_cast<events::PairSuccess>(&evt)) {
      finish(QRChannelSuccess);
    } else if (const auto* pe = std::any_cast<events::PairError>(&evt)) {
      QRChannelItem item = itemOf("error");
      item.Error = pe->Error;
      finish(std::move(item));
    } else if (std::any_cast<events::Disconnected>(&evt)) {
      finish(QRChannelTimeout);
    } else if (std::any_cast<events::ClientOutdated>(&evt)) {
      finish(QRChannelClientOutdated);
    } else if (std::any_cast<events::Connected>(&evt) || std::any_cast<events::ConnectFailure>(&evt) ||
               std::any_cast<events::LoggedOut>(&evt) || std::any_cast<events::TemporaryBan>(&evt)) {
      finish(QRChannelErrUnexpectedEvent);
    }
    return true;
  }

 private:
  // An item waits for room without outMu_: the channel refuses items once closed and wakes
  // a waiting put when it closes, so the emitter, finding the channel full, can still take
  // the lock and end linking at once.
  void put(QRChannelItem item) {
    if (closed_.load()) return;
    // Refused only once the channel closed or the reader's context ended: no one reads it.
    (void)output_->send(ctx_, std::move(item));
  }

  // The final item holds outMu_ until the close, so no code lands behind it. Linking has
  // already ended (closed_ is set), so an emitter held up by it has nothing left to emit.
  void putFinalAndClose(QRChannelItem item) {
    std::lock_guard lk(outMu_);
    // As in put: a refused item had no reader left.
    (void)output_->send(ctx_, std::move(item));
    output_->close();
  }

  void removeHandler() {
    // Removal takes the handler list for writing, which the dispatching task holds for reading.
    util::spawn([cli = cli_, id = handlerID_.load()] {
      if (auto c = cli.lock()) c->RemoveEventHandler(id);
    });
  }

  // True for the one caller that closed the channel.
  bool close() {
    if (closed_.exchange(true)) return false;
    {
      std::lock_guard lk(outMu_);
      output_->close();
    }
    removeHandler();
    return true;
  }

  void disconnectClient() {
    if (auto c = cli_.lock()) c->Disconnect();
  }

  void finish(QRChannelItem item) {
    stopQRs_.set();
    if (closed_.exchange(true)) {
      log_->Debugf("Got status {}, but channel is already closed", describe(item));
    } else {
      log_->Debugf("Closing channel with status {}", describe(item));
      putFinalAndClose(std::move(item));
    }
    removeHandler();
  }

  enum class Wake { Elapsed, Stopped, ExpectedDisconnect, ContextDone };

  Wake waitFor(util::Duration d) {
    auto [wctx, cancel] = util::withCancel(ctx_);
    uint64_t stopListener = stopQRs_.onSet([cancel = cancel] { cancel(); });
    uint64_t discListener = 0;
    // Remembered when it happens: the restart after a link clears the flag again as it
    // connects, possibly before this thread wakes, and reading it afterwards would take the
    // expected end for a cancelled context and disconnect the new connection.
    auto disconnectExpected = std::make_shared<std::atomic<bool>>(false);
    if (auto c = cli_.lock()) {
      discListener = conn_->expectedDisconnect_.onSet([cancel = cancel, disconnectExpected] {
        disconnectExpected->store(true);
        cancel();
      });
    }
    bool elapsed = clock_->sleepFor(wctx, d);
    stopQRs_.removeListener(stopListener);
    bool expected = false;
    if (auto c = cli_.lock()) {
      conn_->expectedDisconnect_.removeListener(discListener);
      expected = disconnectExpected->load() || conn_->isExpectedDisconnect();
    } else {
      expected = true;
    }
    cancel();
    if (elapsed) return Wake::Elapsed;
    if (stopQRs_.isSet()) return Wake::Stopped;
    if (expected) return Wake::ExpectedDisconnect;
    return Wake::ContextDone;
  }

  void emitQRs(const std::vector<std::string>& codes) {
    for (size_t i = 0; i < codes.size(); ++i) {
      if (closed_.load()) {
        log_->Debugf("QR code channel is closed, exiting QR emitter");
        return;
      }
      // The code itself stays out of the log: it carries the device's keys.
      log_->Debugf("Emitting QR code {} of {}", i + 1, codes.size());
      const util::Duration timeout = codes.size() - i == 6 ? QRFirstCodeTimeout : QRCodeTimeout;
      bool accepted = false;
      {
        std::lock_guard lk(outMu_);
        if (closed_.load()) return;
        QRChannelItem item = itemOf("code");
        item.Code = codes[i];
        item.Timeout = timeout;
        accepted = output_->trySend(std::move(item));
      }
      if (!accepted) {
        log_->Debugf("Output channel didn't accept code, exiting QR emitter");
        if (close()) disconnectClient();
        return;
      }
      switch (waitFor(timeout)) {
        case Wake::Elapsed:
          continue;
        case Wake::Stopped:
          log_->Debugf("Got signal to stop QR emitter");
          return;
        case Wake::ExpectedDisconnect:
          log_->Debugf("Client is expected to disconnect, stopping QR emitter");
          return;
        case Wake::ContextDone:
          log_->Debugf("Context is done, stopping QR emitter");
          if (close()) disconnectClient();
          return;
      }
    }
    if (closed_.exchange(true)) {
      log_->Debugf("Ran out of QR codes, but channel is already closed");
      return;
    }
    log_->Debugf("Ran out of QR codes, closing channel with status {} and disconnecting client",
                 QRChannelTimeout.Event);
    putFinalAndClose(QRChannelTimeout);
    removeHandler();
    disconnectClient();
  }

  std::weak_ptr<Client> cli_;
  Connection* conn_;
  util::Clock* clock_;
  util::log::LoggerPtr log_;
  Context ctx_;
  std::atomic<uint32_t> handlerID_{0};
  std::atomic<bool> closed_{false};
  std::mutex outMu_;
  QRChannel output_;
  util::ResettableEvent stopQRs_;
};

Result<QRChannel> Client::GetQRChannel(const Context& ctx) {
  if (IsConnected()) return util::fail(Error(ErrQRAlreadyConnected));
  if (Store->ID()) return util::fail(Error(ErrQRStoreContainsID));
  auto ch = std::make_shared<qrChannel>(shared_from_this(), core(), *conn_, ctx);
  ch->setHandlerID(AddEventHandlerWithSuccessStatus([ch](const Event& e) { return ch->handleEvent(e); }));
  return ch->output();
}

}  // namespace parlo
