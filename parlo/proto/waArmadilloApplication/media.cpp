/*
 * Moves media records in and out of the sub-protocol units held by raven messages and image
 * galleries. Reads hand a unit and the expected version to Unmarshal; writes go through Marshal
 * first and touch the message only once encoding has succeeded. Both directions of a medium share
 * one version constant, so a written unit passes the version check when it is read back.
 */
#include "parlo/proto/waArmadilloApplication/media.h"

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waArmadilloApplication {

namespace {
// Every image of a gallery has the version of a raven image.
constexpr int32_t ImageGalleryTransportVersion = 1;

// Encodes the record and hands the unit to `store`; on failure nothing is stored.
template <class Store>
util::Result<void> setMedium(const google::protobuf::Message& record, int32_t version, Store store) {
  auto unit = armadilloutil::Marshal(record, version);
  if (!unit) return util::fail(unit.error());
  store(std::move(*unit));
  return util::ok();
}
}  // namespace

util::Result<WAMediaTransport::ImageTransport> DecodeImageMessage(const RavenMessage& m) {
  // The accessor returns a default instance when the oneof holds something else, so the has check
  // turns that case into a null unit, which Unmarshal answers with an error.
  return armadilloutil::Unmarshal<WAMediaTransport::ImageTransport>(m.has_imagemessage() ? &m.imagemessage() : nullptr,
                                                                    RavenImageTransportVersion);
}

util::Result<void> SetImageMessage(RavenMessage& m, const WAMediaTransport::ImageTransport& image) {
  // mutable_imagemessage() selects the image and destroys a held video, so it is called inside the
  // callback, which runs only after Marshal has succeeded.
  return setMedium(image, RavenImageTransportVersion,
                   [&](WACommon::SubProtocol unit) { *m.mutable_imagemessage() = std::move(unit); });
}

util::Result<WAMediaTransport::VideoTransport> DecodeVideoMessage(const RavenMessage& m) {
  return armadilloutil::Unmarshal<WAMediaTransport::VideoTransport>(m.has_videomessage() ? &m.videomessage() : nullptr,
                                                                    RavenVideoTransportVersion);
}

util::Result<void> SetVideoMessage(RavenMessage& m, const WAMediaTransport::VideoTransport& video) {
  return setMedium(video, RavenVideoTransportVersion,
                   [&](WACommon::SubProtocol unit) { *m.mutable_videomessage() = std::move(unit); });
}

util::Result<std::vector<WAMediaTransport::ImageTransport>> Decode(const ImageGalleryMessage& m) {
  std::vector<WAMediaTransport::ImageTransport> images;
  images.reserve(static_cast<size_t>(m.images_size()));
  for (const WACommon::SubProtocol& unit : m.images()) {
    auto image = armadilloutil::Unmarshal<WAMediaTransport::ImageTransport>(&unit, ImageGalleryTransportVersion);
    // The images decoded so far go away with the local vector: with three entries and a bad second
    // one, the third is not looked at.
    if (!image) return util::fail(image.error());
    images.push_back(std::move(*image));
  }
  return images;
}

util::Result<void> Set(ImageGalleryMessage& m, const std::vector<WAMediaTransport::ImageTransport>& images) {
  google::protobuf::RepeatedPtrField<WACommon::SubProtocol> units;
  for (const WAMediaTransport::ImageTransport& image : images) {
    auto unit = armadilloutil::Marshal(image, ImageGalleryTransportVersion);
    if (!unit) return util::fail(unit.error());
    *units.Add() = std::move(*unit);
  }
  // The units were gathered aside so that a failure halfway leaves the gallery alone. The swap
  // replaces the whole list at once, and the old units are destroyed with the local.
  m.mutable_images()->Swap(&units);
  return util::ok();
}

}  // namespace parlo::waArmadilloApplication
