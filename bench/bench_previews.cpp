// Peak memory of a media preview for inputs whose cost their sender chose: a 258 KB PNG of
// 9000 x 9000 pixels, a PDF of a few hundred bytes whose one page is 10 x 14400 points, and
// 7000 x 7000 images of the formats whose decoders hold them whole (an interlaced 16-bit PNG,
// a progressive JPEG, a lossless WebP); and of a sticker made of a 10000 x 10000 lossless WebP
// of a few kilobytes.
// Each run is a child process of its own, so its peak resident set is that run's alone:
// "added_MiB" is the child's peak less what it held before the preview, "tool_MiB" the
// peak of pdftoppm. Reference in the same run: the whole decode of the same inputs (every
// pixel in memory, and the page rendered whole), which is how previews used to be made.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vips/vips8>

#include "pkg/sendMessage/media/child_process.h"
#include "pkg/sendMessage/media/preparation.h"

namespace {

namespace media = meridian::sendmessage::media;
using parlo::util::asBytes;

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char(v >> shift);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// One colour over 9000 x 9000 RGB pixels: the deflated rows come to about 258 KB. Made with
// zlib alone, so that this process has no image library running when it forks.
const std::string& hugePng() {
  static const std::string bytes = [] {
    const uint32_t side = 9000;
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, side);
    put32(ihdr, side);
    ihdr += std::string{8, 2, 0, 0, 0};
    chunk(png, "IHDR", ihdr);
    std::string row(1 + side * 3, '\0');
    for (uint32_t x = 0; x < side; ++x) row[1 + x * 3] = char(200);
    z_stream z{};
    deflateInit(&z, 9);
    std::string idat;
    char out[1 << 16];
    for (uint32_t y = 0; y <= side; ++y) {
      const bool last = y == side;
      z.next_in = reinterpret_cast<Bytef*>(last ? nullptr : row.data());
      z.avail_in = last ? 0 : uInt(row.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        idat.append(out, sizeof out - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return png;
  }();
  return bytes;
}

// One page of 10 x 14400 points with a black box on it.
const std::string& tallPdf() {
  static const std::string bytes = [] {
    const std::string content = "0 0 0 rg 1 1 8 30 re f";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 14400] /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::string xref = "xref\n0 5\n0000000000 65535 f \n";
    for (size_t i = 0; i < 4; ++i) {
      char line[24];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.size());
      xref += line;
      pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t at = pdf.size();
    return pdf + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  }();
  return bytes;
}

// Bytes a child process makes with libvips, so that this process has no image library
// running when it forks.
std::string madeInChild(const std::function<std::string()>& make) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string bytes = make();
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

// One colour over side x side pixels, saved in `format` (libvips' suffix and options).
std::string oneColour(int side, const char* format, bool sixteenBits = false) {
  return madeInChild([=] {
    if (VIPS_INIT("bench") != 0) return std::string();
    vips::VImage grey = vips::VImage::black(side, side) + 200;
    vips::VImage img = grey.bandjoin({grey - 60, grey - 120}).cast(VIPS_FORMAT_UCHAR);
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (sixteenBits) {
      img = (img.cast(VIPS_FORMAT_USHORT) * 257)
                .cast(VIPS_FORMAT_USHORT)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    }
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(format, &buf, &size);
    std::string out(static_cast<char*>(buf), size);
    g_free(buf);
    return out;
  });
}

const std::string& interlacedPng16() {
  static const std::string bytes = oneColour(7000, ".png[interlace,compression=9]", true);
  return bytes;
}
const std::string& progressiveJpeg() {
  static const std::string bytes = oneColour(7000, ".jpg[interlace]");
  return bytes;
}
const std::string& losslessWebp() {
  static const std::string bytes = oneColour(7000, ".webp[lossless]");
  return bytes;
}
const std::string& stickerWebp() {
  static const std::string bytes = oneColour(10000, ".webp[lossless]");
  return bytes;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Peak {
  double addedMiB = 0, toolMiB = 0, ms = 0;
  bool ok = false;        // the run ended normally
  bool produced = false;  // and made a preview
};

// Runs `work` in a child process and reads back its peak memory.
Peak inChild(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Peak p;
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    p.produced = work();
    p.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    p.addedMiB = double(self.ru_maxrss - before) / 1024.0;
    p.toolMiB = double(children.ru_maxrss) / 1024.0;
    p.ok = true;
    (void)!write(fds[1], &p, sizeof p);
    _exit(0);
  }
  close(fds[1]);
  Peak p;
  if (pid < 0 || read(fds[0], &p, sizeof p) != sizeof p) p = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return p;
}

void report(benchmark::State& state, const std::function<bool()>& work) {
  // Made here, so that no child counts their making.
  hugePng();
  tallPdf();
  interlacedPng16();
  progressiveJpeg();
  losslessWebp();
  stickerWebp();
  Peak p;
  for (auto _ : state) {
    p = inChild(work);
    if (!p.ok) return state.SkipWithError("the child run failed");
    state.SetIterationTime(p.ms / 1000.0);
  }
  state.counters["added_MiB"] = p.addedMiB;
  state.counters["tool_MiB"] = p.toolMiB;
  state.counters["preview"] = p.produced ? 1 : 0;
}

// What previews used to cost: the whole image decoded into memory.
bool wholeDecode(const std::string& image) {
  if (VIPS_INIT("bench") != 0) return false;
  vips_cache_set_max(0);
  vips::VImage img =
      vips::VImage::new_from_buffer(image.data(), image.size(), "").colourspace(VIPS_INTERPRETATION_sRGB);
  size_t size = 0;
  void* mem = img.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
  g_free(mem);
  return size > 0;
}

void BM_HugePngPreview(benchmark::State& state) {
  report(state, [] { return !media::makeJPEGThumbnail(asBytes(hugePng()), media::ImageThumbnailWidth).empty(); });
  state.counters["input_KB"] = double(hugePng().size()) / 1000.0;
}

// The same image with its pixel bound raised past it: what reading a line at a time costs.
void BM_HugePngPreviewPastTheBound(benchmark::State& state) {
  report(state, [] {
    media::PreparationLimits limits;
    limits.maxPreviewPixels = limits.maxImagePixels;
    return !media::makeJPEGThumbnail(asBytes(hugePng()), media::ImageThumbnailWidth, limits).empty();
  });
}

void BM_HugePngWholeDecodeReference(benchmark::State& state) {
  report(state, [] { return wholeDecode(hugePng()); });
}

void BM_TallPdfPreview(benchmark::State& state) {
  report(state, [] { return !media::makePDFThumbnail(asBytes(tallPdf()), media::PdfThumbnailWidth).empty(); });
  state.counters["input_B"] = double(tallPdf().size());
}

// The page rendered whole at the preview's width, and its picture decoded whole.
void BM_TallPdfWholeRenderReference(benchmark::State& state) {
  report(state, [] {
    media::ToolRun run;
    run.program = "pdftoppm";
    run.args = {"-png", "-f", "1", "-l", "1", "-singlefile", "-scale-to-x", "200", "-scale-to-y", "-1"};
    run.input = tallPdf();
    run.maxOutputBytes = size_t(256) << 20;
    auto out = media::runTool(run);
    return out && wholeDecode(out->out);
  });
}

// The formats whose decoders hold the image whole, within the preview's pixel bound.
void heldWholePreview(benchmark::State& state, const std::string& (*image)()) {
  report(state, [image] { return !media::makeJPEGThumbnail(asBytes(image()), media::ImageThumbnailWidth).empty(); });
  state.counters["input_KB"] = double(image().size()) / 1000.0;
}
void BM_InterlacedPng16Preview(benchmark::State& state) { heldWholePreview(state, interlacedPng16); }
void BM_ProgressiveJpegPreview(benchmark::State& state) { heldWholePreview(state, progressiveJpeg); }
void BM_LosslessWebpPreview(benchmark::State& state) { heldWholePreview(state, losslessWebp); }

// "preview" here: the sticker was made.
void BM_LosslessWebpSticker(benchmark::State& state) {
  report(state, [] { return media::encodeWebP(asBytes(stickerWebp())).has_value(); });
  state.counters["input_KB"] = double(stickerWebp().size()) / 1000.0;
}

BENCHMARK(BM_HugePngPreview)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HugePngPreviewPastTheBound)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HugePngWholeDecodeReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TallPdfPreview)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TallPdfWholeRenderReference)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterlacedPng16Preview)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressiveJpegPreview)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LosslessWebpPreview)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LosslessWebpSticker)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
