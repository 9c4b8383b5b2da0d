#pragma once

// The passkey ceremonies in progress, one per instance. A ceremony is reached by its token,
// which is the only credential of the ceremony endpoints, so tokens are random and short-lived.
#include <map>
#include <optional>
#include <string>

#include "parlo/util/clock.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::passkey::ceremony {

inline constexpr const char* StageChallenge = "challenge";
inline constexpr const char* StageAwaitingConfirmation = "awaiting_confirmation";
inline constexpr const char* StageConfirmation = "confirmation";
inline constexpr const char* StageConfirmed = "confirmed";
inline constexpr const char* StageError = "error";

// How long a ceremony lives after its start or its latest change.
inline constexpr parlo::util::Duration CeremonyLifetime = std::chrono::minutes(5);

struct State {
  std::string Stage;
  std::string PublicKey;  // the service's request options as raw JSON; may be empty
  std::string Code;
  bool SkipHandoffUX = false;
  std::string Error;
};

// The state as the ceremony endpoint answers it: members sorted by name, the empty optional
// ones left out, the request options embedded as JSON.
std::string stateJson(const State& s);

class Store {
 public:
  explicit Store(parlo::util::Clock& clock = parlo::util::Clock::real()) : clock_(clock) {}

  // Opens a ceremony for the instance, ending any earlier one at once; returns its token.
  std::string Start(const std::string& instanceId, std::string publicKey);
  void SetConfirmation(const std::string& instanceId, const std::string& code, bool skipHandoffUX);
  void SetAwaitingConfirmation(const std::string& instanceId);
  void SetConfirmed(const std::string& instanceId);
  void SetError(const std::string& instanceId, const std::string& message);
  void Clear(const std::string& instanceId);

  struct TokenState {
    std::string instanceId;
    State state;
  };
  struct InstanceState {
    std::string token;
    State state;
  };
  std::optional<TokenState> Lookup(const std::string& token);
  std::optional<std::string> InstanceForToken(const std::string& token) const;
  std::optional<InstanceState> StateByInstance(const std::string& instanceId) const;
  // A live ceremony that has not failed.
  bool HasActiveByInstance(const std::string& instanceId) const;

 private:
  struct Entry {
    std::string instanceID;
    State state;
    parlo::util::TimePoint expiresAt;
  };
  void prune(parlo::util::TimePoint now) REQUIRES(mu_);
  template <typename F>
  void change(const std::string& instanceId, F&& apply) EXCLUDES(mu_);
  bool live(const Entry& e) const { return !(clock_.now() > e.expiresAt); }

  parlo::util::Clock& clock_;
  mutable parlo::util::SharedMutex mu_;
  std::map<std::string, Entry> byToken_ GUARDED_BY(mu_);
  std::map<std::string, std::string> byInst_ GUARDED_BY(mu_);
};

}  // namespace meridian::passkey::ceremony
