/*
 * Drives the logging package through real files: each test that needs a disk makes its own scratch
 * directory, logs or writes into it, then reads the directory and file contents back and compares
 * them. The encoding tests work on strings alone, the Logger tests go through a LoggerManager, and
 * the RotatingWriter tests set limits and clock directly. Two settings belong to the whole
 * process, the TZ variable and the open file limit, so tests that change them put back a default
 * at their end. Files are read only after the writing threads have been joined, and the compressed
 * backup only after Close.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace meridian::logger {
namespace {

namespace fs = std::filesystem;

// A scratch directory that lives as long as the object. Tests declare it before the manager or
// writers, so it is destroyed after them: by then their files are closed and pending compressions
// are done, and nothing can still be writing below the directory being removed.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("meridian-logger-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, so it shows up as a failed comparison or a line count
// of zero rather than as an error here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The loop stops on 0 (end of data) as well as on a negative result (an error), so a damaged file
// gives only the text read up to that point; the caller's line count has to notice the loss.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
// Backups come before the live file, because "-" sorts before "." in "instance-..." and
// "instance.log". Subdirectories are listed but not entered.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogEntry, JsonEscaping) {
  struct Case {
    std::string message, encoded;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"two\nlines\ttab\r", "\"two\\nlines\\ttab\\r\""},
      {"quote \" back \\", "\"quote \\\" back \\\\\""},
      {std::string("nul\x01", 4), "\"nul\\u0001\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"ok \xe2\x82\xac", "\"ok \xe2\x82\xac\""},
      {"sep \xe2\x80\xa8", "\"sep \\u2028\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(jsonString(tc.message), tc.encoded) << tc.message;
}

TEST(LogEntry, LineLayoutAndTimestamp) {
  // The environment change takes effect for certain only once tzset has run, so the two calls stay
  // paired wherever the zone is switched.
  setenv("TZ", "UTC", 1);
  tzset();
  auto whole = std::chrono::system_clock::from_time_t(1765843200);  // 2025-12-16T00:00:00Z
  EXPECT_EQ(rfc3339Nano(whole), "2025-12-16T00:00:00Z");
  // 120 ms is the fraction 120000000 in nine digits; dropping the trailing zeros leaves ".12".
  EXPECT_EQ(rfc3339Nano(whole + std::chrono::milliseconds(120)), "2025-12-16T00:00:00.12Z");
  // Zeros in front of the last nonzero digit must stay. Passing this time point also needs a
  // system clock that counts nanoseconds, as a finer time point does not convert implicitly to a
  // coarser one.
  EXPECT_EQ(rfc3339Nano(whole + std::chrono::nanoseconds(1)), "2025-12-16T00:00:00.000000001Z");
  EXPECT_EQ(
      encodeLogEntry(whole, "INFO", "id-1", "hello"),
      "{\"timestamp\":\"2025-12-16T00:00:00Z\",\"level\":\"INFO\",\"instance_id\":\"id-1\",\"message\":\"hello\"}\n");
  // Three hours behind UTC, midnight falls on the evening before, so the date has to change along
  // with the hour.
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  EXPECT_EQ(rfc3339Nano(whole), "2025-12-15T21:00:00-03:00");
  unsetenv("TZ");
  tzset();
}

// Every field of the stamp in place, in zones east and west of UTC and one off by half an
// hour, with fractions of every length.
TEST(LogEntry, TimestampFieldsAndOffsets) {
  struct Case {
    const char* tz;
    int64_t seconds;
    int64_t nanos;
    std::string stamp;
  };
  // 50 ns is 000000050 in nine digits and loses just its last zero. The São Paulo row expects
  // -02:00 where the test above expects -03:00 for the same zone, so the offset must come from the
  // instant and not from the zone alone.
  const Case cases[] = {
      {"UTC", 1767323045, 0, "2026-01-02T03:04:05Z"},
      {"UTC", 1767323045, 999999999, "2026-01-02T03:04:05.999999999Z"},
      {"UTC", 1767323045, 100000000, "2026-01-02T03:04:05.1Z"},
      {"UTC", 1767323045, 1000, "2026-01-02T03:04:05.000001Z"},
      {"Asia/Kolkata", 1767323045, 50, "2026-01-02T08:34:05.00000005+05:30"},
      {"America/St_Johns", 1767323045, 0, "2026-01-01T23:34:05-03:30"},
      {"America/Sao_Paulo", 946684799, 0, "1999-12-31T21:59:59-02:00"},
  };
  for (const auto& tc : cases) {
    setenv("TZ", tc.tz, 1);
    tzset();
    auto when = std::chrono::system_clock::from_time_t(tc.seconds) + std::chrono::nanoseconds(tc.nanos);
    EXPECT_EQ(rfc3339Nano(when), tc.stamp) << tc.tz << " " << tc.seconds;
  }
  unsetenv("TZ");
  tzset();
}

// The stamp's local time is kept per second and thread: a line in the same second after the
// zone changed, and lines on either side of a daylight-saving change, still carry the offset
// of their own instant, in the file's stamp and the console's alike.
TEST(LogEntry, StampFollowsZoneAndDaylightChanges) {
  struct Case {
    const char* tz;
    int64_t seconds;
    std::string stamp;
    std::string consoleStamp;
  };
  // The first four rows share one second but change zone, so a stamp remembered by second alone
  // would be wrong. The Berlin pairs are one second apart: local time jumps from 01:59:59 to
  // 03:00:00 in March and falls back from 02:59:59 to 02:00:00 in October.
  const Case cases[] = {
      {"UTC", 1767323045, "2026-01-02T03:04:05.5Z", "2026/01/02 03:04:05"},
      {"Asia/Kolkata", 1767323045, "2026-01-02T08:34:05.5+05:30", "2026/01/02 08:34:05"},
      {"America/Sao_Paulo", 1767323045, "2026-01-02T00:04:05.5-03:00", "2026/01/02 00:04:05"},
      {"UTC", 1767323045, "2026-01-02T03:04:05.5Z", "2026/01/02 03:04:05"},
      {"Europe/Berlin", 1774745999, "2026-03-29T01:59:59.5+01:00", "2026/03/29 01:59:59"},
      {"Europe/Berlin", 1774746000, "2026-03-29T03:00:00.5+02:00", "2026/03/29 03:00:00"},
      {"Europe/Berlin", 1792889999, "2026-10-25T02:59:59.5+02:00", "2026/10/25 02:59:59"},
      {"Europe/Berlin", 1792890000, "2026-10-25T02:00:00.5+01:00", "2026/10/25 02:00:00"},
  };
  // The second pass meets the same instants again after other zones and seconds have been used in
  // between, starting with the step from Berlin back to UTC.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& tc : cases) {
      setenv("TZ", tc.tz, 1);
      tzset();
      auto when = std::chrono::system_clock::from_time_t(tc.seconds) + std::chrono::milliseconds(500);
      EXPECT_EQ(rfc3339Nano(when), tc.stamp) << tc.tz << " " << tc.seconds;
      EXPECT_EQ(console::localStamp(when), tc.consoleStamp) << tc.tz << " " << tc.seconds;
      // Within the same second, again.
      EXPECT_EQ(rfc3339Nano(when + std::chrono::milliseconds(100)), tc.stamp.substr(0, 20) + "6" + tc.stamp.substr(21))
          << tc.tz << " " << tc.seconds;
    }
  }
  unsetenv("TZ");
  tzset();
}

TEST(RotatingWriter, BackupNames) {
  auto when = std::chrono::system_clock::from_time_t(1765843200) + std::chrono::milliseconds(7);
  // The name is built in UTC whatever TZ says, and the milliseconds are padded to three digits,
  // which parsing the name back relies on.
  EXPECT_EQ(RotatingWriter::backupName("instance", ".log", when), "instance-2025-12-16T00-00-00.007.log");
}

TEST(Logger, LinesFolderAndDebug) {
  TempDir dir;
  config::Config cfg;
  cfg.LogDirectory = (dir.path() / "logs").string();
  LoggerManager manager(cfg);
  EXPECT_TRUE(fs::is_directory(cfg.LogDirectory));

  Logger& a = manager.GetLogger("inst-1");
  EXPECT_EQ(&a, &manager.GetLogger("inst-1"));
  fs::path file = dir.path() / "logs" / "inst-1" / "instance.log";
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  // Asking for a logger makes the folder, but the file is opened by the first write.
  EXPECT_FALSE(fs::exists(file));

  // With the variable unset, the debug line below must still reach the file.
  unsetenv("DEBUG_ENABLED");
  a.LogInfo("[{}] started <{}>", "inst-1", 3);
  a.LogDebug("debug {}", "line");
  a.LogError("bad\nthing");
  std::string text = readFile(file);
  // The line break inside "bad\nthing" is escaped, so three calls give exactly three newline
  // characters.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("\"level\":\"INFO\",\"instance_id\":\"inst-1\",\"message\":\"[inst-1] started \\u003c3\\u003e\""),
            std::string::npos);
  EXPECT_NE(text.find("\"level\":\"DEBUG\""), std::string::npos);
  EXPECT_NE(text.find("\"level\":\"ERROR\",\"instance_id\":\"inst-1\",\"message\":\"bad\\nthing\""), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

  // Close, then a later line reopens and appends.
  ASSERT_TRUE(a.Close());
  a.LogWarn("after close");
  std::string after = readFile(file);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4);
}

// Lines of different lengths from one thread, through one reused buffer, and an id whose
// text needs escaping: each line of the file is exactly its own entry, in order.
TEST(Logger, EachLineIsExactlyItsEntryInOrder) {
  TempDir dir;
  config::Config cfg;
  cfg.LogDirectory = dir.path().string();
  LoggerManager manager(cfg);
  const std::string id = "id<&>\"q";
  Logger& l = manager.GetLogger(id);
  EXPECT_EQ(&l, &manager.GetLogger(std::string_view(id)));
  // Long messages are followed by short and empty ones, so bytes left over from an earlier entry
  // would show up in a later line.
  const std::vector<std::string> messages = {
      std::string(5000, 'a'),         "b", "", std::string(300, 'c') + "\n", std::string(200000, 'e'), "d", "f",
      std::string(70000, 'g') + "\n", "h"};
  const char* levels[] = {"INFO", "WARN", "ERROR", "INFO", "WARN", "DEBUG", "INFO", "INFO", "INFO"};
  l.LogInfo("{}", messages[0]);
  l.LogWarn("{}", messages[1]);
  l.LogError("{}", messages[2]);
  l.LogInfo("{}", messages[3]);
  l.LogWarn("{}", messages[4]);
  l.LogDebug("{}", messages[5]);
  l.LogInfoLines({messages[6], messages[7], messages[8]});
  std::string text = readFile(dir.path() / id / "instance.log");
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), messages.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string prefix = "{\"timestamp\":\"";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    // The stamp holds no quotes, so the next one closes it. Only the text from there on is
    // compared, because the time differs from run to run.
    size_t stampEnd = lines[i].find('"', prefix.size());
    std::string rest = lines[i].substr(stampEnd);
    EXPECT_EQ(rest, "\",\"level\":\"" + std::string(levels[i]) + "\",\"instance_id\":" + jsonString(id) +
                        ",\"message\":" + jsonString(messages[i]) + "}")
        << i;
  }
}

TEST(Logger, IdsThatLeaveTheDirectoryWriteNoFile) {
  TempDir dir;
  config::Config cfg;
  cfg.LogDirectory = (dir.path() / "logs").string();
  LoggerManager manager(cfg);
  for (const std::string id : {"../escape", "..", ".", "a/b", "../../etc/x"}) {
    Logger& l = manager.GetLogger(id);
    EXPECT_FALSE(l.file().has_value()) << id;
    l.LogInfo("line for {}", id);
  }
  // Nothing was created beside or above the log directory, nor inside it.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"logs"});
  EXPECT_TRUE(names(dir.path() / "logs").empty());

  // The empty id writes directly into the log directory.
  manager.GetLogger("").LogInfo("system line");
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "instance.log"));
}

TEST(Logger, SameNewIdFromManyThreadsGetsOneLogger) {
  TempDir dir;
  config::Config cfg;
  cfg.LogDirectory = dir.path().string();
  LoggerManager manager(cfg);
  std::vector<Logger*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value, since the loop goes on changing it; each thread then writes
    // only its own element of the presized vector, which needs no lock.
    threads.emplace_back([&, i] {
      got[i] = &manager.GetLogger("shared");
      for (int k = 0; k < 50; ++k) got[i]->LogInfo("t{} line {}", i, k);
    });
  }
  for (auto& t : threads) t.join();
  for (auto* l : got) EXPECT_EQ(l, got[0]);
  std::string text = readFile(dir.path() / "shared" / "instance.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
}

TEST(Logger, RotatesPastMaxSizeAndCompresses) {
  TempDir dir;
  config::Config cfg;
  cfg.LogDirectory = dir.path().string();
  cfg.LogMaxSize = 1;
  LoggerManager manager(cfg);
  Logger& l = manager.GetLogger("rot");
  std::string filler(300, 'x');
  // The cap of 10000 lines ends the loop below even if no rotation ever happens.
  int lines = 0;
  // About 400 bytes a line: the first rotation comes after some 2,600 lines.
  while (names(dir.path() / "rot").size() < 2 && lines < 10000) {
    l.LogInfo("{} {}", lines, filler);
    ++lines;
  }
  // These lines land after the rotation, showing that logging carries on in the fresh file.
  for (int i = 0; i < 10; ++i, ++lines) l.LogInfo("{} {}", lines, filler);
  // The backup is compressed in the background; closing waits for it.
  ASSERT_TRUE(l.Close());
  auto entries = names(dir.path() / "rot");
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[1], "instance.log");
  EXPECT_TRUE(entries[0].starts_with("instance-") && entries[0].ends_with(".log.gz")) << entries[0];
  std::string backup = gunzip(dir.path() / "rot" / entries[0]);
  std::string current = readFile(dir.path() / "rot" / "instance.log");
  EXPECT_LE(backup.size(), size_t{1} << 20);
  // A file is rotated only when the next line no longer fits, so the unused space is less than one
  // line, well under 1000 bytes.
  EXPECT_GT(backup.size(), (size_t{1} << 20) - 1000);
  // Nothing lost: every line is in exactly one of the two files.
  EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n') + std::count(current.begin(), current.end(), '\n'), lines);
  EXPECT_NE(backup.find("\"message\":\"0 x"), std::string::npos);
}

TEST(RotatingWriter, KeepsNewestBackupsAndDropsOldOnes) {
  TempDir dir;
  auto clock = std::chrono::system_clock::from_time_t(1765843200);
  RotationOptions opts;
  opts.maxSizeBytes = 10;
  opts.maxBackups = 2;
  opts.maxAgeDays = 1;
  opts.compress = false;
  // The writer reads this variable by reference, so advancing it below moves the writer's time as
  // well.
  opts.now = [&] { return clock; };
  // An old backup from earlier runs, past the age limit.
  std::ofstream(dir.path() / RotatingWriter::backupName("instance", ".log", clock - std::chrono::hours(49))) << "old";
  RotatingWriter w(dir.path() / "instance.log", opts);
  // Each write fills a file exactly, so the next one rotates. Backups are stamped with the time of
  // rotation, seconds 1 to 4, and the limit of two leaves 3 and 4. The 49-hour-old file already
  // goes at the first open, being past 24 hours.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.write("0123456789"));
    clock += std::chrono::seconds(1);
  }
  auto entries = names(dir.path());
  EXPECT_EQ(entries, (std::vector<std::string>{"instance-2025-12-16T00-00-03.000.log",
                                               "instance-2025-12-16T00-00-04.000.log", "instance.log"}));
  auto tooLong = w.write("01234567890");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "write length 11 exceeds maximum file size 10");
}

// Descriptors of this process open on files below `dir`.
size_t openFilesBelow(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // This is a plain text prefix match, so a sibling whose name merely begins with the
    // directory's name would count too. Links that can't be read are skipped.
    if (!ec && target.string().rfind(dir.string(), 0) == 0) ++n;
  }
  return n;
}

TEST(RotatingWriter, OnlyABoundedNumberOfFilesStayOpen) {
  TempDir dir;
  RotatingWriter::setOpenFileLimit(3);
  RotationOptions opts;
  opts.compress = false;
  std::vector<std::unique_ptr<RotatingWriter>> writers;
  for (int i = 0; i < 12; ++i) {
    writers.push_back(std::make_unique<RotatingWriter>(dir.path() / ("i" + std::to_string(i) + ".log"), opts));
  }
  // From many threads at once, so closing another writer's file meets writers at work.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Thread t takes writers t, t+4 and t+8, so each writer has a single thread and its lines
        // have a known order, even though its file may be closed and reopened between them.
        for (size_t i = static_cast<size_t>(t); i < writers.size(); i += 4) {
          ASSERT_TRUE(writers[i]->write(std::to_string(round) + "\n"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(openFilesBelow(dir.path()), 3u);
  std::string want;
  for (int round = 0; round < 50; ++round) want += std::to_string(round) + "\n";
  for (int i = 0; i < 12; ++i) EXPECT_EQ(readFile(dir.path() / ("i" + std::to_string(i) + ".log")), want) << i;
  writers.clear();
  EXPECT_EQ(openFilesBelow(dir.path()), 0u);
  RotatingWriter::setOpenFileLimit(256);
}

// Past the limit, the file closed is the one written least recently, not the one opened first.
TEST(RotatingWriter, ClosesTheFileWrittenLeastRecently) {
  TempDir dir;
  RotatingWriter::setOpenFileLimit(2);
  RotationOptions opts;
  opts.compress = false;
  // Constructing a writer doesn't touch the disk, so the folders can be made afterwards, but they
  // must exist before the first write.
  RotatingWriter a(dir.path() / "a" / "a.log", opts), b(dir.path() / "b" / "b.log", opts),
      c(dir.path() / "c" / "c.log", opts);
  for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir.path() / sub);
  ASSERT_TRUE(a.write("1\n"));
  ASSERT_TRUE(b.write("1\n"));
  ASSERT_TRUE(a.write("2\n"));
  // The third open file exceeds the limit of two. The last writes ran b, a, c, so b is closed
  // although a was opened first.
  ASSERT_TRUE(c.write("1\n"));
  EXPECT_EQ(openFilesBelow(dir.path() / "a"), 1u);
  EXPECT_EQ(openFilesBelow(dir.path() / "b"), 0u);
  EXPECT_EQ(openFilesBelow(dir.path() / "c"), 1u);
  // Reopening b now pushes out a, whose last write is older than c's; b's file is appended to, so
  // its first line survives.
  ASSERT_TRUE(b.write("2\n"));
  EXPECT_EQ(openFilesBelow(dir.path() / "a"), 0u);
  EXPECT_EQ(openFilesBelow(dir.path() / "b"), 1u);
  EXPECT_EQ(openFilesBelow(dir.path() / "c"), 1u);
  EXPECT_EQ(readFile(dir.path() / "a" / "a.log"), "1\n2\n");
  EXPECT_EQ(readFile(dir.path() / "b" / "b.log"), "1\n2\n");
  RotatingWriter::setOpenFileLimit(256);
}

}  // namespace
}  // namespace meridian::logger
