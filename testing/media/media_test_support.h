#pragma once

// Test support of the media library: a loopback HTTP server with scripted answers, media
// files made by the real tools, and a fake tool first on the search path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "pkg/sendMessage/media/child_process.h"
#include "pkg/server/http_server.h"
#include "pkg/server/multipart.h"
#include "pkg/server/router.h"

namespace meridian::sendmessage::media::testing {

// Answers every GET or POST of a path with the scripted status, type and body, and keeps the
// requests it got.
class ScriptedServer {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "application/octet-stream";
    std::string body;
  };
  struct Received {
    std::string method, path, contentType, apikey, body;
    bool hadApikey = false;
  };

  ScriptedServer() {
    auto handler = [this](server::Context& c) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        auto apikey = c.request().headers.get("apikey");
        received_.push_back({c.request().method, c.request().path,
                             std::string(c.request().headers.get("Content-Type").value_or("")),
                             std::string(apikey.value_or("")), c.request().body, apikey.has_value()});
        auto it = answers_.find(c.request().path);
        if (it == answers_.end()) {
          a = {404, "text/html", "<html><body>not found</body></html>"};
        } else {
          a = it->second;
        }
      }
      c.response().status = a.status;
      c.response().headers.set("Content-Type", a.contentType);
      c.response().body = a.body;
      c.response().written = true;
    };
    engine_.GET("/*path", {handler});
    engine_.POST("/*path", {handler});
    server_ = std::make_unique<server::HttpServer>(engine_);
    (void)server_->listen("127.0.0.1:0");
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ScriptedServer() {
    (void)server_->shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void answer(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::vector<Received> received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Received> received_;
};

// A sine tone of the given length made by ffmpeg, in the container named (wav, mp3...).
inline std::string generatedTone(double seconds, const std::string& format) {
  ToolRun run;
  run.program = "ffmpeg";
  run.args = {"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds),
              "-f",
              format,
              "pipe:1"};
  run.timeLimit = std::chrono::seconds(20);
  auto out = runTool(run);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? out->out : std::string();
}

// The image saved as the suffix says (".png", ".jpg[interlace]", ...).
inline std::string encodedImage(const vips::VImage& img, const std::string& suffix) {
  void* buf = nullptr;
  size_t size = 0;
  img.write_to_buffer(suffix.c_str(), &buf, &size);
  std::string out(static_cast<char*>(buf), size);
  g_free(buf);
  return out;
}

// An image of the given size, left half red and right half blue, saved as ".png", ".jpg",
// ".webp" or ".gif".
inline std::string generatedImage(int width, int height, const std::string& suffix, bool alpha = false) {
  if (VIPS_INIT("media-test") != 0) return {};
  vips::VImage x = vips::VImage::xyz(width, height)[0];
  vips::VImage left = x < (width / 2);
  vips::VImage red = left.ifthenelse(std::vector<double>{255, 0, 0}, std::vector<double>{0, 0, 255});
  if (alpha) red = red.bandjoin_const({128});
  red = red.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  return encodedImage(red, suffix);
}

// A one-page PDF of the given size in points, with a black box on a white page, its cross
// reference table computed from the written offsets.
inline std::string tinyPdf(int widthPt, int heightPt) {
  const std::string content = "0 0 0 rg 10 10 50 30 re f";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(widthPt) + " " + std::to_string(heightPt) +
          "] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Puts a folder first on PATH (or makes PATH only that folder) for the test's life, with the
// executable scripts written into it.
class FakeToolPath {
 public:
  explicit FakeToolPath(bool keepRest = true) {
    dir_ = std::filesystem::temp_directory_path() /
           ("media-tools-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    std::string path = dir_.string();
    if (keepRest) path += ":" + old_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeToolPath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeToolPath(const FakeToolPath&) = delete;
  FakeToolPath& operator=(const FakeToolPath&) = delete;

  void script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::string old_;
};

}  // namespace meridian::sendmessage::media::testing
