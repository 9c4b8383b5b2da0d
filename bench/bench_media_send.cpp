// A 5 MB image and a 60 s voice note sent through POST /send/media of the built binary, from
// the request to the answer (which comes once the peer acknowledged the message), and the
// same media taken through the steps of a send one by one in this process: sniffing,
// preparation (the image's preview, the voice note's conversion to Ogg/Opus), encryption and
// upload to the peer's media host, and the send of the built message. Reference in the same
// run: the bare ffmpeg run on files and the bare libvips thumbnail of the same inputs.
// Built with the tests, since it needs the peer program.
#include <benchmark/benchmark.h>

#include <vips/vips8>

#include <chrono>
#include <string>

#include "bench/send_world.h"
#include "parlo/media_types.h"
#include "parlo/util/base64.h"
#include "pkg/sendMessage/media/child_process.h"
#include "pkg/sendMessage/media/preparation.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using namespace bench;
namespace media = meridian::sendmessage::media;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A photograph-like JPEG of about 5 MB: noise compresses as badly as detail does.
const std::string& image() {
  static const std::string bytes = [] {
    auto band = [] { return vips::VImage::gaussnoise(2250, 2250, vips::VImage::option()->set("sigma", 60.0)); };
    auto rgb = band().bandjoin({band(), band()}).cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t size = 0;
    rgb.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 97));
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
  }();
  return bytes;
}

// Sixty seconds of speech-like audio as MP3, made by ffmpeg itself.
const std::string& voice() {
  static const std::string bytes = [] {
    media::ToolRun run;
    run.program = "ffmpeg";
    run.args = {"-hide_banner", "-loglevel", "error", "-f",         "lavfi", "-i",  "anoisesrc=d=60:c=pink:a=0.3",
                "-ac",          "1",         "-c:a",  "libmp3lame", "-b:a",  "64k", "-f",
                "mp3",          "pipe:1"};
    auto out = media::runTool(run);
    return out ? out->out : std::string();
  }();
  return bytes;
}

bool prepared(benchmark::State& state, World*& w) {
  w = world();
  if (w == nullptr) {
    state.SkipWithError("MERIDIAN_TEST_POSTGRES_URL is not set: source .services/env");
    return false;
  }
  if (!w->error.empty()) {
    state.SkipWithError(w->error.c_str());
    return false;
  }
  if (image().empty() || voice().empty()) {
    state.SkipWithError("making the media failed");
    return false;
  }
  return true;
}

bool apiSendMedia(World& w, const std::string& type, const std::string& bytes, const std::string& name) {
  auto r = httpCall("POST", w.api + "/send/media", World::token(0),
                    json::serialize(json::object{{"number", w.recipient},
                                                 {"type", type},
                                                 {"url", parlo::util::Base64Encode(parlo::util::asBytes(bytes))},
                                                 {"filename", name}}));
  if (r.status != 200) std::fprintf(stderr, "send failed: %d %s\n", static_cast<int>(r.status), r.body.c_str());
  return r.status == 200;
}

void throughTheAPI(benchmark::State& state, const std::string& type, const std::string& bytes,
                   const std::string& name) {
  World* w = nullptr;
  if (!prepared(state, w)) return;
  // The session with the recipient is set up before the timing.
  if (!apiSendMedia(*w, type, bytes, name)) return state.SkipWithError("the warm-up send failed");
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!apiSendMedia(*w, type, bytes, name)) return state.SkipWithError("a send failed");
    state.SetIterationTime(msSince(start) / 1000.0);
  }
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void BM_ImageThroughTheAPI(benchmark::State& state) { throughTheAPI(state, "image", image(), "photo.jpg"); }
void BM_VoiceNoteThroughTheAPI(benchmark::State& state) { throughTheAPI(state, "audio", voice(), "voice.mp3"); }

// One step after the other in this process, through the bare library client: the split of
// where a send's time goes.
void steps(benchmark::State& state, bool isVoice) {
  World* w = nullptr;
  if (!prepared(state, w)) return;
  if (!w->bare && !w->linkBare()) return state.SkipWithError("linking the bare client failed");
  const std::string& input = isVoice ? voice() : image();
  const auto to = parlo::types::NewJID(w->recipient, parlo::types::DefaultUserServer);
  double sniffMs = 0, prepareMs = 0, uploadMs = 0, sendMs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto t = Clock::now();
    const std::string sniffed = media::detectContentType(std::string_view(input));
    sniffMs += msSince(t);

    t = Clock::now();
    parlo::util::Bytes payload, thumbnail;
    int64_t seconds = 0;
    if (isVoice) {
      auto converted = media::convertAudioToOpusWithDuration(parlo::util::asBytes(input));
      if (!converted) return state.SkipWithError(converted.error().message().c_str());
      payload = std::move(converted->audio);
      seconds = converted->seconds;
    } else {
      payload.assign(input.begin(), input.end());
      thumbnail = media::makeJPEGThumbnail(payload, media::ImageThumbnailWidth);
    }
    prepareMs += msSince(t);

    t = Clock::now();
    auto up = w->bare->Upload({}, payload, isVoice ? parlo::MediaTypeAudio : parlo::MediaTypeImage);
    if (!up) return state.SkipWithError(up.error().message().c_str());
    uploadMs += msSince(t);

    t = Clock::now();
    WAWebProtobufsE2E::Message m;
    auto fill = [&](auto* msg, const std::string& mime) {
      msg->set_url(up->URL);
      msg->set_directpath(up->DirectPath);
      msg->set_mediakey(std::string(up->MediaKey.begin(), up->MediaKey.end()));
      msg->set_fileencsha256(std::string(up->FileEncSHA256.begin(), up->FileEncSHA256.end()));
      msg->set_filesha256(std::string(up->FileSHA256.begin(), up->FileSHA256.end()));
      msg->set_filelength(up->FileLength);
      msg->set_mimetype(mime);
    };
    if (isVoice) {
      auto* audio = m.mutable_audiomessage();
      fill(audio, std::string(media::VoiceNoteMimeType));
      audio->set_ptt(true);
      audio->set_seconds(static_cast<uint32_t>(seconds));
    } else {
      auto* img = m.mutable_imagemessage();
      fill(img, sniffed);
      img->set_jpegthumbnail(std::string(thumbnail.begin(), thumbnail.end()));
    }
    auto [resp, err] = w->bare->SendMessage({}, to, m);
    if (err) return state.SkipWithError(err->message().c_str());
    sendMs += msSince(t);
    ++n;
    state.SetIterationTime(msSince(start) / 1000.0);
  }
  state.counters["sniff_ms"] = sniffMs / static_cast<double>(n);
  state.counters["prepare_ms"] = prepareMs / static_cast<double>(n);
  state.counters["encrypt_upload_ms"] = uploadMs / static_cast<double>(n);
  state.counters["send_ms"] = sendMs / static_cast<double>(n);
}

void BM_ImageStepByStep(benchmark::State& state) { steps(state, false); }
void BM_VoiceNoteStepByStep(benchmark::State& state) { steps(state, true); }

// ffmpeg on files, as one would run it by hand, with the conversion's own codec settings.
void BM_Reference_BareFFmpeg(benchmark::State& state) {
  if (voice().empty()) return state.SkipWithError("making the voice note failed");
  const fs::path dir = fs::temp_directory_path() / ("bench_media_send_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "in.mp3", std::ios::binary) << voice(); }
  for (auto _ : state) {
    media::ToolRun run;
    run.program = "ffmpeg";
    run.args = {"-y",
                "-loglevel",
                "error",
                "-i",
                (dir / "in.mp3").string(),
                "-f",
                "ogg",
                "-vn",
                "-c:a",
                "libopus",
                "-b:a",
                "128k",
                "-ar",
                "48000",
                "-ac",
                "1",
                "-compression_level",
                "10",
                "-application",
                "voip",
                (dir / "out.ogg").string()};
    if (!media::runTool(run)) return state.SkipWithError("ffmpeg failed");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_Reference_BareLibvipsThumbnail(benchmark::State& state) {
  const std::string& in = image();
  for (auto _ : state) {
    auto thumb = vips::VImage::new_from_buffer(in.data(), in.size(), "").thumbnail_image(media::ImageThumbnailWidth);
    void* buf = nullptr;
    size_t size = 0;
    thumb.write_to_buffer(".jpg", &buf, &size);
    g_free(buf);
    benchmark::DoNotOptimize(size);
  }
}

}  // namespace

BENCHMARK(BM_ImageThroughTheAPI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VoiceNoteThroughTheAPI)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImageStepByStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VoiceNoteStepByStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Reference_BareFFmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Reference_BareLibvipsThumbnail)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  releaseWorld();
  return 0;
}
