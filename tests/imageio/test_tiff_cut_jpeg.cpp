// JPEG pages of TIFF files whose data the file does not hold: the JPEG decoder would fill the
// missing rows with grey, so the page has to be refused before or after it runs. A file that
// starts with a TIFF header stays a TIFF, however damaged, and is never read as a JPEG.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 64, kH = 48;

void Noise(TIEBitmap& b) {
  b.Allocate(kW, kH, ie24RGB);
  uint32_t x = 12345;
  for (int y = 0; y < kH; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int i = 0; i < kW * 3; ++i) {
      x = x * 1103515245 + 12345;
      p[i] = uint8_t(x >> 16);
    }
  }
}

std::vector<uint8_t> JpegBytes() {
  TImageIO io;
  Noise(*io.IEBitmap());
  TMemoryStream ms;
  io.SaveToStreamJpeg(ms);
  const auto* d = static_cast<const uint8_t*>(ms.Memory());
  return std::vector<uint8_t>(d, d + ms.Size());
}

// An old-style JPEG page (compression 6) with its directory first: the datastream as one strip
// (offsets and counts), or at the interchange-format tags alone. StripOffset moves the strip.
std::vector<uint8_t> OldJpegTiff(bool Strips, int64_t StripOffset = -1) {
  const std::vector<uint8_t> jpeg = JpegBytes();
  std::vector<std::vector<uint32_t>> e;  // tag, type, count, value
  const uint32_t n = Strips ? 10 : 11;
  const uint32_t extra = 8 + 2 + n * 12 + 4, data = extra + 6;
  const uint32_t at = StripOffset >= 0 ? uint32_t(StripOffset) : data;
  e.push_back({256, 4, 1, kW});
  e.push_back({257, 4, 1, kH});
  e.push_back({258, 3, 3, extra});
  e.push_back({259, 3, 1, 6});
  e.push_back({262, 3, 1, 6});
  e.push_back({273, 4, 1, at});
  e.push_back({277, 3, 1, 3});
  e.push_back({278, 4, 1, kH});
  if (Strips) {
    e.push_back({279, 4, 1, uint32_t(jpeg.size())});
    e.push_back({284, 3, 1, 1});
  } else {
    e.push_back({284, 3, 1, 1});
    e.push_back({513, 4, 1, at});
    e.push_back({514, 4, 1, uint32_t(jpeg.size())});
  }
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f.push_back(uint8_t(v >> (8 * i)));
  };
  put(n, 2);
  for (const auto& x : e) {
    put(x[0], 2);
    put(x[1], 2);
    put(x[2], 4);
    put(x[3], x[1] == 3 && x[2] == 1 ? 2 : 4);
    if (x[1] == 3 && x[2] == 1) put(0, 2);
  }
  put(0, 4);
  for (int i = 0; i < 3; ++i) put(8, 2);
  f.insert(f.end(), jpeg.begin(), jpeg.end());
  return f;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> f, size_t keep) {
  f.resize(keep);
  return f;
}

bool Loads(const fs::path& file) {
  TImageIO io;
  const bool ok = io.LoadFromFile(file);
  EXPECT_EQ(ok, !io.Aborting);
  return ok;
}

TEST(TiffCutJpeg, OldStylePagesWithoutTheirDataFail) {
  testsupport::TempDir dir;
  for (const bool strips : {true, false}) {
    SCOPED_TRACE(strips ? "strips" : "interchange format");
    const std::vector<uint8_t> sound = OldJpegTiff(strips);
    testsupport::WriteFileBytes(dir / "sound.tif", sound);
    ASSERT_TRUE(Loads(dir / "sound.tif"));
    const struct {
      const char* what;
      std::vector<uint8_t> bytes;
    } cases[] = {
        {"cut to 10%", Cut(sound, sound.size() / 10)},
        {"cut to 60%", Cut(sound, sound.size() * 6 / 10)},
        {"the strip past the end", OldJpegTiff(strips, int64_t(sound.size()) + 1000)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      testsupport::WriteFileBytes(dir / "damaged.tif", c.bytes);
      EXPECT_FALSE(Loads(dir / "damaged.tif"));
      EXPECT_EQ(DetectFileType(dir / "damaged.tif"), ioTIFF);
    }
  }
}

TEST(TiffCutJpeg, ACutJpegTiffStaysATiffAndFails) {
  testsupport::TempDir dir;
  TImageIO io;
  Noise(*io.IEBitmap());
  io.Params().TIFF_Compression = ioTIFF_JPEG;
  io.SaveToFile(dir / "page.tif");
  ASSERT_FALSE(io.Aborting);
  const std::vector<uint8_t> sound = testsupport::ReadFileBytes(dir / "page.tif");
  for (const size_t keep : {sound.size() / 10, sound.size() / 2, sound.size() * 9 / 10}) {
    SCOPED_TRACE(keep);
    // The directory follows the strip: every cut leaves it past the end. The same bytes under
    // their own name, and under one that says nothing of the format.
    for (const char* name : {"cut.tif", "cut.bin"}) {
      testsupport::WriteFileBytes(dir / name, Cut(sound, keep));
      EXPECT_EQ(DetectFileType(dir / name), ioTIFF);
      EXPECT_FALSE(Loads(dir / name)) << name;
    }
  }
}

}  // namespace
