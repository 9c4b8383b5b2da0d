#pragma once

#include <cstdint>

#include "parlo/proto/waConsumerApplication/sub.h"
#include "parlo/util/error.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

// The typed media transports that consumer messages carry in their SubProtocol fields.
// Decode reads a field through the sub-protocol codec (an unset field counts as version 0,
// so it is the unsupported-version error); Set stores the encoded record at its version,
// and after an encoding failure leaves the field unset.
namespace parlo::waConsumerApplication {

inline constexpr int32_t ImageTransportVersion = 1;
inline constexpr int32_t StickerTransportVersion = 1;
inline constexpr int32_t VideoTransportVersion = 1;
inline constexpr int32_t AudioTransportVersion = 1;
inline constexpr int32_t DocumentTransportVersion = 1;
inline constexpr int32_t ContactTransportVersion = 1;

using App = WAConsumerApplication::ConsumerApplication;

util::Result<WAMediaTransport::ImageTransport> Decode(const App::ImageMessage& m);
util::Result<void> Set(App::ImageMessage& m, const WAMediaTransport::ImageTransport& t);

util::Result<WAMediaTransport::StickerTransport> Decode(const App::StickerMessage& m);
util::Result<void> Set(App::StickerMessage& m, const WAMediaTransport::StickerTransport& t);

util::Result<WAMediaTransport::ImageTransport> DecodeThumbnail(const App::ExtendedTextMessage& m);
util::Result<void> SetThumbnail(App::ExtendedTextMessage& m, const WAMediaTransport::ImageTransport& t);

util::Result<WAMediaTransport::VideoTransport> Decode(const App::VideoMessage& m);
util::Result<void> Set(App::VideoMessage& m, const WAMediaTransport::VideoTransport& t);

util::Result<WAMediaTransport::AudioTransport> Decode(const App::AudioMessage& m);
util::Result<void> Set(App::AudioMessage& m, const WAMediaTransport::AudioTransport& t);

util::Result<WAMediaTransport::DocumentTransport> Decode(const App::DocumentMessage& m);
util::Result<void> Set(App::DocumentMessage& m, const WAMediaTransport::DocumentTransport& t);

util::Result<WAMediaTransport::ContactTransport> Decode(const App::ContactMessage& m);
util::Result<void> Set(App::ContactMessage& m, const WAMediaTransport::ContactTransport& t);

}  // namespace parlo::waConsumerApplication
