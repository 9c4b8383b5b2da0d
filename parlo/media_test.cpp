// Media: the file layout and its checks, and uploads and downloads against the test peer's
// media hosts.
#include <future>

#include "parlo/http/http_client.h"
#include "parlo/internals.h"
#include "parlo/mediaretry.h"
#include "parlo/types/sticker_pack.h"
#include "parlo/util/gcmutil.h"
#include "parlo/util/hkdfutil.h"
#include "parlo/util/random.h"
#include "testing/parlo/client_test_support.h"
#include "testing/peer/media_server.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace parlo {
namespace {

using binary::Node;
using util::Bytes;
using util::ByteView;
using util::fail;
using util::Result;
namespace peer = meridian::testing::peer;

// Pins the stored size to (plain / 16 + 1) * 16 + 10 over boundary lengths. For 1000 bytes that is
// 62 + 1 = 63 blocks, so 1008 bytes of ciphertext and 1018 with the MAC; 16 bytes already need a
// second block, hence 42.
TEST(MediaFile, LayoutIsPaddedCiphertextThenTenByteMAC) {
  struct Case {
    size_t plain;
    size_t file;
  };
  // Empty and block-sized plaintexts get a whole block of padding. From 1 MiB on, the hashes
  // and the MAC are made on helper threads that follow the cipher.
  const Case cases[] = {{0, 26},
                        {1, 26},
                        {15, 26},
                        {16, 42},
                        {17, 42},
                        {1000, 1018},
                        {1 << 20, 1048602},
                        {(1 << 20) + 17, 1048618},
                        {(3 << 20) + 5, 3145754}};
  for (const auto& c : cases) {
    Bytes plain = util::randomBytes(c.plain);
    auto enc = encryptMedia(plain, MediaTypeDocument);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->data.size(), c.file) << c.plain;
    // The keys are derived again from the returned media key and the type, so the checks below
    // also show that mediaKey alone is enough for a receiver to rebuild the IV and the MAC key.
    auto keys = getMediaKeys(enc->mediaKey, MediaTypeDocument);
    // The MAC covers the IV and the ciphertext, checked independently of validateMedia.
    Bytes macInput = keys.iv;
    // The last ten bytes are the MAC itself and must stay out of its own input.
    macInput.insert(macInput.end(), enc->data.begin(), enc->data.end() - 10);
    auto mac = util::HMACSHA256(keys.macKey, macInput);
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, enc->data.end() - 10));
    // The encrypted hash covers the whole file, MAC included, whereas the MAC stops ten bytes
    // earlier.
    auto encSum = util::SHA256Sum(enc->data);
    EXPECT_EQ(enc->fileEncSHA256, Bytes(encSum.begin(), encSum.end()));
    // Decryption overwrites its buffer and cuts it down to the plaintext, so it gets a copy and
    // enc->data stays as it was made.
    Bytes body = enc->data;
    ASSERT_TRUE(decryptMediaInPlace(body, true, enc->mediaKey, MediaTypeDocument, enc->fileSHA256));
    EXPECT_EQ(body, plain);
  }
}

// Fixes the order and lengths of the derived key material: 16 bytes of IV, then 32 each for the
// cipher key, the MAC key and the reference key, which adds up to the 112 bytes requested.
// Shifting any boundary would make files unreadable to other clients.
TEST(MediaFile, KeysAreTheFourPiecesOfHKDFWithTheTypeText) {
  Bytes key = util::randomBytes(32);
  Bytes full = util::hkdfutil::SHA256(key, {}, util::asBytes("WhatsApp Video Keys"), 112);
  auto k = getMediaKeys(key, MediaTypeVideo);
  EXPECT_EQ(k.iv, Bytes(full.begin(), full.begin() + 16));
  EXPECT_EQ(k.cipherKey, Bytes(full.begin() + 16, full.begin() + 48));
  EXPECT_EQ(k.macKey, Bytes(full.begin() + 48, full.begin() + 80));
  EXPECT_EQ(k.refKey, Bytes(full.begin() + 80, full.end()));
  // The type text goes into the derivation, so the same media key used under another type gives
  // unrelated keys. A file must therefore be opened with the type it was sealed with.
  EXPECT_NE(getMediaKeys(key, MediaTypeImage).cipherKey, k.cipherKey);
}

TEST(MediaFile, MACChecks) {
  Bytes iv = util::randomBytes(16), macKey = util::randomBytes(32), ct = util::randomBytes(64);
  Bytes input = iv;
  input.insert(input.end(), ct.begin(), ct.end());
  auto full = util::HMACSHA256(macKey, input);
  // Only the first ten of the 32 HMAC bytes are kept, as in the file layout.
  Bytes good(full.begin(), full.begin() + 10);
  EXPECT_TRUE(validateMedia(iv, ct, macKey, good));
  Bytes tenth = good;
  // One bit in the last kept byte is flipped, so a comparison that stopped at nine bytes would be
  // caught here.
  tenth[9] ^= 1;
  EXPECT_TRUE(validateMedia(iv, ct, macKey, tenth).error().is(ErrInvalidMediaHMAC));
  // Bytes past the tenth never count, and a longer MAC is refused.
  EXPECT_TRUE(validateMedia(iv, ct, macKey, Bytes(full.begin(), full.begin() + 11)).error().is(ErrInvalidMediaHMAC));
  // An empty MAC must fail: a comparison over only the bytes supplied would compare nothing and
  // accept it.
  EXPECT_TRUE(validateMedia(iv, ct, macKey, Bytes()).error().is(ErrInvalidMediaHMAC));
}

// A file taken in piece by piece must come out exactly as the whole-buffer checks say, for
// every way of cutting it and every kind of damage.
TEST(MediaFile, IncomingMediaAgreesWithTheWholeFileChecks) {
  Bytes mediaKey = util::randomBytes(32);
  auto keys = getMediaKeys(mediaKey, MediaTypeImage);
  // A file of any ciphertext, with a valid MAC over it.
  auto seal = [&](Bytes ct) {
    // The IV goes into the MAC ahead of the ciphertext, the same order decryption uses when it
    // checks the file.
    Bytes input = keys.iv;
    input.insert(input.end(), ct.begin(), ct.end());
    auto mac = util::HMACSHA256(keys.macKey, input);
    ct.insert(ct.end(), mac.begin(), mac.begin() + 10);
    return ct;
  };
  // The raw chain of blocks chosen by the caller, so the padding byte can be anything.
  auto rawCBC = [&](Bytes blocks) {
    // Encrypt adds its own padding block after the input. In CBC a block depends only on the ones
    // before it, so cutting the result back to the input's length leaves exactly the caller's
    // blocks encrypted: 48 bytes in, 64 out, 48 kept.
    auto enc = util::cbcutil::Encrypt(keys.cipherKey, ByteView(keys.iv), blocks);
    enc->resize(blocks.size());
    return *enc;
  };
  Bytes plain = util::randomBytes(100000);
  auto good = util::cbcutil::Encrypt(keys.cipherKey, ByteView(keys.iv), plain);
  Bytes longPad(48, 7);
  longPad.back() = 32;  // says 32 bytes of padding: the plaintext is the first 16 bytes
  struct Case {
    const char* why;
    Bytes file;
    Bytes plainHash;
  };
  auto sum = [](ByteView b) {
    auto d = util::SHA256Sum(b);
    return Bytes(d.begin(), d.end());
  };
  // seal takes its argument by value, so each damaged file starts from its own sealed copy and
  // good stays intact for the other cases.
  Bytes flippedMAC = seal(*good);
  flippedMAC.back() ^= 1;
  Bytes flippedCipher = seal(*good);
  // The MAC is not made again after this flip, so it no longer fits the ciphertext.
  flippedCipher[5] ^= 1;
  // Each case is aimed at a different check. The ones with 17 bytes of ciphertext or odd padding
  // are sealed with a valid MAC, so they get past the MAC and reach the block and padding rules
  // behind it.
  const Case cases[] = {
      {"intact", seal(*good), sum(plain)},
      {"a flipped MAC byte", flippedMAC, sum(plain)},
      {"a flipped ciphertext byte", flippedCipher, sum(plain)},
      {"a wrong plaintext hash", seal(*good), Bytes(32, 1)},
      {"ciphertext that is no whole number of blocks", seal(util::randomBytes(17)), sum(plain)},
      {"padding longer than a block", seal(rawCBC(longPad)), sum(ByteView(longPad.data(), 16))},
      {"padding longer than the file", seal(rawCBC(Bytes(16, 200))), sum(plain)},
      {"nothing but a MAC", Bytes(10, 3), sum(plain)},
  };
  for (const auto& c : cases) {
    // The whole-buffer function works in place; on success this copy holds the plaintext that the
    // piecewise result is compared with further down.
    Bytes whole = c.file;
    Result<void> want = decryptMediaInPlace(whole, true, mediaKey, MediaTypeImage, c.plainHash);
    // With ten bytes or fewer there is no ciphertext in front of the MAC. The expected error for
    // that is set here rather than taken from the whole-buffer call.
    if (c.file.size() <= 10) want = fail(ErrTooShortFile);
    // The sizes put cuts inside a block, on block edges, across many blocks and nowhere. The
    // intact file has 100016 bytes of ciphertext and 10 of MAC; in pieces of 7 the MAC arrives as
    // 7 bytes and then 3, so it has to be recognised across appends.
    for (size_t piece : {size_t(1), size_t(7), size_t(16), size_t(4096), c.file.size()}) {
      SCOPED_TRACE(std::string(c.why) + ", pieces of " + std::to_string(piece));
      IncomingMedia in(keys);
      for (size_t at = 0; at < c.file.size(); at += piece) {
        in.append(ByteView(c.file).subspan(at, std::min(piece, c.file.size() - at)));
      }
      ASSERT_EQ(in.size(), c.file.size());
      // The hash given is that of the file as it stands, damage included, so this step passes and
      // the verdict is left to open.
      auto checked = in.checkFile(sum(c.file));
      // open is called on an rvalue: it uses up the object, so each piece size needs a new
      // IncomingMedia. A failure in checkFile is passed on as the result, so both steps are judged
      // together.
      Result<Bytes> got = checked ? std::move(in).open(c.plainHash) : Result<Bytes>(fail(checked.error()));
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(*got, whole);
      } else {
        // Comparing the message text is stricter than comparing the code: both paths must report
        // the same failure in the same words.
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
  }
  // The file's own hash is checked first.
  IncomingMedia in(keys);
  in.append(seal(*good));
  EXPECT_TRUE(in.checkFile(Bytes(32, 0)).error().is(ErrInvalidMediaEncSHA256));
}

TEST(MediaTypes, Classification) {
  WAWebProtobufsE2E::StickerMessage sticker;
  WAWebProtobufsE2E::ImageMessage image;
  WAWebProtobufsE2E::PollCreationMessage poll;
  WAWebProtobufsE2E::HistorySyncNotification hist;
  types::StickerPackItem item;
  // Stickers share the image type, so their keys are derived with the image text; the sticker pack
  // item below follows the same rule.
  EXPECT_EQ(ProtoDownloadable(sticker).GetMediaType(), MediaTypeImage);
  EXPECT_EQ(ProtoDownloadable(image).GetMediaType(), MediaTypeImage);
  // A message with no media type gives an empty type instead of an error, and a null message does
  // the same. Callers have to treat the empty type as not downloadable.
  EXPECT_EQ(ProtoDownloadable(poll).GetMediaType(), "");
  EXPECT_EQ(ProtoDownloadable(hist).GetMediaType(), MediaTypeHistory);
  EXPECT_EQ(StickerPackItemDownloadable(item).GetMediaType(), MediaTypeImage);
  EXPECT_EQ(GetMediaType(nullptr), "");
  EXPECT_EQ(mediaTypeToMMSType(MediaTypeHistory), "md-msg-hist");
  EXPECT_EQ(mediaTypeToMMSType(""), "");
  // A type text missing from the mapping gives an empty string instead of being passed through.
  EXPECT_EQ(mediaTypeToMMSType("WhatsApp Sticker Keys"), "");
  // Thumbnails are looked up by class name, not by the media type of the message, so an image
  // message, which does have a media type, has no thumbnail type here.
  EXPECT_EQ(classToThumbnailMediaType("ExtendedTextMessage"), MediaTypeLinkThumbnail);
  EXPECT_EQ(classToThumbnailMediaType("ImageMessage"), "");
}

// Joins a logged-in client to a media server with two hosts, a fake clock and a recorded log.
// Tests queue failures or rename hosts, run transfers, then read the server's request list and the
// log to see which host was asked and how long the client meant to wait.
class MediaTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    auto m = peer::MediaServer::Start(2);
    ASSERT_TRUE(m) << m.error().message();
    media_ = std::move(*m);
    // The media server has to exist before login, because the options carry it to the peer that
    // answers the client's media connection query.
    auto opts = stocked();
    opts.media = media_;
    // A test may name other hosts in the media connection.
    opts.onIQ = [this](const Node& iq) {
      // The query is answered while a test may be calling nameHosts from its own thread, so hosts_
      // is read only under the lock.
      std::lock_guard lk(hostsMu_);
      if (iq.AttrGetter().OptionalString("xmlns") != "w:m" || !hosts_) return peer::Reply::Default();
      // The server's own answer is the starting point and only the host list in its first child is
      // replaced, so everything else in the connection stays as the server gave it. conn refers
      // into answer, which makes the edit take effect in place.
      Node answer = media_->MediaConnAnswer(iq);
      auto& conn = std::get<std::vector<Node>>(answer.Content)[0];
      std::vector<Node> hosts;
      for (const auto& h : *hosts_) hosts.push_back({"host", {{"hostname", h}}, {}});
      conn.Content = std::move(hosts);
      return peer::Reply::Answer(std::move(answer));
    };
    l_ = loggedIn(opts, nullptr, std::make_shared<testsupport::RecordingLogger>(lines_));
    socket::HTTPClient http;
    // The test hosts use certificates from their own authority; without it in the HTTP client, the
    // TLS connections to them would fail.
    http.TrustedCAs = media_->TrustedCAs();
    l_.client->SetMediaHTTPClient(http);
  }

  void TearDown() override {
    // The fixture's teardown waits until every client is gone.
    l_.client.reset();
    ClientFixture::TearDown();
    // The rest of the login state is let go only after the fixture's teardown has finished; just
    // the client had to go earlier.
    l_ = LoggedIn{};
  }

  size_t logged(std::string_view text) const { return testsupport::RecordingLogger(lines_).count(text); }

  // Runs fn on its own task while the fake clock moves, so retry waits pass.
  template <class Fn>
  auto withClockRunning(Fn fn) {
    // The launch policy matters: a deferred task would run only inside get(), wait_for would never
    // report it ready, and nothing would advance the clock while the task waits.
    auto fut = std::async(std::launch::async, fn);
    // The zero wait only polls the future, so this thread stays free to move the clock.
    EXPECT_TRUE(advanceUntil([&] { return fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                             std::chrono::milliseconds(250), 4000));
    return fut.get();
  }

  // Takes effect at the next media connection query, so a test that already has a cached
  // connection must force a refresh afterwards. An empty list is not the same as unset: it yields
  // a connection with no hosts, while unset leaves the server's default answer.
  void nameHosts(std::vector<std::string> hosts) {
    std::lock_guard lk(hostsMu_);
    hosts_ = std::move(hosts);
  }

  Client& c() { return *l_.client; }
  std::mutex hostsMu_;
  std::optional<std::vector<std::string>> hosts_;  // guarded by hostsMu_
  Context ctx_;
  std::shared_ptr<peer::MediaServer> media_;
  // Shared with the logger given to the client, which is how logged() sees the client's output.
  std::shared_ptr<testsupport::RecordingLogger::Lines> lines_ = std::make_shared<testsupport::RecordingLogger::Lines>();
  LoggedIn l_;
};

TEST_F(MediaTest, UploadThenDownloadIsByteIdenticalForEveryType) {
  const MediaType types[] = {MediaTypeImage,   MediaTypeVideo,    MediaTypeAudio,       MediaTypeDocument,
                             MediaTypeHistory, MediaTypeAppState, MediaTypeStickerPack, MediaTypeLinkThumbnail};
  size_t n = 0;
  for (const auto& type : types) {
    // The sizes start at 1000 and grow by 977 per type, so the transfers differ in length and in
    // how much padding they need.
    Bytes plain = util::randomBytes(1000 + 977 * n++);
    auto up = c().Upload(ctx_, plain, type);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->FileLength, plain.size());
    auto got = c().DownloadMediaWithPath(ctx_, up->DirectPath, up->FileEncSHA256, up->FileSHA256, up->MediaKey, type,
                                         "", false);
    ASSERT_TRUE(got) << type << ": " << got.error().message();
    EXPECT_EQ(*got, plain) << type;
    // The stored file is the encrypted form, not the plaintext.
    auto stored = media_->Get(up->DirectPath);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), (plain.size() / 16 + 1) * 16 + 10);
  }
  auto reqs = media_->Requests();
  ASSERT_FALSE(reqs.empty());
  // Image is the first type in the list, so the first recorded request is its upload.
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target.rfind("/mms/image/", 0), 0u) << reqs[0].target;
  EXPECT_EQ(reqs[0].header("origin"), "https://web.whatsapp.com");
  EXPECT_EQ(reqs[0].header("referer"), "https://web.whatsapp.com/");
  // One media connection query served every transfer.
  EXPECT_TRUE(l_.svc->NextIQ("w:m"));
  EXPECT_FALSE(l_.svc->NextIQ("w:m", std::chrono::milliseconds(50)));
}

TEST_F(MediaTest, MessageEntryPointsDownloadTheirAttachments) {
  Bytes plain = util::randomBytes(5000);
  auto up = c().Upload(ctx_, plain, MediaTypeVideo);
  ASSERT_TRUE(up);
  // Only the path, the key and the two hashes are filled in. The media type comes from the kind of
  // message, so these fields are enough for the download.
  WAWebProtobufsE2E::Message msg;
  auto* v = msg.mutable_videomessage();
  v->set_directpath(up->DirectPath);
  v->set_mediakey(std::string(up->MediaKey.begin(), up->MediaKey.end()));
  v->set_filesha256(std::string(up->FileSHA256.begin(), up->FileSHA256.end()));
  v->set_fileencsha256(std::string(up->FileEncSHA256.begin(), up->FileEncSHA256.end()));
  auto got = c().DownloadAny(ctx_, &msg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, plain);

  WAWebProtobufsE2E::Message none;
  // The three refusals differ: a message with no attachment, a message kind with no media type,
  // and a known kind with neither path nor URL. Callers can tell them apart by error code.
  EXPECT_TRUE(c().DownloadAny(ctx_, &none).error().is(ErrNothingDownloadableFound));
  WAWebProtobufsE2E::PollCreationMessage poll;
  auto unknown = c().Download(ctx_, poll);
  EXPECT_TRUE(unknown.error().is(ErrUnknownMediaType));
  EXPECT_EQ(unknown.error().message(), "unknown media type *WAWebProtobufsE2E.PollCreationMessage");
  WAWebProtobufsE2E::ImageMessage noPath;
  EXPECT_TRUE(c().Download(ctx_, noPath).error().is(ErrNoURLPresent));
  // The video message has a valid path, yet it is refused because its class has no thumbnail type.
  // The text message after it has a type but no path, and so fails with the other error.
  auto thumb = c().DownloadThumbnail(ctx_, *v);
  EXPECT_EQ(thumb.error().message(), "unknown media type 'VideoMessage'");
  WAWebProtobufsE2E::ExtendedTextMessage text;
  EXPECT_TRUE(c().DownloadThumbnail(ctx_, text).error().is(ErrNoURLPresent));
  auto slash = c().DownloadMediaWithOnlyPath(ctx_, "m/1");
  EXPECT_EQ(slash.error().message(), "media download path does not start with slash: m/1");
}

TEST_F(MediaTest, DamagedFilesAreRefusedWithoutData) {
  Bytes plain = util::randomBytes(3000);
  auto up = c().Upload(ctx_, plain, MediaTypeImage);
  ASSERT_TRUE(up);
  auto stored = media_->Get(up->DirectPath);
  ASSERT_TRUE(stored);

  // The MAC's last byte flipped, with the encrypted hash matching the damaged file: every
  // host is asked and the last answer is the error.
  Bytes damaged = *stored;
  damaged.back() ^= 1;
  std::string path = media_->Put(damaged);
  // The hash is taken over the damaged file so that the encrypted-hash check passes and the MAC
  // check is the one that has to catch the change.
  auto sum = util::SHA256Sum(damaged);
  auto macBad = c().DownloadMediaWithPath(ctx_, path, Bytes(sum.begin(), sum.end()), up->FileSHA256, up->MediaKey,
                                          MediaTypeImage, "", false);
  ASSERT_FALSE(macBad);
  EXPECT_TRUE(macBad.error().is(ErrInvalidMediaHMAC));
  EXPECT_EQ(macBad.error().message().rfind("failed to download media from last host: ", 0), 0u);
  // Two hosts mean one move to the next host; after the second failure there is nowhere left to
  // go.
  EXPECT_EQ(logged("trying with next host"), 1u);

  struct Case {
    const char* why;
    // nullopt stands for a hash the caller does not have, which is different from a hash with
    // wrong content.
    std::optional<Bytes> encHash;
    std::optional<Bytes> hash;
    const ErrorCode& want;
  };
  Bytes wrong = up->FileSHA256;
  // One wrong hash differs in its first byte and the other in its last, so a comparison that
  // skipped either end would show up.
  wrong[0] ^= 1;
  Bytes wrongEnc = up->FileEncSHA256;
  wrongEnc[31] ^= 1;
  const Case cases[] = {
      {"a plaintext hash that differs", up->FileEncSHA256, wrong, ErrInvalidMediaSHA256},
      {"an absent plaintext hash counts as zeros", up->FileEncSHA256, std::nullopt, ErrInvalidMediaSHA256},
      {"an encrypted hash that differs", wrongEnc, up->FileSHA256, ErrInvalidMediaEncSHA256},
      {"a key without an encrypted hash has no MAC to check", std::nullopt, up->FileSHA256, ErrInvalidMediaHMAC},
  };
  for (const auto& cs : cases) {
    auto r =
        c().DownloadMediaWithPath(ctx_, up->DirectPath, cs.encHash, cs.hash, up->MediaKey, MediaTypeImage, "", false);
    ASSERT_FALSE(r) << cs.why;
    EXPECT_TRUE(r.error().is(cs.want)) << cs.why << ": " << r.error().message();

    auto file = OSFile::Temporary("media-test-*");
    ASSERT_TRUE(file);
    // The same case goes through the file variant, which must report the same error code as the
    // in-memory one and also leave the target empty.
    auto f = c().DownloadMediaWithPathToFile(ctx_, up->DirectPath, cs.encHash, cs.hash, up->MediaKey, MediaTypeImage,
                                             "", false, *file);
    ASSERT_FALSE(f) << cs.why;
    EXPECT_TRUE(f.error().is(cs.want)) << cs.why << ": " << f.error().message();
    EXPECT_EQ(*file->Size(), 0u) << cs.why << ": unverified bytes stayed in the file";
  }
  // A hash of the wrong length gets its own error naming both lengths, not the ordinary mismatch
  // error.
  auto shortHash = c().DownloadMediaWithPath(ctx_, up->DirectPath, Bytes(31), up->FileSHA256, up->MediaKey,
                                             MediaTypeImage, "", false);
  EXPECT_NE(shortHash.error().message().find("invalid checksum length: expected 32, got 31"), std::string::npos);
}

TEST_F(MediaTest, HostFailoverFollowsTheStatusRules) {
  Bytes plain = util::randomBytes(2000);
  auto up = c().Upload(ctx_, plain, MediaTypeAudio);
  ASSERT_TRUE(up);
  using F = peer::MediaServer::Failure;
  struct Case {
    const char* why;
    // Failures queued for host 0, used up one per request; once the queue is empty the host serves
    // normally again.
    std::vector<F> host0;
    bool succeeds;
    std::optional<int> status;       // the error's status when it fails
    size_t host0Requests;            // GETs host 0 saw
    size_t host1Requests;            // GETs host 1 saw
    std::vector<std::string> waits;  // the logged retry waits, in order
  };
  // The 503 row shows the limit per host: five attempts with waits of 1 + 2 + 3 + 4 = 10 s between
  // them, and no wait after the fifth before host 1 is asked. When Retry-After is a readable
  // number it replaces the default wait for that attempt.
  const Case cases[] = {
      {"404 is final: host 1 is not asked", {{404}}, false, 404, 1, 0, {}},
      {"410 is final as well", {{410}}, false, 410, 1, 0, {}},
      {"500 is not retried on the host; the next host serves", {{500}}, true, std::nullopt, 1, 1, {}},
      {"503 five times: waits of 1 to 4 s, then the next host",
       {{503}, {503}, {503}, {503}, {503}},
       true,
       std::nullopt,
       5,
       1,
       {"1s", "2s", "3s", "4s"}},
      {"429 with Retry-After 7 waits 7 s, then the same host serves", {{429, "7"}}, true, std::nullopt, 2, 0, {"7s"}},
      {"an unreadable Retry-After keeps the default", {{502, "soon"}}, true, std::nullopt, 2, 0, {"1s"}},
  };
  for (const auto& cs : cases) {
    // The request list and the log keep growing over the cases, so each case counts only what was
    // added after these two marks. The upload's POST is also left out this way.
    size_t before = media_->Requests().size();
    size_t linesBefore = logged("retrying in");
    media_->FailNext(0, cs.host0);
    // The retry waits are on the fake clock, so a plain call would block here in the cases that
    // wait.
    auto r = withClockRunning([&] {
      return c().DownloadMediaWithPath(ctx_, up->DirectPath, up->FileEncSHA256, up->FileSHA256, up->MediaKey,
                                       MediaTypeAudio, "", false);
    });
    EXPECT_EQ(r.has_value(), cs.succeeds) << cs.why;
    if (r) {
      EXPECT_EQ(*r, plain) << cs.why;
    }
    if (cs.status) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(MakeDownloadHTTPError(*cs.status))) << cs.why << ": " << r.error().message();
    }
    auto reqs = media_->Requests();
    size_t h0 = 0, h1 = 0;
    for (size_t i = before; i < reqs.size(); ++i) (reqs[i].host == 0 ? h0 : h1)++;
    EXPECT_EQ(h0, cs.host0Requests) << cs.why;
    EXPECT_EQ(h1, cs.host1Requests) << cs.why;
    EXPECT_EQ(logged("retrying in") - linesBefore, cs.waits.size()) << cs.why;
    // This count runs over the whole log, and an earlier case may have logged the same wait, so it
    // asks for at least one. The exact number of waits is settled by the difference just above.
    for (const auto& w : cs.waits) EXPECT_GE(logged("retrying in " + w + "..."), 1u) << cs.why << " " << w;
  }
  auto reqs = media_->Requests();
  const auto& get = reqs.back();
  EXPECT_EQ(get.method, "GET");
  // In the download query the hash keeps its base64 padding as a plain '=' rather than escaped.
  EXPECT_NE(get.target.find("&hash=" + base64URLPadded(up->FileEncSHA256) + "&mms-type=audio&__wa-mms="),
            std::string::npos)
      << get.target;
}

TEST_F(MediaTest, AHostThatRefusesConnectionsIsRetriedThenLeft) {
  auto up = c().Upload(ctx_, util::randomBytes(100), MediaTypeImage);
  ASSERT_TRUE(up);
  // A port nothing listens on (the listener is closed before the download).
  std::string dead;
  {
    auto gone = peer::MediaServer::Start(1);
    ASSERT_TRUE(gone);
    dead = (*gone)->Hosts()[0];
  }
  // The dead host comes first and a live one second, so a successful download proves the move from
  // one to the other.
  nameHosts({dead, media_->Hosts()[1]});
  // The upload above left a cached connection with the old hosts; without the forced refresh the
  // download would still use those.
  auto conn = c().DangerousInternals().RefreshMediaConn(ctx_, true);
  ASSERT_TRUE(conn);
  ASSERT_EQ((*conn)->Hosts[0].Hostname, dead);
  auto r = withClockRunning([&] {
    return c().DownloadMediaWithPath(ctx_, up->DirectPath, up->FileEncSHA256, up->FileSHA256, up->MediaKey,
                                     MediaTypeImage, "", false);
  });
  ASSERT_TRUE(r) << r.error().message();
  // A refused connection counts like a retryable status: five attempts, so four waits, then the
  // next host.
  EXPECT_EQ(logged("retrying in"), 4u);
  EXPECT_EQ(logged("trying with next host"), 1u);

  // Uploads go to the first host and are not retried.
  auto failed = c().Upload(ctx_, util::randomBytes(10), MediaTypeImage);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(http::ErrNetwork)) << failed.error().message();
  EXPECT_EQ(failed.error().message().rfind("failed to execute request: ", 0), 0u);

  // A connection without hosts has nothing to send to or fetch from.
  nameHosts({});
  // The refresh itself succeeds even though the host list is empty; the missing hosts are reported
  // only when a transfer needs one.
  ASSERT_TRUE(c().DangerousInternals().RefreshMediaConn(ctx_, true));
  EXPECT_TRUE(c().Upload(ctx_, util::randomBytes(10), MediaTypeImage).error().is(ErrNoMediaHosts));
  auto none = c().DownloadMediaWithPath(ctx_, up->DirectPath, up->FileEncSHA256, up->FileSHA256, up->MediaKey,
                                        MediaTypeImage, "", false);
  EXPECT_TRUE(none.error().is(ErrNoMediaHosts));
}

TEST_F(MediaTest, CancellingDuringARetryWaitEndsTheDownload) {
  auto up = c().Upload(ctx_, util::randomBytes(100), MediaTypeImage);
  ASSERT_TRUE(up);
  // A single failure is enough, because the client must never get to the second attempt.
  media_->FailNext(0, {{503}});
  auto [ctx, cancel] = util::withCancel(ctx_);
  // The context is captured by copy under its own name, so the task holds its own handle while
  // this thread keeps cancel.
  auto fut = std::async(std::launch::async, [&, ctx = ctx] {
    return c().DownloadMediaWithPath(ctx, up->DirectPath, up->FileEncSHA256, up->FileSHA256, up->MediaKey,
                                     MediaTypeImage, "", false);
  });
  // The step is zero, so the fake clock stands still. The 1 s wait cannot run out, and the
  // download is still inside it when cancel is called.
  ASSERT_TRUE(advanceUntil([&] { return logged("retrying in 1s") == 1; }, std::chrono::milliseconds(0), 2000));
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The result must be the cancellation, not the 503 that led to the wait.
  EXPECT_TRUE(r.error().is(util::ErrCanceled)) << r.error().message();
}

TEST_F(MediaTest, DownloadToFileStreamsAndVerifies) {
  // Larger than one piece of the transfer, so the file is written in many pieces.
  Bytes plain = util::randomBytes((3 << 20) + 5);
  auto tmp = OSFile::Temporary("media-src-*");
  ASSERT_TRUE(tmp);
  struct Reader final : util::cbcutil::Reader {
    util::ByteView data;
    size_t pos = 0;
    Result<size_t> Read(util::MutableByteView out) override {
      // Gives at most what is left. Once pos reaches the end this returns 0, which tells the
      // uploader that the input is finished.
      size_t n = std::min(out.size(), data.size() - pos);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
      pos += n;
      return n;
    }
  } reader;
  reader.data = plain;
  auto up = c().UploadReader(ctx_, reader, nullptr, MediaTypeDocument);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->FileLength, plain.size());

  // A retryable failure first: the second attempt writes from offset 0.
  media_->FailNext(0, {{503}});
  WAWebProtobufsE2E::DocumentMessage doc;
  doc.set_directpath(up->DirectPath);
  doc.set_mediakey(std::string(up->MediaKey.begin(), up->MediaKey.end()));
  doc.set_filesha256(std::string(up->FileSHA256.begin(), up->FileSHA256.end()));
  doc.set_fileencsha256(std::string(up->FileEncSHA256.begin(), up->FileEncSHA256.end()));
  auto file = OSFile::Temporary("media-dst-*");
  ASSERT_TRUE(file);
  auto r = withClockRunning([&] { return c().DownloadToFile(ctx_, doc, *file); });
  ASSERT_TRUE(r) << r.error().message();
  // The size must match exactly: the stored file is 3145754 bytes and the plaintext 3145733, so 11
  // bytes of padding and 10 of MAC must not remain at the end.
  ASSERT_EQ(*file->Size(), plain.size());
  Bytes back(plain.size());
  ASSERT_EQ(*file->ReadAt(back, 0), plain.size());
  EXPECT_EQ(back, plain);

  // A download past the bound stops instead of filling the disk.
  c().Media.MaxFileDownloadBytes = 1 << 20;
  auto big = OSFile::Temporary("media-dst-*");
  ASSERT_TRUE(big);
  auto refused = c().DownloadToFile(ctx_, doc, *big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(http::ErrResponseTooLarge)) << refused.error().message();
  // The refused download must leave nothing of what it had already fetched.
  EXPECT_EQ(*big->Size(), 0u);
}

TEST_F(MediaTest, NewsletterUploadsArePlainAndDeletionRemovesTheFile) {
  Bytes data = util::randomBytes(700);
  auto up = c().UploadNewsletter(ctx_, data, MediaTypeVideo);
  ASSERT_TRUE(up) << up.error().message();
  // Newsletter media is not encrypted, so there is no key to return, and the stored file equals
  // the input byte for byte.
  EXPECT_TRUE(up->MediaKey.empty());
  EXPECT_FALSE(up->Handle.empty());
  EXPECT_EQ(media_->Get(up->DirectPath), data);
  auto post = media_->Requests().back();
  EXPECT_EQ(post.target.rfind("/newsletter/newsletter-video/" + base64URLPadded(up->FileSHA256) + "?auth=", 0), 0u)
      << post.target;
  // The padding is escaped in the query, not in the path.
  EXPECT_NE(post.target.find("%3D"), std::string::npos);

  auto enc = c().Upload(ctx_, data, MediaTypeHistory);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(c().DeleteMedia(ctx_, MediaTypeHistory, enc->DirectPath, enc->FileEncSHA256, ""));
  EXPECT_FALSE(media_->Get(enc->DirectPath));
  auto del = media_->Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  // An empty handle leaves the parameter out altogether instead of sending it without a value.
  EXPECT_EQ(del.target.find("e_handle"), std::string::npos);
  // The file is already gone, so the server answers 404, and the client reports that as an error
  // rather than treating a repeated deletion as done.
  auto again = c().DeleteMedia(ctx_, MediaTypeHistory, enc->DirectPath, enc->FileEncSHA256, "h");
  EXPECT_EQ(again.error().message(), "media delete failed with status code 404");

  // An answer that names no download path leaves nothing to send.
  media_->OmitDirectPath(true);
  EXPECT_TRUE(c().Upload(ctx_, data, MediaTypeImage).error().is(ErrUploadNoDirectPath));
}

TEST_F(MediaTest, StickerPackMetadataIsTheFirstPackOfTheAnswer) {
  // Sends the pack query to the second test host in place of the default one.
  c().Media.StickerPackHost = media_->Hosts()[1];
  // The id contains '&', which would end the query parameter early if it were sent as is; the
  // request checked below must carry it as p%261. The answer holds two packs, and only the first
  // may be returned.
  media_->SetStickerPack("p&1", R"([{"sticker-pack-id":"p1","name":"Cats","stickers":[{"direct-path":"/m/x"}]},
                                    {"sticker-pack-id":"other"}])");
  auto pack = c().FetchStickerPack(ctx_, "p&1");
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->StickerPackID, "p1");
  EXPECT_EQ(pack->Name, "Cats");
  ASSERT_EQ(pack->Stickers.size(), 1u);
  EXPECT_EQ(pack->Stickers[0]->DirectPath, "/m/x");
  auto req = media_->Requests().back();
  EXPECT_EQ(req.target, "/sticker?lottie=1&cat=sticker_pack_data&id=p%261&lg=en");
  EXPECT_EQ(c().FetchStickerPack(ctx_, "none").error().message(), "no sticker pack found in response");
  media_->SetStickerPack("bad", "{");
  // Only the start of the message is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(c().FetchStickerPack(ctx_, "bad").error().message().rfind("failed to decode response: ", 0), 0u);
}

// A query escape that is not two hex digits is taken as it stands by the media hosts, which
// answer it rather than end on it.
TEST_F(MediaTest, TheMediaHostsTakeAMalformedEscapeAsItStands) {
  // The ids cover an escape without hex digits, one with a single hex digit, and one cut off at
  // the end of the query.
  for (const std::string id : {"%zz", "a%4z", "50%"}) {
    SCOPED_TRACE(id);
    media_->SetStickerPack(id, R"([{"sticker-pack-id":"as it stands"}])");
    http::Request req;
    // The URL is put together by hand because FetchStickerPack escapes its id, and the malformed
    // escape would never reach the host.
    req.url = "https://" + media_->Hosts()[0] + "/sticker?id=" + id;
    req.trustedCAs = media_->TrustedCAs();
    auto res = http::perform(ctx_, req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"([{"sticker-pack-id":"as it stands"}])");
  }
}

TEST_F(MediaTest, MediaConnectionIsCachedUntilItsTTLPassed) {
  ASSERT_TRUE(c().DangerousInternals().RefreshMediaConn(ctx_, false));
  // Takes the first query out of the queue, so that a later NextIQ can only find a new one.
  ASSERT_TRUE(l_.svc->NextIQ("w:m"));
  // The peer's answer lives 300 s; at the exact expiry the cache still holds. The jump also lets
  // a keepalive ping time out; without auto-reconnect that is only reported, and the queries
  // below stay on this connection instead of racing a reconnect the fake clock never times out.
  c().EnableAutoReconnect = false;
  clock_.advance(std::chrono::seconds(300));
  auto same = c().DangerousInternals().RefreshMediaConn(ctx_, false);
  ASSERT_TRUE(same);
  EXPECT_FALSE(l_.svc->NextIQ("w:m", std::chrono::milliseconds(50)));
  // One millisecond past the expiry is enough: the cache is valid up to and including the 300 s
  // mark.
  clock_.advance(std::chrono::milliseconds(1));
  auto fresh = c().DangerousInternals().RefreshMediaConn(ctx_, false);
  ASSERT_TRUE(fresh);
  // A refresh makes a new connection object and does not change the old one, so code still holding
  // the earlier pointer keeps a consistent host list.
  EXPECT_NE(fresh->get(), same->get());
  EXPECT_TRUE(l_.svc->NextIQ("w:m"));
  EXPECT_EQ((*fresh)->Hosts.size(), 2u);
}

TEST_F(MediaTest, MediaRetryReceiptIsSealedForTheMessage) {
  types::MessageInfo info;
  info.ID = "3EB0AABBCC";
  info.Chat = types::NewJID("123", types::GroupServer);
  info.Sender = types::NewJID("4915111", types::DefaultUserServer);
  info.IsGroup = true;
  Bytes key = util::randomBytes(32);
  ASSERT_TRUE(c().SendMediaRetryReceipt(ctx_, info, key));
  auto node = l_.svc->Next([](const Node& n) { return n.Tag == "receipt"; });
  ASSERT_TRUE(node);
  auto ag = node->AttrGetter();
  EXPECT_EQ(ag.OptionalString("type"), "server-error");
  EXPECT_EQ(ag.OptionalString("id"), info.ID);
  // The receipt goes to the user's own account, not to the chat; the chat's participant is named
  // only inside the rmr child.
  EXPECT_EQ(ag.JID("to").String(), "4915000@s.whatsapp.net");
  auto rmr = node->GetChildByTag({"rmr"}).AttrGetter();
  EXPECT_EQ(rmr.JID("participant"), info.Sender);
  const auto& ct = std::get<Bytes>(node->GetChildByTag({"encrypt", "enc_p"}).Content);
  const auto& iv = std::get<Bytes>(node->GetChildByTag({"encrypt", "enc_iv"}).Content);
  ASSERT_EQ(iv.size(), 12u);
  // The sealing key comes from the media key under a text of its own, so it differs from the keys
  // that protect the file.
  Bytes k = util::hkdfutil::SHA256(key, {}, util::asBytes("WhatsApp Media Retry Notification"), 32);
  // The message id is the additional authenticated data. It is not part of the ciphertext, but
  // opening fails without the same id, which ties the receipt to one message; the attempt with
  // another id further down shows this.
  auto opened = util::gcmutil::Decrypt(k, iv, ct, util::asBytes(info.ID));
  ASSERT_TRUE(opened);
  WAMmsRetry::ServerErrorReceipt receipt;
  ASSERT_TRUE(receipt.ParseFromArray(opened->data(), static_cast<int>(opened->size())));
  EXPECT_EQ(receipt.stanzaid(), info.ID);
  EXPECT_FALSE(util::gcmutil::Decrypt(k, iv, ct, util::asBytes("another id")));
  // Sealing the same id and key again must use a new IV, because repeating one under the same GCM
  // key breaks the encryption. The pair holds the ciphertext first and the IV second.
  auto second = encryptMediaRetryReceipt(info.ID, key);
  ASSERT_TRUE(second);
  EXPECT_NE(second->second, iv);
  EXPECT_NE(second->first, ct);

  // The answer comes back as a notification and becomes the event; a malformed one is only
  // logged.
  l_.svc->SendNode(Node{"notification",
                        {{"id", std::string("N1")}, {"type", std::string("mediaretry")}, {"t", std::string("5")}},
                        std::vector<Node>{{"error", {}, {}}}});
  l_.svc->SendNode(Node{
      "notification",
      {{"id", info.ID}, {"type", std::string("mediaretry")}, {"t", std::string("1700000000")}},
      std::vector<Node>{{"rmr", {{"jid", info.Chat}, {"from_me", std::string("true")}}, {}},
                        {"encrypt", {}, std::vector<Node>{{"enc_p", {}, Bytes{9, 9}}, {"enc_iv", {}, Bytes{7}}}}}});
  auto evt = l_.events.waitFor<types::events::MediaRetry>();
  ASSERT_TRUE(evt);
  EXPECT_EQ(evt->MessageID, info.ID);
  EXPECT_TRUE(evt->FromMe);
  EXPECT_EQ(evt->Ciphertext, (Bytes{9, 9}));
  // The malformed notification was sent first and must not have become an event, so the valid one
  // is the only one counted.
  EXPECT_EQ(l_.events.count<types::events::MediaRetry>(), 1u);
  EXPECT_EQ(logged("Failed to parse media retry notification: missing <rmr> element in retry notification"), 1u);
}

TEST(MediaRetryNotification, Parsing) {
  using types::JID;
  auto base = [](std::vector<Node> kids) {
    return Node{"notification",
                {{"t", std::string("1700000000")}, {"id", std::string("ABC")}, {"type", std::string("mediaretry")}},
                std::move(kids)};
  };
  Node rmr{"rmr", {{"jid", types::NewJID("123", types::GroupServer)}, {"from_me", std::string("false")}}, {}};
  Node enc{"encrypt", {}, std::vector<Node>{{"enc_p", {}, Bytes{1, 2}}, {"enc_iv", {}, Bytes{3}}}};
  Node encNoIV{"encrypt", {}, std::vector<Node>{{"enc_p", {}, Bytes{1, 2}}}};
  Node err{"error", {{"code", std::string("2")}}, {}};
  struct Case {
    const char* why;
    Node node;
    // Empty means that parsing must succeed.
    std::string wantErr;
    // The expected code of the error child, or -1 when there is none and the ciphertext is checked
    // instead. Rows that expect a parse failure never reach this value.
    int64_t code;
  };
  // In the row with both children, error stands after encrypt and still wins, so the choice does
  // not depend on their order. The rmr child is required in every case.
  const Case cases[] = {
      {"ciphertext and IV", base({rmr, enc}), "", -1},
      {"an error child wins over encrypt", base({rmr, enc, err}), "", 2},
      {"no rmr", base({enc}), "missing <rmr> element in retry notification", 0},
      {"no IV", base({rmr, encNoIV}), "missing <enc_iv> element in retry notification ABC", 0},
  };
  for (const auto& cs : cases) {
    auto r = parseMediaRetryNotification(cs.node);
    if (!cs.wantErr.empty()) {
      ASSERT_FALSE(r) << cs.why;
      EXPECT_EQ(r.error().message(), cs.wantErr) << cs.why;
      continue;
    }
    ASSERT_TRUE(r) << cs.why << ": " << r.error().message();
    EXPECT_EQ(r->MessageID, "ABC");
    EXPECT_EQ(r->ChatID.String(), "123@g.us");
    if (cs.code >= 0) {
      ASSERT_TRUE(r->Error) << cs.why;
      EXPECT_EQ(r->Error->Code, cs.code);
      // With an error child the ciphertext stays empty even though the node carried one, so a
      // reader of the event never sees both.
      EXPECT_TRUE(r->Ciphertext.empty());
    } else {
      EXPECT_EQ(r->Ciphertext, (Bytes{1, 2}));
      EXPECT_EQ(r->IV, (Bytes{3}));
    }
  }
}

}  // namespace
}  // namespace parlo
