// Every writer on a full disk: the save reports failure (Aborting) and leaves no file behind.
// In process, a stream that takes no byte past a given size stands for the disk, cut at several
// places up to the very last byte (codecs that write their final blocks on release are caught
// there). Where the machine lets us mount one, a tiny tmpfs in a private mount namespace runs the
// same saves from iotool onto a real file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Takes writes only below `limit`: what a disk with that much room left does.
class TFullDiskStream : public TMemoryStream {
public:
  explicit TFullDiskStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = std::max<int64_t>(0, limit_ - Position());
    return TMemoryStream::Write(buffer, std::min(count, room));
  }

private:
  int64_t limit_;
};

// A noisy colour picture, so that no writer squeezes it into a few bytes.
TIEBitmap Noise(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < 3 * w; ++x) {
      s = s * 1103515245u + 12345u;
      p[x] = uint8_t(s >> 23);
    }
  }
  return b;
}

struct TSaveType {
  int type;
  const char* name;
};
// Every file type the front end writes to a stream.
const TSaveType kStreamTypes[] = {
    {ioTIFF, "TIFF"}, {ioGIF, "GIF"},   {ioJPEG, "JPEG"}, {ioPCX, "PCX"},     {ioBMP, "BMP"},       {ioICO, "ICO"},
    {ioPNG, "PNG"},   {ioTGA, "Targa"}, {ioPXM, "PNM"},   {ioJP2, "JP2"},     {ioJ2K, "J2K"},       {ioWBMP, "WBMP"},
    {ioPS, "PS"},     {ioPDF, "PDF"},   {ioDCX, "DCX"},   {ioPSD, "PSD"},     {ioLYR, "Layers"},    {ioDICOM, "DICOM"},
    {ioHDP, "HDPhoto"},
};

}  // namespace

TEST(WritersOnFullDisk, ShortWritesFailTheSaveWhereverTheyHappen) {
  TImageIO io;
  for (const TSaveType& t : kStreamTypes) {
    SCOPED_TRACE(t.name);
    *io.IEBitmap() = Noise(48, 40);
    TMemoryStream whole;
    io.SaveToStream(whole, t.type);
    ASSERT_FALSE(io.Aborting);
    const int64_t size = whole.Size();
    ASSERT_GT(size, 8);
    for (int64_t cut : {int64_t(0), size / 2, size - 1}) {
      *io.IEBitmap() = Noise(48, 40);
      TFullDiskStream full(cut);
      io.SaveToStream(full, t.type);
      EXPECT_TRUE(io.Aborting) << "room for " << cut << " of " << size << " bytes";
    }
  }
}

TEST(WritersOnFullDisk, FileSavesOnATinyTmpfsFailAndLeaveNothing) {
  const fs::path tool = fs::path(BRIMOVA_BIN_DIR) / "bench" / "iotool";
  if (!fs::exists(tool)) GTEST_SKIP() << "iotool not built";
  TempDir dir;
  const fs::path mnt = dir / "disk";
  fs::create_directory(mnt);
  // Can we mount at all (root, or a user namespace that allows it)?
  if (testsupport::Run("unshare -m --propagation private sh -c " + Quote("mount -t tmpfs -o size=4k none " + Quote(mnt.string())))
          .exitCode != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";

  // A 256 x 192 noise picture: bigger than the 4 KiB disk in every format.
  TImageIO io;
  *io.IEBitmap() = Noise(256, 192);
  const fs::path src = dir / "src.bmp";
  io.SaveToFile(src);
  ASSERT_FALSE(io.Aborting);

  const std::vector<std::string> exts = {"jpg", "jp2", "j2k", "jpf", "pcx", "dcx", "gif", "tif", "png", "bmp", "tga",
                                         "ppm", "ico", "wbmp", "ps",  "eps", "pdf", "psd", "psb", "lyr", "hdp", "dcm"};
  std::string script = "mount -t tmpfs -o size=4k none " + Quote(mnt.string()) + " || exit 9; ";
  for (const std::string& e : exts) {
    const std::string out = Quote((mnt / ("out." + e)).string());
    script += Quote(tool.string()) + " convert " + Quote(src.string()) + " " + out + " >/dev/null 2>&1; echo \"" + e +
              " $? $(ls -A " + Quote(mnt.string()) + " | tr '\\n' ' ')\"; find " + Quote(mnt.string()) + " -mindepth 1 -delete; ";
  }
  const CommandResult r = testsupport::Run("unshare -m --propagation private sh -c " + Quote(script));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string ext, rest;
    int rc = -1;
    words >> ext >> rc;
    std::getline(words, rest);
    rest.erase(std::remove(rest.begin(), rest.end(), ' '), rest.end());
    EXPECT_EQ(rc, 1) << ext << ": the save must report the failure";
    EXPECT_EQ(rest, "") << ext << ": files left on the full disk";
    ++seen;
  }
  EXPECT_EQ(seen, exts.size()) << r.output;
}
