// Video frames through the single-image front end, and grids filled by LoadFromFiles: images
// loaded only when the grid shows them, and the file names as bottom texts.
#include <gtest/gtest.h>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

void SaveSolid(const fs::path& p, int w, int h, TRGB c) {
  TImageIO io;
  io.IEBitmap()->Allocate(w, h, ie24RGB);
  io.IEBitmap()->Fill(c);
  io.SaveToFile(p);
  ASSERT_FALSE(io.Aborting) << p;
}

}  // namespace

TEST(VideoFrames, LoadFromFileGivesTheFrameTheRecordAsksFor) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  const fs::path avi = dir / "clip.avi", mpg = dir / "clip.mpg";
  // Three frames: red, green, blue (lossless in the AVI; MPEG-1 for the media road).
  auto r = testsupport::Run("ffmpeg -v error -f lavfi -i color=c=red:s=32x24:d=1:r=1 -f lavfi -i color=c=lime:s=32x24:d=1:r=1 "
               "-f lavfi -i color=c=blue:s=32x24:d=1:r=1 -filter_complex '[0][1][2]concat=n=3:v=1,settb=1,setpts=N' "
               "-vsync passthrough -c:v ffv1 -pix_fmt bgr0 " + Quote(avi.string()) +
               " && ffmpeg -v error -i " + Quote(avi.string()) + " -c:v mpeg1video -r 25 -q:v 2 " +
               Quote(mpg.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;

  TImageIO io;
  const TRGB expect[3] = {TRGB{0, 0, 255}, TRGB{0, 255, 0}, TRGB{255, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    io.Params().SetImageIndex(i);
    ASSERT_TRUE(io.LoadFromFile(avi));
    EXPECT_EQ(io.Params().FileType, ioAVI);
    EXPECT_EQ(io.Params().ImageIndex(), i);
    EXPECT_EQ(io.Params().Width, 32);
    EXPECT_EQ(io.IEBitmap()->Width(), 32);
    EXPECT_EQ(io.IEBitmap()->Height(), 24);
    const TRGB c = io.IEBitmap()->GetPixelRGB(16, 12);
    EXPECT_NEAR(c.r, expect[i].r, 2);
    EXPECT_NEAR(c.g, expect[i].g, 2);
    EXPECT_NEAR(c.b, expect[i].b, 2);
  }
  io.Params().SetImageIndex(0);
  ASSERT_TRUE(io.LoadFromFile(mpg));
  EXPECT_EQ(io.Params().FileType, ioMPEG);
  EXPECT_GT(io.IEBitmap()->GetPixelRGB(16, 12).r, 200);

  // A frame past the end, a file that is not a video, a missing file: Aborting, bitmap kept.
  io.Params().SetImageIndex(0);
  ASSERT_TRUE(io.LoadFromFile(avi));
  const TIEBitmap before(*io.IEBitmap());
  const fs::path junk = dir / "junk.wmv";
  WriteFileBytes(junk, std::vector<uint8_t>(200, 9));
  struct Case {
    fs::path file;
    int index;
  };
  for (const Case& c : {Case{avi, 7}, Case{junk, 0}, Case{dir / "none.avi", 0}}) {
    SCOPED_TRACE(c.file.string());
    io.Params().SetImageIndex(c.index);
    EXPECT_FALSE(io.LoadFromFile(c.file));
    EXPECT_TRUE(io.Aborting);
    EXPECT_EQ(io.IEBitmap()->Width(), before.Width());
    EXPECT_EQ(0, memcmp(io.IEBitmap()->ScanLine(0), before.ScanLine(0), before.DataSize()));
  }
}

TEST(VideoFrames, CountedByTheStreamAndReadByParameters) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  TempDir dir;
  // Three MPEG-1 frames in a program stream, which announces no frame count of its own.
  const fs::path mpg = dir / "three.mpg";
  auto r = testsupport::Run("ffmpeg -v error -f lavfi -i testsrc=s=48x32:r=25 -frames:v 3 -c:v mpeg1video -q:v 2 " +
                            Quote(mpg.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  TImageIO io;
  for (int i = 0; i < 3; ++i) {
    io.Params().SetImageIndex(i);
    ASSERT_TRUE(io.LoadFromFile(mpg)) << i;
    EXPECT_EQ(io.Params().ImageCount(), 3);
  }
  io.Params().SetImageIndex(3);
  EXPECT_FALSE(io.LoadFromFile(mpg));
  EXPECT_EQ(io.FailureText(), "no such image: image 3 (the file holds 3, the first is 0)");

  // The parameters alone: size and frame count, without a load.
  TImageIO params;
  params.ParamsFromFile(mpg);
  EXPECT_FALSE(params.Aborting);
  EXPECT_EQ(params.Params().FileType, ioMPEG);
  EXPECT_EQ(params.Params().Width, 48);
  EXPECT_EQ(params.Params().Height, 32);
  EXPECT_EQ(params.Params().ImageCount(), 3);
}

TEST(LoadFromFiles, LoadWhenViewedLoadsAnImageOnlyWhenTheGridShowsIt) {
  TempDir dir;
  SaveSolid(dir / "a.png", 12, 10, TRGB{0, 0, 200});
  SaveSolid(dir / "b.bmp", 14, 9, TRGB{0, 200, 0});
  TImageMView grid;
  TImageMIO mio(&grid);
  mio.LoadFromFiles((dir / "a.png").string() + " | " + (dir / "b.bmp").string() + "|" + (dir / "gone.png").string(),
                    false, true);
  ASSERT_EQ(grid.ImageCount(), 3);
  ASSERT_EQ(mio.ParamsCount(), 3);
  const char* names[] = {"a.png", "b.bmp", "gone.png"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(grid.HasBitmap(i));  // nothing decoded yet
    EXPECT_EQ(grid.ImageBottomText(i), names[i]);
    EXPECT_EQ(grid.ImageFileName(i), (dir / names[i]).string() + "::0");
  }
  // Shown: the second image comes in with its record; the others stay unloaded.
  EXPECT_TRUE(grid.EnsureImageLoaded(1));
  EXPECT_FALSE(grid.HasBitmap(0));
  EXPECT_EQ(grid.GetBitmap(1).Width(), 14);
  EXPECT_EQ(grid.GetBitmap(1).GetPixelRGB(3, 3).g, 200);
  EXPECT_EQ(mio.GetParams(1)->FileType, ioBMP);
  EXPECT_EQ(mio.GetParams(1)->FileName, (dir / "b.bmp").string());
  EXPECT_EQ(mio.GetParams(1)->ImageIndex(), 1);
  EXPECT_EQ(grid.ImageBottomText(1), "b.bmp");
  EXPECT_TRUE(grid.EnsureImageLoaded(1));  // already there: no second load
  // A file that is gone stays an empty thumbnail, and is not tried again.
  EXPECT_FALSE(grid.EnsureImageLoaded(2));
  EXPECT_FALSE(grid.EnsureImageLoaded(2));
  // A grid without the component cannot load anything.
  mio.SetAttachedMView(nullptr);
  EXPECT_FALSE(grid.EnsureImageLoaded(0));
}

TEST(LoadFromFiles, EveryLoadedFileGetsItsNameAsBottomText) {
  TempDir dir;
  SaveSolid(dir / "one.png", 8, 8, TRGB{10, 20, 30});
  SaveSolid(dir / "two.tif", 9, 9, TRGB{40, 50, 60});
  TImageMView grid;
  TImageMIO mio(&grid);
  const int kept = grid.AppendImage();
  grid.SetSelectedImage(kept);  // loaded images go in front of the selected one
  mio.LoadFromFiles((dir / "one.png").string() + "|" + (dir / "two.tif").string());
  ASSERT_EQ(grid.ImageCount(), 3);
  EXPECT_EQ(grid.ImageBottomText(0), "one.png");
  EXPECT_EQ(grid.ImageBottomText(1), "two.tif");
  EXPECT_EQ(grid.ImageBottomText(2), "");
  EXPECT_EQ(grid.GetBitmap(1).Width(), 9);
}
