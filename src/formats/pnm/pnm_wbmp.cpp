// Wireless bitmaps (WBMP type 0): four multi-byte integers, then rows of packed bits, 1 white.
#include <vector>

#include "formats/pnm/pnm.h"
#include "formats/pnm/pnm_io.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Splits v into 7-bit groups, lowest first, then emits them highest first with 0x80 on every byte
// but the last: 200 becomes 0x81 0x48.
void PutWbmpInt(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  // The body runs at least once, so zero still yields one byte.
  do {
    groups[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(uint8_t(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

}  // namespace

// Returns -1 when the data ends early or the fourth byte still has its continuation bit; four
// 7-bit groups cannot overflow an int.
int ReadWbmpInt(TStream& Stream) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (Stream.Read(&b, 1) != 1) return -1;
    v = v * 128 + (b & 0x7F);
    if ((b & 0x80) == 0) return v;
  }
  return -1;  // more than 28 bits: not a WBMP size
}

void DecodeWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                      bool Preview) {
  // The four reads must stay in this order. A failed one gives -1, which the test below rejects
  // for any field.
  const int type = ReadWbmpInt(Stream);
  const int fixed = ReadWbmpInt(Stream);
  const int w = ReadWbmpInt(Stream);
  const int h = ReadWbmpInt(Stream);
  if (type != 0 || fixed != 0 || w <= 0 || h <= 0) {
    Progress.Aborting = true;
    return;
  }
  Params.BitsPerSample = Params.SamplesPerPixel = 1;
  Params.Width = Params.OriginalWidth = w;
  Params.Height = Params.OriginalHeight = h;
  Params.SetDpiX(IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(IEGlobalSettings().DefaultDPIY);
  Params.FreeColorMap();
  // A preview ends with the parameters filled in and Bitmap untouched.
  if (Preview) return;
  const int64_t rowBytes = (int64_t(w) - 1) / 8 + 1;
  // Comparing the 64-bit size with the bytes left comes before allocating, so a short stream with
  // huge dimensions reserves no pixels.
  if (rowBytes * h > Stream.Remaining() || !Bitmap.TryAllocate(w, h, ie1g)) {
    Progress.Aborting = true;
    return;
  }
  pnmio::TByteReader r(Stream);
  pnmio::TPercent pc(Progress);
  for (int y = 0; y < h && !Progress.Aborting; ++y) {
    pc.Rows(y, h);
    if (r.Read(Bitmap.ScanLine(y), rowBytes) != rowBytes) {
      Progress.Aborting = true;
      return;
    }
  }
}

void EncodeWbmpStream(TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress) {
  if (Bitmap.IsEmpty()) {
    Progress.Aborting = true;
    return;
  }
  TIEBitmap copy;
  const TIEBitmap* src = &Bitmap;
  // Other formats are converted into a local copy, leaving the caller's bitmap unchanged.
  if (Bitmap.PixelFormat() != ie1g) {
    CopyAndConvertFormat(Bitmap, copy, ie1g);
    src = &copy;
  }
  const int w = src->Width(), h = src->Height();
  // Sizes in the multi-byte form, whatever their value: the image is stored whole.
  std::vector<uint8_t> head = {0, 0};
  PutWbmpInt(head, uint32_t(w));
  PutWbmpInt(head, uint32_t(h));
  pnmio::TByteWriter out(Stream, Progress.Aborting);
  out.Write(head.data(), head.size());
  pnmio::TPercent pc(Progress);
  // Rounds up to whole bytes, as the decoder does: width 9 takes 2.
  const size_t rowBytes = size_t(w + 7) / 8;
  for (int y = 0; y < h && !Progress.Aborting; ++y) {
    pc.Rows(y, h);
    out.Write(src->ScanLine(y), rowBytes);
  }
  out.Flush();
}
