#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parlo/http/http_client.h"
#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "pkg/events/interfaces/producer.h"
#include "pkg/logger/logger.h"

namespace meridian::events::webhook {

struct WebhookOptions {
  int maxRetries = 5;
  std::chrono::seconds retryInterval{30};
  // Bounds of one POST: a receiver that accepts and never answers costs one attempt, not a
  // task for ever.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  // Only logged, so a receiver cannot make the gateway hold a large answer.
  size_t maxResponseBytes = size_t{1} << 20;
};

// Posts each event to the process-wide webhook URL and to the instance's own URL, each on its
// own with retries, and returns at once. Connections to the receivers are kept alive between
// posts, and many posts may be in flight at once.
class WebhookProducer final : public Producer {
 public:
  // `clock` paces the waits between attempts; it and `loggerWrapper` must outlive the producer.
  WebhookProducer(std::string url, logger::LoggerManager& loggerWrapper,
                  parlo::util::Clock& clock = parlo::util::Clock::real(), WebhookOptions opts = {});
  // Ends the waits of posts still retrying and waits for their tasks.
  ~WebhookProducer() override;
  WebhookProducer(const WebhookProducer&) = delete;
  WebhookProducer& operator=(const WebhookProducer&) = delete;

  parlo::util::Result<void> CreateGlobalQueues() override;
  // third: the instance's webhook URL (may be empty); fourth: the instance id. Never fails.
  parlo::util::Result<void> Produce(std::string_view queueName, std::string_view payload, std::string_view instanceUrl,
                                    std::string_view instanceId) override;
  // The same; every post and retry of the event reads the one shared text.
  parlo::util::Result<void> ProduceShared(std::string_view queueName, const std::shared_ptr<const std::string>& payload,
                                          std::string_view instanceUrl, std::string_view instanceId) override;

  // Posts the body, trying up to maxRetries times with retryInterval after every failed try.
  void sendWebhookWithRetry(const std::string& url, const std::string& body, int maxRetries,
                            parlo::util::Duration retryInterval, const std::string& userID);

  struct Answer {
    long status = 0;
    std::string body;
  };
  // One POST; a status outside 2xx is a failure.
  parlo::util::Result<Answer> sendWebhook(const std::string& url, const std::string& body, const std::string& userID);

  // Blocks until no post task is running.
  void waitIdle();
  // The same, given up when ctx ends; true when no post is running.
  bool waitIdle(const parlo::util::Context& ctx);

 private:
  using Body = std::shared_ptr<const std::string>;
  void startPost(std::string url, Body body, std::string userID);
  // Attempts up to maxRetries, each failed one followed by a wait; `first` is the outcome of
  // the first attempt when it was already made.
  void retry(const std::string& url, const Body& body, int maxRetries, parlo::util::Duration retryInterval,
             const std::string& userID, std::optional<parlo::util::Result<Answer>> first);
  void logSent(const std::string& userID, const std::string& url, const Answer& a);
  // A POST whose body is read from the shared text, not copied into the request.
  parlo::http::Request request(std::string url, const Body& body) const;
  parlo::util::Result<Answer> post(const std::string& url, const Body& body);
  static parlo::util::Result<Answer> answerOf(parlo::util::Result<parlo::http::Response> resp);
  // One post is over, delivered or given up.
  void finished();

  const std::string url_;
  logger::LoggerManager& loggerWrapper_;
  parlo::util::Clock& clock_;
  const WebhookOptions opts_;
  parlo::http::Pool pool_;
  parlo::util::Context ctx_;
  parlo::util::CancelFunc cancel_;
  parlo::util::Mutex mu_;
  parlo::util::CondVar idle_;
  size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace meridian::events::webhook
