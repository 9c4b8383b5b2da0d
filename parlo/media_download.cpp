// Media downloads into memory and into files: the host loop, the retries of one host and the
// checks of what arrived.
#include <time.h>

#include "parlo/client.h"
#include "parlo/internal/media.h"
#include "parlo/types/json.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

using util::Bytes;
using util::ByteView;
using util::fail;

namespace {

constexpr int kMaxAttempts = 5;
constexpr size_t kPiece = 32 << 10;

// Decides whether the same host is asked again. Cancellation is tested first so that it wins over
// the other kinds. Failed hash checks and statuses such as 404 or 500 are not retried here;
// eachHost decides what becomes of them.
bool shouldRetryMediaDownload(const Error& err) {
  if (err.is(util::ErrCanceled)) return false;
  if (err.is(http::ErrNetwork) || err.is(util::ErrDeadlineExceeded)) return true;
  // These errors are recognised by the start of their text, so rewording that message elsewhere
  // would quietly switch off the retry.
  if (err.message().rfind("stream error:", 0) == 0) return true;
  if (const auto* h = err.as<DownloadHTTPError>()) {
    return h->StatusCode == 429 || h->StatusCode == 502 || h->StatusCode == 503 || h->StatusCode == 504;
  }
  return false;
}

// A result that ends the host loop: another host would not answer differently.
bool isFinal(const Error& err) {
  // A mismatch of the encrypted file's hash or of the MAC is not listed, so the next host is tried
  // after one. A plaintext hash that fails after both of those matched would fail the same way
  // with the same file.
  return err.is(ErrInvalidMediaSHA256) || err.is(ErrMediaDownloadFailedWith403) ||
         err.is(ErrMediaDownloadFailedWith404) || err.is(ErrMediaDownloadFailedWith410) || err.is(util::ErrCanceled);
}

// What a Retry-After header asks for: whole seconds or an HTTP date; nullopt when it is
// empty or unreadable.
std::optional<util::Duration> retryAfter(const std::string& value, util::WallTime now) {
  if (value.empty()) return std::nullopt;
  // Nine digits at most keep stoll from overflowing. A longer run of digits falls through to the
  // date parser, fails there and gives nullopt.
  if (value.find_first_not_of("0123456789") == std::string::npos && value.size() < 10) {
    return std::chrono::seconds(std::stoll(value));
  }
  struct tm tm {};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where its format ends, so the text must end there too; anything after "GMT"
  // makes the value unreadable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, as the GMT in the header demands; mktime would shift the
  // result by the local time zone.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto left = std::chrono::duration_cast<util::Duration>(at - now);
  // A date that has passed gives zero, which means retrying at once, and not a negative wait.
  return std::max(left, util::Duration::zero());
}

// "7s", "1m0s", "1.5s": how a wait reads in the log.
std::string durationText(util::Duration d) {
  double secs = std::chrono::duration<double>(d).count();
  long long mins = static_cast<long long>(secs / 60);
  double rest = secs - static_cast<double>(mins) * 60;
  // Three decimals are printed and then trimmed: 1.5 goes from "1.500" to "1.5", and 0 goes from
  // "0.000" over "0." to "0". The trimming of zeros stops at the point, so the zeros of 10 or 20
  // survive.
  std::string r = fmt::format("{:.3f}", rest);
  while (r.back() == '0') r.pop_back();
  if (r.back() == '.') r.pop_back();
  return mins > 0 ? fmt::format("{}m{}s", mins, r) : r + "s";
}

Error checksumLengthError(size_t n) { return Error(fmt::format("invalid checksum length: expected 32, got {}", n)); }

// A missing or wrongly sized expected hash counts as a mismatch, so callers that want to allow a
// missing hash must test for it beforehand.
bool hashEquals(const util::Digest32& sum, const std::optional<Bytes>& want) {
  return want && want->size() == sum.size() && util::constantTimeEqual(sum, *want);
}

// The body length an answer announces; 0 when it announces none (or nonsense).
uint64_t announcedLength(const http::Response& head) {
  const std::string* length = head.header("content-length");
  // Nineteen digits always fit into 64 bits, so stoull below cannot overflow; twenty might not and
  // are treated as no announcement.
  if (!length || length->empty() || length->size() >= 20 ||
      length->find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoull(*length);
}

// The body sink of a download of at most limit bytes. An announced length over the bound ends
// the transfer at once; one within it is handed to prepare before the first piece (to reserve
// room: the bound itself is enforced on the bytes that arrive). Every piece then goes to take.
std::function<Result<void>(const http::Response&, std::string_view)> boundedBody(
    uint64_t limit, std::function<Result<void>(uint64_t announced)> prepare,
    std::function<Result<void>(ByteView piece)> take) {
  // The flag first lives inside the returned function, so a new sink must be made for each
  // request. A reused one would skip the length check and prepare. An answer without body bytes
  // never calls prepare at all.
  return [limit, prepare = std::move(prepare), take = std::move(take), first = true](
             const http::Response& head, std::string_view piece) mutable -> Result<void> {
    if (first) {
      first = false;
      uint64_t announced = announcedLength(head);
      if (announced > limit) return fail(http::ErrResponseTooLarge);
      if (auto r = prepare(announced); !r) return r;
    }
    return take(ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  };
}

Error unknownType(const std::string& typeName) { return Error(ErrUnknownMediaType, "unknown media type " + typeName); }

}  // namespace

// Runs attempt up to kMaxAttempts times and returns its last result unchanged. attempt must start
// from clean state itself, or rewind must restore it; an empty rewind means there is nothing to
// restore. Without Retry-After the waits are 1, 2, 3 and 4 seconds, ten in all.
Result<void> MediaTransfers::withMediaRetries(const Context& ctx, const std::function<Result<void>()>& attempt,
                                              const std::function<Result<void>()>& rewind) {
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r || n == kMaxAttempts || !shouldRetryMediaDownload(r.error())) return r;
    util::Duration delay = std::chrono::seconds(n);
    if (const auto* h = r.error().as<DownloadHTTPError>()) {
      for (const auto& [k, v] : h->Headers) {
        if (k != "retry-after") continue;
        // A readable Retry-After replaces the default wait, whether longer or shorter. The search
        // ends at the first such header, even an unreadable one, and then the default stays.
        if (auto d = retryAfter(v, core_.clock().wallNow())) delay = *d;
        break;
      }
    }
    core_.log()->Warnf("Failed to download media due to network error: {}, retrying in {}...", r.error().message(),
                       durationText(delay));
    // The rewind comes before the wait. If it fails there is no further attempt, since new bytes
    // would mix with those of the failed one.
    if (rewind) {
      if (auto s = rewind(); !s)
        return fail(Error::wrap("failed to seek to start of file to retry download", s.error()));
    }
    // An interrupted wait ends the loop with the context's own error, not with the download error
    // that led to the wait.
    if (!core_.clock().sleepFor(ctx, delay)) {
      if (auto e = ctx.err()) return fail(*e);
    }
  }
}

// Sends one GET and streams the body of a 200 answer into sink. Any other status becomes a
// DownloadHTTPError that carries the status and the headers, which withMediaRetries needs for
// Retry-After. sink may have taken part of a body even when an error comes back.
Result<http::Response> MediaTransfers::doMediaDownloadRequest(
    const Context& ctx, const std::string& url, size_t limit,
    const std::function<Result<void>(const http::Response&, std::string_view)>& sink) {
  auto req = mediaRequest("GET", url);
  if (core_.options().MessengerConfig)
    req.headers.emplace_back("User-Agent", core_.options().MessengerConfig->UserAgent);
  // The request itself carries the byte limit too, which covers answers that announce no length or
  // more bytes than they announced.
  req.maxResponseBytes = limit;
  // Error answers carry pages, not media: their bodies never reach the sink.
  req.bodySink = [&](const http::Response& head, std::string_view piece) -> Result<void> {
    if (head.status != 200) return util::ok();
    return sink(head, piece);
  };
  auto resp = mediaPool_.perform(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(MakeDownloadHTTPError(static_cast<int>(resp->status), resp->headers));
  return resp;
}

// Makes a single request without retries and checks no hash; the callers add what they need of
// both. On failure the partial body is dropped with the local buffer.
Result<Bytes> MediaTransfers::downloadMedia(const Context& ctx, const std::string& url, size_t limit) {
  // Straight into the buffer that is returned, sized once from the announced length when
  // that is within the bound, so the file is neither regrown nor copied.
  Bytes body;
  auto got = doMediaDownloadRequest(ctx, url, limit,
                                    boundedBody(
                                        limit,
                                        [&](uint64_t announced) {
                                          body.reserve(static_cast<size_t>(announced));
                                          return util::ok();
                                        },
                                        [&](ByteView piece) {
                                          body.insert(body.end(), piece.begin(), piece.end());
                                          return util::ok();
                                        }));
  if (!got) return fail(got.error());
  return body;
}

// into must be newly made for this call: its running hashes cannot be wound back, so leftovers of
// a failed attempt would spoil the sums. On success the encrypted file's hash has matched, and the
// MAC and the plaintext hash are still to be checked by open.
Result<void> MediaTransfers::downloadEncryptedMediaInto(const Context& ctx, const std::string& url,
                                                        const Bytes& encFileHash, IncomingMedia& into) {
  // A hash of the wrong length could never match, so the request is not sent at all.
  if (encFileHash.size() != 32) return fail(checksumLengthError(encFileHash.size()));
  // Checked and decrypted piece by piece while the rest is still on its way.
  const size_t limit = core_.options().Media.MaxDownloadBytes;
  auto got = doMediaDownloadRequest(ctx, url, limit,
                                    boundedBody(
                                        limit,
                                        [&](uint64_t announced) {
                                          into.reserve(static_cast<size_t>(announced));
                                          return util::ok();
                                        },
                                        [&](ByteView piece) {
                                          into.append(piece);
                                          return util::ok();
                                        }));
  if (!got) return fail(got.error());
  return into.checkFile(encFileHash);
}

Result<Bytes> MediaTransfers::downloadEncryptedMedia(const Context& ctx, const std::string& url,
                                                     const Bytes& encFileHash) {
  if (encFileHash.size() != 32) return fail(checksumLengthError(encFileHash.size()));
  auto body = downloadMedia(ctx, url, core_.options().Media.MaxDownloadBytes);
  if (!body) return fail(body.error());
  // A body no longer than the MAC holds no ciphertext, so it gets its own error before the hash is
  // looked at.
  if (body->size() <= kMediaMACLength) return fail(ErrTooShortFile);
  if (!hashEquals(util::SHA256Sum(*body), encFileHash)) return fail(ErrInvalidMediaEncSHA256);
  return body;
}

// Chooses by the presence of encFileHash, not by its content. body is set by a successful attempt
// alone, so nothing of a failed one can be returned.
Result<Bytes> MediaTransfers::downloadPossiblyEncryptedMediaWithRetries(const Context& ctx, const std::string& url,
                                                                        const std::optional<Bytes>& encFileHash) {
  Bytes body;
  auto attempt = [&]() -> Result<void> {
    auto got = encFileHash ? downloadEncryptedMedia(ctx, url, *encFileHash)
                           : downloadMedia(ctx, url, core_.options().Media.MaxDownloadBytes);
    if (!got) return fail(got.error());
    body = std::move(*got);
    return util::ok();
  };
  if (auto r = withMediaRetries(ctx, attempt, {}); !r) return fail(r.error());
  return body;
}

// There are three ways through. With encFileHash the file is checked and decrypted as it streams
// in; with only mediaKey it goes through decryptMediaInPlace; with neither the body is taken as
// plain and compared with fileHash if there is one.
Result<Bytes> MediaTransfers::downloadAndDecrypt(const Context& ctx, const std::string& url,
                                                 const std::optional<Bytes>& mediaKey, const MediaType& mediaType,
                                                 const std::optional<Bytes>& encFileHash,
                                                 const std::optional<Bytes>& fileHash) {
  if (encFileHash) {
    // The keys depend on the media key and the type alone, so they are expanded once and shared by
    // the attempts.
    auto keys = getMediaKeys(mediaKey.value_or(Bytes()), mediaType);
    std::optional<IncomingMedia> file;
    auto attempt = [&]() -> Result<void> {
      // Each attempt gets a new IncomingMedia, because the bytes and hash states of the previous
      // one cannot be undone.
      file.emplace(keys);
      return downloadEncryptedMediaInto(ctx, url, *encFileHash, *file);
    };
    if (auto r = withMediaRetries(ctx, attempt, {}); !r) return fail(r.error());
    // open runs after the retries, so a failed MAC or plaintext hash does not lead to another
    // request to this host; a failed MAC still lets eachHost try the next one.
    return std::move(*file).open(fileHash.value_or(Bytes()));
  }
  auto downloaded = downloadPossiblyEncryptedMediaWithRetries(ctx, url, std::nullopt);
  if (!downloaded) return fail(downloaded.error());
  Bytes& body = *downloaded;
  if (mediaKey) {
    // A key without the file's hash: there is no MAC to check, so the check below fails.
    auto r = decryptMediaInPlace(body, false, *mediaKey, mediaType, fileHash.value_or(Bytes()));
    if (!r) return fail(r.error());
    return body;
  }
  if (fileHash && !hashEquals(util::SHA256Sum(body), fileHash)) return fail(ErrInvalidUnencryptedMediaSHA256);
  return body;
}

// Writes the body at the file's current position while sum and written follow along. Both belong
// to the caller and must be new for each attempt; after an error they, like the file, describe an
// incomplete body.
Result<void> MediaTransfers::downloadMediaToFile(const Context& ctx, const std::string& url, DownloadFile& file,
                                                 util::SHA256Stream& sum, uint64_t& written) {
  auto got = doMediaDownloadRequest(ctx, url, static_cast<size_t>(core_.options().Media.MaxFileDownloadBytes),
                                    boundedBody(
                                        core_.options().Media.MaxFileDownloadBytes,
                                        [&](uint64_t announced) -> Result<void> {
                                          // Zero means that no usable length was announced, and
                                          // posix_fallocate refuses a length of zero, so
                                          // preallocating would turn a valid download into an
                                          // error.
                                          if (announced == 0) return util::ok();
                                          if (auto p = file.Preallocate(announced); !p)
                                            return fail(Error::wrap("failed to preallocate file", p.error()));
                                          return util::ok();
                                        },
                                        [&](ByteView bytes) -> Result<void> {
                                          // The write comes first, so sum and written cover just
                                          // those bytes the file has accepted.
                                          if (auto w = file.Write(bytes); !w) return fail(w.error());
                                          sum.update(bytes);
                                          written += bytes.size();
                                          return util::ok();
                                        }));
  if (!got) return fail(got.error());
  return util::ok();
}

// Downloads, checks the encrypted hash, then cuts the MAC off the end of the file and returns it.
// What stays in the file is bare ciphertext, ready to be authenticated and decrypted. The file
// must be empty and at its start, since written is used as an offset from the beginning.
Result<Bytes> MediaTransfers::downloadEncryptedMediaToFile(const Context& ctx, const std::string& url,
                                                           const Bytes& encFileHash, DownloadFile& file) {
  if (encFileHash.size() != 32) return fail(checksumLengthError(encFileHash.size()));
  util::SHA256Stream sum;
  uint64_t written = 0;
  if (auto r = downloadMediaToFile(ctx, url, file, sum, written); !r) return fail(r.error());
  if (written <= kMediaMACLength) return fail(ErrTooShortFile);
  if (!hashEquals(sum.final(), encFileHash)) return fail(ErrInvalidMediaEncSHA256);
  Bytes mac(kMediaMACLength, 0);
  // The MAC must be read before Truncate removes it. For 58 written bytes it lies at offset 48,
  // and the file is then cut to 48.
  auto got = file.ReadAt(mac, written - kMediaMACLength);
  if (!got || *got != kMediaMACLength) {
    return fail(Error::wrap("failed to read MAC from file", got ? Error("unexpected end of file") : got.error()));
  }
  if (auto t = file.Truncate(written - kMediaMACLength); !t) {
    return fail(Error::wrap("failed to truncate file to remove MAC", t.error()));
  }
  return mac;
}

// Returns the MAC of an encrypted file, or empty bytes when there was no encFileHash. Callers tell
// the two cases apart by that.
Result<Bytes> MediaTransfers::downloadPossiblyEncryptedMediaWithRetriesToFile(const Context& ctx,
                                                                              const std::string& url,
                                                                              const std::optional<Bytes>& encFileHash,
                                                                              DownloadFile& file) {
  Bytes mac;
  auto attempt = [&]() -> Result<void> {
    if (encFileHash) {
      auto got = downloadEncryptedMediaToFile(ctx, url, *encFileHash, file);
      if (!got) return fail(got.error());
      mac = std::move(*got);
      return util::ok();
    }
    util::SHA256Stream sum;
    uint64_t written = 0;
    return downloadMediaToFile(ctx, url, file, sum, written);
  };
  // Each attempt writes from the start of an empty file, so a shorter answer leaves nothing
  // of an earlier one behind.
  auto rewind = [&]() -> Result<void> {
    if (auto s = file.SeekStart(); !s) return s;
    return file.Truncate(0);
  };
  if (auto r = withMediaRetries(ctx, attempt, rewind); !r) return fail(r.error());
  return mac;
}

// Works in passes over the file: download, MAC over the ciphertext, decryption in place, then the
// hash of the plaintext. The file holds unverified bytes until the last pass succeeds, so the
// caller must clear it after an error. On success the position is at the end, not at the start.
Result<void> MediaTransfers::downloadAndDecryptToFile(const Context& ctx, const std::string& url,
                                                      const std::optional<Bytes>& mediaKey, const MediaType& mediaType,
                                                      const std::optional<Bytes>& encFileHash,
                                                      const std::optional<Bytes>& fileHash, DownloadFile& file) {
  auto keys = getMediaKeys(mediaKey.value_or(Bytes()), mediaType);
  auto downloaded = downloadPossiblyEncryptedMediaWithRetriesToFile(ctx, url, encFileHash, file);
  if (!downloaded) return fail(downloaded.error());
  const Bytes& mac = *downloaded;

  // Feeds the file from its current position to its end into any hash that has update, one kPiece
  // at a time, so memory use does not grow with the file. It does not seek, hence the SeekStart
  // before each use.
  auto hashFile = [&](auto& stream) -> Result<void> {
    Bytes buf(kPiece);
    for (;;) {
      auto n = file.Read(buf);
      if (!n) return fail(Error::wrap("failed to hash file", n.error()));
      if (*n == 0) return util::ok();
      stream.update(ByteView(buf.data(), *n));
    }
  };
  // A media key alone also leads here. Without encFileHash no MAC was cut off, so mac is empty and
  // the length test below refuses the file before decryption.
  if (mediaKey || encFileHash || !mac.empty()) {
    util::HMACSHA256Stream h(keys.macKey);
    h.update(keys.iv);
    if (auto s = file.SeekStart(); !s) return fail(Error::wrap("failed to seek to start of file", s.error()));
    if (auto r = hashFile(h); !r) return r;
    auto full = h.final();
    if (mac.size() != kMediaMACLength || !util::constantTimeEqual(ByteView(full.data(), kMediaMACLength), mac)) {
      return fail(ErrInvalidMediaHMAC);
    }
    // The MAC pass has left the position at the end, and DecryptFile is to work from the first
    // block.
    if (auto s = file.SeekStart(); !s) {
      return fail(Error::wrap("failed to seek to start of file after validating mac", s.error()));
    }
    if (auto d = util::cbcutil::DecryptFile(keys.cipherKey, keys.iv, file); !d) {
      return fail(Error::wrap("failed to decrypt file", d.error()));
    }
    if (auto s = file.SeekStart(); !s) {
      return fail(Error::wrap("failed to seek to start of file after decrypting", s.error()));
    }
    util::SHA256Stream plain;
    if (auto r = hashFile(plain); !r) return r;
    // hashEquals also fails when fileHash is missing, so encrypted media without a plaintext hash
    // is refused, unlike the plain case below.
    if (!hashEquals(plain.final(), fileHash)) return fail(ErrInvalidMediaSHA256);
    return util::ok();
  }
  // Plain media without an expected hash is accepted as it came. Client methods reach this only
  // with allowNoHash set, since they fill in a hash otherwise.
  if (!fileHash) return util::ok();
  if (auto s = file.SeekStart(); !s) return fail(Error::wrap("failed to seek to start of file", s.error()));
  util::SHA256Stream plain;
  if (auto r = hashFile(plain); !r) return r;
  if (!hashEquals(plain.final(), fileHash)) return fail(ErrInvalidUnencryptedMediaSHA256);
  return util::ok();
}

namespace {

// The host loop shared by both kinds of download: one call of `one` per host in order
// until a result that ends it.
template <class T>
Result<T> eachHost(const Client& c, const MediaConn& conn, const std::string& directPath,
                   const std::optional<Bytes>& encFileHash, const std::string& mmsType,
                   const std::function<Result<T>(size_t index, const std::string& url)>& one) {
  // Checked ahead of the loop, so an empty host list gives its own error and not a failure of some
  // host.
  if (conn.Hosts.empty()) return fail(ErrNoMediaHosts);
  for (size_t i = 0; i < conn.Hosts.size(); ++i) {
    // The parameters are added with '&', so directPath has to bring its own '?' for them to be
    // read as a query. Without an encrypted hash the hash parameter stays, with no value.
    std::string url = fmt::format("https://{}{}&hash={}&mms-type={}&__wa-mms=", conn.Hosts[i].Hostname, directPath,
                                  encFileHash ? base64URLPadded(*encFileHash) : std::string(), mmsType);
    auto r = one(i, url);
    // Success and final errors go back unwrapped, so callers can test them directly. Other errors
    // lead to the next host, and the one from the last host is wrapped.
    if (r || isFinal(r.error())) return r;
    if (i + 1 == conn.Hosts.size()) return fail(Error::wrap("failed to download media from last host", r.error()));
    c.Log->Warnf("Failed to download media: {}, trying with next host...", r.error().message());
  }
  return fail(ErrNoMediaHosts);
}

}  // namespace

// Common end of the in-memory downloads. It checks the path, gets the media connection and lets
// eachHost run downloadAndDecrypt per host. With five attempts per host, three failing hosts can
// mean up to fifteen requests.
Result<Bytes> Client::DownloadMediaWithPath(const Context& ctx, const std::string& directPath,
                                            const std::optional<Bytes>& encFileHash,
                                            const std::optional<Bytes>& fileHash, const std::optional<Bytes>& mediaKey,
                                            const MediaType& mediaType, std::string mmsType, bool allowNoHash) {
  std::optional<Bytes> wantHash = fileHash;
  // Filling in a 32-byte value makes the expected hash present, so the plain path compares it
  // instead of skipping the check. This way a message that lacks its hash is not handed out
  // unchecked.
  if (!allowNoHash && !wantHash) wantHash = Bytes(32, 0);
  // The path is glued directly to the host name in the URL. Without the leading slash its first
  // characters would become part of the host, as in "example.orgfile".
  if (directPath.empty() || directPath[0] != '/') {
    return fail(Error(fmt::format("media download path does not start with slash: {}", directPath)));
  }
  auto conn = media_->refreshMediaConn(ctx, false);
  if (!conn) return fail(Error::wrap("failed to refresh media connections", conn.error()));
  // The type decides the name when the caller gave none; a name that was passed in is kept even if
  // it does not fit the type.
  if (mmsType.empty()) mmsType = mediaTypeToMMSType(mediaType);
  return eachHost<Bytes>(*this, **conn, directPath, encFileHash, mmsType, [&](size_t, const std::string& url) {
    return media_->downloadAndDecrypt(ctx, url, mediaKey, mediaType, encFileHash, wantHash);
  });
}

// File counterpart of DownloadMediaWithPath. The caller should pass an empty file positioned at
// its start, because the first host's download neither seeks nor truncates before it writes.
Result<void> Client::DownloadMediaWithPathToFile(const Context& ctx, const std::string& directPath,
                                                 const std::optional<Bytes>& encFileHash,
                                                 const std::optional<Bytes>& fileHash,
                                                 const std::optional<Bytes>& mediaKey, const MediaType& mediaType,
                                                 std::string mmsType, bool allowNoHash, DownloadFile& file) {
  std::optional<Bytes> wantHash = fileHash;
  if (!allowNoHash && !wantHash) wantHash = Bytes(32, 0);
  if (directPath.empty() || directPath[0] != '/') {
    return fail(Error(fmt::format("media download path does not start with slash: {}", directPath)));
  }
  auto conn = media_->refreshMediaConn(ctx, false);
  if (!conn) return fail(Error::wrap("failed to refresh media connections", conn.error()));
  if (mmsType.empty()) mmsType = mediaTypeToMMSType(mediaType);
  auto r = eachHost<void>(*this, **conn, directPath, encFileHash, mmsType, [&](size_t i, const std::string& url) {
    // A previous host may have left ciphertext or half-decrypted data behind. The retries within
    // one host rewind by themselves, but the first attempt on a new host does not, so it is done
    // here.
    if (i > 0) {
      if (auto s = file.SeekStart(); !s) return s;
      if (auto t = file.Truncate(0); !t) return t;
    }
    return media_->downloadAndDecryptToFile(ctx, url, mediaKey, mediaType, encFileHash, wantHash, file);
  });
  if (!r) {
    // What a failed download wrote is unverified: none of it stays in the destination. The
    // download's own failure is what the caller hears; a file that refuses even this is told
    // so on its next use.
    (void)file.Truncate(0);
    (void)file.SeekStart();
  }
  return r;
}

// Makes one request to one host, without the retries and the host loop of media downloads.
// Transport, JSON and structure errors all come back as failures; from a longer answer the first
// pack is taken and the rest ignored.
Result<types::StickerPack> Client::FetchStickerPack(const Context& ctx, const std::string& packID) {
  // The id is escaped so that it stays one query value whatever it holds.
  std::string url = "https://" + Media.StickerPackHost +
                    "/sticker?lottie=1&cat=sticker_pack_data&id=" + formQueryValue(packID) + "&lg=en";
  auto body = media_->downloadMedia(ctx, url, Media.MaxDownloadBytes);
  if (!body) return fail(body.error());
  boost::system::error_code ec;
  // The error_code overload reports malformed JSON through ec instead of throwing, which fits the
  // Result style used here.
  auto parsed = boost::json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), ec);
  if (ec) return fail(Error::wrap("failed to decode response", Error(ec.message())));
  if (!parsed.is_array())
    return fail(Error::wrap("failed to decode response", Error("the answer is not a JSON array")));
  const auto& packs = parsed.as_array();
  // An empty array is valid JSON, so it needs its own test before packs[0] may be touched.
  if (packs.empty()) return fail(Error("no sticker pack found in response"));
  auto pack = types::FromJSON<types::StickerPack>(packs[0]);
  if (!pack) return fail(Error::wrap("failed to decode response", pack.error()));
  return *pack;
}

// Downloads hand out only verified plaintext: any failed check (also a plaintext hash that
// does not match) is an error without data, and a file download that fails leaves its
// destination empty. Uploads encrypt under a fresh media key (newsletters: plain).
Result<Bytes> Client::Download(const Context& ctx, const DownloadableMessage& msg) {
  MediaType type = msg.GetMediaType();
  if (type.empty()) return fail(unknownType(msg.TypeName()));
  std::string path = msg.GetDirectPath();
  if (path.empty()) return fail(ErrNoURLPresent);
  return DownloadMediaWithPath(ctx, path, msg.GetFileEncSHA256(), msg.GetFileSHA256(), msg.GetMediaKey(), type,
                               mediaTypeToMMSType(type), false);
}

// The wrapper reads the fields by name through reflection. It is a temporary that lives until the
// inner call has returned, so nothing may keep it for longer.
Result<Bytes> Client::Download(const Context& ctx, const google::protobuf::Message& msg) {
  return Download(ctx, ProtoDownloadable(msg));
}

// Takes the first kind that is set, in the order image, video, audio, document, sticker; later
// ones are not tried if that download fails. Media nested inside other message kinds is not
// searched for.
Result<Bytes> Client::DownloadAny(const Context& ctx, const WAWebProtobufsE2E::Message* msg) {
  if (msg == nullptr) return fail(ErrNothingDownloadableFound);
  if (msg->has_imagemessage()) return Download(ctx, msg->imagemessage());
  if (msg->has_videomessage()) return Download(ctx, msg->videomessage());
  if (msg->has_audiomessage()) return Download(ctx, msg->audiomessage());
  if (msg->has_documentmessage()) return Download(ctx, msg->documentmessage());
  if (msg->has_stickermessage()) return Download(ctx, msg->stickermessage());
  return fail(ErrNothingDownloadableFound);
}

// The thumbnail has its own path and hashes but shares the message's media key. The thumbnail type
// goes into the key expansion, so its cipher and MAC keys differ from those of full media under
// the same key.
Result<Bytes> Client::DownloadThumbnail(const Context& ctx, const google::protobuf::Message& msg) {
  const std::string& name = msg.GetDescriptor()->name();
  MediaType type = classToThumbnailMediaType(name);
  if (type.empty()) return fail(Error(ErrUnknownMediaType, fmt::format("unknown media type '{}'", name)));
  ProtoDownloadable m(msg);
  std::string path = m.field("thumbnailDirectPath").value_or(std::string());
  if (path.empty()) return fail(ErrNoURLPresent);
  auto bytesOf = [&](std::string_view f) -> std::optional<Bytes> {
    auto v = m.field(f);
    if (!v) return std::nullopt;
    return Bytes(v->begin(), v->end());
  };
  return DownloadMediaWithPath(ctx, path, bytesOf("thumbnailEncSHA256"), bytesOf("thumbnailSHA256"), m.GetMediaKey(),
                               type, mediaTypeToMMSType(type), false);
}

// The type comes from the caller because it is not derived from the message's name here. A null
// integral is never followed: the same call is made without hashes or key, and its ordinary checks
// give the result.
Result<Bytes> Client::DownloadFB(const Context& ctx, const google::protobuf::Message* integral,
                                 const MediaType& mediaType) {
  if (integral == nullptr) {
    return DownloadMediaWithPath(ctx, "", std::nullopt, std::nullopt, std::nullopt, mediaType,
                                 mediaTypeToMMSType(mediaType), false);
  }
  ProtoDownloadable m(*integral);
  return DownloadMediaWithPath(ctx, m.GetDirectPath(), m.GetFileEncSHA256(), m.GetFileSHA256(), m.GetMediaKey(),
                               mediaType, mediaTypeToMMSType(mediaType), false);
}

// Passes no key and no hashes and allows that, so the caller receives the bytes as served, neither
// decrypted nor compared with anything.
Result<Bytes> Client::DownloadMediaWithOnlyPath(const Context& ctx, const std::string& directPath) {
  return DownloadMediaWithPath(ctx, directPath, std::nullopt, std::nullopt, std::nullopt, MediaType(), "", true);
}

// Makes the same checks as Download before the file is touched, so an unknown type or a missing
// path leaves it as it was.
Result<void> Client::DownloadToFile(const Context& ctx, const DownloadableMessage& msg, DownloadFile& file) {
  MediaType type = msg.GetMediaType();
  if (type.empty()) return fail(unknownType(msg.TypeName()));
  std::string path = msg.GetDirectPath();
  if (path.empty()) return fail(ErrNoURLPresent);
  return DownloadMediaWithPathToFile(ctx, path, msg.GetFileEncSHA256(), msg.GetFileSHA256(), msg.GetMediaKey(), type,
                                     mediaTypeToMMSType(type), false, file);
}

Result<void> Client::DownloadToFile(const Context& ctx, const google::protobuf::Message& msg, DownloadFile& file) {
  return DownloadToFile(ctx, ProtoDownloadable(msg), file);
}

// Same rules as DownloadFB, with the result left in file; the caller must seek to the start before
// reading it.
Result<void> Client::DownloadFBToFile(const Context& ctx, const google::protobuf::Message* integral,
                                      const MediaType& mediaType, DownloadFile& file) {
  if (integral == nullptr) {
    return DownloadMediaWithPathToFile(ctx, "", std::nullopt, std::nullopt, std::nullopt, mediaType,
                                       mediaTypeToMMSType(mediaType), false, file);
  }
  ProtoDownloadable m(*integral);
  return DownloadMediaWithPathToFile(ctx, m.GetDirectPath(), m.GetFileEncSHA256(), m.GetFileSHA256(), m.GetMediaKey(),
                                     mediaType, mediaTypeToMMSType(mediaType), false, file);
}

// The file receives the served bytes unchecked, as with DownloadMediaWithOnlyPath. A failure
// during the transfer still empties it.
Result<void> Client::DownloadMediaWithOnlyPathToFile(const Context& ctx, const std::string& directPath,
                                                     DownloadFile& file) {
  return DownloadMediaWithPathToFile(ctx, directPath, std::nullopt, std::nullopt, std::nullopt, MediaType(), "", true,
                                     file);
}

}  // namespace parlo
