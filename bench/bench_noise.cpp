// Noise frame throughput: sealing a frame into its wire buffer, reassembling it from the
// received message and opening it in place, next to bare AES-256-GCM seal + open through
// OpenSSL EVP with the key schedule done once, as the reference.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "parlo/socket/frame.h"
#include "parlo/socket/noise_cipher.h"

namespace {

using parlo::socket::EncodeFrame;
using parlo::socket::Frame;
using parlo::socket::FrameAssembler;
using parlo::socket::NoiseCipher;
using parlo::util::Bytes;

// 32 bytes, the key length of AES-256. Both sides of both benchmarks use it.
const Bytes kKey(32, 0x42);

// Seals and opens the same plaintext with one context per direction. The key is expanded once,
// outside the loop, and each frame changes the IV alone.
void BM_Reference_RawAesGcm(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes plaintext(size, 0x61);
  // Room for the 16-byte tag, kept right behind the ciphertext.
  Bytes ciphertext(size + 16);
  Bytes opened(size);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  uint8_t iv[12] = {};
  uint32_t counter = 0;
  for (auto _ : state) {
    // The counter goes into the last four bytes, highest first, and the first eight stay zero:
    // counter 258 ends in 0, 0, 1, 2.
    iv[8] = static_cast<uint8_t>(counter >> 24);
    iv[9] = static_cast<uint8_t>(counter >> 16);
    iv[10] = static_cast<uint8_t>(counter >> 8);
    iv[11] = static_cast<uint8_t>(counter);
    // GCM must not see the same IV twice under one key when sealing, so it advances with every
    // frame.
    ++counter;
    int n = 0;
    // Null cipher and key keep those already in the context.
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, ciphertext.data(), &n, plaintext.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(enc, ciphertext.data() + n, &n);
    // The tag exists only after the final call.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, ciphertext.data() + size);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, opened.data(), &n, ciphertext.data(), static_cast<int>(size));
    // Has to be set before the final call, which returns 1 only if the tag matches.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, ciphertext.data() + size);
    if (EVP_DecryptFinal_ex(dec, opened.data() + n, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  // Counts each plaintext byte once, though it is both sealed and opened.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Reference_RawAesGcm)->Arg(256)->Arg(64 << 10);

// Writer and reader each move on by one frame per iteration; they must stay in step for a frame to
// open.
void BM_NoiseFrameSealAndOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes plaintext(size, 0x61);
  auto writer = NoiseCipher::New(kKey);
  auto reader = NoiseCipher::New(kKey);
  FrameAssembler assembler;
  std::vector<Frame> frames;
  for (auto _ : state) {
    // The cipher writes straight into the outgoing buffer, whose payload is the plaintext plus 16
    // bytes of tag.
    auto message =
        EncodeFrame({}, size + 16, [&](parlo::util::MutableByteView out) { return writer->SealNext(plaintext, out); });
    // Emptied so that front() below is the frame just fed, not an earlier one.
    frames.clear();
    assembler.Feed(std::move(*message), frames);
    auto opened = reader->OpenNext(frames.front().view());
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NoiseFrameSealAndOpen)->Arg(256)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
