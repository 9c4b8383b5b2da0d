// Media classes, key expansion, the encrypted file layout and its checks, and the files that
// downloads write into.
#include "parlo/media_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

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

// The table is built on the first call, and std::less<> lets a string_view be looked up without
// making a std::string. Keys are bare message names without a package. Stickers map to the image
// type, so their keys are expanded exactly like those of images.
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

// Keeps presence apart from content: an unset field gives nullopt, a field set to nothing gives an
// empty Bytes. The download code branches on presence, so an empty encrypted hash still counts as
// encrypted and then fails the 32-byte length check.
std::optional<Bytes> optionalBytes(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return Bytes(s->begin(), s->end());
}

// A plain vector cannot say that it was never set, so an empty one is read as absent. Otherwise an
// item without a hash would count as having one of zero length.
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

// An empty result is how an unknown name is reported; Client::Download and Client::DownloadToFile
// turn it into ErrUnknownMediaType before a host is asked.
MediaType classToMediaType(std::string_view messageName) {
  auto it = classTable().find(messageName);
  return it == classTable().end() ? MediaType() : it->second;
}

MediaType classToThumbnailMediaType(std::string_view messageName) {
  return messageName == "ExtendedTextMessage" ? MediaTypeLinkThumbnail : MediaType();
}

// Looks a field up by its declared name at run time, so one class can serve messages of unrelated
// types. A name the message lacks and a field that is not set both give nullopt rather than an
// error.
std::optional<std::string> ProtoDownloadable::field(std::string_view name) const {
  const auto* d = msg_.GetDescriptor();
  const auto* f = d->FindFieldByName(std::string(name));
  // CPPTYPE_STRING covers proto string and bytes fields alike, so paths and hashes pass the same
  // test. It has to come before GetString, because protobuf reflection treats an accessor that
  // does not fit the field as fatal.
  if (f == nullptr || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return std::nullopt;
  }
  const auto* r = msg_.GetReflection();
  // Without this test GetString would return the field's default value, and an unset hash would
  // look like one that is present but empty.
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

// Starts from standard base64 and swaps the two characters that have a meaning in URLs, keeping
// the '=' padding. The bytes FB FF encode to "+/8=" and come out as "-_8=".
std::string base64URLPadded(ByteView data) {
  std::string s = util::Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Cuts 112 expanded bytes into iv (0 to 15), cipherKey (16 to 47), macKey (48 to 79) and refKey
// (80 to 111). The type is an input of the expansion, so one media key gives unrelated keys for
// two types, and a file opened under the wrong type fails its MAC check.
MediaKeys getMediaKeys(ByteView mediaKey, std::string_view type) {
  Bytes expanded = util::hkdfutil::SHA256(mediaKey, {}, util::asBytes(type), 112);
  MediaKeys k;
  k.iv.assign(expanded.begin(), expanded.begin() + 16);
  k.cipherKey.assign(expanded.begin() + 16, expanded.begin() + 48);
  k.macKey.assign(expanded.begin() + 48, expanded.begin() + 80);
  k.refKey.assign(expanded.begin() + 80, expanded.end());
  return k;
}

// The MAC covers the iv followed by the ciphertext, and a file carries just the first
// kMediaMACLength bytes of it. The length is tested first, so an empty or short mac is refused
// without being compared.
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

namespace {

// Below this a file is sealed on the calling thread alone: helper threads would cost more than
// they save.
constexpr size_t kParallelFrom = size_t(1) << 20;
// How much ciphertext is made before the hashes that follow it are told.
constexpr size_t kSealStep = size_t(256) << 10;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC of the padded plaintext into out (its exact size), telling `written` how far it
// got after every step; on any failure `written` still ends at out.size(), so that nothing
// waiting on it waits forever.
Result<void> encryptCBC(ByteView key, ByteView iv, ByteView plaintext, util::MutableByteView out,
                        std::atomic<size_t>* written) {
  // Moves the count to the end on success and failure alike. After a failure the followers hash
  // bytes that were never encrypted, which does no harm because encryptMedia then drops their
  // sums.
  auto finish = [&] {
    if (written == nullptr) return;
    written->store(out.size(), std::memory_order_release);
    written->notify_all();
  };
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  // The lengths are checked by hand because EVP takes bare pointers and reads 32 key bytes and 16
  // iv bytes whatever the views really hold.
  if (key.size() != 32 || iv.size() != 16 || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    finish();
    return fail(util::Error("openssl: cipher set-up failed"));
  }
  // The last block is padded by hand below, so OpenSSL must not add its own; with whole blocks
  // going in, each update writes as much as it reads and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The plaintext is split at its last full block. For 40 bytes whole is 32 and rest is 8, so the
  // last block holds 8 bytes of data and eight bytes of value 8; for 32 bytes rest is 0 and the
  // last block is sixteen bytes of value 16.
  const size_t whole = plaintext.size() / 16 * 16;
  for (size_t pos = 0; pos < whole;) {
    // kSealStep is a multiple of 16 and whole is too, so a step never ends inside a block. If it
    // did, OpenSSL would hold bytes back and pos would announce ciphertext that is not in out yet.
    size_t n = std::min(kSealStep, whole - pos);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + pos, &len, plaintext.data() + pos, static_cast<int>(n)) != 1) {
      finish();
      return fail(util::Error("openssl: CBC update failed"));
    }
    pos += n;
    if (written != nullptr) {
      // The release store pairs with the acquire load in follow: a thread that sees pos also sees
      // the ciphertext written before it.
      written->store(pos, std::memory_order_release);
      written->notify_all();
    }
  }
  // PKCS#7: the rest of the plaintext and a whole block of padding when nothing is left.
  uint8_t last[16];
  const size_t rest = plaintext.size() - whole;
  // The guard keeps memcpy from being called with a null source when the plaintext is empty.
  if (rest > 0) std::memcpy(last, plaintext.data() + whole, rest);
  std::memset(last + rest, static_cast<int>(16 - rest), 16 - rest);
  int len = 0;
  bool ok = EVP_EncryptUpdate(ctx.get(), out.data() + whole, &len, last, 16) == 1;
  finish();
  if (!ok) return fail(util::Error("openssl: CBC update failed"));
  return util::ok();
}

// Feeds update with data as `written` says it is ready, up to data.size().
template <class Hash>
void follow(Hash& h, ByteView data, const std::atomic<size_t>& written) {
  size_t seen = 0;
  while (seen < data.size()) {
    // Sleeps while the count still equals seen. The count only grows while followers run and ends
    // at data.size(), so now is past seen after the wait and the loop moves forward each time.
    written.wait(seen, std::memory_order_acquire);
    size_t now = written.load(std::memory_order_acquire);
    h.update(data.subspan(seen, now - seen));
    seen = now;
  }
}

}  // namespace

// Output is the ciphertext followed by the shortened MAC. The iv is not stored, since the reader
// derives it again from the media key and the type. fileSHA256 is taken over the plaintext,
// fileEncSHA256 over ciphertext and MAC together.
Result<EncryptedMedia> encryptMedia(ByteView plaintext, std::string_view type) {
  EncryptedMedia out;
  out.mediaKey = util::randomBytes(32);
  auto keys = getMediaKeys(out.mediaKey, type);
  // Padding adds 1 to 16 bytes, so there is one block more than the full blocks of the plaintext:
  // 40 bytes give 48, 32 bytes also give 48. This must agree with the size encryptCBC fills.
  const size_t cipherLen = plaintext.size() / 16 * 16 + 16;
  out.data.resize(cipherLen + kMediaMACLength);
  util::MutableByteView cipher(out.data.data(), cipherLen);
  auto mac = std::make_unique<util::HMACSHA256Stream>(keys.macKey);
  auto encSum = std::make_unique<util::SHA256Stream>();
  mac->update(keys.iv);
  util::Digest32 plainSum{};
  // Stays empty until an encryption has run to its end, well or badly; that is how the serial path
  // below knows whether it still has work to do.
  std::optional<Result<void>> enc;
  if (plaintext.size() >= kParallelFrom) {
    // The plaintext hash needs nothing else; the MAC and the file hash follow the cipher as it
    // writes, each on a thread of its own, so the whole takes about as long as the cipher.
    std::atomic<size_t> written{0};
    // Lets every follower go before joining it, however the block is left.
    struct Followers {
      std::atomic<size_t>& written;
      size_t total;
      std::vector<std::jthread> threads;
      ~Followers() {
        written.store(total, std::memory_order_release);
        written.notify_all();
      }
    };
    try {
      // Leaving the block runs ~Followers, which releases the waiting threads, and then destroys
      // the vector, which joins them. Only after that may plainSum, mac and encSum be read on this
      // thread.
      Followers f{written, cipherLen, {}};
      f.threads.reserve(3);
      f.threads.emplace_back([&] { plainSum = util::SHA256Sum(plaintext); });
      f.threads.emplace_back([&, &h = *mac] { follow(h, cipher, written); });
      f.threads.emplace_back([&, &h = *encSum] { follow(h, cipher, written); });
      enc = encryptCBC(keys.cipherKey, keys.iv, plaintext, cipher, &written);
    } catch (const std::system_error&) {
      // No thread to be had: what the started ones made is dropped, and it is all done below.
      enc.reset();
    }
  }
  if (!enc) {
    // Fresh hash objects are needed here because a follower that did start may already have fed
    // the old ones, and mac had been given the iv.
    mac = std::make_unique<util::HMACSHA256Stream>(keys.macKey);
    encSum = std::make_unique<util::SHA256Stream>();
    mac->update(keys.iv);
    plainSum = util::SHA256Sum(plaintext);
    enc = encryptCBC(keys.cipherKey, keys.iv, plaintext, cipher, nullptr);
    mac->update(cipher);
    encSum->update(cipher);
  }
  if (!*enc) return fail(enc->error());
  auto tag = mac->final();
  std::memcpy(out.data.data() + cipherLen, tag.data(), kMediaMACLength);
  // The file hash takes the shortened tag as its last input, so it covers exactly the bytes that
  // are uploaded.
  encSum->update(ByteView(tag.data(), kMediaMACLength));
  auto sum = encSum->final();
  out.fileSHA256.assign(plainSum.begin(), plainSum.end());
  out.fileEncSHA256.assign(sum.begin(), sum.end());
  return out;
}

// Checks the MAC before the first byte of body is changed, then decrypts and compares the
// plaintext hash. After a hash mismatch body already holds decrypted bytes, so the caller must
// drop it on error.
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
  // Just the length of the result is used, so the plaintext has to lie at the start of body, where
  // Decrypt was given its writable view.
  body.resize(plain->size());
  auto sum = util::SHA256Sum(body);
  if (fileSHA256.size() != sum.size() || !util::constantTimeEqual(sum, fileSHA256)) {
    return fail(ErrInvalidMediaSHA256);
  }
  return util::ok();
}

// Progress is kept as offsets into body, not pointers, because growing body may move it. keys must
// stay declared before mac, whose initialiser reads keys.macKey. A set-up failure is held in
// cipherReady and comes out of open.
struct IncomingMedia::State {
  MediaKeys keys;
  Bytes body;
  util::SHA256Stream fileSum;
  util::HMACSHA256Stream mac{keys.macKey};
  util::SHA256Stream plainSum;
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> cipher{EVP_CIPHER_CTX_new()};
  bool cipherReady = false;
  // How far each step has come: the MAC never takes the last ten bytes (they may be the MAC),
  // decryption follows the MAC in whole blocks, and the plaintext hash stays a block behind
  // (the last block holds the padding).
  size_t maced = 0;
  size_t decrypted = 0;
  size_t plainHashed = 0;

  explicit State(const MediaKeys& k) : keys(k) {
    mac.update(keys.iv);
    cipherReady =
        cipher && keys.cipherKey.size() == 32 && keys.iv.size() == 16 &&
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, keys.cipherKey.data(), keys.iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(cipher.get(), 0) == 1;
  }

  // Decrypts body in place from where the last call stopped up to end, which must lie on a block
  // boundary. With padding off, OpenSSL puts out all the blocks it is given instead of keeping the
  // last one back.
  bool decryptUpTo(size_t end) {
    if (end <= decrypted) return true;
    int len = 0;
    if (!cipherReady || EVP_DecryptUpdate(cipher.get(), body.data() + decrypted, &len, body.data() + decrypted,
                                          static_cast<int>(end - decrypted)) != 1) {
      return false;
    }
    decrypted = end;
    return true;
  }

  // With 106 bytes in body, maced becomes 96, decrypted 96 and plainHashed 80. The MAC has to run
  // first: it needs the ciphertext that decryption overwrites.
  void advance() {
    const size_t n = body.size();
    if (n > kMediaMACLength && n - kMediaMACLength > maced) {
      mac.update(ByteView(body.data() + maced, n - kMediaMACLength - maced));
      maced = n - kMediaMACLength;
    }
    // A failure here shows again, and is reported, when the rest is decrypted at the end.
    if (!decryptUpTo(maced / 16 * 16)) return;
    if (decrypted >= 16 && decrypted - 16 > plainHashed) {
      plainSum.update(ByteView(body.data() + plainHashed, decrypted - 16 - plainHashed));
      plainHashed = decrypted - 16;
    }
  }
};

IncomingMedia::IncomingMedia(const MediaKeys& keys) : s_(std::make_unique<State>(keys)) {}
// These members are defined here because destroying a unique_ptr<State> needs the complete State
// type.
IncomingMedia::~IncomingMedia() = default;
IncomingMedia::IncomingMedia(IncomingMedia&&) noexcept = default;
IncomingMedia& IncomingMedia::operator=(IncomingMedia&&) noexcept = default;

void IncomingMedia::reserve(size_t size) { s_->body.reserve(size); }
size_t IncomingMedia::size() const { return s_->body.size(); }

// The file hash is taken from piece, not from body, whose bytes may be decrypted by the time a
// later call comes.
void IncomingMedia::append(ByteView piece) {
  s_->fileSum.update(piece);
  s_->body.insert(s_->body.end(), piece.begin(), piece.end());
  s_->advance();
}

// Must succeed before open is called, which relies on body being longer than the MAC. It finishes
// the file hash, so it is meant to run once, after the last append.
Result<void> IncomingMedia::checkFile(ByteView encFileHash) {
  if (s_->body.size() <= kMediaMACLength) return fail(ErrTooShortFile);
  auto sum = s_->fileSum.final();
  if (encFileHash.size() != sum.size() || !util::constantTimeEqual(sum, encFileHash)) {
    return fail(ErrInvalidMediaEncSHA256);
  }
  return util::ok();
}

// Most of the plaintext exists by now, but none leaves before the MAC and the plaintext hash have
// matched. advance has fed the MAC everything except the last kMediaMACLength bytes, so it only
// needs finishing. The object is spent afterwards.
Result<Bytes> IncomingMedia::open(ByteView fileSHA256) && {
  State& s = *s_;
  const size_t cipherLen = s.body.size() - kMediaMACLength;
  auto full = s.mac.final();
  if (!util::constantTimeEqual(ByteView(full.data(), kMediaMACLength),
                               ByteView(s.body.data() + cipherLen, kMediaMACLength))) {
    return fail(ErrInvalidMediaHMAC);
  }
  auto decryptFailure = [](std::string text) {
    return fail(util::Error::wrap("failed to decrypt file", util::Error(std::move(text))));
  };
  if (cipherLen % 16 != 0) {
    return decryptFailure("ciphertext isn't a multiple of block size: " + std::to_string(cipherLen) + " / 16");
  }
  // Normally there is nothing left to do here; it does work when an earlier decryption step
  // failed, and then turns that failure into an error.
  if (!s.decryptUpTo(cipherLen)) return decryptFailure("openssl: CBC update failed");
  const size_t pad = s.body[cipherLen - 1];
  if (pad > cipherLen) {
    return decryptFailure("padding is greater then the length: " + std::to_string(pad) + " / " +
                          std::to_string(cipherLen));
  }
  // For a 96-byte ciphertext with pad 6, plainLen is 90; 80 bytes are hashed already and the last
  // 10 follow. With pad 20 it is 76, less than the 80 hashed, so the sum is made anew.
  const size_t plainLen = cipherLen - pad;
  util::Digest32 sum;
  if (s.plainHashed <= plainLen) {
    s.plainSum.update(ByteView(s.body.data() + s.plainHashed, plainLen - s.plainHashed));
    sum = s.plainSum.final();
  } else {
    // Padding longer than a block reaches into what was hashed already.
    sum = util::SHA256Sum(ByteView(s.body.data(), plainLen));
  }
  if (fileSHA256.size() != sum.size() || !util::constantTimeEqual(sum, fileSHA256)) {
    return fail(ErrInvalidMediaSHA256);
  }
  s.body.resize(plainLen);
  return std::move(s.body);
}

namespace {
util::Error sysError(const char* what) { return util::Error(std::string(what) + ": " + std::strerror(errno)); }
}  // namespace

Result<OSFile> OSFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open"));
  return OSFile(fd);
}

// Replaces the first '*' of pattern with the six X's that mkostemps fills in. The name is removed
// right after opening, so the file lives as long as its descriptor and needs no clean-up.
Result<OSFile> OSFile::Temporary(std::string_view pattern) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name(pattern);
  if (auto star = name.find('*'); star != std::string::npos) name.replace(star, 1, "XXXXXX");
  std::string path = (dir / name).string();
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  // mkostemps wants the number of characters after the X's: "a-*.bin" becomes "a-XXXXXX.bin", 12
  // characters with the X's at 2, so the suffix is 4.
  size_t suffix = name.size() - name.rfind("XXXXXX") - 6;
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix), O_CLOEXEC);
  if (fd < 0) return fail(sysError("mkstemp"));
  ::unlink(tmpl.data());
  return OSFile(fd);
}

OSFile::~OSFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked; 0 for a non-empty buffer means the end of the file. A read
// broken off by a signal is simply repeated.
Result<size_t> OSFile::Read(util::MutableByteView out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(sysError("read"));
  }
}

// Fills the buffer unless the file ends first, so a short count means the end was reached. pread
// leaves the file position alone, so Read and Write carry on where they were.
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

// Leaves the file position where it is. Emptying a file for a new start therefore takes SeekStart
// as well, or the next Write would leave a gap of zeros in front.
Result<void> OSFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(sysError("truncate"));
  return util::ok();
}

Result<void> OSFile::SeekStart() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(sysError("seek"));
  return util::ok();
}

Result<bool> OSFile::Preallocate(uint64_t size) {
  // posix_fallocate returns its error code instead of setting errno, which is why sysError is not
  // used here.
  int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
  if (rc != 0) return fail(util::Error(std::string("fallocate: ") + std::strerror(rc)));
  return true;
}

}  // namespace parlo
