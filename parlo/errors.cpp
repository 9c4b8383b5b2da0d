/*
 * Builds the library's typed errors and decides when two of them count as the same. The makers
 * compose the text while the detail's fields are still readable, then hand the detail to the Error
 * as a shared pointer, so a caller can compare fields instead of text. An answer node runs through
 * parseIQError into MakeIQError, as do the named status constants, which is why a parsed answer
 * can equal one of them. Those constants are set up at program start, so another file's static
 * initialisers can't count on them.
 */
#include "parlo/errors.h"

#include <cerrno>

#include <fmt/format.h>

#include "parlo/socket/frame_socket.h"
#include "parlo/socket/websocket.h"

namespace parlo {

std::string IQError::message() const {
  if (Code != 0) return fmt::format("info query returned status {}: {}", Code, Text);
  if (ErrorNode) return "info query returned unknown error: " + ErrorNode->String();
  if (RawNode) return "info query returned unexpected response: " + RawNode->String();
  return "unknown info query error";
}

bool IQError::matches(const util::ErrorDetail& target) const {
  const auto* other = dynamic_cast<const IQError*>(&target);
  if (other == nullptr) return false;
  // Two codes settle the matter alone and the nodes are not looked at. This lets ErrIQNotFound,
  // which has no node, match an answer with code 404 and text "item-not-found"; 404 with another
  // text stays different.
  if (Code != 0 && other->Code != 0) return Code == other->Code && Text == other->Text;
  if (ErrorNode && other->ErrorNode) return ErrorNode->String() == other->ErrorNode->String();
  return false;
}

Error MakeIQError(IQError detail) {
  // Must come before the move, which empties detail.
  std::string text = detail.message();
  return Error(std::move(text), std::make_shared<const IQError>(std::move(detail)));
}

bool DisconnectedError::matches(const util::ErrorDetail& target) const {
  const auto* other = dynamic_cast<const DisconnectedError*>(&target);
  return other != nullptr && other->Action == Action;
}

Error MakeDisconnectedError(std::string action, binary::Node node) {
  auto d = std::make_shared<DisconnectedError>();
  std::string text = fmt::format("websocket disconnected before {} returned response", action);
  d->Action = std::move(action);
  d->Node = std::move(node);
  return Error(std::move(text), std::move(d));
}

Error MakeElementMissingError(std::string tag, std::string in) {
  auto d = std::make_shared<ElementMissingError>();
  std::string text = fmt::format("missing <{}> element in {}", tag, in);
  d->Tag = std::move(tag);
  d->In = std::move(in);
  return Error(std::move(text), std::move(d));
}

Error MakePairProtoError(std::string message, const Error& protoErr) {
  auto d = std::make_shared<PairProtoError>();
  d->Message = message;
  // The cause goes in twice: as text in the message and as the second half of the pair, so a
  // comparison can still reach it.
  return Error::pair(Error(fmt::format("{}: {}", message, protoErr.message()), std::move(d)), protoErr);
}

Error MakePairDatabaseError(std::string message, const Error& dbErr) {
  auto d = std::make_shared<PairDatabaseError>();
  d->Message = message;
  return Error::pair(Error(fmt::format("{}: {}", message, dbErr.message()), std::move(d)), dbErr);
}

bool DownloadHTTPError::matches(const util::ErrorDetail& target) const {
  const auto* other = dynamic_cast<const DownloadHTTPError*>(&target);
  // Headers play no part, so a 404 that came with headers still equals
  // ErrMediaDownloadFailedWith404.
  return other != nullptr && other->StatusCode == StatusCode;
}

Error MakeDownloadHTTPError(int statusCode, std::vector<std::pair<std::string, std::string>> headers) {
  auto d = std::make_shared<DownloadHTTPError>();
  d->StatusCode = statusCode;
  d->Headers = std::move(headers);
  return Error(fmt::format("download failed with status code {}", statusCode), std::move(d));
}

Error parseIQError(const binary::Node& node) {
  IQError e;
  // Kept even without an "error" child, so that message() can print the unexpected answer.
  e.RawNode = node;
  auto child = node.GetOptionalChildByTag({"error"});
  if (child.found) {
    e.ErrorNode = child.node;
    auto ag = child.node.AttrGetter();
    // A missing or unreadable code reads as 0.
    e.Code = ag.GetInt64("code", false).first;
    e.Text = ag.OptionalString("text");
  }
  return MakeIQError(std::move(e));
}

Error wrapIQError(const Error& human, const Error& iqErr) { return Error::pair(human, iqErr); }

namespace {
Error namedIQError(std::int64_t code, std::string text) {
  IQError e;
  e.Code = code;
  e.Text = std::move(text);
  return MakeIQError(std::move(e));
}
}  // namespace

const Error ErrIQDisconnected = MakeDisconnectedError("info query", binary::Node{});
const Error ErrIQBadRequest = namedIQError(400, "bad-request");
const Error ErrIQNotAuthorized = namedIQError(401, "not-authorized");
const Error ErrIQForbidden = namedIQError(403, "forbidden");
const Error ErrIQNotFound = namedIQError(404, "item-not-found");
const Error ErrIQNotAcceptable = namedIQError(406, "not-acceptable");
const Error ErrIQGone = namedIQError(410, "gone");
const Error ErrMediaDownloadFailedWith403 = MakeDownloadHTTPError(403);
const Error ErrMediaDownloadFailedWith404 = MakeDownloadHTTPError(404);
const Error ErrMediaDownloadFailedWith410 = MakeDownloadHTTPError(410);

namespace {
// Broken pipe; network down, unreachable or reset, connection aborted or reset, no buffer
// space; timed out, refused, host down or unreachable.
bool isTransientErrno(int e) {
  // The ranges rest on Linux numbering, 100 to 105 and 110 to 113; ENOTCONN, 107, lies between
  // them and does not pass.
  return e == EPIPE || (e >= ENETDOWN && e <= ENOBUFS) || (e >= ETIMEDOUT && e <= EHOSTUNREACH);
}
}  // namespace

bool isRetryableConnectError(const util::Error& err) {
  // A transport failure after the dial (a reset during the handshake) passes too.
  if (auto* n = err.as<socket::NetworkError>(); n && isTransientErrno(n->Errno)) return true;
  if (auto* s = err.as<socket::ErrWithStatusCode>()) {
    // A status answer is decided here for good: 503 is worth another attempt, while 403 or 505
    // returns false without reaching the dial check.
    return s->StatusCode == 408 || (s->StatusCode >= 500 && s->StatusCode <= 504);
  }
  return err.is(socket::ErrDialFailed);
}

}  // namespace parlo
