/*
 * Stores an account's message secrets, privacy tokens and NCT salt, and buffers decrypted and
 * outgoing events. Secrets and tokens may be stored under either of two address forms, so their
 * reads also try the other form, which altForm computes inside the SQL. Units differ between
 * columns: token and server times are in seconds, while the buffers' own insertion times are in
 * milliseconds, and each read and cutoff must use the unit of its write. A missing row is an empty
 * result, except in GetOutgoingEvent, which reports ErrNoRows. Calls that belong to one
 * transaction must pass on the context given to the callback.
 */
#include <chrono>

#include <fmt/format.h>

#include "parlo/store/sqlstore/sqlstore.h"

namespace parlo::store::sqlstore {

using util::Error;
using util::fail;

namespace {

// The other form of the address text in parameter `p` through parlo_lid_map, or `otherwise`.
std::string altForm(int p, std::string_view otherwise) {
  return fmt::format(
      "(CASE WHEN ${0} LIKE '%@lid' THEN (SELECT pn FROM parlo_lid_map WHERE lid=replace(${0}, '@lid', '')) || "
      "'@s.whatsapp.net' WHEN ${0} LIKE '%@s.whatsapp.net' THEN (SELECT lid FROM parlo_lid_map WHERE "
      "pn=replace(${0}, '@s.whatsapp.net', '')) || '@lid' {1} END)",
      p, otherwise);
}

// Wall-clock time, because the values are stored and compared in later runs of the process; a
// steady clock has no starting point that survives a restart.
std::int64_t nowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

}  // namespace

// ---- message secrets -------------------------------------------------------------------

namespace {
// The first secret stored for a message stays: a repeated insert changes nothing and is not an
// error.
constexpr const char* kPutSecret =
    "INSERT INTO parlo_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";
}

Result<void> SQLStore::PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender, std::string_view id,
                                        const Bytes& secret) {
  // Both addresses go through ToNonAD here and in GetMessageSecret. Changing one side alone would
  // leave stored secrets that the lookup cannot match.
  return execute(*db_, ctx, kPutSecret,
                 {jid_, jidValue(chat.ToNonAD()), jidValue(sender.ToNonAD()), std::string(id), secret});
}

Result<void> SQLStore::PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return util::ok();
  // Passing tx puts each insert in the one transaction. The first failure leaves the callback at
  // once, so later inserts are not tried.
  return db_->doTxn(ctx, [&](const Context& tx) -> Result<void> {
    for (const auto& in : inserts) {
      if (auto r = PutMessageSecret(tx, in.Chat, in.Sender, in.ID, in.Secret); !r) return r;
    }
    return util::ok();
  });
}

Result<MessageSecret> SQLStore::GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                                 std::string_view id) {
  // Chat and sender are matched independently, each in the given or the other form, so a row that
  // mixes the two forms is still found. The text depends on no argument and is built once.
  static const std::string sql = fmt::format(
      "SELECT key, sender_jid FROM parlo_message_secrets WHERE our_jid=$1 AND (chat_jid=$2 OR chat_jid={}) AND "
      "message_id=$4 AND (sender_jid=$3 OR sender_jid={})",
      altForm(2, ""), altForm(3, ""));
  auto row = db_->queryRow(ctx, sql, {jid_, jidValue(chat.ToNonAD()), jidValue(sender.ToNonAD()), std::string(id)});
  if (!row) return fail(row.error());
  MessageSecret out;
  // An unknown message is a success with a default MessageSecret, so callers have to look at the
  // content and not just at the error.
  if (!*row) return out;
  auto key = (*row)->bytes(0);
  auto senderText = (*row)->text(1);
  if (!key) return fail(key.error());
  if (!senderText) return fail(senderText.error());
  auto stored = types::ParseJID(*senderText);
  if (!stored) return fail(stored.error());
  out.Secret = std::move(*key);
  // The sender as the row holds it, which can be the other address form from the one asked for.
  out.RealSender = *stored;
  return out;
}

// ---- privacy tokens --------------------------------------------------------------------

Result<void> SQLStore::PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) {
  // An empty list would make a statement without value groups.
  if (tokens.empty()) return util::ok();
  std::string groups;
  std::vector<Value> args{jid_};
  args.reserve(1 + 4 * tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const auto& t = tokens[k];
    if (k > 0) groups += ',';
    // $1 is the account, shared by all groups, and each token takes the next four numbers: the
    // first uses $2 to $5, the second $6 to $9. The values must be appended below in exactly this
    // order.
    groups += fmt::format("($1, ${}, ${}, ${}, ${})", 4 * k + 2, 4 * k + 3, 4 * k + 4, 4 * k + 5);
    args.emplace_back(t.User.ToNonAD().String());
    args.emplace_back(t.Token);
    args.emplace_back(t.Timestamp.Unix());
    // A zero time is sent as NULL, which lets the COALESCE in the statement keep a sender
    // timestamp stored earlier.
    args.emplace_back(t.SenderTimestamp.IsZero() ? Value{} : Value{t.SenderTimestamp.Unix()});
  }
  // An older token never replaces a newer one: with 200 stored, an incoming 150 leaves the row
  // untouched, while another 200 overwrites it.
  return execute(*db_, ctx,
                 fmt::format("INSERT INTO parlo_privacy_tokens (our_jid, their_jid, token, timestamp, "
                             "sender_timestamp) VALUES {} ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                             "token=EXCLUDED.token, timestamp=EXCLUDED.timestamp, "
                             "sender_timestamp=COALESCE(EXCLUDED.sender_timestamp, "
                             "parlo_privacy_tokens.sender_timestamp) WHERE EXCLUDED.timestamp >= "
                             "parlo_privacy_tokens.timestamp",
                             groups),
                 std::move(args));
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Context& ctx, const JID& user) {
  // The chat's row in each address form, looked up by the key. As one condition with OR, the
  // engine may answer "newest first, LIMIT 1" by walking the account's tokens by time instead,
  // which grows with every contact the account has.
  static const std::string sql = fmt::format(
      "SELECT token, timestamp, sender_timestamp FROM (SELECT token, timestamp, sender_timestamp FROM "
      "parlo_privacy_tokens WHERE our_jid=$1 AND their_jid=$2 UNION ALL SELECT token, timestamp, sender_timestamp "
      "FROM parlo_privacy_tokens WHERE our_jid=$1 AND their_jid={}) AS chat ORDER BY timestamp DESC LIMIT 1",
      altForm(2, "ELSE NULL"));
  const JID nonAD = user.ToNonAD();
  auto row = db_->queryRow(ctx, sql, {jid_, nonAD.String()});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PrivacyToken>();
  auto token = (*row)->bytes(0);
  auto ts = (*row)->int64(1);
  auto sts = (*row)->nullableInt64(2);
  if (!token) return fail(token.error());
  if (!ts) return fail(ts.error());
  if (!sts) return fail(sts.error());
  PrivacyToken out;
  // This is the address asked for, after ToNonAD; the query does not tell which form the row was
  // stored under.
  out.User = nonAD;
  out.Token = std::move(*token);
  out.Timestamp = types::Time::Unix(*ts);
  if (*sts) out.SenderTimestamp = types::Time::Unix(**sts);
  return std::optional<PrivacyToken>(std::move(out));
}

Result<std::int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Context& ctx, types::Time cutoff) {
  // The comparison is strict and in whole seconds, so a token stamped exactly at the cutoff stays.
  return db_->exec(ctx, "DELETE FROM parlo_privacy_tokens WHERE our_jid=$1 AND timestamp < $2", {jid_, cutoff.Unix()});
}

// ---- NCT salt --------------------------------------------------------------------------

Result<void> SQLStore::PutNCTSalt(const Context& ctx, const Bytes& salt) {
  // One salt per account: a new one overwrites the old.
  return execute(*db_, ctx,
                 "INSERT INTO parlo_nct_salt (our_jid, salt) VALUES ($1, $2) ON CONFLICT (our_jid) DO UPDATE SET "
                 "salt=excluded.salt",
                 {jid_, salt});
}

Result<std::optional<Bytes>> SQLStore::GetNCTSalt(const Context& ctx) {
  return queryBytes(*db_, ctx, "SELECT salt FROM parlo_nct_salt WHERE our_jid=$1", {jid_});
}

Result<void> SQLStore::DeleteNCTSalt(const Context& ctx) {
  return execute(*db_, ctx, "DELETE FROM parlo_nct_salt WHERE our_jid=$1", {jid_});
}

// ---- decrypted-event buffer ------------------------------------------------------------

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Context& ctx, const Bytes& ciphertextHash) {
  auto row = db_->queryRow(ctx,
                           "SELECT plaintext, server_timestamp, insert_timestamp FROM parlo_event_buffer WHERE "
                           "our_jid = $1 AND ciphertext_hash = $2",
                           {jid_, ciphertextHash});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<BufferedEvent>();
  auto plaintext = (*row)->bytes(0);
  auto server = (*row)->int64(1);
  auto insert = (*row)->int64(2);
  if (!plaintext) return fail(plaintext.error());
  if (!server) return fail(server.error());
  if (!insert) return fail(insert.error());
  BufferedEvent ev;
  ev.Plaintext = std::move(*plaintext);
  ev.ServerTime = types::Time::Unix(*server);
  // Milliseconds here, seconds for the server time above, matching what PutBufferedEvent writes.
  ev.InsertTime = types::Time::UnixMilli(*insert);
  return std::optional<BufferedEvent>(std::move(ev));
}

Result<void> SQLStore::PutBufferedEvent(const Context& ctx, const Bytes& ciphertextHash, const Bytes& plaintext,
                                        types::Time serverTime) {
  return execute(*db_, ctx,
                 "INSERT INTO parlo_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
                 "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
                 {jid_, ciphertextHash, plaintext, serverTime.Unix(), nowMilli()});
}

// When commits are shared and ctx carries no transaction yet, fn may run in a savepoint of a
// transaction used by others. Its error then undoes only its own work, and a success is reported
// only after the common commit. The other members wait while fn runs, so it should stay short.
Result<void> SQLStore::DoDecryptionTxn(const Context& ctx, const std::function<Result<void>(const Context&)>& fn) {
  // Decryptions of every device of the process share the file's commits.
  return db_->doJoinableTxn(ctx, fn);
}

Result<void> SQLStore::ClearBufferedEventPlaintext(const Context& ctx, const Bytes& ciphertextHash) {
  // The row remains, so its hash is still on record after the content is gone, until
  // DeleteOldBufferedHashes removes it by age.
  return execute(*db_, ctx,
                 "UPDATE parlo_event_buffer SET plaintext = NULL WHERE our_jid = $1 AND ciphertext_hash = $2",
                 {jid_, ciphertextHash});
}

Result<void> SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  // There is no account condition: one call clears the rows of every account. Age counts from
  // insertion, not from the server's time, and the limit of 14 days is 1,209,600,000 ms.
  return execute(*db_, ctx, "DELETE FROM parlo_event_buffer WHERE insert_timestamp < $1", {nowMilli() - 14 * kDayMs});
}

// ---- sent-message buffer ---------------------------------------------------------------

Result<void> SQLStore::AddOutgoingEvent(const Context& ctx, const JID& chat, std::string_view id,
                                        std::string_view format, const Bytes& plaintext) {
  // Storing the same chat and id again replaces the content and renews the timestamp, so the seven
  // days of DeleteOldOutgoingEvents start over.
  return execute(*db_, ctx,
                 "INSERT INTO parlo_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
                 "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
                 "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
                 {jid_, jidValue(chat), std::string(id), std::string(format), plaintext, nowMilli()});
}

Result<OutgoingEvent> SQLStore::GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& altChat,
                                                 std::string_view id) {
  // The caller supplies the second address itself; parlo_lid_map is not consulted here.
  auto row = db_->queryRow(ctx,
                           "SELECT format, plaintext FROM parlo_retry_buffer WHERE our_jid=$1 AND (chat_jid=$2 OR "
                           "chat_jid=$3) AND message_id=$4",
                           {jid_, jidValue(chat), jidValue(altChat), std::string(id)});
  if (!row) return fail(row.error());
  if (!*row) return fail(Error(ErrNoRows));
  auto format = (*row)->text(0);
  auto plaintext = (*row)->bytes(1);
  if (!format) return fail(format.error());
  if (!plaintext) return fail(plaintext.error());
  return OutgoingEvent{std::move(*format), std::move(*plaintext)};
}

Result<void> SQLStore::DeleteOldOutgoingEvents(const Context& ctx) {
  // Unlike the cleanup of buffered hashes, this touches only the rows of this account.
  return execute(*db_, ctx, "DELETE FROM parlo_retry_buffer WHERE our_jid=$1 AND timestamp < $2",
                 {jid_, nowMilli() - 7 * kDayMs});
}

}  // namespace parlo::store::sqlstore
