/*
 * Exercises the media functions by writing records, reading them back and altering unit versions
 * by hand. It covers the raven oneof, where storing one medium evicts the other, the version
 * check, and the gallery decode that yields the full list or an error. Exact error texts are
 * compared, so a change of wording in the codec breaks these tests.
 */
#include "parlo/proto/waArmadilloApplication/media.h"

#include <gtest/gtest.h>

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waArmadilloApplication {
namespace {

// The width serves as a label that tells one image from another after a round trip.
WAMediaTransport::ImageTransport image(uint32_t width) {
  WAMediaTransport::ImageTransport t;
  t.mutable_ancillary()->set_width(width);
  return t;
}

TEST(RavenMedia, TheOneofHoldsOneMedium) {
  RavenMessage m;
  EXPECT_EQ(DecodeImageMessage(m).error().message(),
            "unsupported subprotocol version 0 in *waMediaTransport.ImageTransport (expected 1)");
  EXPECT_EQ(DecodeVideoMessage(m).error().message(),
            "unsupported subprotocol version 0 in *waMediaTransport.VideoTransport (expected 1)");

  ASSERT_TRUE(SetImageMessage(m, image(640)).has_value());
  EXPECT_EQ(DecodeImageMessage(m).value().ancillary().width(), 640u);

  WAMediaTransport::VideoTransport video;
  video.mutable_ancillary()->set_seconds(3);
  ASSERT_TRUE(SetVideoMessage(m, video).has_value());
  EXPECT_EQ(m.mediaContent_case(), RavenMessage::kVideoMessage);
  EXPECT_EQ(DecodeVideoMessage(m).value().ancillary().seconds(), 3u);
  // Storing the video evicted the image, so this read gives the same version 0 error as the fresh
  // message above, not the old width of 640.
  auto gone = DecodeImageMessage(m);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(armadilloutil::ErrUnsupportedVersion));
  EXPECT_EQ(gone.error().message(),
            "unsupported subprotocol version 0 in *waMediaTransport.ImageTransport (expected 1)");
}

TEST(RavenMedia, UnitVersionDecides) {
  RavenMessage m;
  // The mutable accessor also selects the image, so the error names version 2 rather than the 0 of
  // an unset member.
  m.mutable_imagemessage()->set_version(2);
  EXPECT_EQ(DecodeImageMessage(m).error().message(),
            "unsupported subprotocol version 2 in *waMediaTransport.ImageTransport (expected 1)");
  m.mutable_imagemessage()->set_version(1);  // no payload: an empty record
  auto empty = DecodeImageMessage(m);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
}

TEST(Gallery, DecodesInOrderAndFailsWhole) {
  ImageGalleryMessage g;
  EXPECT_TRUE(Decode(g).value().empty());

  ASSERT_TRUE(Set(g, {image(1), image(2), image(3)}).has_value());
  auto all = Decode(g);
  ASSERT_TRUE(all.has_value());
  // A wrong size must stop the test here, as the indexing below could run past the end.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ancillary().width(), 1u);
  EXPECT_EQ((*all)[2].ancillary().width(), 3u);

  // Index 1 is the middle image; its neighbours still hold version 1, yet the whole result is an
  // error.
  g.mutable_images(1)->set_version(3);
  auto bad = Decode(g);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unsupported subprotocol version 3 in *waMediaTransport.ImageTransport (expected 1)");

  ASSERT_TRUE(Set(g, {}).has_value());
  EXPECT_EQ(g.images_size(), 0);
}

}  // namespace
}  // namespace parlo::waArmadilloApplication
