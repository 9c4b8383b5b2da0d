#pragma once

#include <memory>
#include <mutex>

#include "parlo/util/error.h"

struct signal_context;

namespace parlo::util {

// An owned libsignal-protocol-c context backed by OpenSSL (secure random, HMAC-SHA256,
// SHA-512, AES-CBC with PKCS#5 padding and AES-CTR). The library calls back into the
// context's lock around every operation that touches shared state, so one context per
// device serialises that device's Signal work; contexts of different devices run in
// parallel.
class SignalContext {
 public:
  static Result<std::unique_ptr<SignalContext>> create();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  signal_context* get() const { return ctx_; }

  // A process-wide context for stateless work (signatures); created on first use.
  static SignalContext& shared();

 private:
  SignalContext() = default;
  friend struct SignalLockAccess;

  signal_context* ctx_ = nullptr;
  std::recursive_mutex lock_;
};

}  // namespace parlo::util
