#pragma once

#include <cstdint>
#include <vector>

#include "parlo/proto/waArmadilloApplication/sub.h"
#include "parlo/util/error.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

// The media records of raven messages and image galleries, read and written through the
// sub-protocol codec. A failing Set leaves the message as it was; a failing gallery Decode
// gives no partial list.
namespace parlo::waArmadilloApplication {

inline constexpr int32_t RavenImageTransportVersion = 1;
inline constexpr int32_t RavenVideoTransportVersion = 1;

using RavenMessage = WAArmadilloApplication::Armadillo::Content::RavenMessage;
using ImageGalleryMessage = WAArmadilloApplication::Armadillo::Content::ImageGalleryMessage;

// The image the raven message holds; when it holds the video or nothing, the version error
// for version 0.
util::Result<WAMediaTransport::ImageTransport> DecodeImageMessage(const RavenMessage& m);
// Makes the raven message hold this image, dropping the video it may have held.
util::Result<void> SetImageMessage(RavenMessage& m, const WAMediaTransport::ImageTransport& image);
util::Result<WAMediaTransport::VideoTransport> DecodeVideoMessage(const RavenMessage& m);
util::Result<void> SetVideoMessage(RavenMessage& m, const WAMediaTransport::VideoTransport& video);

// Every image of the gallery, in order; the first entry that fails ends it.
util::Result<std::vector<WAMediaTransport::ImageTransport>> Decode(const ImageGalleryMessage& m);
// Replaces the gallery's images with these, in order (none empties it).
util::Result<void> Set(ImageGalleryMessage& m, const std::vector<WAMediaTransport::ImageTransport>& images);

}  // namespace parlo::waArmadilloApplication
