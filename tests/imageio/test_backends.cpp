// Heavy libraries stay out of a process until their feature is used: a local decode maps none of
// them, and each back-end module loads and checks its interface version.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "backends/media_backend.h"
#include "backends/metafile_backend.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/backend_loader.h"
#include "test_support.h"

namespace {

// Libraries behind a back end (the transfer library, the media libraries, the metafile
// converters, the camera raw decoder).
const char* const kHeavyLibraries[] = {"libcurl.so",   "libavformat.so", "libavcodec.so", "libswscale.so", "librsvg-2.so",
                                       "libwmf-0.2.so", "libemf2svg.so",  "libcairo.so",   "libraw_r.so"};

// The heavy libraries mapped into this process, separated by blanks.
std::string MappedHeavyLibraries() {
  std::ifstream maps("/proc/self/maps");
  std::string line, found;
  while (std::getline(maps, line))
    for (const char* lib : kHeavyLibraries)
      if (line.find(std::string("/") + lib) != std::string::npos && found.find(lib) == std::string::npos)
        found += std::string(lib) + " ";
  return found;
}

}  // namespace

TEST(BackendModules, LocalLoadsAndSavesMapNoHeavyLibrary) {
  // The check runs in a fresh process (this test alone), so that other tests' downloads or media
  // loads cannot have mapped anything yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::TempDir dir;
        TImageIO io;
        io.IEBitmap()->Allocate(16, 8, ie24RGB);
        io.IEBitmap()->Fill(TRGB{10, 120, 230});
        bool ok = true;
        // Detection asks the metafile content tests before the layered image's (PSD).
        for (const char* name : {"a.jpg", "a.png", "a.tif", "a.gif", "a.bmp", "a.psd"}) {
          io.SaveToFile(dir / name);
          ok = ok && !io.Aborting && DetectFileType(dir / name, false) == io.Params().FileType;
          TImageIO in;
          ok = ok && in.LoadFromFile(dir / name) && in.IEBitmap()->Width() == 16;
        }
        const std::string mapped = MappedHeavyLibraries();
        std::fprintf(stderr, "loads %s; mapped: [%s]\n", ok ? "ok" : "failed", mapped.c_str());
        std::_Exit(ok && mapped.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "loads ok; mapped: \\[\\]");
}

TEST(BackendModules, ModulesLoadWithTheirVersionOnly) {
  std::string error;
  auto* media = static_cast<const TIEMediaBackend*>(LoadBackendModule("media", BRIMOVA_MEDIA_BACKEND_VERSION, &error));
  ASSERT_NE(media, nullptr) << error;
  EXPECT_TRUE(media->OpenReader && media->ReadFrame && media->CountFrames && media->CloseReader &&
              media->HasAviEncoder && media->OpenAviWriter && media->WriteFrame && media->FinishWriter &&
              media->CloseWriter);
  EXPECT_TRUE(media->HasAviEncoder("MJPG"));
  EXPECT_FALSE(media->HasAviEncoder("????"));

  auto* meta =
      static_cast<const TIEMetafileBackend*>(LoadBackendModule("metafile", BRIMOVA_METAFILE_BACKEND_VERSION, &error));
  ASSERT_NE(meta, nullptr) << error;
  EXPECT_TRUE(meta->WmfToSvg && meta->EmfToSvg && meta->FreeText && meta->RenderSvg);

  // A module of another interface version is refused, every time it is asked for.
  for (int i = 0; i < 2; ++i) {
    error.clear();
    EXPECT_EQ(LoadBackendModule("media", BRIMOVA_MEDIA_BACKEND_VERSION + 1, &error), nullptr);
    EXPECT_NE(error.find("interface version"), std::string::npos) << error;
  }
  EXPECT_NE(LoadBackendModule("media", BRIMOVA_MEDIA_BACKEND_VERSION), nullptr);

  error.clear();
  EXPECT_EQ(LoadBackendModule("nosuchmodule", 1, &error), nullptr);
  EXPECT_NE(error.find("brimova_nosuchmodule.so not found"), std::string::npos) << error;

  error.clear();
  EXPECT_EQ(LoadSystemLibrary("libnosuchlibrary.so.0", &error), nullptr);
  EXPECT_NE(error.find("libnosuchlibrary.so.0"), std::string::npos) << error;
}

TEST(BackendModules, RendersSvgThroughTheMetafileModule) {
  auto* meta = static_cast<const TIEMetafileBackend*>(LoadBackendModule("metafile", BRIMOVA_METAFILE_BACKEND_VERSION));
  ASSERT_NE(meta, nullptr);
  // A red square on the left half, nothing on the right; stretched from 4 x 2 to 8 x 2.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"2\">"
      "<rect x=\"0\" y=\"0\" width=\"2\" height=\"2\" fill=\"#ff0000\"/></svg>";
  std::vector<uint8_t> px(8 * 2 * 4, 0x55);
  ASSERT_EQ(meta->RenderSvg(svg.data(), svg.size(), 0, 0, 8, 2, px.data()), 1);
  for (int x : {0, 3}) EXPECT_EQ((std::vector<int>{px[x * 4], px[x * 4 + 1], px[x * 4 + 2], px[x * 4 + 3]}),
                                 (std::vector<int>{0, 0, 255, 255})) << x;
  for (int x : {4, 7}) EXPECT_EQ(px[size_t(x) * 4 + 3], 0) << x;  // transparent
  EXPECT_EQ(meta->RenderSvg("not svg", 7, 4, 2, 8, 2, px.data()), 0);
}
