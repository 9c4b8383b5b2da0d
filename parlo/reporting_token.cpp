// Reporting tokens: a keyed digest of the content fields of a sent message, so that a
// recipient who reports the message can prove what it said without the service reading it.
#include <algorithm>
#include <optional>

#include "parlo/client.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/send_types.h"
#include "parlo/util/digest.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

namespace {

// One row of the table that decides which bytes reach the digest. A row with neither IsMessage nor
// Subfields has its field copied byte for byte; one with Subfields keeps just those inner fields.
// When both are set, IsMessage wins.
struct reportingField {
  std::uint32_t FieldNumber = 0;
  // A nested message: its value is walked with the top-level table.
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

reportingField whole(std::uint32_t n) { return {n, false, {}}; }
reportingField nested(std::uint32_t n) { return {n, true, {}}; }
reportingField with(std::uint32_t n, std::vector<reportingField> sub) { return {n, false, std::move(sub)}; }
// Keeps just fields 21 and 22 of the message held in field n, so its other fields have no effect
// on the digest.
reportingField context(std::uint32_t n) { return with(n, {whole(21), whole(22)}); }

// Built once, on first use, and returned by reference because the walk comes back here for each
// nested message. The rows decide what is hashed, so changing one changes the token of messages
// that carry that field.
const std::vector<reportingField>& getReportingFields() {
  static const std::vector<reportingField> table = [] {
    const std::vector<reportingField> video{whole(2), whole(6), whole(7), whole(13), context(17), whole(20)};
    const std::vector<reportingField> pollOption{whole(1), whole(2)};
    const std::vector<reportingField> poll{whole(2), with(3, pollOption), context(5), with(8, pollOption)};
    return std::vector<reportingField>{
        whole(1),
        with(3, {whole(2), whole(3), whole(8), whole(11), context(17), whole(25)}),
        with(4, {whole(1), whole(16), context(17)}),
        with(5, {whole(3), whole(4), whole(5), whole(16), context(17)}),
        with(6, {whole(1), context(17), whole(30)}),
        with(7, {whole(2), whole(7), whole(10), context(17), whole(20)}),
        with(8, {whole(2), whole(7), whole(9), context(17), whole(21)}),
        with(9, video),
        with(12, {whole(1), whole(2), nested(14), whole(15)}),
        with(18, {whole(6), whole(16), context(17)}),
        with(26, {whole(4), whole(5), whole(8), whole(13), context(17)}),
        with(28, {whole(1), whole(2), whole(4), whole(5), whole(6), context(7)}),
        with(37, {nested(1)}),
        with(49, poll),
        with(53, {nested(1)}),
        with(55, {nested(1)}),
        with(58, {nested(1)}),
        with(59, {nested(1)}),
        with(60, poll),
        with(64, poll),
        with(66, video),
        with(74, {nested(1)}),
        with(87, {nested(1)}),
        with(88, {whole(1), with(2, {whole(1)}), context(3)}),
        with(92, {nested(1)}),
        with(93, {nested(1)}),
        with(94, {nested(1)}),
    };
  }();
  return table;
}

// A base-128 varint at pos; none when truncated or longer than 64 bits.
std::optional<std::uint64_t> readVarint(util::ByteView in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return std::nullopt;
    const std::uint8_t b = in[pos++];
    // Nine bytes supply 63 bits, so the tenth can add only bit 63. Anything above 1 would
    // overflow, and that includes a byte with its continuation bit set.
    if (i == 9 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Low seven bits go first, with the high bit marking that more follow: 300 gives 0xAC, then 300 >>
// 7 = 2 gives 0x02.
void appendVarint(util::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

struct field {
  std::uint32_t Num = 0;
  util::Bytes Bytes;
};

// Filters one message level down to the listed fields and recurses for nested ones. With the
// top-level table, 32 06 0A 02 68 69 28 01 is field 6 holding fields 1 and 5; only field 1 is
// listed there, so the result is 32 04 0A 02 68 69.
util::Bytes extractReportingTokenContent(util::ByteView in, const std::vector<reportingField>& fields) {
  std::vector<field> kept;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    auto tag = readVarint(in, pos);
    // An unreadable tag ends the walk but keeps the fields gathered so far, whereas an unreadable
    // value discards the whole level.
    if (!tag) break;
    const auto num = static_cast<std::uint32_t>(*tag >> 3);
    const auto wireType = static_cast<unsigned>(*tag & 7);
    const reportingField* entry = nullptr;
    for (const auto& f : fields) {
      if (f.FieldNumber == num) {
        entry = &f;
        break;
      }
    }
    std::size_t valueStart = pos;
    std::size_t valueEnd = 0;
    switch (wireType) {
      case 0:
        if (!readVarint(in, pos)) return {};
        valueEnd = pos;
        break;
      case 1:
        valueEnd = pos + 8;
        break;
      case 5:
        valueEnd = pos + 4;
        break;
      case 2: {
        auto len = readVarint(in, pos);
        // Comparing with the bytes left, rather than adding len to pos first, keeps a huge length
        // from wrapping around.
        if (!len || *len > in.size() - pos) return {};
        valueStart = pos;
        valueEnd = pos + static_cast<std::size_t>(*len);
        break;
      }
      default:
        // Groups cannot be walked: this level contributes nothing.
        return {};
    }
    if (valueEnd > in.size()) return {};
    pos = valueEnd;
    // Unlisted fields are dropped only here, after their value has been measured, because the next
    // tag can't be found otherwise.
    if (entry == nullptr) continue;
    if (wireType != 2) {
      kept.push_back({num, util::Bytes(in.begin() + start, in.begin() + valueEnd)});
      continue;
    }
    const util::ByteView value = in.subspan(valueStart, valueEnd - valueStart);
    if (entry->IsMessage || !entry->Subfields.empty()) {
      util::Bytes inner =
          extractReportingTokenContent(value, entry->IsMessage ? getReportingFields() : entry->Subfields);
      // A nested message with nothing to report leaves no trace, not even its tag, so it hashes
      // the same as an absent one.
      if (inner.empty()) continue;
      util::Bytes out;
      appendVarint(out, *tag);
      // The length has to be that of the filtered content, since dropped subfields make the value
      // shorter than it was on the wire.
      appendVarint(out, inner.size());
      out.insert(out.end(), inner.begin(), inner.end());
      kept.push_back({num, std::move(out)});
    } else {
      kept.push_back({num, util::Bytes(in.begin() + start, in.begin() + valueEnd)});
    }
  }
  // Ordering by number makes the digest independent of the order in which different fields were
  // serialised. The sort must be stable so that repeated fields keep their own order.
  std::stable_sort(kept.begin(), kept.end(), [](const field& a, const field& b) { return a.Num < b.Num; });
  util::Bytes out;
  for (const auto& f : kept) out.insert(out.end(), f.Bytes.begin(), f.Bytes.end());
  return out;
}

}  // namespace

util::Bytes getReportingToken(util::ByteView serialisedMessage) {
  return extractReportingTokenContent(serialisedMessage, getReportingFields());
}

// The key is derived from the secret inside msg together with the chat, message ID and sender,
// while the digest covers msgProtobuf, so both arguments must describe the same message. Only the
// first 16 of the 32 HMAC bytes are sent.
binary::Node Sender::getMessageReportingToken(util::ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                              const types::JID& senderJID, const types::JID& remoteJID,
                                              const std::string& messageID) {
  const auto& secret = msg.messagecontextinfo().messagesecret();
  auto key = generateMsgSecretKey(MsgSecretReportToken, remoteJID, messageID, senderJID, util::asBytes(secret)).first;
  auto mac = util::HMACSHA256(key, getReportingToken(msgProtobuf));
  return binary::Node{"reporting",
                      {},
                      std::vector<binary::Node>{binary::Node{
                          "reporting_token", {{"v", std::string("2")}}, util::Bytes(mac.begin(), mac.begin() + 16)}}};
}

}  // namespace parlo
