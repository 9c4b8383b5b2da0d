// Media classes, key expansion, the encrypted file layout and its checks, and the files that
// downloads write into.
#include "parlo/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "parlo/errors.h"
#include "parlo/types/sticker_pack.h"
#include "parlo/util/base64.h"
#include "parlo/util/digest.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"

namespace parlo {

using util::Bytes;
using util::ByteView;
using util::fail;
using util::Result;

namespace {

const std::map<std::string, MediaType, std::less<>>& classTable() {
  static const std::map<std::string, MediaType, std::less<>> t = {
      {"ImageMessage", MediaTypeImage},
      {"AudioMessage", MediaTypeAudio},
      {"VideoMessage", MediaTypeVideo},
      {"DocumentMessage", MediaTypeDocument},
      {"StickerMessage", MediaTypeImage},
      {"StickerMetadata", MediaTypeImage},
      {"StickerPackMessage", MediaTypeStickerPack},
      {"HistorySyncNotification", MediaTypeHistory},
      {"ExternalBlobReference", MediaTypeAppState},
  };
  return t;
}

std::optional<Bytes> optionalBytes(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Bytes(s->begin(), s->end());
}

std::optional<Bytes> nonEmpty(const std::vector<uint8_t>& b) {
  if (b.empty()) return std::nullopt;
  return b;
}

}  // namespace

std::string mediaTypeToMMSType(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> t = {
      {MediaTypeImage, "image"},
      {MediaTypeVideo, "video"},
      {MediaTypeAudio, "audio"},
      {MediaTypeDocument, "document"},
      {MediaTypeHistory, "md-msg-hist"},
      {MediaTypeAppState, "md-app-state"},
      {MediaTypeStickerPack, "sticker-pack"},
      {MediaTypeLinkThumbnail, "thumbnail-link"},
  };
  auto it = t.find(type);
  return it == t.end() ? std::string() : it->second;
}

MediaType classToMediaType(std::string_view messageName) {
  auto it = classTable().find(messageName);
  return it == classTable().end() ? MediaType() : it->second;
}

MediaType classToThumbnailMediaType(std::string_view messageName) {
  return messageName == "ExtendedTextMessage" ? MediaTypeLinkThumbnail : MediaType();
}

std::optional<std::string> ProtoDownloadable::field(std::string_view name) const {
  const auto* d = msg_.GetDescriptor();
  const auto* f = d->FindFieldByName(std::string(name));
  if (f == nullptr || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return std::nullopt;
  }
  const auto* r = msg_.GetReflection();
  if (!r->HasField(msg_, f)) return std::nullopt;
  return r->GetString(msg_, f);
}

std::string ProtoDownloadable::GetDirectPath() const { return field("directPath").value_or(std::string()); }
std::optional<Bytes> ProtoDownloadable::GetFileEncSHA256() const { return optionalBytes(field("fileEncSHA256")); }
std::optional<Bytes> ProtoDownloadable::GetFileSHA256() const { return optionalBytes(field("fileSHA256")); }
std::optional<Bytes> ProtoDownloadable::GetMediaKey() const { return optionalBytes(field("mediaKey")); }
MediaType ProtoDownloadable::GetMediaType() const { return classToMediaType(msg_.GetDescriptor()->name()); }
std::string ProtoDownloadable::TypeName() const { return "*" + msg_.GetDescriptor()->full_name(); }

std::string StickerPackItemDownloadable::GetDirectPath() const { return item_.DirectPath; }
std::optional<Bytes> StickerPackItemDownloadable::GetFileEncSHA256() const { return nonEmpty(item_.EncFileHash); }
std::optional<Bytes> StickerPackItemDownloadable::GetFileSHA256() const { return nonEmpty(item_.FileHash); }
std::optional<Bytes> StickerPackItemDownloadable::GetMediaKey() const { return nonEmpty(item_.MediaKey); }

MediaType GetMediaType(const DownloadableMessage* msg) { return msg == nullptr ? MediaType() : msg->GetMediaType(); }

std::string base64URLPadded(ByteView data) {
  std::string s = util::Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

MediaKeys getMediaKeys(ByteView mediaKey, std::string_view type) {
  Bytes expanded = util::hkdfutil::SHA256(mediaKey, {}, util::asBytes(type), 112);
  MediaKeys k;
  k.iv.assign(expanded.begin(), expanded.begin() + 16);
  k.cipherKey.assign(expanded.begin() + 16, expanded.begin() + 48);
  k.macKey.assign(expanded.begin() + 48, expanded.begin() + 80);
  k.refKey.assign(expanded.begin() + 80, expanded.end());
  return k;
}

Result<void> validateMedia(ByteView iv, ByteView ciphertext, ByteView macKey, ByteView mac) {
  util::HMACSHA256Stream h(macKey);
  h.update(iv);
  h.update(ciphertext);
  auto sum = h.final();
  if (mac.size() != kMediaMACLength || !util::constantTimeEqual(ByteView(sum.data(), kMediaMACLength), mac)) {
    return fail(ErrInvalidMediaHMAC);
  }
  return util::ok();
}

Result<EncryptedMedia> encryptMedia(ByteView plaintext, std::string_view type) {
  EncryptedMedia out;
  out.mediaKey = util::randomBytes(32);
  auto plainSum = util::SHA256Sum(plaintext);
  out.fileSHA256.assign(plainSum.begin(), plainSum.end());
  auto keys = getMediaKeys(out.mediaKey, type);
  auto enc = util::cbcutil::Encrypt(keys.cipherKey, ByteView(keys.iv), plaintext);
  if (!enc) return fail(enc.error());
  util::HMACSHA256Stream h(keys.macKey);
  h.update(keys.iv);
  h.update(*enc);
  auto mac = h.final();
  out.data = std::move(*enc);
  out.data.insert(out.data.end(), mac.begin(), mac.begin() + kMediaMACLength);
  auto encSum = util::SHA256Sum(out.data);
  out.fileEncSHA256.assign(encSum.begin(), encSum.end());
  return out;
}

Result<void> decryptMediaInPlace(Bytes& body, bool withMAC, ByteView mediaKey, std::string_view type,
                                 ByteView fileSHA256) {
  auto keys = getMediaKeys(mediaKey, type);
  // Without a MAC (a key but no encrypted hash) the check below fails.
  size_t macLen = withMAC && body.size() >= kMediaMACLength ? kMediaMACLength : 0;
  util::MutableByteView ciphertext(body.data(), body.size() - macLen);
  ByteView mac(body.data() + ciphertext.size(), macLen);
  if (auto v = validateMedia(keys.iv, ciphertext, keys.macKey, mac); !v) return v;
  auto plain = util::cbcutil::Decrypt(keys.cipherKey, keys.iv, ciphertext);
  if (!plain) return fail(util::Error::wrap("failed to decrypt file", plain.error()));
  body.resize(plain->size());
  auto sum = util::SHA256Sum(body);
  if (fileSHA256.size() != sum.size() || !util::constantTimeEqual(sum, fileSHA256)) {
    return fail(ErrInvalidMediaSHA256);
  }
  return util::ok();
}

namespace {
util::Error sysError(const char* what) { return util::Error(std::string(what) + ": " + std::strerror(errno)); }
}  // namespace

Result<OSFile> OSFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open"));
  return OSFile(fd);
}

Result<OSFile> OSFile::Temporary(std::string_view pattern) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name(pattern);
  if (auto star = name.find('*'); star != std::string::npos) name.replace(star, 1, "XXXXXX");
  std::string path = (dir / name).string();
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  size_t suffix = name.size() - name.rfind("XXXXXX") - 6;
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix), O_CLOEXEC);
  if (fd < 0) return fail(sysError("mkstemp"));
  ::unlink(tmpl.data());
  return OSFile(fd);
}

OSFile::~OSFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> OSFile::Read(util::MutableByteView out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(sysError("read"));
  }
}

Result<size_t> OSFile::ReadAt(util::MutableByteView out, uint64_t offset) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<size_t> OSFile::WriteAt(ByteView data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write"));
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> OSFile::Write(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write"));
    done += static_cast<size_t>(n);
  }
  return util::ok();
}

Result<uint64_t> OSFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sysError("stat"));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> OSFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(sysError("truncate"));
  return util::ok();
}

Result<void> OSFile::SeekStart() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(sysError("seek"));
  return util::ok();
}

Result<bool> OSFile::Preallocate(uint64_t size) {
  int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
  if (rc != 0) return fail(util::Error(std::string("fallocate: ") + std::strerror(rc)));
  return true;
}

}  // namespace parlo
