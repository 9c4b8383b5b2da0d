/*
 * Gives each of seven consumer message types a decode and a set function for the media record in
 * its sub-protocol unit. A macro writes the pairs, and two helpers do the work: decodeField passes
 * the unit to Unmarshal, and setField encodes with Marshal and stores the result.
 */
#include "parlo/proto/waConsumerApplication/media.h"

#include <functional>

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waConsumerApplication {

namespace {

template <class T>
util::Result<T> decodeField(bool has, const WACommon::SubProtocol& unit, int32_t version) {
  // An unset field still yields a default instance by reference, so the flag decides whether
  // Unmarshal gets a unit or null.
  return armadilloutil::Unmarshal<T>(has ? &unit : nullptr, version);
}

// Stores the encoded record in the field, or leaves the field unset when encoding fails.
util::Result<void> setField(const google::protobuf::Message& record, int32_t version, WACommon::SubProtocol* field,
                            const std::function<void()>& clear) {
  auto unit = armadilloutil::Marshal(record, version);
  if (!unit) {
    // The caller's mutable accessor has already made the field present, so without this a failure
    // would leave an empty unit behind. A unit stored earlier is dropped too.
    clear();
    return util::fail(unit.error());
  }
  *field = std::move(*unit);
  return util::ok();
}

}  // namespace

// The ## operator joins has_, mutable_ and clear_ to the field name, so that name must match the
// generated accessors.
#define PARLO_CONSUMER_MEDIA(Message, Transport, field, DecodeName, SetName, version)     \
  util::Result<WAMediaTransport::Transport> DecodeName(const App::Message& m) {           \
    return decodeField<WAMediaTransport::Transport>(m.has_##field(), m.field(), version); \
  }                                                                                       \
  util::Result<void> SetName(App::Message& m, const WAMediaTransport::Transport& t) {     \
    return setField(t, version, m.mutable_##field(), [&] { m.clear_##field(); });         \
  }

// Decode and Set are overloads picked by message type; the thumbnail pair has names of its own and
// reuses the image record and version.
PARLO_CONSUMER_MEDIA(ImageMessage, ImageTransport, image, Decode, Set, ImageTransportVersion)
PARLO_CONSUMER_MEDIA(StickerMessage, StickerTransport, sticker, Decode, Set, StickerTransportVersion)
PARLO_CONSUMER_MEDIA(ExtendedTextMessage, ImageTransport, thumbnail, DecodeThumbnail, SetThumbnail,
                     ImageTransportVersion)
PARLO_CONSUMER_MEDIA(VideoMessage, VideoTransport, video, Decode, Set, VideoTransportVersion)
PARLO_CONSUMER_MEDIA(AudioMessage, AudioTransport, audio, Decode, Set, AudioTransportVersion)
PARLO_CONSUMER_MEDIA(DocumentMessage, DocumentTransport, document, Decode, Set, DocumentTransportVersion)
PARLO_CONSUMER_MEDIA(ContactMessage, ContactTransport, contact, Decode, Set, ContactTransportVersion)

#undef PARLO_CONSUMER_MEDIA

}  // namespace parlo::waConsumerApplication
