#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/sendMessage/interactive/content.h"

namespace meridian::sendmessage::interactive {

// Header media that "uploads" only the addresses it was given, and records every attempt.
class FakeHeaderMedia final : public HeaderMedia {
 public:
  struct Attempt {
    std::string url;
    parlo::MediaType type;
    int thumbnailWidth;
  };

  // A fetch of url succeeds with these upload fields.
  void serve(const std::string& url, uint64_t length, std::optional<parlo::util::Bytes> thumbnail = {}) {
    UploadedMedia m;
    m.Upload.URL = "https://media.test/" + url;
    m.Upload.DirectPath = "/v/" + url;
    m.Upload.MediaKey = parlo::util::toBytes("key:" + url);
    m.Upload.FileEncSHA256 = parlo::util::toBytes("enc:" + url);
    m.Upload.FileSHA256 = parlo::util::toBytes("sha:" + url);
    m.Upload.FileLength = length;
    m.FileLength = length;
    m.JPEGThumbnail = std::move(thumbnail);
    served_[url] = std::move(m);
  }

  std::optional<UploadedMedia> fetchAndUpload(const std::string& url, const parlo::MediaType& type,
                                              int thumbnailWidth) override {
    attempts.push_back({url, type, thumbnailWidth});
    auto it = served_.find(url);
    if (it == served_.end()) return std::nullopt;
    UploadedMedia m = it->second;
    if (thumbnailWidth == 0) m.JPEGThumbnail.reset();
    return m;
  }

  std::vector<Attempt> attempts;

 private:
  std::map<std::string, UploadedMedia> served_;
};

}  // namespace meridian::sendmessage::interactive

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace meridian::sendmessage::interactive {

// The message in protobuf text form, for goldens of its whole structure. The random message
// secret is checked for its size and then left out.
inline std::string structureOf(WAWebProtobufsE2E::Message m) {
  if (m.has_messagecontextinfo() && m.messagecontextinfo().has_messagesecret()) {
    EXPECT_EQ(m.messagecontextinfo().messagesecret().size(), 32u);
    m.mutable_messagecontextinfo()->set_messagesecret("<secret>");
  }
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.PrintToString(m, &out);
  return out;
}

inline std::string nodesOf(const std::vector<parlo::binary::Node>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += n.String() + "\n";
  return out;
}

}  // namespace meridian::sendmessage::interactive
