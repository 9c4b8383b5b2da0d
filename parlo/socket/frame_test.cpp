/*
 * Checks how frames are cut out of a byte stream and how a single frame is encoded. The reassembly
 * tests build numbered bodies, join them into one stream with their length prefixes, hand it to a
 * FrameAssembler in pieces and compare the copied frames with the bodies. The rest pin down when a
 * frame shares the message's storage, and the exact bytes and size limit of EncodeFrame.
 */
#include "parlo/socket/frame.h"

#include <gtest/gtest.h>

namespace parlo::socket {
namespace {

using util::Bytes;

// Sizes that cover an empty frame, bodies shorter than a length prefix and bodies whose length
// needs the middle and high byte.
const std::vector<size_t> kSizes = {0, 1, 2, 5, 255, 256, 3, 0, 40};

// The byte values run on from one body to the next, wrapping after 255, so a byte lost, repeated
// or put into a neighbouring frame changes the comparison.
std::vector<Bytes> bodies() {
  std::vector<Bytes> out;
  uint8_t v = 1;
  for (size_t s : kSizes) {
    Bytes b(s);
    for (auto& x : b) x = v++;
    out.push_back(b);
  }
  return out;
}

// Builds the prefixes by hand rather than with EncodeFrame, so the assembler is tested against
// independent input. A 256-byte body gets the prefix 00 01 00.
Bytes wire(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) {
    out.push_back(static_cast<uint8_t>(f.size() >> 16));
    out.push_back(static_cast<uint8_t>(f.size() >> 8));
    out.push_back(static_cast<uint8_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The cuts must be ascending offsets into stream; the remainder goes in as a last message. One
// assembler sees all the pieces, and partialHeaders counts the Feed calls that returned true.
std::vector<Bytes> feed(const Bytes& stream, const std::vector<size_t>& cuts, int* partialHeaders = nullptr) {
  FrameAssembler a;
  std::vector<Frame> frames;
  size_t from = 0;
  auto push = [&](size_t to) {
    auto msg = std::make_shared<Bytes>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                       stream.begin() + static_cast<std::ptrdiff_t>(to));
    if (a.Feed(msg, frames) && partialHeaders) ++*partialHeaders;
    from = to;
  };
  for (size_t c : cuts) push(c);
  push(stream.size());
  std::vector<Bytes> out;
  for (const auto& f : frames) out.push_back(f.copy());
  return out;
}

TEST(FrameAssembler, FramesCutAtEveryPairOfBoundariesReassemble) {
  const auto expected = bodies();
  const Bytes stream = wire(expected);
  for (size_t i = 1; i < stream.size(); ++i) {
    // Starting j at i makes both cuts fall together once per i, which feeds an empty message in
    // the middle.
    for (size_t j = i; j < stream.size(); ++j) {
      ASSERT_EQ(feed(stream, {i, j}), expected) << "cuts at " << i << " and " << j;
    }
  }
}

TEST(FrameAssembler, OneByteMessagesAndPartialHeaders) {
  const auto expected = bodies();
  const Bytes stream = wire(expected);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  int partial = 0;
  EXPECT_EQ(feed(stream, cuts, &partial), expected);
  // Every length prefix spread over single bytes is kept twice (after its first and second byte).
  EXPECT_EQ(partial, 2 * static_cast<int>(expected.size()));
}

TEST(FrameAssembler, WholeFramesShareTheMessageAndSpanningOnesAreCopied) {
  FrameAssembler a;
  std::vector<Frame> frames;
  auto msg = std::make_shared<Bytes>(wire({Bytes{1, 2}, Bytes{3, 4, 5}}));
  msg->insert(msg->end(), {0x00, 0x00, 0x04, 9});  // the start of a third frame
  EXPECT_FALSE(a.Feed(msg, frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].storage, msg);
  EXPECT_EQ(frames[1].storage, msg);
  EXPECT_EQ(frames[1].copy(), (Bytes{3, 4, 5}));
  // Only the body byte 9 counts as pending; the three prefix bytes are already consumed.
  EXPECT_EQ(a.pendingBytes(), 1u);
  auto rest = std::make_shared<Bytes>(Bytes{8, 7, 6, 0x00});
  EXPECT_TRUE(a.Feed(rest, frames));  // the last byte starts a length prefix
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].copy(), (Bytes{9, 8, 7, 6}));
  EXPECT_NE(frames[2].storage, rest);
  EXPECT_EQ(frames[2].storage->size(), 4u);
}

TEST(EncodeFrame, HeaderLengthAndLimit) {
  auto fill = [](util::MutableByteView out) {
    std::fill(out.begin(), out.end(), 0xab);
    return util::ok();
  };
  auto first = EncodeFrame(WAConnHeader, 2, fill);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, (Bytes{0x57, 0x41, 0x06, 0x03, 0x00, 0x00, 0x02, 0xab, 0xab}));
  // The largest body is 2^24 - 1 bytes, the most three length bytes can express; with the prefix
  // that makes FrameMaxSize + 2 bytes. One byte more is refused.
  auto biggest = EncodeFrame({}, FrameMaxSize - 1, fill);
  ASSERT_TRUE(biggest);
  EXPECT_EQ((**biggest)[0], 0xff);
  EXPECT_EQ((**biggest)[1], 0xff);
  EXPECT_EQ((**biggest)[2], 0xff);
  EXPECT_EQ((*biggest)->size(), FrameMaxSize + 2);
  auto tooBig = EncodeFrame({}, FrameMaxSize, fill);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().is(ErrFrameTooLarge));
  EXPECT_EQ(tooBig.error().message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
}

}  // namespace
}  // namespace parlo::socket
