// What the built binary holds for received messages whose size their sender chose: the peak of
// its resident memory while one message is received and its "Message" event posted to the
// webhook (a medium with WEBHOOK_FILES, an extended text with 2.5 million empty mentions, a
// text of 4 MiB), and what four 64 MiB media hold while the webhook receiver is down and
// their posts wait for their retries. Each peak is VmHWM less VmRSS before the message,
// the peak reset first through /proc/<pid>/clear_refs; the held bytes are VmRSS 10 s after
// the fourth post failed, less VmRSS before the first was sent.
// MERIDIAN_BENCH_BINARY names another build of the binary to measure (an older tree, say).
// Needs the PostgreSQL of scripts/services (source .services/env first).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>

#include "bench/fleet_world.h"
#include "parlo/util/base64.h"

namespace {

using namespace bench;

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM).
double statusBytes(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  return 0;
}

void resetPeak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The number of lines of the binary's instance logs that hold every one of the texts.
size_t logLines(const fs::path& logs, std::initializer_list<const char*> texts) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      n += std::all_of(texts.begin(), texts.end(), [&](const char* t) { return line.find(t) != std::string::npos; });
  }
  return n;
}

struct Reception {
  Fleet& fleet;
  std::string from, to;

  // Sends the body from the sender account; false when the peer refused it.
  bool send(json::object body) {
    body["to"] = to;
    auto r = httpCall("POST", fleet.control + "/accounts/" + from + "/send", "", json::serialize(body));
    if (r.status != 200) std::fprintf(stderr, "send failed: %d %s\n", static_cast<int>(r.status), r.body.c_str());
    return r.status == 200;
  }

  // The binary's peak above what it held before, in MiB, while the message is received and
  // its event reaches the receiver; negative when it did not within the time.
  double peakOf(json::object body, double* eventMiB) {
    const std::string pid = fleet.pid();
    const size_t seen = fleet.receiver->count();
    std::this_thread::sleep_for(1s);
    resetPeak(pid);
    const double before = statusBytes(pid, "VmRSS");
    if (!send(std::move(body))) return -1;
    for (const auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      for (const auto& post : fleet.receiver->since(seen)) {
        if (member(post.body, {"event"}) != "Message") continue;
        *eventMiB = static_cast<double>(post.body.size()) / kMiB;
        return (statusBytes(pid, "VmHWM") - before) / kMiB;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

json::object image(size_t bytes) {
  const std::string raw = randomBytes(bytes);
  return {{"image", json::object{{"data", parlo::util::Base64Encode(
                                              {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()})},
                                 {"mimetype", "image/jpeg"}}}};
}

void BM_ReceivedPeaks(benchmark::State& state) {
  const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
  if (pg == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    Fleet fleet(pg, "meridian_bench_reception", false);
    if (!fleet.error.empty()) return state.SkipWithError(fleet.error.c_str());
    // Instance 0 receives; instance 1 is the sending account's own.
    if (fleet.link(2, {"MESSAGE"}) < 2) return state.SkipWithError("linking failed");
    Reception r{fleet, Fleet::number(1), Fleet::number(0)};
    double size = 0;
    if (r.peakOf({{"text", "warm-up"}}, &size) < 0) return state.SkipWithError("the warm-up text did not arrive");
    struct Input {
      const char* name;
      std::function<json::object()> body;
    };
    const Input inputs[] = {
        {"image16", [] { return image(16 << 20); }},
        {"image64", [] { return image(64 << 20); }},
        {"mentions2.5M",
         [] {
           json::array empty(2'500'000, json::string());
           return json::object{
               {"message", json::object{{"extendedTextMessage",
                                         json::object{{"text", "@"},
                                                      {"contextInfo", json::object{{"mentionedJID", empty}}}}}}}};
         }},
        {"text4MiB", [] { return json::object{{"text", std::string(4 << 20, 'a')}}; }},
    };
    for (const auto& in : inputs) {
      const double peak = r.peakOf(in.body(), &size);
      if (peak < 0) return state.SkipWithError((std::string(in.name) + " did not arrive").c_str());
      state.counters[std::string(in.name) + "_peak_MiB"] = peak;
      state.counters[std::string(in.name) + "_event_MiB"] = size;
    }
    // The receiver goes away: every post fails and waits for its retries, 30 s apart.
    fleet.receiver.reset();
    const std::string pid = fleet.pid();
    std::this_thread::sleep_for(1s);
    const double before = statusBytes(pid, "VmRSS");
    const fs::path logs = fleet.dir / "logs";
    const size_t failedBefore = logLines(logs, {"webhook failed - url", "attempt: 1,"});
    for (int i = 0; i < 4; ++i)
      if (!r.send(image(64 << 20))) return state.SkipWithError("a medium was refused");
    const auto start = std::chrono::steady_clock::now();
    while (logLines(logs, {"webhook failed - url", "attempt: 1,"}) < failedBefore + 4 &&
           std::chrono::steady_clock::now() - start < 120s)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(10s);
    state.counters["down_posts_failed"] =
        static_cast<double>(logLines(logs, {"webhook failed - url", "attempt: 1,"}) - failedBefore);
    state.counters["down_held_4x64_MiB"] = (statusBytes(pid, "VmRSS") - before) / kMiB;
    state.counters["rss_MiB"] = procStats(pid).rss / kMiB;
  }
}

}  // namespace

BENCHMARK(BM_ReceivedPeaks)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
