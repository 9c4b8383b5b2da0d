/*
 * Records for the life of a connection: login and its refusal, keep-alive, stream errors, offline
 * sync and pairing by code or passkey. Reasons arrive as numbers in two enums, each with its own
 * String overload. Events that end the connection for good share no base class; they are
 * recognised by a method that the PermanentDisconnect concept looks for. Each event is described
 * for Boost.Describe, so generic code can walk its members.
 */
#pragma once

// Connection, login and pairing events.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "parlo/types/passkey.h"
#include "parlo/types/time.h"
#include "parlo/util/error.h"

namespace parlo::types::events {

// Why the service refused a login.
enum ConnectFailureReason : std::int64_t {
  // The underlying type is fixed, so a number without a name here can still be stored and passed
  // on.
  ConnectFailureGeneric = 400,
  ConnectFailureLoggedOut = 401,
  ConnectFailureTempBanned = 402,
  ConnectFailureMainDeviceGone = 403,
  ConnectFailureClientOutdated = 405,
  ConnectFailureUnknownLogout = 406,
  ConnectFailureBadUserAgent = 409,
  ConnectFailureCATExpired = 413,
  ConnectFailureCATInvalid = 414,
  ConnectFailureNotFound = 415,
  ConnectFailureClientUnknown = 418,
  ConnectFailureInternalServerError = 500,
  ConnectFailureExperimental = 501,
  ConnectFailureServiceUnavailable = 503,
};
// "<number>: <text>", with "unknown error" for a reason without a text.
std::string String(ConnectFailureReason reason);
// Only the reasons that unlink this device: 401, 403 and 406.
bool IsLoggedOut(ConnectFailureReason reason);
std::string NumberString(ConnectFailureReason reason);

// Why the account is temporarily banned. There is no 105.
enum TempBanReason : std::int64_t {
  // The enumerators are unscoped and land in the namespace, which is why each carries its enum's
  // prefix.
  TempBanSentToTooManyPeople = 101,
  TempBanBlockedByUsers = 102,
  TempBanCreatedTooManyGroups = 103,
  TempBanSentTooManySameMessage = 104,
  TempBanBroadcastList = 106,
};
// The overload is chosen by the enum type; a plain integer converts to neither and must be cast
// first.
std::string String(TempBanReason reason);

// The six events that end the connection for good answer PermanentDisconnectDescription.
template <class T>
concept PermanentDisconnect = requires(const T& e) {
  { e.PermanentDisconnectDescription() } -> std::convertible_to<std::string>;
};

// An event without fields says everything by its type, but is still described so that generic code
// can treat it like the others.
struct Connected {};
BOOST_DESCRIBE_STRUCT(Connected, (), ())

struct Disconnected {};
BOOST_DESCRIBE_STRUCT(Disconnected, (), ())

struct KeepAliveTimeout {
  // Unlike the other keep-alive event, this one carries numbers: the error count and the time of
  // the last success.
  std::int64_t ErrorCount = 0;
  Time LastSuccess;
};
BOOST_DESCRIBE_STRUCT(KeepAliveTimeout, (), (ErrorCount, LastSuccess))

struct KeepAliveRestored {};
BOOST_DESCRIBE_STRUCT(KeepAliveRestored, (), ())

struct LoggedOut {
  // True when the login was refused, false when a running stream ended with "device_removed".
  bool OnConnect = false;
  // Starts as 0, which is none of the named reasons.
  ConnectFailureReason Reason{};
  // This name, const and a result convertible to std::string are what the concept checks. Renaming
  // the method would drop the event from the permanent ones without an error here.
  std::string PermanentDisconnectDescription() const;
};
BOOST_DESCRIBE_STRUCT(LoggedOut, (), (OnConnect, Reason))

struct StreamReplaced {
  std::string PermanentDisconnectDescription() const;
};
BOOST_DESCRIBE_STRUCT(StreamReplaced, (), ())

struct ManualLoginReconnect {};
BOOST_DESCRIBE_STRUCT(ManualLoginReconnect, (), ())

struct TemporaryBan {
  // Within this struct the member String hides the free functions of that name, so its methods
  // must write events::String(Code) to get the reason's text.
  TempBanReason Code{};
  // A length of time, not a point in time. Coarser chrono units convert by themselves: one hour
  // becomes 3600000000000.
  std::chrono::nanoseconds Expire{0};
  // "You've been temporarily banned: <reason>", with ". The ban expires in <expire>" when
  // the expiry is known.
  std::string String() const;
  std::string PermanentDisconnectDescription() const;
};
BOOST_DESCRIBE_STRUCT(TemporaryBan, (), (Code, Expire))

struct ConnectFailure {
  ConnectFailureReason Reason{};
  std::string Message;
  // Copies of the event share this node.
  std::shared_ptr<binary::Node> Raw;
  std::string PermanentDisconnectDescription() const;
};
BOOST_DESCRIBE_STRUCT(ConnectFailure, (), (Reason, Message, Raw))

struct ClientOutdated {
  std::string PermanentDisconnectDescription() const;
};
BOOST_DESCRIBE_STRUCT(ClientOutdated, (), ())

struct CATRefreshError {
  // The type is qualified because the member has the same name; the pairing errors below do
  // likewise.
  std::optional<util::Error> Error;
  std::string PermanentDisconnectDescription() const;
};
BOOST_DESCRIBE_STRUCT(CATRefreshError, (), (Error))

struct StreamError {
  // A text, unlike the numeric codes of the login and ban events, so it does not go through their
  // String functions.
  std::string Code;
  std::shared_ptr<binary::Node> Raw;
};
BOOST_DESCRIBE_STRUCT(StreamError, (), (Code, Raw))

struct QRScannedWithoutMultidevice {};
BOOST_DESCRIBE_STRUCT(QRScannedWithoutMultidevice, (), ())

struct OfflineSyncPreview {
  std::int64_t Total = 0;
  std::int64_t AppDataChanges = 0;
  std::int64_t Messages = 0;
  std::int64_t Notifications = 0;
  std::int64_t Receipts = 0;
};
BOOST_DESCRIBE_STRUCT(OfflineSyncPreview, (), (Total, AppDataChanges, Messages, Notifications, Receipts))

struct OfflineSyncCompleted {
  std::int64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(OfflineSyncCompleted, (), (Count))

struct QR {
  std::vector<std::string> Codes;
};
BOOST_DESCRIBE_STRUCT(QR, (), (Codes))

struct PairSuccess {
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
};
BOOST_DESCRIBE_STRUCT(PairSuccess, (), (ID, LID, BusinessName, Platform))

struct PairError {
  // The same four fields as PairSuccess, with the error added.
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  std::optional<util::Error> Error;
};
BOOST_DESCRIBE_STRUCT(PairError, (), (ID, LID, BusinessName, Platform, Error))

struct PairPasskeyRequest {
  // Optional, so a handler has to check that a key is present before using it.
  std::optional<WebAuthnPublicKey> PublicKey;
};
BOOST_DESCRIBE_STRUCT(PairPasskeyRequest, (), (PublicKey))

struct PairPasskeyConfirmation {
  std::string Code;
  bool SkipHandoffUX = false;
};
BOOST_DESCRIBE_STRUCT(PairPasskeyConfirmation, (), (Code, SkipHandoffUX))

struct PairPasskeyError {
  std::optional<util::Error> Error;
  // True when the failure came while handling the continuation notification.
  bool Continuation = false;
};
BOOST_DESCRIBE_STRUCT(PairPasskeyError, (), (Error, Continuation))

}  // namespace parlo::types::events
