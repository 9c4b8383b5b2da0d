// Cost of a received message on its way to an event: decoding the plaintext into a Message
// and writing it in the gateway's JSON form. Each is measured next to protobuf's own
// ParseFromString and MessageToJsonString on the same records.
#include <benchmark/benchmark.h>

#include <string>

#include <google/protobuf/util/json_util.h>

#include "parlo/protojson/writer.h"
#include "parlo/protoutil/wire.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using WAWebProtobufsE2E::Message;

std::string filled(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

void addMessageContext(Message& m) {
  auto* mci = m.mutable_messagecontextinfo();
  auto* dl = mci->mutable_devicelistmetadata();
  dl->set_senderkeyhash(filled(10, 1));
  dl->set_sendertimestamp(1734200000);
  dl->set_recipientkeyhash(filled(10, 2));
  dl->set_recipienttimestamp(1734100000);
  mci->set_devicelistmetadataversion(2);
  mci->set_messagesecret(filled(32, 3));
}

void addReplyContext(WAWebProtobufsE2E::ContextInfo& ci) {
  ci.set_stanzaid("3EB0C4A1F2D9B7E6A5C3");
  ci.set_participant("5511987654321@s.whatsapp.net");
  ci.mutable_quotedmessage()->set_conversation("Sure, send me the photos from the trip when you can 🙂");
  ci.add_mentionedjid("5511912345678@s.whatsapp.net");
  ci.add_mentionedjid("5511923456789@s.whatsapp.net");
  ci.set_expiration(604800);
  ci.set_ephemeralsettingtimestamp(1733000000);
}

// A reply with mentions in a disappearing chat, as a phone sends it.
std::string textWithContext() {
  Message m;
  auto* t = m.mutable_extendedtextmessage();
  t->set_text(
      "@5511912345678 @5511923456789 here they are, the ones from the beach and the dinner "
      "on Saturday. More tomorrow <3 & thanks!");
  addReplyContext(*t->mutable_contextinfo());
  addMessageContext(m);
  return m.SerializeAsString();
}

// A photo with caption, thumbnail and progressive-scan side data.
std::string imageMessage() {
  Message m;
  auto* img = m.mutable_imagemessage();
  img->set_url(
      "https://mmg.whatsapp.net/o1/v/t62.7118-24/f1/m231/"
      "up-oil-image-3a5c.enc?ccb=9-4&oh=01_Q5A&oe=6789&_nc_sid=5e03e0&mms3=true");
  img->set_mimetype("image/jpeg");
  img->set_caption("Beach day ☀️");
  img->set_filesha256(filled(32, 4));
  img->set_filelength(284613);
  img->set_height(1600);
  img->set_width(1200);
  img->set_mediakey(filled(32, 5));
  img->set_fileencsha256(filled(32, 6));
  img->set_directpath("/o1/v/t62.7118-24/f1/m231/up-oil-image-3a5c.enc?ccb=9-4&oh=01_Q5A&oe=6789&_nc_sid=5e03e0");
  img->set_mediakeytimestamp(1734200000);
  img->set_jpegthumbnail(filled(3200, 7));
  img->set_firstscansidecar(filled(10, 8));
  img->set_firstscanlength(24581);
  img->set_scanssidecar(filled(40, 9));
  for (uint32_t v : {24581u, 61029u, 102338u, 96665u}) img->add_scanlengths(v);
  img->set_midqualityfilesha256(filled(32, 10));
  addReplyContext(*img->mutable_contextinfo());
  addMessageContext(m);
  return m.SerializeAsString();
}

const std::string& sample(int64_t which) {
  static const std::string text = textWithContext();
  static const std::string image = imageMessage();
  return which == 0 ? text : image;
}

// Throughput in messages and in wire bytes of the message, whatever the step.
void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample(state.range(0)).size()));
  state.SetLabel(state.range(0) == 0 ? "text+context" : "image");
}

void BM_Decode(benchmark::State& state) {
  const std::string& bytes = sample(state.range(0));
  Message m;
  for (auto _ : state) {
    auto r = parlo::protoutil::unmarshal(bytes, m);
    benchmark::DoNotOptimize(r);
  }
  report(state);
}

// Reference: protobuf's own parser, no required-field check or error mapping.
void BM_DecodeProtobuf(benchmark::State& state) {
  const std::string& bytes = sample(state.range(0));
  Message m;
  for (auto _ : state) {
    bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  report(state);
}

void BM_Json(benchmark::State& state) {
  Message m;
  m.ParseFromString(sample(state.range(0)));
  for (auto _ : state) {
    std::string json = parlo::protojson::toJson(m);
    benchmark::DoNotOptimize(json);
  }
  report(state);
}

// Reference: the published JSON mapping through protobuf's MessageToJsonString.
void BM_JsonProtobuf(benchmark::State& state) {
  Message m;
  m.ParseFromString(sample(state.range(0)));
  for (auto _ : state) {
    std::string json;
    auto st = google::protobuf::util::MessageToJsonString(m, &json);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(json);
  }
  report(state);
}

BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeProtobuf)->Arg(0)->Arg(1);
BENCHMARK(BM_Json)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonProtobuf)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
