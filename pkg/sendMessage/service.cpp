/*
 * Finds a connected client for an instance, turns recipient text into an address, and runs the
 * attempt loop that a send can be wrapped in. The loop takes its client from the retrying
 * connection check, which repeats the plain check and asks the runtime to reconnect in between;
 * the message is then built and sent on that same client. Recipient checking either borrows the
 * client a send already holds or looks one up, and every route through it ends in the same address
 * parsing. Dependencies are settled in the constructor, and the waits here run on the clock held
 * there.
 */
#include "pkg/sendMessage/service.h"

#include <fmt/chrono.h>

#include "parlo/util/context.h"
#include "parlo/util/worker_pool.h"
#include "pkg/utils/utils.h"

namespace meridian::sendmessage {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;
namespace types = parlo::types;

namespace {

// Matches the server name anywhere after an "@", not only at the end of the text.
bool holdsServer(std::string_view number, std::string_view server) {
  return number.find("@" + std::string(server)) != std::string_view::npos;
}

}  // namespace

// Only spawn and clock get a fallback here. The config, logger manager and runtime pointers are
// dereferenced later without a null check, so the caller must set them.
sendService::sendService(SendServiceDeps deps) : deps_(std::move(deps)) {
  // An empty std::function throws when called, so a missing spawn is replaced before first use.
  if (!deps_.spawn) deps_.spawn = [](std::function<void()> job) { parlo::util::spawn(std::move(job)); };
  if (deps_.clock == nullptr) deps_.clock = &parlo::util::Clock::real();
}

std::unique_ptr<sendService> NewSendService(SendServiceDeps deps) {
  return std::make_unique<sendService>(std::move(deps));
}

bool namesGroup(std::string_view number) { return holdsServer(number, types::GroupServer); }

// Tests the two error identities first, then searches the text, so a wrapped message such as
// "send: client disconnected" counts too. The search is case-sensitive.
bool isDisconnection(const Error& err) {
  if (err.is(ErrClientDisconnected) || err.is(ErrNoActiveSession)) return true;
  // Errors of the layers below carry these texts without the identities.
  const std::string& t = err.message();
  return t.find("client disconnected") != std::string::npos || t.find("no active session") != std::string::npos;
}

Result<std::shared_ptr<InstanceClient>> ensureClientConnected(const ClientPointer& clients,
                                                              parlo_service::ParloService& runtime, logger::Logger& l,
                                                              parlo::util::Clock& clock, const std::string& id) {
  // The shared check receives the start and the wait as callbacks, which keeps the two-second
  // pause on the caller's clock.
  return instance::ensureConnectedClient(
      l, id, clients, [&runtime](const std::string& i) { return runtime.StartInstance(i); },
      [&clock] { clock.sleepFor(parlo::util::Context(), std::chrono::seconds(2)); });
}

Result<std::shared_ptr<InstanceClient>> sendService::ensureClientConnected(const std::string& id) {
  // The namespace qualifier is needed: inside the class the plain name finds the member functions
  // and hides the free function.
  return sendmessage::ensureClientConnected(deps_.clientPointer, *deps_.parloService, log(id), clock(), id);
}

Result<std::shared_ptr<InstanceClient>> sendService::ensureClientConnectedWithRetry(const std::string& id,
                                                                                    int maxRetries) {
  return ensureClientConnectedWithRetry(id, maxRetries, {});
}

// With maxRetries 2 and a client that stays disconnected, accepted reconnections give waits of 3
// and 2 seconds after the first check and 3 after the second, 8 in all, before the last check's
// error is returned.
Result<std::shared_ptr<InstanceClient>> sendService::ensureClientConnectedWithRetry(const std::string& id,
                                                                                    int maxRetries,
                                                                                    std::string_view lineBefore) {
  auto& l = log(id);
  int attempt = 1;
  // With zero or fewer attempts there is no attempt line to join, so the caller's line is written
  // alone before failing.
  if (attempt > maxRetries) {
    if (!lineBefore.empty()) l.LogInfoLines({lineBefore});
    return fail(Error(fmt::format("failed to connect client after {} attempts", maxRetries)));
  }
  for (;;) {
    if (attempt == 1 && !lineBefore.empty()) {
      l.LogInfoLines({lineBefore, fmt::format("[{}] Connection attempt {}/{}", id, attempt, maxRetries)});
    } else {
      l.LogInfo("[{}] Connection attempt {}/{}", id, attempt, maxRetries);
    }
    auto client = ensureClientConnected(id);
    if (client) return client;
    const Error err = client.error();
    // Compares identities only, unlike isDisconnection, which also reads the text. Any other error
    // ends the loop on the attempt where it occurs.
    const bool retryable = err.is(ErrClientDisconnected) || err.is(ErrNoActiveSession);
    if (retryable) {
      l.LogWarn("[{}] Client disconnected on attempt {}/{}, attempting reconnection...", id, attempt, maxRetries);
      // A refused reconnection is logged but does not end the loop; it only skips the 3-second
      // wait. The request is made on the last attempt too, so a caller that tries again, as
      // sendWithRetry does, comes after it.
      if (auto r = deps_.parloService->ReconnectClient(id); !r) {
        l.LogError("[{}] Failed to reconnect client on attempt {}: {}", id, attempt, r.error().message());
      } else {
        l.LogInfo("[{}] Reconnection initiated on attempt {}, waiting 3 seconds...", id, attempt);
        clock().sleepFor(parlo::util::Context(), std::chrono::seconds(3));
      }
    }
    if (!retryable || attempt >= maxRetries) {
      l.LogError("[{}] Failed to ensure client connection after {} attempts: {}", id, attempt, err.message());
      return fail(err);
    }
    // Grows with the attempt number: 2 seconds after the first, 4 after the second. It is added to
    // the reconnection wait above.
    const auto wait = std::chrono::seconds(2 * attempt);
    l.LogInfo("[{}] Waiting {} before retry attempt {}", id, wait, attempt + 1);
    clock().sleepFor(parlo::util::Context(), wait);
    ++attempt;
  }
}

Result<types::JID> validateMessageFields(const std::string& number, std::optional<bool> formatJid) {
  // Every branch ends in one address text parsed once; the text made by CreateJID is final
  // (CreateJID leaves a full address as it is), so it is not made again.
  std::string text = number;
  bool made = false;
  if (!formatJid.value_or(true)) {
    // A bare number is addressed as written: the country rules of the normalisation below
    // (a Brazilian mobile's ninth digit, the Mexican and Argentine prefixes) are what the
    // flag turns off.
    const size_t digitsFrom = number.rfind('+', 0) == 0 ? 1 : 0;
    // The size test is needed because the digit search also finds nothing wrong with an empty text
    // or a lone "+". Text that is not bare falls through to the parse at the end unchanged.
    const bool bare =
        number.size() > digitsFrom && number.find_first_not_of("0123456789", digitsFrom) == std::string::npos;
    if (bare) {
      auto jid = types::ParseJID(number + "@" + std::string(types::DefaultUserServer));
      if (!jid) return fail(Error("could not parse formatted phone"));
      return *jid;
    }
  } else {
    std::string candidate = number;
    // Cutting at the "@" hands CreateJID just the user part, so the number rules apply to it; a
    // full address would be left as it is.
    if (holdsServer(number, types::DefaultUserServer)) candidate = number.substr(0, number.find('@'));
    auto created = utils::CreateJID(candidate);
    if (created) {
      text = *created;
      made = true;
    } else {
      // When CreateJID refuses the text, the original number is parsed instead, and its printed
      // form goes through the final parse.
      auto [jid, valid] = utils::ParseJID(number);
      if (!valid) return fail(Error("could not parse phone: " + number));
      text = jid.String();
    }
  }
  auto [jid, valid] = made ? utils::ParseAddress(text) : utils::ParseJID(text);
  if (!valid) return fail(Error("could not parse formatted phone"));
  return jid;
}

Result<types::JID> sendService::validateAndCheckUserExists(const std::string& number, std::optional<bool> formatJid,
                                                           const instance::Instance& inst) {
  return checkedRecipient(nullptr, number, formatJid, inst);
}

Result<types::JID> sendService::validateAndCheckUserExists(InstanceClient& client, const std::string& number,
                                                           std::optional<bool> formatJid,
                                                           const instance::Instance& inst) {
  return checkedRecipient(&client, number, formatJid, inst);
}

Result<types::JID> sendService::checkedRecipient(InstanceClient* known, const std::string& number,
                                                 std::optional<bool> formatJid, const instance::Instance& inst) {
  auto& l = log(inst.Id);
  if (!config().CheckUserExists) {
    l.LogDebug("[{}] User existence check disabled by configuration", inst.Id);
    return validateMessageFields(number, formatJid);
  }
  // Groups, broadcasts, newsletters and lid addresses are not phone numbers, so they skip the
  // registry query and need no client.
  if (namesGroup(number) || number.find("@broadcast") != std::string::npos ||
      number.find("@newsletter") != std::string::npos || number.find("@lid") != std::string::npos) {
    return validateMessageFields(number, formatJid);
  }
  // Owns the looked-up client until the function returns, since known is only a raw pointer into
  // it.
  std::shared_ptr<InstanceClient> found;
  if (known == nullptr) {
    auto client = ensureClientConnected(inst.Id);
    if (!client) return fail(Error::wrap("failed to connect client", client.error()));
    found = std::move(*client);
    known = found.get();
  }
  auto check = checkSingleUserExists(*known, number, false, inst.Id);
  // A query that fails, as opposed to one that answers "not registered", does not block the send:
  // the number goes on unverified.
  if (!check) {
    l.LogWarn("[{}] Failed to check user existence: {}", inst.Id, check.error().message());
    return validateMessageFields(number, formatJid);
  }
  // The number is tried as written first and then normalised. On this second try a failed query
  // and a negative answer both end as "not registered".
  if (!check->found) {
    l.LogInfo("[{}] User not found with formatJid=false, trying with formatJid=true", inst.Id);
    check = checkSingleUserExists(*known, number, true, inst.Id);
    if (!check || !check->found) return fail(Error("number " + number + " is not registered on WhatsApp"));
  }
  l.LogInfo("[{}] Number {} verified as valid WhatsApp user, using remoteJID: {}", inst.Id, number, check->jid);
  // Passing false keeps the number rules from rewriting an address the server has just confirmed.
  return validateMessageFields(check->jid, false);
}

Result<sendService::UserCheck> sendService::checkSingleUserExists(InstanceClient& client, const std::string& number,
                                                                  std::optional<bool> formatJid, const std::string&) {
  auto prepared = utils::PrepareNumbersForWhatsAppCheck({number}, formatJid);
  if (!prepared) return fail(Error::wrap("failed to prepare number for WhatsApp check", prepared.error()));
  const std::string phone = prepared->empty() ? std::string() : prepared->front();
  auto results = client.IsOnWhatsApp(parlo::util::Context(), *prepared);
  if (!results) {
    return fail(Error::wrap("failed to check if number " + phone + " exists on WhatsApp", results.error()));
  }
  if (results->empty()) return fail(Error("number " + phone + " not found in WhatsApp response"));
  const auto& first = results->front();
  // Not being registered is a successful result with found false; errors are kept for a failed
  // preparation or query and an empty answer. The caller relies on this difference.
  if (!first.IsIn) return UserCheck{};
  return UserCheck{first.JID.String(), true};
}

Result<MessageSendStruct> sendService::sendWithRetry(const instance::Instance& inst, int maxRetries,
                                                     const std::string& kind, const std::string& failText,
                                                     const BuildMessage& build, const SendBuilt& send) {
  auto& l = log(inst.Id);
  // With maxRetries 3, dropped sends wait 1 and then 2 seconds, and the third failure is returned
  // as it is. Failed client checks and builds move on without a wait here.
  for (int n = 1; n <= maxRetries; ++n) {
    // This attempt's line goes out with the connection check's first line, logged next.
    auto client =
        ensureClientConnectedWithRetry(inst.Id, 2, fmt::format("[{}] {} attempt {}/{}", inst.Id, kind, n, maxRetries));
    if (!client) {
      if (n == maxRetries) return fail(client.error());
      continue;
    }
    // Built anew on each attempt, because send takes over the message and the client may differ
    // from the previous one.
    auto message = build(**client);
    if (!message) {
      if (n == maxRetries) return fail(message.error());
      continue;
    }
    auto sent = send(*client, std::move(*message));
    if (sent) {
      l.LogInfo("[{}] {} successful on attempt {}", inst.Id, kind, n);
      return sent;
    }
    if (!isDisconnection(sent.error())) return sent;
    l.LogWarn("[{}] {} failed due to disconnection on attempt {}/{}: {}", inst.Id, kind, n, maxRetries,
              sent.error().message());
    if (n == maxRetries) return sent;
    const auto wait = std::chrono::seconds(n);
    l.LogInfo("[{}] Waiting {} before retry", inst.Id, wait);
    clock().sleepFor(parlo::util::Context(), wait);
  }
  // Reached only when maxRetries is below 1, since the last pass of the loop returns on every
  // path.
  return fail(Error(failText));
}

}  // namespace meridian::sendmessage
