/*
 * Keeps poll votes and poll options in PostgreSQL and reads them back per instance. A vote goes
 * from BuildPollVoteFromEvent to SavePollVote, whose upsert leaves one row per instance, poll and
 * voter; GetPollResults reads those rows, counts the options and derives the voter list. Option
 * hashes travel as lower-case hexadecimal text, which lets the array helpers join and split them
 * without quoting. The constructor creates missing tables, and the later statements rely on them.
 */
#include "pkg/poll/service.h"

#include <chrono>
#include <cstdio>

#include <pqxx/pqxx>

#include "parlo/util/bytes.h"
#include "parlo/util/digest.h"
#include "pkg/database/storable.h"
#include "pkg/instance/repository.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::poll {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// One row per instance, poll and voter: two instances that share the database keep their
// own results.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS poll_votes ("
    " id VARCHAR(255) PRIMARY KEY,"
    " company_id VARCHAR(255) NOT NULL,"
    " instance_id VARCHAR(255) NOT NULL,"
    " poll_message_id VARCHAR(255) NOT NULL,"
    " poll_chat_jid VARCHAR(255) NOT NULL,"
    " vote_message_id VARCHAR(255) NOT NULL,"
    " voter_jid VARCHAR(255) NOT NULL,"
    " voter_phone VARCHAR(255),"
    " voter_name VARCHAR(255),"
    " selected_options TEXT[] NOT NULL DEFAULT '{}',"
    " voted_at TIMESTAMP NOT NULL DEFAULT NOW(),"
    " received_at TIMESTAMP NOT NULL DEFAULT NOW(),"
    " CONSTRAINT unique_vote_per_instance_poll UNIQUE (instance_id, poll_message_id, voter_jid));"
    "CREATE INDEX IF NOT EXISTS idx_poll_votes_company ON poll_votes(company_id);"
    "CREATE INDEX IF NOT EXISTS idx_poll_votes_instance ON poll_votes(instance_id);"
    "CREATE INDEX IF NOT EXISTS idx_poll_votes_poll_message ON poll_votes(poll_message_id);"
    "CREATE INDEX IF NOT EXISTS idx_poll_votes_chat ON poll_votes(poll_chat_jid);"
    "CREATE INDEX IF NOT EXISTS idx_poll_votes_voter ON poll_votes(voter_jid);";

// The options of the polls an instance sent or received, by poll id.
constexpr const char* kOptionsSchema =
    "CREATE TABLE IF NOT EXISTS poll_options ("
    " instance_id VARCHAR(255) NOT NULL,"
    " poll_message_id VARCHAR(255) NOT NULL,"
    " option_hashes TEXT[] NOT NULL DEFAULT '{}',"
    " PRIMARY KEY (instance_id, poll_message_id));";

// A second save for the same instance and poll succeeds and leaves the row alone. The primary key
// decides this in the database, so it also holds when two sessions save at once.
constexpr const char* kSaveOptions =
    "INSERT INTO poll_options (instance_id, poll_message_id, option_hashes) VALUES ($1, $2, $3::text[])"
    " ON CONFLICT (instance_id, poll_message_id) DO NOTHING";

// No row means that no options were kept, while a row with an empty array means a poll kept with
// none; GetPollOptions tells the two apart.
constexpr const char* kOptions =
    "SELECT option_hashes FROM poll_options WHERE instance_id = $1 AND poll_message_id = $2";

// The zone-less columns hold UTC.
constexpr const char* kSave =
    "INSERT INTO poll_votes (id, company_id, instance_id, poll_message_id, poll_chat_jid, vote_message_id,"
    " voter_jid, voter_phone, voter_name, selected_options, voted_at, received_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::text[],"
    " to_timestamp($11::double precision) AT TIME ZONE 'UTC', to_timestamp($12::double precision) AT TIME ZONE 'UTC')"
    " ON CONFLICT (instance_id, poll_message_id, voter_jid) DO UPDATE SET"
    " selected_options = EXCLUDED.selected_options, voted_at = EXCLUDED.voted_at,"
    " received_at = EXCLUDED.received_at WHERE poll_votes.voted_at <= EXCLUDED.voted_at";

// The times come back as whole microseconds since the epoch: the zone-less columns hold UTC.
constexpr const char* kResults =
    "SELECT id, company_id, instance_id, poll_message_id, poll_chat_jid, vote_message_id, voter_jid, voter_phone,"
    " voter_name, selected_options, floor(extract(epoch from voted_at) * 1000000)::bigint,"
    " floor(extract(epoch from received_at) * 1000000)::bigint"
    " FROM poll_votes WHERE poll_message_id = $1 AND instance_id = $2 ORDER BY voted_at ASC";

// The statement_timeout setting that ends a statement at the context's deadline: whole
// milliseconds, rounded up so the server never gives up before the caller does; empty
// without a deadline. A deadline already passed is the context's error.
Result<std::string> statementLimit(const parlo::util::Context& ctx) {
  const auto deadline = ctx.deadline();
  // Callers test for the empty string and then leave statement_timeout as it is.
  if (!deadline) return std::string();
  const auto left = *deadline - ctx.clock().now();
  // The deadline can have passed before the context has recorded its error, so ErrDeadlineExceeded
  // stands in for a missing one.
  if (left <= parlo::util::Duration::zero()) return fail(ctx.err().value_or(parlo::util::ErrDeadlineExceeded));
  // With 0.4 ms left this gives 1. Rounding down would give 0, which PostgreSQL takes as no
  // timeout at all.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return std::to_string(ms);
}

// to_timestamp takes seconds with a fraction: 1500 ms becomes 1.5. Anything finer than a
// millisecond is dropped here.
double seconds(const parlo::types::Time& t) { return static_cast<double>(t.UnixMilli()) / 1000.0; }

// Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1 the parts
// are 0 and -1; the correction makes them -1 second and 999999 microseconds, passed on as
// 999999000 nanoseconds.
parlo::types::Time fromMicros(int64_t micros) {
  int64_t secs = micros / 1000000, rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --secs;
  }
  return parlo::types::Time::Unix(secs, rest * 1000);
}

// The options are hexadecimal hashes; anything else could not travel as bare array items.
Result<std::string> arrayText(const std::vector<std::string>& items) {
  // Upper-case digits are refused as well, so one hash cannot be stored in two spellings and
  // counted as two options.
  for (const auto& item : items) {
    for (char ch : item) {
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return fail(Error("option hash is not hexadecimal"));
    }
  }
  return stringArrayToPostgresArray(items);
}

// The methods that write, and GetPollOptions, share one order: refuse a null pool, refuse a
// finished context, prepare the parameters, work out the time limit, then open the transaction.
// Keep the limit last before the transaction, since it is measured from the moment it is computed.
class pollService final : public PollService {
 public:
  pollService(std::shared_ptr<database::Pool> db, logger::LoggerManager& loggers)
      : db_(std::move(db)), log_(loggers.GetLogger("poll-service")) {
    log_.LogInfo("[POLL] Running auto-migration...");
    if (auto r = autoMigrate(); !r) log_.LogError("[POLL] Auto-migration failed: {}", r.error().message());
  }

  Result<void> SavePollVote(const parlo::util::Context& ctx, PollVote v) override {
    log_.LogInfo("[POLL] Saving vote for poll {} from {}", v.PollMessageID, v.VoterJid);
    if (v.VoterPhone.empty()) {
      if (auto at = v.VoterJid.find('@'); at != std::string::npos) v.VoterPhone = v.VoterJid.substr(0, at);
    }
    // This id lasts only if the vote creates the row; the upsert does not update id, so a changed
    // vote keeps the first one.
    if (v.ID.empty()) v.ID = instance::newUUID();
    auto r = save(ctx, v);
    if (!r) {
      log_.LogError("[POLL] Failed to save vote: {}", r.error().message());
      // The wrapped error still answers is() for its cause, so a caller can recognise a passed
      // deadline under this message.
      return fail(Error::wrap("failed to save poll vote", r.error()));
    }
    log_.LogInfo("[POLL] Vote saved successfully for poll {}", v.PollMessageID);
    return parlo::util::ok();
  }

  Result<PollResults> GetPollResults(const parlo::util::Context& ctx, const std::string& pollMessageId,
                                     const std::string& instanceId) override {
    log_.LogInfo("[POLL] Fetching results for poll {}", pollMessageId);
    PollResults out;
    out.PollMessageID = pollMessageId;
    // Fills in Votes and OptionCounts; the remaining fields are derived from them below.
    auto read = query(ctx, pollMessageId, instanceId, out);
    if (!read) {
      log_.LogError("[POLL] Failed to query votes: {}", read.error().message());
      return fail(Error::wrap("failed to query poll votes", read.error()));
    }
    if (out.Votes.empty()) {
      log_.LogInfo("[POLL] No votes found for poll {}", pollMessageId);
      return out;
    }
    // The query sorts by voted_at, so the front is the oldest vote. If voters answered from
    // different chats, the earliest one's chat is reported.
    out.PollChatJid = out.Votes.front().PollChatJid;
    out.TotalVotes = static_cast<int>(out.Votes.size());
    // The unique constraint allows one row per voter, so each vote gives exactly one voter line. A
    // vote with no options still gets its line and still counts in TotalVotes.
    for (const auto& v : out.Votes)
      out.Voters.push_back({v.VoterJid, v.VoterPhone, v.VoterName, v.SelectedOptions, v.VotedAt});
    log_.LogInfo("[POLL] Found {} votes for poll {}", out.TotalVotes, pollMessageId);
    return out;
  }

  Result<void> SavePollOptions(const parlo::util::Context& ctx, const std::string& instanceId,
                               const std::string& pollMessageId,
                               const std::vector<std::string>& optionHashes) override {
    if (!db_) return fail(Error("no device-store database"));
    if (ctx.done()) return fail(*ctx.err());
    // Done before the transaction, so a malformed hash is refused without touching the database.
    auto options = arrayText(optionHashes);
    if (!options) return fail(options.error());
    // Kept under the id as the votes' rows hold it.
    const std::string instance = database::storableText(instanceId);
    const std::string poll = database::storableText(pollMessageId);
    auto limit = statementLimit(ctx);
    if (!limit) return fail(limit.error());
    auto r = db_->transact([&](pqxx::work& tx) {
      // The last argument makes the setting local to this transaction. Without it the timeout
      // would stay on the connection and cut short later statements that have no deadline. A bare
      // number is read as milliseconds.
      if (!limit->empty()) tx.exec_params("SELECT set_config('statement_timeout', $1, true)", *limit);
      tx.exec_params0(kSaveOptions, instance, poll, *options);
    });
    if (!r) return fail(Error::wrap("failed to save poll options", r.error()));
    return r;
  }

  Result<std::optional<std::vector<std::string>>> GetPollOptions(const parlo::util::Context& ctx,
                                                                 const std::string& instanceId,
                                                                 const std::string& pollMessageId) override {
    if (!db_) return fail(Error("no device-store database"));
    if (ctx.done()) return fail(*ctx.err());
    std::optional<std::vector<std::string>> out;
    const std::string instance = database::storableText(instanceId);
    const std::string poll = database::storableText(pollMessageId);
    auto limit = statementLimit(ctx);
    if (!limit) return fail(limit.error());
    auto r = db_->transact([&](pqxx::work& tx) {
      // Should the body run more than once, a value from an earlier attempt must not remain when
      // the later one finds no row.
      out.reset();
      if (!limit->empty()) tx.exec_params("SELECT set_config('statement_timeout', $1, true)", *limit);
      const pqxx::result rows = tx.exec_params(kOptions, instance, poll);
      // The column is NOT NULL, so a row always yields a list: "{}" becomes an empty one, while no
      // row leaves the optional unset.
      if (!rows.empty()) out = postgresArrayToStringSlice(rows[0][0].as<std::string>());
    });
    if (!r) return fail(Error::wrap("failed to read poll options", r.error()));
    return out;
  }

 private:
  Result<void> autoMigrate() {
    if (!db_) return fail(Error("failed to create poll_votes table: no device-store database"));
    // Both tables are created in one transaction, so a failure in the second does not leave the
    // first behind. IF NOT EXISTS lets this run at each construction.
    auto r = db_->transact([](pqxx::work& tx) {
      tx.exec0(kSchema);
      tx.exec0(kOptionsSchema);
    });
    if (!r) return fail(Error::wrap("failed to create poll_votes table", r.error()));
    return r;
  }

  Result<void> save(const parlo::util::Context& ctx, const PollVote& v) {
    if (!db_) return fail(Error("no device-store database"));
    if (ctx.done()) return fail(*ctx.err());
    auto options = arrayText(v.SelectedOptions);
    if (!options) return fail(options.error());
    // The voter's name is a contact's to choose, and U+0000 has no place in a text column.
    PollVote row = v;
    // SelectedOptions is not in this list because arrayText has already let through nothing but
    // hexadecimal digits.
    for (std::string* t : {&row.ID, &row.CompanyID, &row.InstanceID, &row.PollMessageID, &row.PollChatJid,
                           &row.VoteMessageID, &row.VoterJid, &row.VoterPhone, &row.VoterName})
      *t = database::storableText(std::move(*t));
    auto limit = statementLimit(ctx);
    if (!limit) return fail(limit.error());
    auto r = db_->transact([&](pqxx::work& tx) {
      // The server ends the statement at the caller's deadline, also while it waits for a
      // lock another session holds.
      if (!limit->empty()) tx.exec_params("SELECT set_config('statement_timeout', $1, true)", *limit);
      // An older vote fails the statement's WHERE, updates no row and is still a success. With 300
      // stored, a vote at 200 changes nothing, while another at 300 replaces the choice, since the
      // comparison is <=. The vote id and the voter's name are not updated either and stay those
      // of the first vote.
      tx.exec_params0(kSave, row.ID, row.CompanyID, row.InstanceID, row.PollMessageID, row.PollChatJid,
                      row.VoteMessageID, row.VoterJid, row.VoterPhone, row.VoterName, *options, seconds(row.VotedAt),
                      seconds(row.ReceivedAt));
    });
    // A statement cancelled at the deadline fails as the context does (its timer may not
    // have fired yet when the server gave up).
    if (!r && (ctx.done() || ctx.clock().now() >= ctx.deadline().value_or(parlo::util::TimePoint::max())))
      return fail(ctx.err().value_or(parlo::util::ErrDeadlineExceeded));
    // A successful save is reported as such even if the deadline passed meanwhile, because the row
    // is then stored. Failures before the deadline keep their own error.
    return r;
  }

  Result<void> query(const parlo::util::Context& ctx, const std::string& pollMessageId, const std::string& instanceId,
                     PollResults& out) {
    if (!db_) return fail(Error("no device-store database"));
    if (ctx.done()) return fail(*ctx.err());
    // A NUL byte cannot reach the server; no stored vote holds one.
    if (pollMessageId.find('\0') != std::string::npos || instanceId.find('\0') != std::string::npos)
      return parlo::util::ok();
    // A single SELECT needs no transaction block, so the read runs on a nontransaction.
    return db_->read([&](pqxx::nontransaction& tx) {
      // A read repeated on a fresh connection starts over.
      out.Votes.clear();
      out.OptionCounts.clear();
      const pqxx::result rows = tx.exec_params(kResults, pollMessageId, instanceId);
      for (const auto& row : rows) {
        // These are the two columns the schema lets be NULL. Reading a NULL as a string throws,
        // which would lose the whole result for one row, so the row is logged and left out of
        // votes, counts and total.
        if (row[7].is_null() || row[8].is_null()) {
          log_.LogError("[POLL] Failed to scan vote: {}", "a NULL voter_phone or voter_name");
          continue;
        }
        PollVote v;
        // The indexes follow the column order in kResults; a column inserted in the middle there
        // shifts all that come after it, including the NULL check above.
        v.ID = row[0].as<std::string>();
        v.CompanyID = row[1].as<std::string>();
        v.InstanceID = row[2].as<std::string>();
        v.PollMessageID = row[3].as<std::string>();
        v.PollChatJid = row[4].as<std::string>();
        v.VoteMessageID = row[5].as<std::string>();
        v.VoterJid = row[6].as<std::string>();
        v.VoterPhone = row[7].as<std::string>();
        v.VoterName = row[8].as<std::string>();
        v.SelectedOptions = postgresArrayToStringSlice(row[9].as<std::string>());
        v.VotedAt = fromMicros(row[10].as<int64_t>());
        v.ReceivedAt = fromMicros(row[11].as<int64_t>());
        // Must come before the move below, which takes the options out of v. A hash seen for the
        // first time starts at 0.
        for (const auto& option : v.SelectedOptions) ++out.OptionCounts[option];
        out.Votes.push_back(std::move(v));
      }
    });
  }

  // May be null; each operation checks it first and returns an error.
  std::shared_ptr<database::Pool> db_;
  // Held by reference, so the logger has to outlive the service.
  logger::Logger& log_;
};

}  // namespace

// Nothing is quoted or escaped: an item "a,b" would read back as two. The methods here therefore
// go through arrayText, which checks the items first.
std::string stringArrayToPostgresArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "}";
}

std::vector<std::string> postgresArrayToStringSlice(std::string_view text) {
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  std::vector<std::string> out;
  // Without this return the loop would turn "{}" into a list with one empty string.
  if (text.empty()) return out;
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    // The piece after the last comma runs to the end of the text. Neighbouring commas give an
    // empty item, so "{a,,b}" yields three.
    out.emplace_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

// The result has the order and length of the names, with 64 digits for each hash, so an index into
// one fits the other.
std::vector<std::string> PollOptionHashes(const std::vector<std::string>& optionNames) {
  std::vector<std::string> out;
  out.reserve(optionNames.size());
  for (const auto& name : optionNames) {
    const auto digest = parlo::util::SHA256Sum(parlo::util::asBytes(name));
    out.push_back(parlo::util::hexEncode(parlo::util::ByteView(digest.data(), digest.size())));
  }
  return out;
}

// The implementing class is local to this source, so other code gets its service here and sees the
// interface alone.
std::unique_ptr<PollService> NewPollService(std::shared_ptr<database::Pool> db, logger::LoggerManager& loggers) {
  return std::make_unique<pollService>(std::move(db), loggers);
}

PollVote BuildPollVoteFromEvent(const parlo::types::MessageInfo& pollInfo, const parlo::types::MessageInfo& voteInfo,
                                const WAWebProtobufsE2E::PollVoteMessage& vote, const std::string& companyId,
                                const std::string& instanceId) {
  PollVote v;
  // Votes carry the hashes as raw bytes. The bytes 0x02 0xcd become "02cd", the same form
  // PollOptionHashes produces, so the two can be compared as text.
  for (const auto& hash : vote.selectedoptions())
    v.SelectedOptions.push_back(parlo::util::hexEncode(parlo::util::toBytes(hash)));
  v.VoterJid = voteInfo.Sender.String();
  v.VoterPhone = voteInfo.Sender.User;
  std::printf(
      "[POLL DEBUG] ==========================================\n[POLL DEBUG] Voter JID: %s\n"
      "[POLL DEBUG] Sender.Server: %s\n[POLL DEBUG] Sender.User: %s\n[POLL DEBUG] FINAL voterPhone: %s\n"
      "[POLL DEBUG] ==========================================\n",
      v.VoterJid.c_str(), voteInfo.Sender.Server.c_str(), voteInfo.Sender.User.c_str(), v.VoterPhone.c_str());
  std::fflush(stdout);
  // As the id is set here, SavePollVote does not generate another.
  v.ID = instance::newUUID();
  v.CompanyID = companyId;
  v.InstanceID = instanceId;
  v.PollMessageID = pollInfo.ID;
  v.PollChatJid = pollInfo.Chat.String();
  v.VoteMessageID = voteInfo.ID;
  v.VoterName = voteInfo.PushName;
  v.VotedAt = voteInfo.Timestamp;
  // The local clock at the time of the call, unlike VotedAt, which comes from the message. Which
  // vote is newer is decided by VotedAt alone.
  v.ReceivedAt = parlo::types::Time::FromSystem(std::chrono::system_clock::now());
  return v;
}

}  // namespace meridian::poll
