#pragma once

// The client library's named error values and error types. Callers compare with Error::is,
// never by text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/util/error.h"

namespace parlo {

using util::Error;
using util::ErrorCode;

// A failed info query: the server's code and text, the "error" child and the whole answer.
// Two IQ errors are the same when both have codes and their codes and texts agree, or else
// when both have error nodes that print the same.
struct IQError : util::ErrorDetail {
  std::int64_t Code = 0;
  std::string Text;
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;

  std::string message() const;
  bool matches(const util::ErrorDetail& target) const override;
};
Error MakeIQError(IQError detail);

// A request cut off by the end of the connection; equal to another of the same action.
struct DisconnectedError : util::ErrorDetail {
  std::string Action;
  binary::Node Node;
  bool matches(const util::ErrorDetail& target) const override;
};
Error MakeDisconnectedError(std::string action, binary::Node node);

// An answer that lacks an expected child.
struct ElementMissingError : util::ErrorDetail {
  std::string Tag;
  std::string In;
};
Error MakeElementMissingError(std::string tag, std::string in);

// Failures of device linking; both wrap their cause.
struct PairProtoError : util::ErrorDetail {
  std::string Message;
};
Error MakePairProtoError(std::string message, const Error& protoErr);
struct PairDatabaseError : util::ErrorDetail {
  std::string Message;
};
Error MakePairDatabaseError(std::string message, const Error& dbErr);

// A media download answered with a failing HTTP status; equal to any other of that status.
struct DownloadHTTPError : util::ErrorDetail {
  int StatusCode = 0;
  // The answer's headers, names in lower case (its body is not kept).
  std::vector<std::pair<std::string, std::string>> Headers;
  bool matches(const util::ErrorDetail& target) const override;
};
Error MakeDownloadHTTPError(int statusCode, std::vector<std::pair<std::string, std::string>> headers = {});

// The IQ error of an answer node: its "error" child's code and text when it has one.
Error parseIQError(const binary::Node& node);
// A readable named error that also matches the IQ error it came from.
Error wrapIQError(const Error& human, const Error& iqErr);

// Connection and requests.
inline const ErrorCode ErrClientIsNil{"client is nil"};
inline const ErrorCode ErrNotConnected{"websocket not connected"};
inline const ErrorCode ErrNotLoggedIn{"the store doesn't contain a device JID"};
inline const ErrorCode ErrAlreadyConnected{"websocket is already connected"};
// A Disconnect came while the connect was under way.
inline const ErrorCode ErrConnectInterrupted{"connect interrupted by disconnect"};
// Whether a connect error is worth another attempt.
bool isRetryableConnectError(const util::Error& err);
inline const ErrorCode ErrIQTimedOut{"info query timed out"};
extern const Error ErrIQDisconnected;
extern const Error ErrIQBadRequest;
extern const Error ErrIQNotAuthorized;
extern const Error ErrIQForbidden;
extern const Error ErrIQNotFound;
extern const Error ErrIQNotAcceptable;
extern const Error ErrIQGone;

// Channels (newsletters).
inline const ErrorCode ErrArgoDecoding{"argo decoding is currently broken"};

// Device linking.
inline const ErrorCode ErrQRAlreadyConnected{"GetQRChannel must be called before connecting"};
inline const ErrorCode ErrQRStoreContainsID{
    "GetQRChannel can only be called when there's no user ID in the client's Store"};
inline const ErrorCode ErrPhoneNumberTooShort{"phone number too short"};
inline const ErrorCode ErrPhoneNumberIsNotInternational{"international phone number required (must not start with 0)"};
inline const ErrorCode ErrPairInvalidDeviceIdentityHMAC{"invalid device identity HMAC in pair success message"};
inline const ErrorCode ErrPairInvalidDeviceSignature{"invalid device signature in pair success message"};
inline const ErrorCode ErrPairRejectedLocally{"local PrePairCallback rejected pairing"};
inline const ErrorCode ErrPairAlreadyLinked{"pair success message for a device that is already linked"};

// Message reception, presence and message secrets.
inline const ErrorCode ErrNoPushName{"can't send presence without PushName set"};
inline const ErrorCode ErrNoPrivacyToken{"no privacy token stored"};
inline const ErrorCode ErrOriginalMessageSecretNotFound{"original message secret key not found"};
inline const ErrorCode ErrNotEncryptedReactionMessage{"given message isn't an encrypted reaction message"};
inline const ErrorCode ErrNotEncryptedCommentMessage{"given message isn't an encrypted comment message"};
inline const ErrorCode ErrNotSecretEncryptedMessage{"given message isn't a secret encrypted message"};
inline const ErrorCode ErrNotPollUpdateMessage{"given message isn't a poll update message"};
inline const ErrorCode EventAlreadyProcessed{"event was already processed"};

// Message sending and media.
inline const ErrorCode ErrNoSession{"can't encrypt message for device: no signal session established"};
inline const ErrorCode ErrMessageTimedOut{"timed out waiting for message send response"};
inline const ErrorCode ErrBroadcastListUnsupported{"sending to non-status broadcast lists is not yet supported"};
inline const ErrorCode ErrUnknownServer{"can't send message to unknown server"};
inline const ErrorCode ErrRecipientADJID{"message recipient must be a user JID with no device part"};
inline const ErrorCode ErrServerReturnedError{"server returned error"};
inline const ErrorCode ErrInvalidInlineBotID{"invalid inline bot ID"};
inline const ErrorCode ErrInvalidDisappearingTimer{"invalid disappearing timer provided"};
extern const Error ErrMediaDownloadFailedWith403;
extern const Error ErrMediaDownloadFailedWith404;
extern const Error ErrMediaDownloadFailedWith410;
inline const ErrorCode ErrNoURLPresent{"no url present"};
inline const ErrorCode ErrTooShortFile{"file too short"};
inline const ErrorCode ErrInvalidMediaHMAC{"invalid media hmac"};
inline const ErrorCode ErrInvalidMediaEncSHA256{"hash of media ciphertext doesn't match"};
inline const ErrorCode ErrInvalidMediaSHA256{"hash of media plaintext doesn't match"};
inline const ErrorCode ErrInvalidUnencryptedMediaSHA256{"hash of unencrypted media doesn't match"};
inline const ErrorCode ErrUnknownMediaType{"unknown media type"};
inline const ErrorCode ErrNothingDownloadableFound{"didn't find any attachments in message"};

// Group, profile and link queries and app state.
inline const ErrorCode ErrProfilePictureUnauthorized{"the user has hidden their profile picture from you"};
inline const ErrorCode ErrProfilePictureNotSet{"that user or group does not have a profile picture"};
inline const ErrorCode ErrGroupInviteLinkUnauthorized{"you don't have the permission to get the group's invite link"};
inline const ErrorCode ErrNotInGroup{"you're not participating in that group"};
inline const ErrorCode ErrGroupNotFound{"that group does not exist"};
inline const ErrorCode ErrInviteLinkInvalid{"that group invite link is not valid"};
inline const ErrorCode ErrInviteLinkRevoked{"that group invite link has been revoked"};
inline const ErrorCode ErrBusinessMessageLinkNotFound{"that business message link does not exist or has been revoked"};
inline const ErrorCode ErrContactQRLinkNotFound{"that contact QR link does not exist or has been revoked"};
inline const ErrorCode ErrInvalidImageFormat{"the given data is not a valid image"};
inline const ErrorCode ErrAppStateUpdate{"server returned error updating app state"};

}  // namespace parlo
