// The JSON writer of protobuf payloads, which every published message event goes through,
// against the protobuf library's own JSON printer and against plain binary encoding of the
// same record; and its value form, against writing the text and reading it back.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <boost/json/parse.hpp>

#include "parlo/protojson/writer.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"

namespace {

// Builds the one record that all the benchmarks here convert, with the same content on each call,
// so that their times can be compared: nested messages, a repeated field, an enum and long
// strings.
WAConsumerApplication::ConsumerApplication sample() {
  WAConsumerApplication::ConsumerApplication app;
  auto* text = app.mutable_payload()->mutable_content()->mutable_extendedtextmessage();
  // After 400 plain characters come angle brackets, an ampersand, a two-byte é and a three-byte
  // U+2028, so the writers meet HTML characters and multi-byte UTF-8 as well as a long ASCII run.
  // The space after \xa8 also ends the hex escape, which would otherwise take in the d of done as
  // one more digit.
  text->mutable_text()->set_text(std::string(400, 'a') + " <b>&</b> \xc3\xa9\xe2\x80\xa8 done");
  for (int i = 0; i < 5; ++i)
    text->mutable_text()->add_mentionedjid("155512345" + std::to_string(i) + "@s.whatsapp.net");
  text->set_matchedtext("https://example.com/some/long/path?with=query");
  text->set_canonicalurl("https://example.com/");
  text->set_description(std::string(200, 'd'));
  text->set_title("A title");
  text->mutable_thumbnail()->set_payload(std::string(2048, '\x7f'));
  text->mutable_thumbnail()->set_version(1);
  app.mutable_metadata()->set_specialtextsize(WAConsumerApplication::ConsumerApplication::Metadata::LARGE);
  return app;
}

void BM_ProtoJsonWriter(benchmark::State& state) {
  // Built before the loop, so that filling the record is not timed.
  const auto app = sample();
  for (auto _ : state) benchmark::DoNotOptimize(parlo::protojson::toJson(app));
}
BENCHMARK(BM_ProtoJsonWriter);

void BM_ProtoJsonValue(benchmark::State& state) {
  const auto app = sample();
  for (auto _ : state) benchmark::DoNotOptimize(parlo::protojson::toValue(app, 1024));
}
BENCHMARK(BM_ProtoJsonValue);

void BM_ReferenceTextReadBack(benchmark::State& state) {
  const auto app = sample();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(parlo::protojson::toJson(app)));
}
BENCHMARK(BM_ReferenceTextReadBack);

void BM_ReferenceLibraryJsonPrinter(benchmark::State& state) {
  const auto app = sample();
  for (auto _ : state) {
    // A fresh string per pass, so that no pass reuses the buffer an earlier one allocated.
    std::string out;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(app, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceLibraryJsonPrinter);

void BM_ReferenceBinaryEncoding(benchmark::State& state) {
  const auto app = sample();
  for (auto _ : state) benchmark::DoNotOptimize(app.SerializeAsString());
}
BENCHMARK(BM_ReferenceBinaryEncoding);

}  // namespace

BENCHMARK_MAIN();
