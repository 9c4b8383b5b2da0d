// The media connection (hosts and upload token) with its cache, uploads and deletions.
#include <boost/json.hpp>

#include <cstring>

#include "parlo/client.h"
#include "parlo/internal/media.h"
#include "parlo/util/base64.h"
#include "parlo/util/random.h"

namespace parlo {

using util::Bytes;
using util::ByteView;
using util::fail;

namespace {

// One value of a form-encoded query.
std::string formEscape(std::string_view v) {
  // A byte becomes two uppercase digits, high half first: "/" is 0x2F, so c >> 4 gives "2" and c &
  // 15 gives "F", written as %2F.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable has to be unsigned: a negative char would be undefined input for
  // std::isalnum and would index outside hex.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus sign falls through to the last branch and becomes %2B, so it cannot be
      // confused with an escaped space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Joins the pairs in the order given, escaping keys as well as values: {"auth", "a b"} and
// {"token", "x="} give auth=a+b&token=x%3D. An empty list gives an empty string.
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q.push_back('&');
    q += formEscape(k) + "=" + formEscape(v);
  }
  return q;
}

// Reads data from its start; each source keeps its own position.
MediaSource memorySource(ByteView data) {
  // The position lives on the heap because read and rewind are separate closures, and copies of
  // them must still move the same counter. The bytes are not copied, so the buffer behind data
  // must outlive the source.
  auto pos = std::make_shared<size_t>(0);
  return {[data, pos](char* out, size_t room) -> Result<size_t> {
            // The position never passes data.size(), so the subtraction cannot wrap. With 10 bytes
            // and room for 4, successive calls return 4, 4, 2 and then 0, which marks the end.
            size_t n = std::min(room, data.size() - *pos);
            std::memcpy(out, data.data() + *pos, n);
            *pos += n;
            return n;
          },
          [pos] {
            *pos = 0;
            return true;
          }};
}

// Reads file from where it stands; rewinding goes back to its start.
MediaSource fileSource(DownloadFile& file) {
  // Both closures hold a reference, so the file must outlive the source. Its position is the
  // file's own, so nothing else may read or seek it during the transfer.
  return {[&file](char* out, size_t room) {
            return file.Read(util::MutableByteView(reinterpret_cast<uint8_t*>(out), room));
          },
          [&file] { return file.SeekStart().has_value(); }};
}

}  // namespace

std::string formQueryValue(std::string_view v) { return formEscape(v); }

// Fills in what uploads and deletions share: proxy, trusted CAs, time limits and the origin
// headers. Body and response size limit are left for the caller to set.
http::Request MediaTransfers::mediaRequest(std::string method, std::string url) const {
  auto settings = core_.mediaHTTP();
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.proxy = settings.Proxy;
  req.trustedCAs = settings.TrustedCAs;
  req.connectTimeout = core_.options().Media.ConnectTimeout;
  req.totalTimeout = core_.options().Media.TransferTimeout;
  req.headers = {{"Origin", core_.environment().Service.Origin}, {"Referer", core_.environment().Service.Origin + "/"}};
  return req;
}

// Asks the server for a new connection and touches no cache, which is refreshMediaConn's part. An
// answer without hosts still succeeds, so users of the result must check Hosts before taking one.
Result<std::shared_ptr<const MediaConn>> MediaTransfers::queryMediaConn(const Context& ctx) {
  auto resp = core_.sendIQ(ctx, serverQuery("w:m", InfoQueryType::Set, binary::Node{"media_conn", {}, {}}));
  if (!resp) return fail(Error::wrap("failed to query media connections", resp.error()));
  const auto& children = (*resp)->GetChildren();
  if (children.empty() || children[0].Tag != "media_conn") {
    return fail(Error("failed to query media connections: unexpected child tag"));
  }
  const auto& mc = children[0];
  auto conn = std::make_shared<MediaConn>();
  // The attributes are read first and checked together through Error() below; conn is not handed
  // out before that check.
  auto ag = mc.AttrGetter();
  conn->Auth = ag.String("auth");
  conn->TTL = ag.Int("ttl");
  conn->AuthTTL = ag.Int("auth_ttl");
  conn->MaxBuckets = ag.Int("max_buckets");
  // The lifetime counts from the local clock at the moment the answer is in: with a ttl of 300,
  // Expiry() lies five minutes after this point.
  conn->FetchedAt = core_.clock().now();
  if (auto err = ag.Error()) return fail(Error::wrap("failed to parse media connections", *err));
  for (const auto& child : mc.GetChildren()) {
    // An unknown child is logged and skipped, whereas a host whose hostname cannot be read fails
    // the whole query.
    if (child.Tag != "host") {
      core_.log()->Warnf("Unexpected child in media_conn element: {}", child.LogString());
      continue;
    }
    auto hg = child.AttrGetter();
    std::string name = hg.String("hostname");
    if (auto err = hg.Error()) return fail(Error::wrap("failed to parse media connection host", *err));
    conn->Hosts.push_back({std::move(name)});
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

// The lock is held during the query, so callers arriving meanwhile wait and, unless they force a
// refresh, reuse its result. The returned pointer keeps its connection alive even after the cache
// is replaced.
Result<std::shared_ptr<const MediaConn>> MediaTransfers::refreshMediaConn(const Context& ctx, bool force) {
  util::MutexLock lk(mediaConnLock_);
  if (!mediaConnCache_ || force || core_.clock().now() > mediaConnCache_->Expiry()) {
    auto fresh = queryMediaConn(ctx);
    // A failed query also empties the cache, even when a forced refresh replaced a connection that
    // had not expired, so the next call queries again.
    mediaConnCache_ = fresh ? *fresh : nullptr;
    if (!fresh) return fail(fresh.error());
  }
  return mediaConnCache_;
}

Result<UploadResponse> Client::Upload(const Context& ctx, ByteView plaintext, const MediaType& mediaType) {
  UploadResponse resp;
  // This is the plaintext's length; the size given to rawUpload is that of the stored bytes, which
  // include the MAC.
  resp.FileLength = plaintext.size();
  auto enc = encryptMedia(plaintext, mediaType);
  if (!enc) return fail(Error::wrap("failed to encrypt file", enc.error()));
  resp.MediaKey = enc->mediaKey;
  resp.FileSHA256 = enc->fileSHA256;
  resp.FileEncSHA256 = enc->fileEncSHA256;
  if (auto r =
          media_->rawUpload(ctx, memorySource(enc->data), enc->data.size(), resp.FileEncSHA256, mediaType, false, resp);
      !r) {
    return fail(r.error());
  }
  return resp;
}

// Encrypts the whole stream into a file before sending, because the upload URL contains the hash
// of the encrypted bytes, known only once the last one is written.
Result<UploadResponse> Client::UploadReader(const Context& ctx, util::cbcutil::Reader& plaintext,
                                            DownloadFile* tempFile, const MediaType& mediaType) {
  UploadResponse resp;
  resp.MediaKey = util::randomBytes(32);
  auto keys = getMediaKeys(resp.MediaKey, mediaType);
  // Declared outside the branch because tempFile may point into it, and the file must stay open
  // until rawUpload has returned.
  std::optional<OSFile> own;
  if (tempFile == nullptr) {
    auto t = OSFile::Temporary("parlo-upload-*");
    if (!t) return fail(Error::wrap("failed to create temporary file", t.error()));
    own.emplace(std::move(*t));
    tempFile = &*own;
  }
  struct FileWriter final : util::cbcutil::Writer {
    DownloadFile& f;
    explicit FileWriter(DownloadFile& file) : f(file) {}
    Result<void> Write(ByteView data) override { return f.Write(data); }
  } writer(*tempFile);
  auto sums = util::cbcutil::EncryptStream(keys.cipherKey, keys.iv, keys.macKey, plaintext, writer);
  if (!sums) return fail(Error::wrap("failed to encrypt file", sums.error()));
  resp.FileSHA256.assign(sums->PlaintextSHA256.begin(), sums->PlaintextSHA256.end());
  resp.FileEncSHA256.assign(sums->CiphertextSHA256.begin(), sums->CiphertextSHA256.end());
  resp.FileLength = sums->PlaintextLength;
  // Writing left the position at the end of the file; without this step the upload would read no
  // bytes.
  if (auto s = tempFile->SeekStart(); !s)
    return fail(Error::wrap("failed to seek to start of temporary file", s.error()));
  if (auto r = media_->rawUpload(ctx, fileSource(*tempFile), sums->CiphertextLength, resp.FileEncSHA256, mediaType,
                                 false, resp);
      !r) {
    return fail(r.error());
  }
  return resp;
}

// The data is sent as it is, without encryption: its plain hash serves as the upload token, and
// MediaKey and FileEncSHA256 stay empty.
Result<UploadResponse> Client::UploadNewsletter(const Context& ctx, ByteView data, const MediaType& mediaType) {
  UploadResponse resp;
  resp.FileLength = data.size();
  auto sum = util::SHA256Sum(data);
  resp.FileSHA256.assign(sum.begin(), sum.end());
  if (auto r = media_->rawUpload(ctx, memorySource(data), data.size(), resp.FileSHA256, mediaType, true, resp); !r) {
    return fail(r.error());
  }
  return resp;
}

// Reads the file twice, first to hash and count it, then to send it. It must come in positioned at
// its start, since the first pass begins where the file stands and the second at offset 0.
Result<UploadResponse> Client::UploadNewsletterReader(const Context& ctx, DownloadFile& data,
                                                      const MediaType& mediaType) {
  UploadResponse resp;
  util::SHA256Stream sum;
  Bytes buf(32 << 10);
  for (;;) {
    auto n = data.Read(buf);
    // A file that cannot be read whole would upload something else than what was hashed.
    if (!n) return fail(Error::wrap("failed to read data", n.error()));
    if (*n == 0) break;
    sum.update(ByteView(buf.data(), *n));
    resp.FileLength += *n;
  }
  auto digest = sum.final();
  resp.FileSHA256.assign(digest.begin(), digest.end());
  if (auto s = data.SeekStart(); !s) return fail(Error::wrap("failed to seek to start of data", s.error()));
  if (auto r = media_->rawUpload(ctx, fileSource(data), resp.FileLength, resp.FileSHA256, mediaType, true, resp); !r) {
    return fail(r.error());
  }
  return resp;
}

// Sends the bytes to a media host and fills the four text fields of resp from the JSON answer.
// Hash, key and length are the caller's to set. On an error resp may be partly filled, and the
// callers here then drop it.
Result<void> MediaTransfers::rawUpload(const Context& ctx, const MediaSource& data, uint64_t size, ByteView fileHash,
                                       const MediaType& mediaType, bool newsletter, UploadResponse& resp) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return fail(Error::wrap("failed to refresh media connections", conn.error()));
  if ((*conn)->Hosts.empty()) return fail(ErrNoMediaHosts);
  std::string token = base64URLPadded(fileHash);
  std::string mmsType = mediaTypeToMMSType(mediaType);
  std::string prefix = "mms";
  if (core_.options().MessengerConfig) {
    // This precedes the newsletter step, so with MessengerConfig a newsletter's "audio" ends up as
    // "newsletter-ptt", while the prefix set here is replaced by "newsletter".
    if (mmsType == "audio") mmsType = "ptt";
    prefix = "wa-msgr/mms";
  }
  if (newsletter) {
    mmsType = "newsletter-" + mmsType;
    prefix = "newsletter";
  }
  // Taking front or back is valid because an empty list was refused above. The reference stays
  // good while conn holds the connection.
  const auto& host = core_.options().MessengerConfig ? (*conn)->Hosts.back() : (*conn)->Hosts.front();
  // The token stands unescaped in the path, which its URL-safe alphabet permits; in the query
  // formQuery turns its "=" padding into %3D.
  std::string url = "https://" + host.Hostname + "/" + prefix + "/" + mmsType + "/" + token + "?" +
                    formQuery({{"auth", (*conn)->Auth}, {"token", token}});
  auto req = mediaRequest("POST", url);
  req.bodySource = data.read;
  req.bodyRewind = data.rewind;
  req.bodySize = size;
  req.maxResponseBytes = 1 << 20;
  auto answer = mediaPool_.perform(ctx, req);
  if (!answer) return fail(Error::wrap("failed to execute request", answer.error()));
  if (answer->status != 200) return fail(Error(fmt::format("upload failed with status code {}", answer->status)));
  boost::system::error_code ec;
  // With an error code passed in, malformed JSON is reported through ec instead of an exception.
  auto parsed = boost::json::parse(answer->body, ec);
  if (ec || !parsed.is_object()) {
    return fail(Error::wrap("failed to parse upload response",
                            Error(ec ? ec.message() : std::string("the answer is not a JSON object"))));
  }
  const auto& obj = parsed.as_object();
  // A missing or null value leaves the target untouched and counts as success; a value of another
  // type fails with the key's name.
  auto text = [&](const char* key, std::string& into) -> Result<void> {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || v->is_null()) return util::ok();
    if (!v->is_string()) return fail(Error(fmt::format("the value of \"{}\" is not a string", key)));
    into = std::string(v->as_string());
    return util::ok();
  };
  for (auto [key, field] : {std::pair{"url", &resp.URL}, std::pair{"direct_path", &resp.DirectPath},
                            std::pair{"handle", &resp.Handle}, std::pair{"object_id", &resp.ObjectID}}) {
    if (auto r = text(key, *field); !r) return fail(Error::wrap("failed to parse upload response", r.error()));
  }
  // Nothing could be sent that refers to this file.
  if (resp.DirectPath.empty()) return fail(ErrUploadNoDirectPath);
  return util::ok();
}

Result<void> Client::DeleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                                 ByteView encFileHash, const std::string& encHandle) {
  return media_->deleteMedia(ctx, mediaType, directPath, encFileHash, encHandle);
}

// Uses the first host whatever MessengerConfig says, unlike rawUpload, and accepts any status that
// ok() does rather than 200 alone.
Result<void> MediaTransfers::deleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                                         ByteView encFileHash, const std::string& encHandle) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return fail(Error::wrap("failed to refresh media connections", conn.error()));
  if ((*conn)->Hosts.empty()) return fail(ErrNoMediaHosts);
  std::string path = directPath;
  // Drops the query part, so "/v/abc?x=1" becomes "/v/abc". A path that begins with "?" is kept
  // whole, as cutting it would leave nothing.
  if (auto q = directPath.find('?'); q != std::string::npos && q != 0) path = directPath.substr(0, q);
  std::string token = base64URLPadded(encFileHash);
  std::vector<std::pair<std::string, std::string>> params = {{"auth", (*conn)->Auth},
                                                             {"d_md", util::Base64RawURLEncode(util::asBytes(path))}};
  if (!encHandle.empty()) params.emplace_back("e_handle", encHandle);
  params.emplace_back("token", token);
  std::string url = "https://" + (*conn)->Hosts.front().Hostname + "/mms/" + mediaTypeToMMSType(mediaType) + "/" +
                    token + "?" + formQuery(params);
  auto req = mediaRequest("DELETE", url);
  req.maxResponseBytes = 1 << 20;
  auto answer = mediaPool_.perform(ctx, req);
  if (!answer) return fail(Error::wrap("failed to execute request", answer.error()));
  if (!answer->ok()) return fail(Error(fmt::format("media delete failed with status code {}", answer->status)));
  return util::ok();
}

}  // namespace parlo
