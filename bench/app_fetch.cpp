// A full product fetch from local servers (gatekeeper on an in-process HTTP server, the pieces
// from a local S3-compatible server with signed requests): gatekeeper query, ten parallel
// downloads with the layers decoded on their threads, two levels rebuilt, the result saved as
// JPEG. Against it: the same final image fetched as one plain JPEG over HTTP and decoded.
// The product is synthetic (smooth random pixels): the timing does not depend on its content.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "../tests/app/test_httpservers.h"
#include "app/downloads.h"
#include "app/links.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/streams.h"
#include "platform/view.h"

namespace fs = std::filesystem;
using testservers::TestHttpServer;

namespace {

// Times a complete product fetch through the application's fetcher against a single HTTP download
// and decode of an image of the same size. Both benchmarks take their data from one shared set of
// servers, which is built on first use: it writes the product's pieces to a seed folder, starts
// the storage server on that folder, then the HTTP server. The fetch benchmark routes a link once
// and runs a new fetcher on it in each iteration; the plain one requests the finished JPEG
// directly.
constexpr int kBaseW = 1200, kBaseH = 900;  // two levels: 2132 x 1600

// Gradients wrap at 256 through the byte casts: with a = 3, x = 100 and y = 20 give (300 + 20) / 4
// = 80. The fixed seed makes the pieces the same in each run.
TIEBitmap Smooth(int w, int h, uint32_t seed) {
  TIEBitmap b(w, h, ie24RGB);
  std::mt19937 rng(seed);
  const int a = int(rng() % 7) + 1, c = int(rng() % 5) + 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      p[3 * x] = uint8_t((x * a + y) / 4);
      p[3 * x + 1] = uint8_t((y * c + x) / 5);
      p[3 * x + 2] = uint8_t((x ^ y) + (rng() & 7));
    }
  }
  return b;
}

// Each call overwrites the same piece.jpg in `dir`, so the folder must exist and calls must not
// overlap. The comment is widened byte by byte, which is right for ASCII text only.
std::string Jpeg(TIEBitmap b, const fs::path& dir, const std::string& comment = {}) {
  auto io = TImageIO::CreateFromBitmap(b);
  io->Params().JPEG_Quality = 90;
  if (!comment.empty()) {
    io->Params().EXIF_HasEXIFData = true;
    io->Params().EXIF_UserComment = std::u16string(comment.begin(), comment.end());
  }
  io->SaveToFileJpeg(dir / "piece.jpg");
  if (io->Aborting) {  // every figure after this would be of a failed fetch
    std::fprintf(stderr, "bench_app_fetch: cannot write the product's pieces\n");
    std::exit(1);
  }
  TMemoryStream m;
  m.LoadFromFile(dir / "piece.jpg");
  return std::string(m.Bytes().begin(), m.Bytes().end());
}

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  TMemoryStream m(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  m.SaveToFile(p);
}

struct Servers {
  fs::path root = fs::temp_directory_path() / ("bench_app_fetch_" + std::to_string(::getpid()));
  TestHttpServer http;
  std::unique_ptr<testservers::S3Server> s3;
  std::string finalJpeg;
  Servers() {
    ImageIOInitialize();  // the formats are installed as the viewer's start-up does
    const fs::path seed = root / "seed";
    fs::create_directories(root);
    const int w1 = LevelWidth(kBaseW, 0), h1 = LevelHeight(kBaseH, 0);
    const int w2 = LevelWidth(w1, 0);
    Put(seed / "brimova.tn/bench/shot.jpg", Jpeg(Smooth(200, 150, 9), root, "200000000"));
    Put(seed / "brimova.base/bench/shot.jpg", Jpeg(Smooth(kBaseW, kBaseH, 1), root));
    // A level's first layer has a third of the image's width at its old height (here 400 x 900);
    // the second has the new width at a third of the old height.
    Put(seed / "brimova.1h/bench/shot.jpg_1h", Jpeg(Smooth(kBaseW / 3, kBaseH, 2), root));
    Put(seed / "brimova.1v/bench/shot.jpg_1v", Jpeg(Smooth(w1, kBaseH / 3, 3), root));
    Put(seed / "brimova.2h/bench/shot.jpg_2h", Jpeg(Smooth(w1 / 3, h1, 4), root));
    Put(seed / "brimova.2v/bench/shot.jpg_2v", Jpeg(Smooth(w2, h1 / 3, 5), root));
    finalJpeg = Jpeg(Smooth(w2, LevelHeight(h1, 0), 6), root);
    s3 = std::make_unique<testservers::S3Server>(seed, root / "data");
    http.Route("/gatekeeper.php", [](const TestHttpServer::Request&, int fd) {
      TestHttpServer::Respond(fd, 200, "text/plain", "3");
    });
    http.Route("/final.jpg", [this](const TestHttpServer::Request&, int fd) {
      TestHttpServer::Respond(fd, 200, "image/jpeg", finalJpeg);
    });
    // Started last, because the handler for the final image reads finalJpeg without a lock.
    http.Start();
  }
  // The servers are stopped before the folder they use is removed. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  ~Servers() {
    http.Stop();
    s3.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    ImageIOFinalize();
  }
};

// The library may call a benchmark function several times to settle its iteration count; the
// static keeps the servers to one start.
Servers& TheServers() {
  static Servers s;
  return s;
}

void BM_ProductFetchAndRebuild(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.s3->Usable()) {
    state.SkipWithError("the S3-compatible test server is not installed (scripts/install-deps)");
    return;
  }
  TImageView view;
  TImageIO io;
  io.SetAttachedImage(&view);
  TFetchHost host;
  host.MainView = &view;
  host.MainIO = &io;
  TFetchSettings settings;
  settings.Service.Domain = "brimova.test";
  settings.Service.StorageEndpoint = s.s3->Endpoint();
  settings.Service.StorageKeyId = settings.Service.StorageSecret = "S3RVER";
  // Entries read host:port:target host:target port, so requests to port 80 of the made-up domain
  // reach the local server without a DNS entry.
  settings.Http.ConnectTo = {"www.brimova.test:80:127.0.0.1:" + std::to_string(s.http.port())};
  settings.ImagesFolder = s.root / "Images";
  settings.MaxLevelIndex = 2;
  const TLinkRoute r = RouteDroppedText("http://www.brimova.test/bench/shot.jpg", settings.Service,
                                        [](const std::string&) { return false; });
  for (auto _ : state) {
    // A new fetcher in each iteration, so its set-up and destruction are part of the time.
    TProductFetcher fetcher(host, settings);
    const TFetchOutcome out = fetcher.FetchFromCloud(*r.CurrentLink, *r.GatekeeperURL);
    if (out.End != TFetchEnd::feSaved) {
      state.SkipWithError("the fetch failed");
      break;
    }
  }
  // Also reached after a failed fetch, so the io lets go of the view while both locals still
  // exist.
  io.SetAttachedImage(nullptr);
}
// Wall time, because CPU time of the calling thread would miss the download threads and the
// waiting.
BENCHMARK(BM_ProductFetchAndRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainJpegOfTheSameImage(benchmark::State& state) {
  Servers& s = TheServers();
  const std::string url = "http://127.0.0.1:" + std::to_string(s.http.port()) + "/final.jpg";
  TIEBitmap b;
  for (auto _ : state) {
    THttpResult r = HttpGet(url);
    auto io = TImageIO::CreateFromBitmap(b);
    TIEMemStream m(r.Body.data(), int64_t(r.Body.size()));
    if (!r.Ok() || !io->LoadFromStreamJpeg(m)) {
      state.SkipWithError("the download failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainJpegOfTheSameImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
