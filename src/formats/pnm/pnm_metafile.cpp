// Windows metafile (WMF) and enhanced metafile (EMF) headers: the content tests and the size
// that the parameters-only reader reports. Drawing them is the metafile renderer's work.
#include <cstring>

#include "formats/pnm/pnm.h"
#include "imageio/params.h"
#include "platform/byteorder.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kEmfSignature = 0x464D4520u;  // " EMF"

// Metafile sizes in pixels at 96 per inch, as the screen would show them.
constexpr int kScreenPpi = 96;

// Reads up to n bytes at the position into buf (the rest zero); the position is restored.
int64_t PeekBytes(TStream& s, uint8_t* buf, int64_t n) {
  const int64_t start = s.Position();
  std::memset(buf, 0, size_t(n));
  const int64_t got = s.Read(buf, n);
  s.SetPosition(start);
  return got;
}

}  // namespace

bool IsEmfStream(TStream& Stream) {
  uint8_t h[108];
  if (PeekBytes(Stream, h, sizeof h) != int64_t(sizeof h)) return false;
  return LoadLE32(h) == 1 && LoadLE32(h + 40) == kEmfSignature;
}

bool IsWmfStream(TStream& Stream) {
  uint8_t h[22 + 18];
  const int64_t got = PeekBytes(Stream, h, sizeof h);
  if (got < 18) return false;
  const uint8_t* m = h;
  if (got >= 22 && LoadLE32(h) == kPlaceableKey) {
    if (got < 22 + 18) return false;
    m = h + 22;
  }
  return LoadLE16(m) == 1 && LoadLE16(m + 2) == 9 && LoadLE16(m + 16) == 0;
}

// A placeable metafile gives its bounding box and units per inch, an enhanced metafile its
// frame in 0.01 mm. A plain Windows metafile states no size: it fails.
void ReadMetafileParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  uint8_t h[88] = {};
  const int64_t got = Stream.Read(h, sizeof h);
  int w = 0, ht = 0;
  bool enhanced = false;
  if (got >= 22 && LoadLE32(h) == kPlaceableKey) {
    const int left = int16_t(LoadLE16(h + 6)), top = int16_t(LoadLE16(h + 8));
    const int right = int16_t(LoadLE16(h + 10)), bottom = int16_t(LoadLE16(h + 12));
    const int inch = LoadLE16(h + 14);
    if (inch > 0) {
      w = int((int64_t(right) - left) * kScreenPpi / inch);
      ht = int((int64_t(bottom) - top) * kScreenPpi / inch);
    }
  } else if (got >= 88 && LoadLE32(h) == 1 && LoadLE32(h + 40) == kEmfSignature) {
    enhanced = true;
    // rclFrame is inclusive, in 0.01 mm.
    const int64_t fw = int64_t(int32_t(LoadLE32(h + 32))) - int32_t(LoadLE32(h + 24)) + 1;
    const int64_t fh = int64_t(int32_t(LoadLE32(h + 36))) - int32_t(LoadLE32(h + 28)) + 1;
    w = int(fw * kScreenPpi / 2540);
    ht = int(fh * kScreenPpi / 2540);
  }
  if (w <= 0 || ht <= 0) {
    Progress.Aborting = true;
    return;
  }
  Params.FileName.clear();
  Params.FileType = enhanced ? ioEMF : ioWMF;
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = 3;
  Params.Width = Params.OriginalWidth = w;
  Params.Height = Params.OriginalHeight = ht;
  Params.SetDpiX(IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(IEGlobalSettings().DefaultDPIY);
  Params.FreeColorMap();
}
