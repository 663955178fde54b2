/*
 * Saves a generated picture in each pixel format a case lists, loads it back through TImageIO and
 * compares pixels and record with what went in. The round trip runs in CheckFormatContract,
 * between ImageIOInitialize and ImageIOFinalize, with its files in one temporary directory. The
 * last file saved is then cut short, replaced by noise or partly overwritten, and read again with
 * the type given by name.
 */
#include "format_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace formatcontract {

TIEBitmap MakePicture(TIEPixelFormat Format, int Width, int Height) {
  TIEBitmap b(Width, Height, Format);
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < Width; ++x) {
      // v and w ramp from 0 to 255 across the width and height; at width 37, x 18 gives 127 and x
      // 36 gives 255. The max with 1 avoids a division by zero for a picture one pixel wide or
      // high.
      const uint8_t v = uint8_t((x * 255) / std::max(1, Width - 1));
      const uint8_t w = uint8_t((y * 255) / std::max(1, Height - 1));
      switch (Format) {
        case ie1g:
          // The leftmost pixel is the top bit: x 10 falls in byte 1 with mask 0x20.
          if ((x + y) % 3 == 0) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        case ie8g: row[x] = uint8_t((v + w) / 2); break;
        // Modulo 16 keeps each index inside the palette entries filled after the loops.
        case ie8p: row[x] = uint8_t((x + 3 * y) % 16); break;
        // Multiplying by 257 repeats the byte in both halves, and y makes them differ: v 7 at y 2
        // gives 0x0709, so swapped bytes would show.
        case ie16g: reinterpret_cast<uint16_t*>(row)[x] = uint16_t(v * 257 + y); break;
        case ie24RGB:
          row[3 * x] = v;
          row[3 * x + 1] = w;
          row[3 * x + 2] = uint8_t((v + w) / 2);
          break;
        case ie48RGB: {
          uint16_t* p = reinterpret_cast<uint16_t*>(row) + 3 * x;
          p[0] = uint16_t(v * 257);
          p[1] = uint16_t(w * 257 + x);
          p[2] = uint16_t(((v + w) / 2) * 257 + y);
          break;
        }
        default: break;
      }
    }
  }
  if (Format == ie8p) {
    for (int i = 0; i < 16; ++i) b.Palette()[i] = TRGB{uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)};
  }
  return b;
}

namespace {

// The picture as 8-bit B,G,R samples, whatever its pixel format.
std::vector<uint8_t> AsBgr(const TIEBitmap& src) {
  // Converts a copy, since the caller's picture is still needed. Rows are taken at exactly 3 *
  // Width bytes, so row padding never enters the comparison.
  TIEBitmap c;
  c.Assign(src);
  if (c.PixelFormat() != ie24RGB) c.SetPixelFormat(ie24RGB);
  std::vector<uint8_t> out;
  for (int y = 0; y < c.Height(); ++y) out.insert(out.end(), c.ScanLine(y), c.ScanLine(y) + 3 * c.Width());
  return out;
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int m = 0;
  // Stops at the shorter buffer, so a size mismatch goes unseen here; the caller asserts equal
  // width and height first.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

void CheckDamaged(const TContractCase& c, const fs::path& good, const TempDir& dir) {
  const std::vector<uint8_t> bytes = ReadFileBytes(good);
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::vector<uint8_t> garbage(bytes.size() > 16 ? bytes.size() : 256);
  for (uint8_t& g : garbage) g = uint8_t(rng());
  // The head kept (so detection still names the type) and everything else noise.
  std::vector<uint8_t> noisy = bytes;
  for (size_t i = std::min<size_t>(bytes.size(), 32); i < noisy.size(); ++i) noisy[i] = uint8_t(rng());
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"head only", std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 12))},
      {"half", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)},
      {"garbage", garbage},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const fs::path f = dir / ("damaged" + c.Extension);
    WriteFileBytes(f, data);
    TImageIO io;
    // Starts as true so that a load that throws also fails the EXPECT_FALSE below.
    bool ok = true;
    // The type is named so that the module itself meets the bad bytes, even where detection would
    // recognise nothing.
    EXPECT_NO_THROW(ok = io.LoadFromFileFormat(f, c.Type));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NO_THROW(io.ParamsFromFileFormat(f, c.Type));
  }
  // Noise after the head may still decode (formats without checksums): it must only not crash.
  const fs::path f = dir / ("noisy" + c.Extension);
  WriteFileBytes(f, noisy);
  TImageIO io;
  EXPECT_NO_THROW(io.LoadFromFileFormat(f, c.Type));
}

}  // namespace

void CheckFormatContract(const TContractCase& c) {
  ImageIOInitialize();
  ASSERT_NE(FormatModule(c.Type), nullptr) << "no module installed for type " << c.Type;
  TempDir dir;
  fs::path last;
  for (TIEPixelFormat pf : c.PixelFormats) {
    SCOPED_TRACE("pixel format " + std::to_string(int(pf)));
    const TIEBitmap picture = MakePicture(pf);
    const fs::path f = dir / ("picture" + std::to_string(int(pf)) + c.Extension);
    {
      TImageIO io;
      io.IEBitmap()->Assign(picture);
      if (c.PrepareSave) c.PrepareSave(io.Params(), picture);
      io.SaveToFile(f);
      ASSERT_FALSE(io.Aborting) << "save failed";
    }
    ASSERT_TRUE(fs::exists(f));
    last = f;

    // Detection by content, from a file and from a stream.
    const TIOFileType detected = c.DetectedByContent ? c.Type : ioUnknown;
    EXPECT_EQ(DetectFileType(f), detected);
    {
      TMemoryStream ms;
      ms.LoadFromFile(f);
      // Detection must start at the first byte, wherever loading left the position.
      ms.SetPosition(0);
      EXPECT_EQ(DetectStreamType(ms), detected);
    }

    TImageIO back;
    // No type is passed, so a format without a content test has to be found by its extension here.
    ASSERT_TRUE(back.LoadFromFile(f)) << "load failed";
    const TIEBitmap& got = *back.IEBitmap();
    ASSERT_EQ(got.Width(), picture.Width());
    ASSERT_EQ(got.Height(), picture.Height());
    // Both sides are compared as 8-bit samples, so the loaded bitmap may have another pixel format
    // than the saved one.
    EXPECT_LE(MaxDifference(AsBgr(picture), AsBgr(got)), c.MaxSampleError);

    // The parameters-only read fills the record as the full load did.
    TImageIO params;
    if (c.DetectedByContent)
      params.ParamsFromFile(f);
    else
      params.ParamsFromFileFormat(f, c.Type);
    EXPECT_FALSE(params.Aborting);
    const TIOParamsVals& a = back.Params();
    const TIOParamsVals& b = params.Params();
    EXPECT_EQ(b.FileType, a.FileType);
    EXPECT_EQ(b.Width, a.Width);
    EXPECT_EQ(b.Height, a.Height);
    EXPECT_EQ(b.BitsPerSample, a.BitsPerSample);
    EXPECT_EQ(b.SamplesPerPixel, a.SamplesPerPixel);
    EXPECT_EQ(b.DpiX(), a.DpiX());
    EXPECT_EQ(b.DpiY(), a.DpiY());
  }
  // Damage is tried only on the file of the last pixel format listed; with an empty list there is
  // none and this is skipped.
  if (!last.empty()) CheckDamaged(c, last, dir);
  ImageIOFinalize();
}

}  // namespace formatcontract
