#pragma once

#include <functional>
#include <optional>

#include "parlo/util/bytes.h"
#include "pkg/sendMessage/interactive/header_media.h"
#include "pkg/sendMessage/interactive/model.h"
#include "pkg/sendMessage/service.h"

namespace meridian::sendmessage {

// A JPEG preview of an image at most `width` pixels wide, or nothing when it does not decode.
using Thumbnailer = std::function<std::optional<parlo::util::Bytes>(parlo::util::ByteView image, int width)>;

// The limits of a header media fetch: header media may be video, so a fetch may take longer
// and bring more than a link preview's image.
inline LinkPreviewOptions headerMediaLimits() {
  LinkPreviewOptions o;
  o.totalTimeout = std::chrono::milliseconds(120000);
  o.maxImageBytes = size_t(64) << 20;
  return o;
}

// How the interactive sends fetch their header media.
// The media preparation's JPEG preview.
Thumbnailer jpegThumbnailer();

struct InteractiveOptions {
  LinkPreviewOptions fetch = headerMediaLimits();
  // Makes the previews of carousel images; without one they go out without a preview.
  Thumbnailer thumbnail = jpegThumbnailer();
};

// Header media fetched over HTTP(S) within the options' limits and uploaded with the
// instance's client. An answer other than 2xx is no media: its body is an error page.
class LiveHeaderMedia final : public interactive::HeaderMedia {
 public:
  LiveHeaderMedia(InstanceClient& client, const InteractiveOptions& options) : client_(client), options_(options) {}
  std::optional<interactive::UploadedMedia> fetchAndUpload(const std::string& url, const parlo::MediaType& type,
                                                           int thumbnailWidth) override;

 private:
  InstanceClient& client_;
  const InteractiveOptions& options_;
};

// The interactive sends of the send service, each ending in its one pipeline.
// A button message; the combination rules of its buttons are checked before anything is
// fetched or sent.
parlo::util::Result<MessageSendStruct> SendButton(sendService& s, const interactive::ButtonStruct& data,
                                                  const instance::Instance& inst, const InteractiveOptions& options);
parlo::util::Result<MessageSendStruct> SendList(sendService& s, const interactive::ListStruct& data,
                                                const instance::Instance& inst);
// A carousel; with formatJid true or absent an unparsable number fails before any media is
// fetched.
parlo::util::Result<MessageSendStruct> SendCarousel(sendService& s, const interactive::CarouselStruct& data,
                                                    const instance::Instance& inst, const InteractiveOptions& options);

}  // namespace meridian::sendmessage
