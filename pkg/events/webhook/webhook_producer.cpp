#include "pkg/events/webhook/webhook_producer.h"

#include "parlo/util/context_wait.h"
#include "parlo/util/mutex.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"

namespace meridian::events::webhook {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

WebhookProducer::WebhookProducer(std::string url, logger::LoggerManager& loggerWrapper, parlo::util::Clock& clock,
                                 WebhookOptions opts)
    : url_(std::move(url)), loggerWrapper_(loggerWrapper), clock_(clock), opts_(opts) {
  std::tie(ctx_, cancel_) = parlo::util::withCancel(parlo::util::withClock(parlo::util::Context(), clock_));
}

WebhookProducer::~WebhookProducer() {
  cancel_();
  waitIdle();
}

Result<void> WebhookProducer::CreateGlobalQueues() { return ok(); }

Result<void> WebhookProducer::Produce(std::string_view queueName, std::string_view payload,
                                      std::string_view instanceUrl, std::string_view instanceId) {
  if (queueName.find('.') == std::string_view::npos) return ok();
  return ProduceShared(queueName, std::make_shared<const std::string>(payload), instanceUrl, instanceId);
}

Result<void> WebhookProducer::ProduceShared(std::string_view queueName,
                                            const std::shared_ptr<const std::string>& payload,
                                            std::string_view instanceUrl, std::string_view instanceId) {
  // Per-instance queue names always hold a "."; the bare "sendstatus" never reaches a webhook.
  if (queueName.find('.') == std::string_view::npos) return ok();
  if (!url_.empty()) startPost(url_, payload, std::string(instanceId));
  if (!instanceUrl.empty()) startPost(std::string(instanceUrl), payload, std::string(instanceId));
  return ok();
}

void WebhookProducer::startPost(std::string url, Body body, std::string userID) {
  {
    parlo::util::MutexLock lk(mu_);
    ++running_;
  }
  if (opts_.maxRetries < 1) {
    retry(url, body, opts_.maxRetries, opts_.retryInterval, userID, std::nullopt);
    finished();
    return;
  }
  // The first attempt goes out on this thread over a kept-alive connection; its answer comes
  // on the pool's thread. Only a failed attempt takes a task of its own, for the waits and
  // the attempts left.
  pool_.start(ctx_, request(std::move(url), body),
              [this, body, userID = std::move(userID)](parlo::http::Request req, Result<parlo::http::Response> resp) {
                auto first = answerOf(std::move(resp));
                if (first) {
                  logSent(userID, req.url, *first);
                  finished();
                  return;
                }
                bool started = parlo::util::spawn(
                    [this, url = std::move(req.url), body, userID, first = std::move(first)]() mutable {
                      retry(url, body, opts_.maxRetries, opts_.retryInterval, userID, std::move(first));
                      finished();
                    });
                if (!started) finished();
              });
}

void WebhookProducer::finished() {
  parlo::util::MutexLock lk(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void WebhookProducer::logSent(const std::string& userID, const std::string& url, const Answer& a) {
  loggerWrapper_.GetLogger(userID).LogInfo("[{}] webhook sent successfully - url: {}, status: {}, response: {}", userID,
                                           parlo::util::WithoutCredentials(url), a.status, a.body);
}

void WebhookProducer::sendWebhookWithRetry(const std::string& url, const std::string& body, int maxRetries,
                                           parlo::util::Duration retryInterval, const std::string& userID) {
  retry(url, std::make_shared<const std::string>(body), maxRetries, retryInterval, userID, std::nullopt);
}

void WebhookProducer::retry(const std::string& url, const Body& body, int maxRetries,
                            parlo::util::Duration retryInterval, const std::string& userID,
                            std::optional<Result<Answer>> first) {
  auto& log = loggerWrapper_.GetLogger(userID);
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    auto r = first ? std::move(*first) : post(url, body);
    first.reset();
    if (r) {
      logSent(userID, url, *r);
      return;
    }
    log.LogWarn("[{}] webhook failed - url: {}, attempt: {}, error: {}", userID, parlo::util::WithoutCredentials(url),
                attempt, r.error().message());
    // The producer is going away: the event is given up like one that failed every try.
    if (!clock_.sleepFor(ctx_, retryInterval)) break;
  }
  log.LogError("[{}] webhook failed after maximum retries - url: {}", userID, parlo::util::WithoutCredentials(url));
}

parlo::http::Request WebhookProducer::request(std::string url, const Body& body) const {
  parlo::http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  // Sent from the one shared text, with no copy. Not through a body source: curl sends a body
  // it holds in memory again on a fresh connection when a kept-alive one turns out closed, and
  // a post read from a source failed there instead and waited for its next try.
  req.sharedBody = body;
  req.headers = {{"Content-Type", "application/json"}};
  req.connectTimeout = opts_.connectTimeout;
  req.totalTimeout = opts_.totalTimeout;
  req.maxResponseBytes = opts_.maxResponseBytes;
  return req;
}

Result<WebhookProducer::Answer> WebhookProducer::answerOf(Result<parlo::http::Response> resp) {
  if (!resp) return fail(resp.error());
  if (!resp->ok()) return fail(Error("received non-2xx response: " + resp->statusLine));
  return Answer{resp->status, std::move(resp->body)};
}

Result<WebhookProducer::Answer> WebhookProducer::sendWebhook(const std::string& url, const std::string& body,
                                                             const std::string& /*userID*/) {
  return post(url, std::make_shared<const std::string>(body));
}

Result<WebhookProducer::Answer> WebhookProducer::post(const std::string& url, const Body& body) {
  return answerOf(pool_.perform(ctx_, request(url, body)));
}

void WebhookProducer::waitIdle() {
  parlo::util::MutexLock lk(mu_);
  idle_.wait(lk, [&]() REQUIRES(mu_) { return running_ == 0; });
}

bool WebhookProducer::waitIdle(const parlo::util::Context& ctx) {
  return parlo::util::waitUntil(mu_, idle_, ctx, [this]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace meridian::events::webhook
