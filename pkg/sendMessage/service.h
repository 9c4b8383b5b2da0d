#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/util/clock.h"
#include "parlo/util/error.h"
#include "pkg/config/config.h"
#include "pkg/instance/client_check.h"
#include "pkg/instance/model.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/interfaces/client.h"
#include "pkg/parlo/service/interfaces/service.h"
#include "pkg/sendMessage/media/fetch.h"
#include "pkg/sendMessage/media/preparation.h"
#include "pkg/sendMessage/model.h"
#include "pkg/sendMessage/model_media.h"

namespace meridian::poll {
class PollService;
}

namespace meridian::sendmessage {

// The texts the client checks fail with; the send retries look for the first two.
using instance::ErrClientDisconnected;
using instance::ErrNoActiveSession;
// The caller closed the connection during a send's typing delay: the message was not sent.
inline const parlo::util::ErrorCode ErrCallerGone{"the caller went away during the typing delay"};
// The longest typing delay a send waits; a longer one waits this long.
inline constexpr std::chrono::minutes MaxTypingDelay{5};

// The send and message services reach an instance's client through the one seam to it.
using parlo_service::ClientPointer;
using parlo_service::InstanceClient;

// One operation per /send route. Each sends one message from the caller's instance and
// answers what was sent.
class SendService {
 public:
  virtual ~SendService() = default;
  virtual parlo::util::Result<MessageSendStruct> SendContact(const ContactStruct& data,
                                                             const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendLink(const LinkStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendLocation(const LocationStruct& data,
                                                              const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendMediaFile(const MediaStruct& data, const parlo::util::Bytes& file,
                                                               const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendMediaUrl(const MediaStruct& data,
                                                              const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendPoll(const PollStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendStatusMediaFile(const StatusMediaStruct& data,
                                                                     const parlo::util::Bytes& file,
                                                                     const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendStatusMediaUrl(const StatusMediaStruct& data,
                                                                    const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendStatusText(const StatusTextStruct& data,
                                                                const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendSticker(const StickerStruct& data,
                                                             const instance::Instance& inst) = 0;
  virtual parlo::util::Result<MessageSendStruct> SendText(const TextStruct& data, const instance::Instance& inst) = 0;
};

// How link previews are fetched on a caller's behalf.
struct LinkPreviewOptions {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  // The most read of the page and of its preview image.
  size_t maxPageBytes = size_t(5) << 20;
  size_t maxImageBytes = size_t(5) << 20;
  // Sent with both fetches: some sites refuse clients that name none. The process sets it
  // to "Meridian/" and its version.
  std::string userAgent = "Meridian";
};

// What the send service works with; all of it must outlive the service.
struct SendServiceDeps {
  ClientPointer clientPointer;
  parlo_service::ParloService* parloService = nullptr;
  const config::Config* config = nullptr;
  logger::LoggerManager* loggerWrapper = nullptr;
  // Every wait of a send (start-up, reconnection, retry and typing pauses) runs on it.
  parlo::util::Clock* clock = &parlo::util::Clock::real();
  // How the event publishing of a send is started; the request does not wait for it.
  std::function<void(std::function<void()>)> spawn;
  LinkPreviewOptions linkPreview;
  // Where the options of a sent poll are kept for its votes to be checked against; none
  // keeps none.
  poll::PollService* polls = nullptr;
  // Bounds of media preparation (tools, converter, previews) and of media downloads.
  media::PreparationLimits mediaPreparation;
  media::FetchLimits mediaDownload;
};

// The one send service of the process, shared by every request; it keeps no per-request
// state. The kinds' sends are built from the steps below: a client check, the message, and
// the pipeline SendMessage, inside sendWithRetry when the kind survives dropped connections.
class sendService : public SendService {
 public:
  explicit sendService(SendServiceDeps deps);

  parlo::util::Result<MessageSendStruct> SendLink(const LinkStruct& data, const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendText(const TextStruct& data, const instance::Instance& inst) override;
  // The media, sticker, location, contact, poll and status sends (service_media.cpp).
  parlo::util::Result<MessageSendStruct> SendContact(const ContactStruct& data,
                                                     const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendLocation(const LocationStruct& data,
                                                      const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendMediaFile(const MediaStruct& data, const parlo::util::Bytes& file,
                                                       const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendMediaUrl(const MediaStruct& data, const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendPoll(const PollStruct& data, const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendStatusMediaFile(const StatusMediaStruct& data,
                                                             const parlo::util::Bytes& file,
                                                             const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendStatusMediaUrl(const StatusMediaStruct& data,
                                                            const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendStatusText(const StatusTextStruct& data,
                                                        const instance::Instance& inst) override;
  parlo::util::Result<MessageSendStruct> SendSticker(const StickerStruct& data,
                                                     const instance::Instance& inst) override;

  // The live, connected client of the instance. An instance without a client is started
  // and given two seconds to connect; a present but disconnected one fails at once with
  // "client disconnected".
  parlo::util::Result<std::shared_ptr<InstanceClient>> ensureClientConnected(const std::string& instanceId);
  // ensureClientConnected up to maxRetries times, asking the runtime to reconnect after each
  // disconnection and waiting between the checks.
  parlo::util::Result<std::shared_ptr<InstanceClient>> ensureClientConnectedWithRetry(const std::string& instanceId,
                                                                                      int maxRetries);
  // The same, its first attempt's line written together with `lineBefore` (an INFO line of
  // the caller's, logged just before), when that is not empty: one write for both.
  parlo::util::Result<std::shared_ptr<InstanceClient>> ensureClientConnectedWithRetry(const std::string& instanceId,
                                                                                      int maxRetries,
                                                                                      std::string_view lineBefore);
  // The recipient of a send, checked against WhatsApp's registry when CHECK_USER_EXISTS is
  // on and the number is a phone number; the client is looked up only for that check.
  parlo::util::Result<parlo::types::JID> validateAndCheckUserExists(const std::string& number,
                                                                    std::optional<bool> formatJid,
                                                                    const instance::Instance& inst);
  // The same, checked on the client the send already holds.
  parlo::util::Result<parlo::types::JID> validateAndCheckUserExists(InstanceClient& client, const std::string& number,
                                                                    std::optional<bool> formatJid,
                                                                    const instance::Instance& inst);
  struct UserCheck {
    std::string jid;
    bool found = false;
  };
  parlo::util::Result<UserCheck> checkSingleUserExists(InstanceClient& client, const std::string& number,
                                                       std::optional<bool> formatJid, const std::string& instanceId);

  // The send pipeline every /send route but the status posts ends in. messageType names the
  // field of `message` the caller filled ("ExtendedTextMessage", "ImageMessage", ...); the
  // message gets the reply, forwarding and mention context of its kind in place. The caller
  // has ensured a connected client. Publishes a "SendMessage" event in the background.
  // This form looks the client up in the registry.
  parlo::util::Result<MessageSendStruct> SendMessage(const instance::Instance& inst,
                                                     std::shared_ptr<WAWebProtobufsE2E::Message> message,
                                                     const std::string& messageType, const SendDataStruct& data);
  // The same on the connected client the caller found, so a request looks its client up once.
  parlo::util::Result<MessageSendStruct> SendMessage(const instance::Instance& inst,
                                                     std::shared_ptr<InstanceClient> client,
                                                     std::shared_ptr<WAWebProtobufsE2E::Message> message,
                                                     const std::string& messageType, const SendDataStruct& data);

  // The retry frame of the sends that survive a dropped connection (text, link, media,
  // poll): up to maxRetries attempts, each starting with a retrying client check, then
  // `build` (a failure of which moves on to the next attempt at once) and `send`, both on the
  // client that check found. Only a
  // send failure whose text holds "client disconnected" or "no active session" is tried
  // again, after attempt-number seconds. kind names the send in the logs ("SendText");
  // failText is the text when no attempt ran ("failed to send text after 0 attempts").
  using BuildMessage =
      std::function<parlo::util::Result<std::shared_ptr<WAWebProtobufsE2E::Message>>(InstanceClient& client)>;
  using SendBuilt = std::function<parlo::util::Result<MessageSendStruct>(const std::shared_ptr<InstanceClient>& client,
                                                                         std::shared_ptr<WAWebProtobufsE2E::Message>)>;
  parlo::util::Result<MessageSendStruct> sendWithRetry(const instance::Instance& inst, int maxRetries,
                                                       const std::string& kind, const std::string& failText,
                                                       const BuildMessage& build, const SendBuilt& send);

  const config::Config& config() const { return *deps_.config; }
  logger::Logger& log(const std::string& instanceId) { return deps_.loggerWrapper->GetLogger(instanceId); }
  parlo::util::Clock& clock() { return *deps_.clock; }
  const ClientPointer& clientPointer() const { return deps_.clientPointer; }
  const LinkPreviewOptions& linkPreview() const { return deps_.linkPreview; }

 private:
  // validateAndCheckUserExists on `known`, or on the client it looks up when that is null.
  parlo::util::Result<parlo::types::JID> checkedRecipient(InstanceClient* known, const std::string& number,
                                                          std::optional<bool> formatJid,
                                                          const instance::Instance& inst);
  // Builds the "SendMessage" envelope of a sent message and starts its publishing.
  parlo::util::Result<void> publish(const instance::Instance& inst, InstanceClient& client,
                                    const MessageSendStruct& sent, const std::string& messageType);

  // The attempt loop of a media send: from the bytes at hand, or (file null) from data.Url.
  parlo::util::Result<MessageSendStruct> sendMediaAttempts(const MediaStruct& data, const parlo::util::Bytes* file,
                                                           const instance::Instance& inst);
  parlo::util::Result<MessageSendStruct> sendStatusMedia(InstanceClient& client, const StatusMediaStruct& data,
                                                         const parlo::util::Bytes& file,
                                                         const instance::Instance& inst);
  // Sends a status post to "status@broadcast", builds its record and publishes "SendStatus".
  parlo::util::Result<MessageSendStruct> sendStatus(const instance::Instance& inst, InstanceClient& client,
                                                    std::shared_ptr<WAWebProtobufsE2E::Message> message,
                                                    const std::string& id, const std::string& type,
                                                    const std::string& kind);
  void sendStatusWebhook(const MessageSendStruct& sent, const instance::Instance& inst, const std::string& kind);
  // Keeps the option hashes of a sent poll; a failure is logged, the send stands.
  void keepPollOptions(const instance::Instance& inst, const std::string& pollId,
                       const std::vector<std::string>& options);

  SendServiceDeps deps_;
};

// The client check that opens every send and message operation (see
// sendService::ensureClientConnected); the message service shares it.
parlo::util::Result<std::shared_ptr<InstanceClient>> ensureClientConnected(const ClientPointer& clients,
                                                                           parlo_service::ParloService& runtime,
                                                                           logger::Logger& log,
                                                                           parlo::util::Clock& clock,
                                                                           const std::string& instanceId);

// Recipient text to address: normalised by the number rules unless formatJid is false.
parlo::util::Result<parlo::types::JID> validateMessageFields(const std::string& number, std::optional<bool> formatJid);

// Whether the error's text says the connection dropped under the send.
bool isDisconnection(const parlo::util::Error& err);

// Whether a recipient text names a group, and whether it needs no registry check.
bool namesGroup(std::string_view number);

std::unique_ptr<sendService> NewSendService(SendServiceDeps deps);

}  // namespace meridian::sendmessage
