// An image index the file does not hold fails the load: no multi-image format hands out its last
// image for an index past it, and a single image has no image 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A file of Pages images (24x16, each a different grey) written by the multi-image save.
void WritePages(const fs::path& target, int Pages) {
  TImageMView v;
  for (int i = 0; i < Pages; ++i) {
    const int idx = v.AppendImage();
    auto bmp = std::make_unique<TIEBitmap>();
    bmp->Allocate(24, 16, ie24RGB);
    bmp->Fill(TRGB{uint8_t(40 * i + 20), uint8_t(40 * i + 20), uint8_t(40 * i + 20)});
    v.GetItem(idx).bitmap = std::move(bmp);
  }
  TImageMIO mio(&v);
  mio.SaveToFile(target);
  ASSERT_FALSE(mio.Aborting) << target;
}

bool LoadIndex(const fs::path& file, int index) {
  TImageIO io;
  io.Params().SetImageIndex(index);
  const bool ok = io.LoadFromFile(file);
  EXPECT_EQ(ok, !io.Aborting);
  return ok;
}

TEST(FramesPastTheEnd, FailForEveryMultiImageFormat) {
  testsupport::TempDir dir;
  for (const char* ext : {".gif", ".dcx", ".dcm", ".tif"}) {
    SCOPED_TRACE(ext);
    const fs::path file = dir / (std::string("pages") + ext);
    WritePages(file, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(LoadIndex(file, i)) << i;
    for (int i : {3, 4, 100}) EXPECT_FALSE(LoadIndex(file, i)) << i;
  }
  // A GIF's raw frame (no replay) likewise.
  TImageIO io;
  io.Params().GIF_RAWLoad = true;
  io.Params().SetImageIndex(3);
  EXPECT_FALSE(io.LoadFromFile(dir / "pages.gif"));
  io.Params().SetImageIndex(2);
  EXPECT_TRUE(io.LoadFromFile(dir / "pages.gif"));
}

TEST(FramesPastTheEnd, ASingleImageHasNoImageOne) {
  testsupport::TempDir dir;
  for (const char* ext : {".jpg", ".png", ".bmp", ".ppm", ".pcx"}) {
    SCOPED_TRACE(ext);
    const fs::path file = dir / (std::string("one") + ext);
    TImageIO w;
    w.IEBitmap()->Allocate(24, 16, ie24RGB);
    w.SaveToFile(file);
    ASSERT_FALSE(w.Aborting);
    EXPECT_TRUE(LoadIndex(file, 0));
    EXPECT_FALSE(LoadIndex(file, 1));
  }
}

}  // namespace
