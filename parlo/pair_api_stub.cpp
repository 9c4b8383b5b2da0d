/*
 * Gives the linking methods of Client defined here bodies that ignore their arguments and return
 * one shared error, next to the constants that name the outcomes of a QR channel. PairPhone and
 * the two passkey methods also have bodies in pair_code.cpp and pair_passkey.cpp, so a program
 * links one set or the other.
 */
#include "parlo/client.h"

namespace parlo {

namespace {
const ErrorCode ErrNotYetBuilt{"device linking is not built yet"};
}

const QRChannelItem QRChannelSuccess{"success"};
const QRChannelItem QRChannelTimeout{"timeout"};
const QRChannelItem QRChannelErrUnexpectedEvent{"err-unexpected-state"};
const QRChannelItem QRChannelClientOutdated{"err-client-outdated"};
const QRChannelItem QRChannelScannedWithoutMultidevice{"err-scanned-without-multidevice"};

Result<std::string> Client::PairPhone(const Context&, const std::string&, bool, PairClientType, const std::string&) {
  return util::fail(Error(ErrNotYetBuilt));
}
Result<void> Client::SendPasskeyResponse(const Context&, const types::WebAuthnResponse&) {
  return util::fail(Error(ErrNotYetBuilt));
}
Result<void> Client::SendPasskeyConfirmation(const Context&) { return util::fail(Error(ErrNotYetBuilt)); }
Result<QRChannel> Client::GetQRChannel(const Context&) { return util::fail(Error(ErrNotYetBuilt)); }

}  // namespace parlo
