/*
 * Runs the media transports through Set and Decode and checks that version errors name the right
 * transport. One template holds the whole sequence, and the test passes it the setter, the decoder
 * and access to the field as callables, because the function and field names differ between
 * message kinds. A second test decodes through an application that holds nothing at all.
 */
#include "parlo/proto/waConsumerApplication/media.h"

#include <gtest/gtest.h>

#include "parlo/proto/armadilloutil/codec.h"

namespace parlo::waConsumerApplication {
namespace {

// Set, then Decode, on one media message kind: the record comes back and the field is at
// version 1; an unset field is the version error for version 0.
template <class Message, class Transport, class SetFn, class DecodeFn, class FieldFn>
void roundTrip(const char* typeName, SetFn set, DecodeFn decode, FieldFn field) {
  SCOPED_TRACE(typeName);
  Message m;
  // This has to come before any use of field(m), whose mutable accessor would create the field.
  auto unset = decode(m);
  ASSERT_FALSE(unset.has_value());
  EXPECT_TRUE(unset.error().is(armadilloutil::ErrUnsupportedVersion));
  EXPECT_EQ(unset.error().message(),
            std::string("unsupported subprotocol version 0 in *waMediaTransport.") + typeName + " (expected 1)");

  Transport t;
  // Both parts are empty but present, so the record encodes to a few bytes instead of none, and a
  // decoder that lost them would fail the comparison below.
  t.mutable_integral();
  t.mutable_ancillary();
  ASSERT_TRUE(set(m, t).has_value());
  EXPECT_EQ(field(m).version(), 1);
  auto back = decode(m);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SerializeAsString(), t.SerializeAsString());

  // The encoded bytes stay as Set wrote them, so only the version check can fail here.
  field(m).set_version(2);
  EXPECT_EQ(decode(m).error().message(),
            std::string("unsupported subprotocol version 2 in *waMediaTransport.") + typeName + " (expected 1)");
}

TEST(Media, EveryPairRoundTrips) {
  using namespace WAMediaTransport;
  // The explicit reference return type matters: with a plain deduced type the lambda would return
  // a copy, and set_version(2) would not reach the message.
  roundTrip<App::ImageMessage, ImageTransport>(
      "ImageTransport", [](auto& m, auto& t) { return Set(m, t); }, [](auto& m) { return Decode(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_image(); });
  roundTrip<App::StickerMessage, StickerTransport>(
      "StickerTransport", [](auto& m, auto& t) { return Set(m, t); }, [](auto& m) { return Decode(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_sticker(); });
  // The thumbnail is an ImageTransport too, so its errors carry that type name.
  roundTrip<App::ExtendedTextMessage, ImageTransport>(
      "ImageTransport", [](auto& m, auto& t) { return SetThumbnail(m, t); }, [](auto& m) { return DecodeThumbnail(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_thumbnail(); });
  roundTrip<App::VideoMessage, VideoTransport>(
      "VideoTransport", [](auto& m, auto& t) { return Set(m, t); }, [](auto& m) { return Decode(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_video(); });
  roundTrip<App::AudioMessage, AudioTransport>(
      "AudioTransport", [](auto& m, auto& t) { return Set(m, t); }, [](auto& m) { return Decode(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_audio(); });
  roundTrip<App::DocumentMessage, DocumentTransport>(
      "DocumentTransport", [](auto& m, auto& t) { return Set(m, t); }, [](auto& m) { return Decode(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_document(); });
  roundTrip<App::ContactMessage, ContactTransport>(
      "ContactTransport", [](auto& m, auto& t) { return Set(m, t); }, [](auto& m) { return Decode(m); },
      [](auto& m) -> WACommon::SubProtocol& { return *m.mutable_contact(); });
}

TEST(Media, DecodeThroughAbsentRecordsReadsAsUnset) {
  // Protobuf getters return a default instance for an absent submessage, so the chain below is
  // valid at each step.
  const App app;  // no payload, no content, no image message
  auto r = Decode(app.payload().content().imagemessage());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(armadilloutil::ErrUnsupportedVersion));
}

}  // namespace
}  // namespace parlo::waConsumerApplication
