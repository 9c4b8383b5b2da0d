// What the built binary holds for received messages whose size their sender chose: the peak of
// its resident memory while one message is received and its "Message" event posted to the
// webhook (a medium with WEBHOOK_FILES, an extended text with 2.5 million empty mentions, a
// text of 4 MiB), and what four 64 MiB media, sent at once, hold while the webhook receiver is
// down and their posts wait for their retries. Each peak is VmHWM less VmRSS before the
// message, the peak reset first through /proc/<pid>/clear_refs, in a binary started afresh
// for each message (what one message leaves free in the heap hides part of the next one's
// peak); the held bytes are VmRSS less VmRSS before the first medium was sent, at most while
// they arrive and 10 s after four first attempts failed (each after a post's 30 s time-out).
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

// The number of lines of the receiving instance's log that hold every one of the texts: the
// log of the instance that dispatched "Message" events (the sender's, logged out, posts QR
// codes).
size_t logLines(const fs::path& logs, std::initializer_list<const char*> texts) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    size_t n = 0;
    bool receiving = false;
    for (std::string line; std::getline(in, line);) {
      receiving = receiving || line.find("Event: Message,") != std::string::npos;
      n += std::all_of(texts.begin(), texts.end(), [&](const char* t) { return line.find(t) != std::string::npos; });
    }
    if (receiving) return n;
  }
  return 0;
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
  return {{"image",
           json::object{{"data", parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()})},
                        {"mimetype", "image/jpeg"}}}};
}

// A world of its own: the binary fresh, instance 0 linked to receive. Instance 1 links only so
// that the peer has the sending account; it is logged out at once, so that the binary does not
// also receive the sender's copies. MERIDIAN_BENCH_PENDING_MB sets the binary's
// EVENT_PENDING_MAX_MB. An empty text on success, else what failed.
ChildProcess::Env binaryEnv() {
  const char* mb = std::getenv("MERIDIAN_BENCH_PENDING_MB");
  if (mb == nullptr || *mb == 0) return {};
  return {{"EVENT_PENDING_MAX_MB", mb}};
}

// A received text reaches the receiver: the instance is in and its sessions are set up.
std::string warmUp(Fleet& fleet) {
  Reception r{fleet, Fleet::number(1), Fleet::number(0)};
  double size = 0;
  return r.peakOf({{"text", "warm-up"}}, &size) < 0 ? "the warm-up text did not arrive" : "";
}

std::string prepare(Fleet& fleet) {
  if (!fleet.error.empty()) return fleet.error;
  if (auto env = binaryEnv(); !env.empty()) {
    fleet.stopBinary();
    if (!fleet.startBinary(env)) return "meridian did not start";
  }
  if (fleet.link(2, {"MESSAGE"}) < 2) return "linking failed";
  if (httpCall("DELETE", fleet.api + "/instance/logout", Fleet::token(1)).status != 200)
    return "logging the sender's instance out failed";
  return warmUp(fleet);
}

// The binary started again with the receiving instance connected, so that a peak does not
// depend on what the messages before left in the heap.
std::string restart(Fleet& fleet) {
  fleet.stopBinary();
  if (!fleet.startBinary(binaryEnv())) return "meridian did not start again";
  (void)httpCall("POST", fleet.api + "/instance/connect", Fleet::token(0),
                 json::serialize(json::object{{"webhookUrl", fleet.receiver->url()}, {"subscribe", {"MESSAGE"}}}));
  for (int t = 0; t < 600 && !fleet.loggedIn(0); ++t) std::this_thread::sleep_for(50ms);
  return fleet.loggedIn(0) ? warmUp(fleet) : "the instance did not log in again";
}

void BM_ReceivedPeaks(benchmark::State& state) {
  const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
  if (pg == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    Fleet fleet(pg, "meridian_bench_reception", false);
    if (auto failed = prepare(fleet); !failed.empty()) return state.SkipWithError(failed.c_str());
    Reception r{fleet, Fleet::number(1), Fleet::number(0)};
    struct Input {
      const char* name;
      std::function<json::object()> body;
    };
    const Input inputs[] = {
        {"image16", [] { return image(16 << 20); }},
        {"image64", [] { return image(64 << 20); }},
        {"text4MiB",
         [] {
           return json::object{{"text", std::string(4 << 20, 'a')}};
         }},
        {"mentions2.5M",
         [] {
           json::array empty(2'500'000, json::string());
           return json::object{
               {"message",
                json::object{{"extendedTextMessage",
                              json::object{{"text", "@"}, {"contextInfo", json::object{{"mentionedJID", empty}}}}}}}};
         }},
    };
    for (const auto& in : inputs) {
      if (auto failed = restart(fleet); !failed.empty()) return state.SkipWithError(failed.c_str());
      double size = 0;
      const double peak = r.peakOf(in.body(), &size);
      if (peak < 0) return state.SkipWithError((std::string(in.name) + " did not arrive").c_str());
      state.counters[std::string(in.name) + "_peak_MiB"] = peak;
      state.counters[std::string(in.name) + "_event_MiB"] = size;
    }
    state.counters["rss_after_MiB"] = procStats(fleet.pid()).rss / kMiB;
  }
}

// Four 64 MiB media while the receiver is down: every post fails and waits for its retries,
// 30 s apart, five attempts each.
void BM_HeldWhileReceiverDown(benchmark::State& state) {
  const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
  if (pg == nullptr) return state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
  for (auto _ : state) {
    Fleet fleet(pg, "meridian_bench_reception_down", false);
    if (auto failed = prepare(fleet); !failed.empty()) return state.SkipWithError(failed.c_str());
    Reception r{fleet, Fleet::number(1), Fleet::number(0)};
    fleet.receiver.reset();
    const std::string pid = fleet.pid();
    std::this_thread::sleep_for(1s);
    const double before = statusBytes(pid, "VmRSS");
    const fs::path logs = fleet.dir / "logs";
    const auto failed = [&] { return logLines(logs, {"webhook failed - url", "attempt: 1,"}); };
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) senders.emplace_back([&] { (void)r.send(image(64 << 20)); });
    for (auto& t : senders) t.join();
    double most = 0;
    const auto start = std::chrono::steady_clock::now();
    while (failed() < 4 && std::chrono::steady_clock::now() - start < 120s) {
      most = std::max(most, statusBytes(pid, "VmRSS") - before);
      std::this_thread::sleep_for(100ms);
    }
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      most = std::max(most, statusBytes(pid, "VmRSS") - before);
      std::this_thread::sleep_for(100ms);
    }
    state.counters["held_after_10s_MiB"] = (statusBytes(pid, "VmRSS") - before) / kMiB;
    state.counters["held_most_MiB"] = most / kMiB;
  }
}

}  // namespace

BENCHMARK(BM_ReceivedPeaks)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HeldWhileReceiverDown)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
