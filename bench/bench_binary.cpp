// The binary node codec on a typical message node and on a large query answer, next to
// protobuf parsing a nested message of the same encoded size in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_message.pb.h"
#include "parlo/binary/codec.h"
#include "waCommon/WACommon.pb.h"

namespace {

using parlo::binary::Bytes;
using parlo::binary::Node;
using parlo::types::JID;

// Measures encoding and decoding of two fixed node trees, next to protobuf work of matching size.
// The benchmark argument picks a tree through nodeFor; encodedFor marshals it, and the length of
// that encoding is also the target to which protoOfSize grows its message. Inputs are prepared
// before each timing loop, and setRates turns the iteration count and the size into rates.
// Payloads are repeatable: byte i is seed + 31 * i modulo 256, so seed 1 gives 1, 32, 63.
Bytes filler(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// An outgoing encrypted message as a client sends it: a few hundred bytes, nested children.
Node messageNode() {
  // The three filler payloads come to 90 + 110 + 70 = 270 bytes; the rest of the encoding is tags,
  // attributes and addresses.
  return Node{"message",
              {{"id", "3EB0A1B2C3D4E5F60718"},
               {"to", JID{"5511987654321", 0, 0, 0, "s.whatsapp.net"}},
               {"type", "text"},
               {"t", "1700000000"}},
              std::vector<Node>{
                  Node{"participants",
                       {},
                       std::vector<Node>{
                           Node{"to",
                                {{"jid", JID{"5511987654321", 0, 3, 0, "s.whatsapp.net"}}},
                                std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", "msg"}}, filler(90, 1)}}},
                           Node{"to",
                                {{"jid", JID{"123456789012345", 0, 12, 0, "lid"}}},
                                std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, filler(110, 2)}}},
                       }},
                  Node{"device-identity", {}, filler(70, 3)},
              }};
}

// A device-list answer for 300 users, about 20 KB.
Node largeNode() {
  // Each user contributes 7 nodes: user, devices, device-list, three device nodes and
  // key-index-list. With iq, usync and list on top the tree has 300 * 7 + 3 = 2103 nodes.
  std::vector<Node> users;
  for (int i = 0; i < 300; ++i) {
    // The step keeps the numbers distinct and all 13 digits long; the last is 5511902367781.
    const std::string user = std::to_string(5511900000000LL + i * 7919);
    std::vector<Node> devices;
    for (int d = 0; d < 3; ++d) {
      devices.push_back(Node{"device", {{"id", std::to_string(d)}, {"key-index", std::to_string(d * 3)}}, {}});
    }
    users.push_back(Node{
        "user",
        {{"jid", JID{user, 0, 0, 0, "s.whatsapp.net"}}},
        std::vector<Node>{Node{"devices",
                               {},
                               std::vector<Node>{Node{"device-list", {}, std::move(devices)},
                                                 Node{"key-index-list", {{"ts", "1700000000"}}, filler(24, 5)}}}}});
  }
  return Node{"iq",
              {{"id", "1234.5678-9"}, {"type", "result"}, {"from", JID{"", 0, 0, 0, "s.whatsapp.net"}}},
              std::vector<Node>{Node{"usync", {}, std::vector<Node>{Node{"list", {}, std::move(users)}}}}};
}

// A nested protobuf message whose encoding is at least `size` bytes: strings, integers,
// repeated sub-messages, like a node's mix of texts, numbers and children.
template <class MessageText = WACommon::MessageText>
std::string protoOfSize(std::size_t size) {
  MessageText m;
  m.set_text("hello there, this is a message text");
  // The size is checked before each round, so the result passes the target by less than one round
  // of entries. A target no larger than the text alone adds none.
  for (int i = 0; m.ByteSizeLong() < size; ++i) {
    m.add_mentionedjid(std::to_string(5511900000000LL + i) + "@s.whatsapp.net");
    auto* mention = m.add_mentions();
    mention->set_mentionedjid(std::to_string(123456789012345LL + i) + "@lid");
    mention->set_offset(static_cast<std::uint32_t>(i));
    mention->set_length(12);
    auto* c = m.add_commands();
    c->set_offset(static_cast<std::uint32_t>(i * 3));
    c->set_length(4);
    c->set_validationtoken("tok" + std::to_string(i));
  }
  return m.SerializeAsString();
}

// Both trees are built on the first call, whichever is asked for, and live until the program ends,
// so the returned reference stays valid. Any argument other than 0 selects the large one.
const Node& nodeFor(int which) {
  static const Node small = messageNode();
  static const Node large = largeNode();
  return which == 0 ? small : large;
}

Bytes encodedFor(int which) {
  auto b = parlo::binary::Marshal(nodeFor(which));
  // Drops the first byte of Marshal's output, which comes before the node data that Unmarshal is
  // given here.
  return Bytes(b->begin() + 1, b->end());
}

// bytes is the size of one iteration, not a total. nodes/s counts iterations, so a whole tree or
// one protobuf message counts as one.
void setRates(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_NodeEncode(benchmark::State& state) {
  const Node& n = nodeFor(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto b = parlo::binary::Marshal(n);
    // Full output including the leading byte, so the bytes counter is one higher here than in
    // BM_NodeDecode for the same tree.
    size = b->size();
    benchmark::DoNotOptimize(b);
  }
  setRates(state, size);
}

void BM_NodeDecode(benchmark::State& state) {
  const Bytes data = encodedFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto n = parlo::binary::Unmarshal(data);
    benchmark::DoNotOptimize(n);
  }
  setRates(state, data.size());
}

// The project's schemas are compiled with optimize_for = CODE_SIZE.
void BM_ProtobufParse(benchmark::State& state) {
  // Only the length of the node encoding is used; the protobuf content is unrelated to the tree.
  const std::string data = protoOfSize(encodedFor(static_cast<int>(state.range(0))).size());
  for (auto _ : state) {
    // A new message each time, so its construction, allocations and destruction are part of the
    // measured cost and no memory is reused from the previous parse.
    WACommon::MessageText m;
    benchmark::DoNotOptimize(m.ParseFromString(data));
  }
  setRates(state, data.size());
}

// The same message compiled with optimize_for = SPEED.
void BM_ProtobufParseSpeed(benchmark::State& state) {
  // The template argument swaps the message class while the same code fills it, so the fields set
  // in protoOfSize must exist in both schemas.
  const std::string data = protoOfSize<bench::MessageText>(encodedFor(static_cast<int>(state.range(0))).size());
  for (auto _ : state) {
    bench::MessageText m;
    benchmark::DoNotOptimize(m.ParseFromString(data));
  }
  setRates(state, data.size());
}

void BM_ProtobufSerialize(benchmark::State& state) {
  WACommon::MessageText m;
  // The message is filled by parsing once, outside the loop; only serialization is timed.
  m.ParseFromString(protoOfSize(encodedFor(static_cast<int>(state.range(0))).size()));
  std::size_t size = 0;
  for (auto _ : state) {
    // A new string each time, so its allocation is timed too, as Marshal's result is in
    // BM_NodeEncode.
    std::string out = m.SerializeAsString();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  setRates(state, size);
}

// Argument 0: the message node; 1: the large answer.
BENCHMARK(BM_NodeEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_NodeDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_ProtobufParse)->Arg(0)->Arg(1);
BENCHMARK(BM_ProtobufParseSpeed)->Arg(0)->Arg(1);
BENCHMARK(BM_ProtobufSerialize)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
