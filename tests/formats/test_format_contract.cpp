// The shared format contract over the two core modules and over a module planted by the test,
// which shows that a format plugs in through its descriptor alone.
#include <gtest/gtest.h>

#include <cstring>

#include "format_contract.h"
#include "imageio/format_module.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/streams.h"

using formatcontract::CheckFormatContract;

TEST(FormatContract, Jpeg) { CheckFormatContract({ioJPEG, ".jpg", {ie24RGB, ie8g}, 12}); }

TEST(FormatContract, Tiff) { CheckFormatContract({ioTIFF, ".tif", {ie1g, ie8g, ie8p, ie24RGB, ie48RGB}, 0}); }

namespace {

// A toy format: "TOYIMG" 00 00, width and height (LE32), then B,G,R rows.
constexpr char kMagic[8] = {'T', 'O', 'Y', 'I', 'M', 'G', 0, 0};

bool ToyIsStream(TStream& s) {
  char h[8] = {};
  return s.Read(h, 8) == 8 && std::memcmp(h, kMagic, 8) == 0;
}

bool ToyHeader(TStream& s, TIOParamsVals& p, TProgressRec& pr, int& w, int& h) {
  uint8_t head[16];
  if (s.Read(head, 16) != 16 || std::memcmp(head, kMagic, 8) != 0) return pr.Aborting = true, false;
  w = int(LoadLE32(head + 8));
  h = int(LoadLE32(head + 12));
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return pr.Aborting = true, false;
  p.Width = p.OriginalWidth = w;
  p.Height = p.OriginalHeight = h;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  return true;
}

void ToyReadParams(TStream& s, TIOParamsVals& p, TProgressRec& pr) {
  int w = 0, h = 0;
  ToyHeader(s, p, pr, w, h);
}

void ToyRead(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
  int w = 0, h = 0;
  if (!ToyHeader(s, p, pr, w, h)) return;
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    if (s.Read(b.ScanLine(y), 3 * int64_t(w)) != 3 * int64_t(w)) {
      pr.Aborting = true;
      return;
    }
}

void ToyWrite(TStream& s, TIEBitmap& b, TIOParamsVals&, TProgressRec& pr) {
  uint8_t head[16];
  std::memcpy(head, kMagic, 8);
  StoreLE32(head + 8, uint32_t(b.Width()));
  StoreLE32(head + 12, uint32_t(b.Height()));
  if (!SafeStreamWrite(s, pr.Aborting, head, 16)) return;
  for (int y = 0; y < b.Height(); ++y)
    if (!SafeStreamWrite(s, pr.Aborting, b.ScanLine(y), 3 * b.Width())) return;
}

}  // namespace

// Planted in the Targa slot (the one a toy format can borrow: its rows and extension exist and
// detection tries it by content).
TEST(FormatContract, PlantedModule) {
  ImageIOInitialize();
  TIEFormatModule toy;
  toy.FileType = ioTGA;
  toy.IsStream = ToyIsStream;
  toy.Read = ToyRead;
  toy.ReadParams = ToyReadParams;
  toy.Write = ToyWrite;
  const TIEFormatModule saved = InstallFormatModule(toy);
  CheckFormatContract({ioTGA, ".tga", {ie24RGB, ie8g}, 0});
  if (saved.FileType == ioTGA)
    InstallFormatModule(saved);
  else
    RemoveFormatModule(ioTGA);
  ImageIOFinalize();
}
