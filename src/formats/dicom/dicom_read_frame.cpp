// DICOM reading, second half: finding frame ImageIndex in the pixel data and decoding it
// (native samples, RLE, JPEG, lossless JPEG, JPEG 2000), then the palette or grey mapping.
#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/dicom/dicom_ljpeg.h"
#include "formats/dicom/dicom_read.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/failure.h"
#include "platform/streams.h"

namespace {

// As an unsigned constant this widens to 4294967295 when compared with the 64-bit ImageLength, so
// the field's default of -1 does not count as encapsulated.
constexpr uint32_t kUndefined = 0xFFFFFFFF;

enum class TCodec { Native, Jpeg, Lossless, Jpeg2000, Rle, Unsupported };

// An empty string means the data set named no transfer syntax and is read as plain samples. The
// deflated syntax also counts as native, because ReadTags has already replaced the stream by its
// inflated form. Byte order is not decided here: the decoders take it from C.LittleEndian.
TCodec CodecOf(const std::string& ts) {
  if (ts.empty() || ts == "1.2.840.10008.1.2" || ts == "1.2.840.10008.1.2.1" || ts == "1.2.840.10008.1.2.2" ||
      ts == "1.2.840.10008.1.2.1.99")
    return TCodec::Native;
  if (ts == "1.2.840.10008.1.2.4.50" || ts == "1.2.840.10008.1.2.4.51") return TCodec::Jpeg;
  if (ts == "1.2.840.10008.1.2.4.57" || ts == "1.2.840.10008.1.2.4.70") return TCodec::Lossless;
  if (ts == "1.2.840.10008.1.2.4.90" || ts == "1.2.840.10008.1.2.4.91") return TCodec::Jpeg2000;
  if (ts == "1.2.840.10008.1.2.5") return TCodec::Rle;
  // JPEG-LS, MPEG, HEVC, high-throughput JPEG 2000 and anything unknown: never guessed at.
  return TCodec::Unsupported;
}

// The start of a compressed frame, for data that puts several fragments per frame without an
// offset table.
bool StartsFrame(const uint8_t* p, size_t n, TCodec codec) {
  // The caller passes a four-byte head that stays zero for shorter fragments, so such a fragment
  // can never start a frame.
  if (n < 4) return false;
  if (codec == TCodec::Jpeg || codec == TCodec::Lossless) return p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
  // Either the bare code stream (SOC followed by SIZ) or a JP2 file, whose first box has the
  // big-endian length 12.
  if (codec == TCodec::Jpeg2000)
    return (p[0] == 0xFF && p[1] == 0x4F && p[2] == 0xFF && p[3] == 0x51) ||
           (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 12);
  return true;  // RLE: one fragment per frame
}

// Decodes one frame and is then discarded. Run checks the attributes, picks the codec and calls
// one Decode method, which allocates Dst and fills it; grey and palette samples then go through
// Finish, while colour frames end without it. Errors are not returned: they set Abort, so each
// step that may fail is followed by a return or a test of Abort.
class TFrameDecoder {
public:
  TFrameDecoder(TDicomReadContext& c, TIEBitmap& dst, TIOParamsVals& params)
      : C(c), Dst(dst), Params(params), Abort(c.Progress.Aborting) {}

  void Run();

private:
  TDicomReadContext& C;
  TIEBitmap& Dst;
  TIOParamsVals& Params;
  // Refers to Progress.Aborting itself. A failure or cancellation that a codec reports through
  // Progress is therefore seen here, and Fail reaches DecodeDicomStream's caller the same way.
  bool& Abort;
  int Index = 0;
  int LastPercent = -1;

  // Exact comparison is enough because ApplyTopLevel has trimmed the text and made it upper case.
  // YBR_FULL_422 does not match Ybr; DecodeNative tests for it separately.
  bool Palette() const { return C.PhotometricInterpretation == "PALETTE COLOR"; }
  bool Ybr() const { return C.PhotometricInterpretation == "YBR_FULL"; }
  void Fail() { Abort = true; }

  // Progress per row of all planes, in whole percent, reported on change.
  void Report(int64_t done, int64_t total) {
    if (!C.Progress.fOnProgress || total <= 0) return;
    // done is 64-bit, so the product with 100 does not overflow for tall images. Callers pass y +
    // 1, which makes the last row report 100.
    const int p = int(done * 100 / total);
    C.Progress.ReportChanged(p, LastPercent);
  }

  // The comma expression calls Fail and still yields false, so callers only need to return.
  bool Allocate(TIEPixelFormat pf) { return Dst.TryAllocate(C.Width, C.Height, pf) || (Fail(), false); }

  bool ReadFrameFragments(TCodec codec, std::vector<uint8_t>& frame);
  void DecodeNative();
  void DecodeRle(const std::vector<uint8_t>& frame);
  void DecodeJpeg(TStream& s);
  void DecodeLossless(const std::vector<uint8_t>& frame);
  void DecodeJpeg2000(const std::vector<uint8_t>& frame);
  void FromPlanes(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, size_t planeStride, size_t step);
  void Finish();
};

void TFrameDecoder::Run() {
  // ReadElement notes a JPEG stream found as top-level pixel data in ThumbPos and keeps parsing.
  // It is used only when no other pixel data followed.
  const bool thumb = C.ImagePos < 0;
  const int64_t pos = thumb ? C.ThumbPos : C.ImagePos;
  // Without pixel data the tags are all there is; a load still needs an image.
  if (pos < 0) {
    IEReportFailure(TIEFailure::NoSuchImage, "the file holds DICOM elements and no pixel data");
    return Fail();
  }
  // A frame the data set does not hold is a failure, not its last frame.
  if (Params.ImageIndex() >= std::max(C.FrameCount, 1)) return Fail();
  // A negative index selects the first frame, and the index really used is written back to Params.
  Index = std::max(Params.ImageIndex(), 0);
  Params.SetImageIndex(Index);
  Params.DICOM_WindowCenterOffset = 0;
  // The decoders rely on these ranges: sizes are positive, there are one or three samples, and
  // BitsStored is at least 1 and no more than BitsAllocated. Depths that pass here, such as 32
  // bits, may still be refused by the decoder chosen.
  if (C.Width < 1 || C.Height < 1 || (C.SamplesPerPixel != 1 && C.SamplesPerPixel != 3) || C.BitsAllocated < 1 ||
      C.BitsAllocated > 32 || C.BitsStored < 1 || C.BitsStored > C.BitsAllocated)
    return Fail();
  if (thumb) {
    // A JPEG stream stored as the pixel data itself.
    C.Stream->SetPosition(pos);
    return DecodeJpeg(*C.Stream);
  }
  const TCodec codec = CodecOf(C.TransferSyntax);
  const bool encapsulated = C.ImageLength == kUndefined;
  if (codec == TCodec::Unsupported) {
    const bool ls = C.TransferSyntax == "1.2.840.10008.1.2.4.80" || C.TransferSyntax == "1.2.840.10008.1.2.4.81";
    IEReportFailure(TIEFailure::Unsupported, std::string("DICOM transfer syntax ") + (ls ? "JPEG-LS, " : "") +
                                                 C.TransferSyntax);
    return Fail();
  }
  // Compressed frames are found by walking items, which needs an undefined length; native frames
  // are found by multiplication, which needs plain bytes. A mix of the two is refused.
  if (encapsulated != (codec != TCodec::Native)) return Fail();
  if (codec == TCodec::Native) return DecodeNative();
  std::vector<uint8_t> frame;
  if (!ReadFrameFragments(codec, frame)) return Fail();
  switch (codec) {
    case TCodec::Rle: return DecodeRle(frame);
    case TCodec::Jpeg: {
      TIEMemStream s(frame.data(), int64_t(frame.size()));
      return DecodeJpeg(s);
    }
    case TCodec::Lossless: return DecodeLossless(frame);
    case TCodec::Jpeg2000: return DecodeJpeg2000(frame);
    default: return Fail();
  }
}

// The fragments of frame Index, joined: through the basic offset table when it lists every
// frame, else one fragment per frame, else split where a new compressed frame starts.
bool TFrameDecoder::ReadFrameFragments(TCodec codec, std::vector<uint8_t>& frame) {
  TStream& s = *C.Stream;
  const int64_t size = C.StreamSize;
  s.SetPosition(C.ImagePos);
  uint8_t h[8];
  // Reads one item header: group, element and 32-bit length, 8 bytes in all. It returns false at
  // the end of the stream and also for a group other than FFFE, so the fragment loop below treats
  // both as the end of the data.
  auto readItem = [&](uint16_t& e, uint32_t& len) {
    if (s.Position() + 8 > size) return false;
    s.ReadBuffer(h, 8);
    const uint16_t g = LoadOrdered16(h, !C.LittleEndian);
    e = LoadOrdered16(h + 2, !C.LittleEndian);
    len = LoadOrdered32(h + 4, !C.LittleEndian);
    return g == 0xFFFE;
  };
  uint16_t e;
  uint32_t botLen;
  // The first item is always the offset table. It may be empty, but it must be present and lie
  // wholly inside the stream.
  if (!readItem(e, botLen) || e != 0xE000 || botLen == kUndefined || s.Position() + int64_t(botLen) > size)
    return false;
  std::vector<uint32_t> bot(botLen / 4);
  if (!bot.empty()) {
    std::vector<uint8_t> raw(botLen);
    s.ReadBuffer(raw.data(), botLen);
    for (size_t i = 0; i < bot.size(); ++i) bot[i] = LoadOrdered32(raw.data() + 4 * i, !C.LittleEndian);
  }
  // Set explicitly because an empty table is not read, and because a length that is no multiple of
  // 4 is still skipped in full: 10 bytes give two offsets, and the fragments begin after all 10.
  s.SetPosition(C.ImagePos + 8 + int64_t(botLen));
  // Table offsets count from the first item header after the table, so the first fragment has
  // offset 0.
  const int64_t base = s.Position();

  // item is where the 8-byte header starts, which is what the offset table refers to; value is
  // where the fragment's bytes start.
  struct TFragment {
    int64_t item, value;
    uint32_t len;
    bool starts;
  };
  std::vector<TFragment> frags;
  for (;;) {
    const int64_t item = s.Position();
    uint32_t len;
    if (!readItem(e, len)) break;  // the data ends without its delimiter
    if (e == 0xE0DD) break;
    if (e != 0xE000 || len == kUndefined) return false;
    const int64_t value = s.Position();
    if (value + int64_t(len) > size) {
      // A fragment cut short by the end of the file: kept as far as it goes only when it is
      // not needed (checked below).
      frags.push_back({item, value, len, false});
      break;
    }
    uint8_t head[4] = {0, 0, 0, 0};
    if (len >= 4) s.ReadBuffer(head, 4);
    frags.push_back({item, value, len, StartsFrame(head, len, codec)});
    // Needed because reading the head moved the position by four bytes, or not at all for a short
    // fragment.
    s.SetPosition(value + int64_t(len));
  }
  if (frags.empty()) return false;

  size_t first = 0, last = 0;  // [first, last)
  // With a single frame the table is ignored and all fragments are joined. A table with fewer
  // entries than frames is ignored as well, and the fragment count or the frame starts decide
  // instead.
  bool tableUsable = bot.size() >= size_t(C.FrameCount) && C.FrameCount > 1;
  if (tableUsable) {
    // Every offset must name an item of the data, in increasing order.
    auto at = [&](uint32_t off, size_t& idx) {
      for (size_t i = 0; i < frags.size(); ++i)
        if (frags[i].item - base == int64_t(off)) return idx = i, true;
      return false;
    };
    // Take fragments at offsets 0, 108, 208 and 308 and a table of 0, 208, 308. Frame 0 gives a =
    // 0 and b = 2, so fragments 0 and 1 are joined; frame 2 is the last, so b stays at the
    // fragment count. An offset that names no item fails the frame and does not fall back to the
    // other rules.
    size_t a = 0, b = frags.size();
    if (!at(bot[size_t(Index)], a)) return false;
    if (Index + 1 < C.FrameCount && !at(bot[size_t(Index) + 1], b)) return false;
    if (b <= a) return false;
    first = a;
    last = b;
  } else if (C.FrameCount == 1) {
    first = 0;
    last = frags.size();
  } else if (frags.size() == size_t(C.FrameCount)) {
    first = size_t(Index);
    last = first + 1;
  } else {
    // With five fragments of which 0, 2 and 3 start a frame, frame 1 is fragment 2 alone and frame
    // 2 is fragments 3 and 4. The last start found runs to the end of the data.
    std::vector<size_t> starts;
    for (size_t i = 0; i < frags.size(); ++i)
      if (frags[i].starts) starts.push_back(i);
    if (starts.size() <= size_t(Index)) return false;
    first = starts[size_t(Index)];
    last = size_t(Index) + 1 < starts.size() ? starts[size_t(Index) + 1] : frags.size();
  }
  uint64_t total = 0;
  for (size_t i = first; i < last; ++i) {
    if (frags[i].value + int64_t(frags[i].len) > size) return false;  // the frame runs past the end
    total += frags[i].len;
  }
  // The size is checked before the buffer is allocated, since the lengths come straight from the
  // file.
  if (total == 0 || total > TIEBitmap::AllocationLimit()) return false;
  frame.resize(size_t(total));
  size_t o = 0;
  for (size_t i = first; i < last; ++i) {
    s.SetPosition(frags[i].value);
    s.ReadBuffer(frame.data() + o, frags[i].len);
    o += frags[i].len;
  }
  return true;
}

void TFrameDecoder::DecodeNative() {
  const int W = C.Width, H = C.Height, spp = C.SamplesPerPixel;
  const int ba = C.BitsAllocated;
  // Two samples share three bytes, so a frame takes 1.5 bytes per pixel, rounded up: 5 pixels need
  // (15 + 1) / 2 = 8 bytes. Palette images are left out and end up as an unsupported layout.
  const bool packed12 = spp == 1 && ba == 12 && C.BitsStored == 12 && !Palette();
  // Two neighbouring pixels share one Cb and one Cr, giving 4 bytes per pair. An odd width gets
  // frameBytes 0 and is refused, because the loop below writes pixels two at a time.
  const bool ybr422 = spp == 3 && C.PhotometricInterpretation == "YBR_FULL_422";
  const uint64_t pixels = uint64_t(W) * uint64_t(H);
  uint64_t frameBytes;
  if (packed12) frameBytes = (pixels * 3 + 1) / 2;
  else if (spp == 1 && (ba == 8 || ba == 16)) frameBytes = pixels * uint64_t(ba / 8);
  else if (spp == 3 && ba == 8 && ybr422) frameBytes = (W % 2 == 0) ? pixels * 2 : 0;
  else if (spp == 3 && ba == 8) frameBytes = pixels * 3;
  else frameBytes = 0;  // 1-bit, 32-bit, 3 x 16 bits: layouts this reader does not decode
  if (frameBytes == 0) {
    IEReportFailure(TIEFailure::Unsupported, "DICOM pixels of " + std::to_string(spp) +
                                                 (spp == 1 ? " sample" : " samples") + " of " + std::to_string(ba) +
                                                 " bits" + (ybr422 ? " in YBR_FULL_422" : ""));
    return Fail();
  }
  // Native frames follow each other with no header or padding between them.
  const int64_t start = C.ImagePos + int64_t(frameBytes) * Index;
  const int64_t avail = std::max<int64_t>(C.StreamSize - start, 0);
  // A frame may lack its last two bytes (the missing ones read as zero); any more is damage.
  if (start < C.ImagePos || int64_t(frameBytes) > avail + 2 || frameBytes > TIEBitmap::AllocationLimit())
    return Fail();
  std::vector<uint8_t> buf(size_t(frameBytes), 0);
  const bool be = !C.LittleEndian;
  if (be && C.ImageVr == dvOW && ba == 8) {
    // Big-endian OW: every word's two bytes are swapped, counting words from the value start.
    const int64_t lead = (start - C.ImagePos) & 1;
    std::vector<uint8_t> words(size_t(frameBytes + uint64_t(lead) + 1) & ~size_t(1), 0);
    C.Stream->SetPosition(start - lead);
    C.Stream->ReadBuffer(words.data(), std::min<int64_t>(avail + lead, int64_t(words.size())));
    for (size_t i = 0; i + 1 < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    std::memcpy(buf.data(), words.data() + lead, size_t(frameBytes));
  } else {
    C.Stream->SetPosition(start);
    C.Stream->ReadBuffer(buf.data(), std::min<int64_t>(avail, int64_t(frameBytes)));
  }
  // Clears whatever lies above BitsStored. Signed samples stay in two's complement of BitsStored
  // bits; the sign is only applied in Finish or in the value mapping.
  const uint32_t mask = C.BitsStored >= 16 ? 0xFFFF : (1u << C.BitsStored) - 1;

  // 16-bit cells with at most 8 stored bits fit an 8-bit bitmap once masked, so they are narrowed
  // here.
  if (spp == 1 && (ba <= 8 || (ba == 16 && C.BitsStored <= 8))) {
    if (!Allocate(ie8g)) return;
    for (int y = 0; y < H; ++y) {
      uint8_t* r = Dst.ScanLine(y);
      const uint8_t* p = buf.data() + size_t(y) * size_t(W) * size_t(ba / 8);
      if (ba == 8)
        for (int x = 0; x < W; ++x) r[x] = uint8_t(p[x] & mask);
      else
        for (int x = 0; x < W; ++x) r[x] = uint8_t(LoadOrdered16(p + 2 * x, be) & mask);
      Report(y + 1, H);
    }
  } else if (spp == 1) {
    if (!Allocate(ie16g)) return;
    for (int y = 0; y < H; ++y) {
      auto* r = reinterpret_cast<uint16_t*>(Dst.ScanLine(y));
      if (packed12) {
        // Two 12-bit samples in three bytes, continuing across rows.
        for (int x = 0; x < W; ++x) {
          const uint64_t i = uint64_t(y) * uint64_t(W) + uint64_t(x);
          const uint8_t* t = buf.data() + (i / 2) * 3;
          // The bytes 34 12 AB (hexadecimal) give 234 for the even sample and AB1 for the odd one:
          // the middle byte lends its low half to the first and its high half to the second.
          r[x] = i % 2 == 0 ? uint16_t(t[0] | ((t[1] & 0x0F) << 8)) : uint16_t((t[1] >> 4) | (t[2] << 4));
        }
      } else {
        const uint8_t* p = buf.data() + size_t(y) * size_t(W) * 2;
        for (int x = 0; x < W; ++x) r[x] = uint16_t(LoadOrdered16(p + 2 * x, be) & mask);
      }
      Report(y + 1, H);
    }
  } else if (ybr422) {
    if (!Allocate(ie24RGB)) return;
    for (int y = 0; y < H; ++y) {
      uint8_t* r = Dst.ScanLine(y);
      const uint8_t* p = buf.data() + size_t(y) * size_t(W) * 2;
      for (int x = 0; x < W; x += 2, p += 4) {
        // Each group of four bytes is Y0, Y1, Cb, Cr. Bitmap rows hold blue first, hence red at
        // offset 2 and blue at offset 0.
        DicomYCbCrToRgb(p[0], p[2], p[3], r[3 * x + 2], r[3 * x + 1], r[3 * x]);
        DicomYCbCrToRgb(p[1], p[2], p[3], r[3 * x + 5], r[3 * x + 4], r[3 * x + 3]);
      }
      Report(y + 1, H);
    }
    return;
  } else if (C.PlanarConfiguration == 1) {
    if (!Allocate(ie24RGB)) return;
    FromPlanes(buf.data(), buf.data() + pixels, buf.data() + 2 * pixels, size_t(W), 1);
    return;
  } else {
    if (!Allocate(ie24RGB)) return;
    // Interleaved samples are treated as three sequences that start one byte apart and advance by
    // 3, so pixel 2 of a row takes bytes 6, 7 and 8.
    FromPlanes(buf.data(), buf.data() + 1, buf.data() + 2, size_t(W) * 3, 3);
    return;
  }
  Finish();
}

// Three 8-bit samples per pixel from three byte sequences (planes or interleaved) into the
// allocated ie24RGB bitmap; YBR_FULL is converted to RGB.
void TFrameDecoder::FromPlanes(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, size_t rowStride,
                               size_t step) {
  const int W = C.Width, H = C.Height;
  const bool ybr = Ybr();
  const uint8_t mask = uint8_t(C.BitsStored >= 8 ? 0xFF : (1u << C.BitsStored) - 1);
  for (int y = 0; y < H; ++y) {
    uint8_t* r = Dst.ScanLine(y);
    const size_t o = size_t(y) * rowStride;
    for (int x = 0; x < W; ++x, r += 3) {
      const size_t i = o + size_t(x) * step;
      if (ybr) DicomYCbCrToRgb(p0[i], p1[i], p2[i], r[2], r[1], r[0]);
      else {
        r[2] = p0[i] & mask;
        r[1] = p1[i] & mask;
        r[0] = p2[i] & mask;
      }
    }
    Report(y + 1, H);
  }
}

void TFrameDecoder::DecodeRle(const std::vector<uint8_t>& frame) {
  const int W = C.Width, H = C.Height;
  const size_t pixels = size_t(W) * size_t(H);
  // RLE stores one segment per byte of a pixel, each covering the whole frame. PlanarConfiguration
  // therefore plays no part here.
  int segments = 0;
  if (C.SamplesPerPixel == 1 && C.BitsAllocated == 8) segments = 1;
  else if (C.SamplesPerPixel == 1 && C.BitsAllocated == 16) segments = 2;
  else if (C.SamplesPerPixel == 3 && C.BitsAllocated == 8) segments = 3;
  if (segments == 0 || frame.size() < 64) return Fail();
  const uint32_t count = LoadLE32(frame.data());
  // The header has room for 15 offsets. More segments than the pixel layout needs are tolerated,
  // and only the first ones are decoded.
  if (count > 15 || count < uint32_t(segments)) return Fail();
  uint32_t off[16];
  for (uint32_t i = 0; i < count; ++i) off[i] = LoadLE32(frame.data() + 4 + 4 * i);
  // The frame's end serves as one more offset, so the last segment's length comes from the same
  // subtraction as the others. With 15 segments this is off[15], the last slot.
  off[count] = uint32_t(frame.size());
  // Rising offsets keep the unsigned length subtraction from wrapping and, with the end as the
  // last value, keep every segment inside the frame. None may start in the 64-byte header.
  for (uint32_t i = 0; i < count; ++i)
    if (off[i] < 64 || off[i] > off[i + 1]) return Fail();
  // A PackBits pair makes at most 128 bytes: a frame too small for its size is damaged, and is
  // refused before anything is allocated for it.
  if (pixels > TIEBitmap::AllocationLimit() / size_t(segments) || pixels * size_t(segments) > frame.size() * 64)
    return Fail();
  // Zero-filled because a segment may end early; the pixels it does not reach stay 0.
  std::vector<uint8_t> planes(pixels * size_t(segments), 0);
  for (int sgm = 0; sgm < segments; ++sgm) {
    DecodeDicomRleSegment(frame.data() + off[sgm], off[sgm + 1] - off[sgm], planes.data() + pixels * size_t(sgm),
                          pixels);
    if (Abort) return;
  }
  if (segments == 3) {
    if (!Allocate(ie24RGB)) return;
    FromPlanes(planes.data(), planes.data() + pixels, planes.data() + 2 * pixels, size_t(W), 1);
    return;
  }
  if (segments == 1) {
    if (!Allocate(ie8g)) return;
    const uint8_t mask = uint8_t(C.BitsStored >= 8 ? 0xFF : (1u << C.BitsStored) - 1);
    for (int y = 0; y < H; ++y) {
      uint8_t* r = Dst.ScanLine(y);
      const uint8_t* p = planes.data() + size_t(y) * size_t(W);
      for (int x = 0; x < W; ++x) r[x] = p[x] & mask;
      Report(y + 1, H);
    }
  } else {
    if (!Allocate(ie16g)) return;
    const uint32_t mask = C.BitsStored >= 16 ? 0xFFFF : (1u << C.BitsStored) - 1;
    for (int y = 0; y < H; ++y) {
      auto* r = reinterpret_cast<uint16_t*>(Dst.ScanLine(y));
      const uint8_t* hi = planes.data() + size_t(y) * size_t(W);
      const uint8_t* lo = hi + pixels;
      // The first segment holds the high bytes and the second the low ones: 0x01 and 0x2C make
      // 300.
      for (int x = 0; x < W; ++x) r[x] = uint16_t(((hi[x] << 8) | lo[x]) & mask);
      Report(y + 1, H);
    }
  }
  Finish();
}

void TFrameDecoder::DecodeJpeg(TStream& s) {
  // The JPEG reader gets a params object of its own, not the caller's Params, which describe the
  // DICOM file.
  TIOParamsVals jp(nullptr);
  // RGB frames carry no JFIF or Adobe marker: libjpeg would take them for YCbCr.
  const bool rgb = C.SamplesPerPixel == 3 && C.PhotometricInterpretation == "RGB";
  DecodeJpegStream(s, nullptr, Dst, true, -1, false, false, false, false, rgb, false, C.Progress, jp);
  if (Abort) return;
  if (Dst.PixelFormat() == ie24RGB) {
    if (rgb)
      for (int y = 0; y < Dst.Height(); ++y) {
        uint8_t* r = Dst.ScanLine(y);
        // Exchanges the first and third byte of each pixel, to reach the blue-first order that
        // FromPlanes also writes.
        for (int x = 0; x < Dst.Width(); ++x, r += 3) std::swap(r[0], r[2]);
      }
    return;
  }
  if (Dst.PixelFormat() != ie8g) return Fail();
  Finish();
}

void TFrameDecoder::DecodeLossless(const std::vector<uint8_t>& frame) {
  const int W = C.Width, H = C.Height;
  const int spp = C.SamplesPerPixel;
  const bool wide = C.BitsAllocated > 8;
  // Colour output goes through FromPlanes, which takes 8-bit samples only.
  if (spp == 3 && wide) return Fail();
  const size_t samples = size_t(W) * size_t(H) * size_t(spp);
  // Each sample takes at least one bit of Huffman code.
  if (samples > frame.size() * 8 + 64) return Fail();
  TIELosslessJpegOutput out;
  out.Width = W;
  out.Height = H;
  out.Components = spp;
  // Tells the decoder how many samples the buffer holds; the size comes from the DICOM attributes,
  // not from the JPEG header. Only the output pointer that matches the depth is set.
  out.Capacity = samples;
  std::vector<uint16_t> s16;
  std::vector<uint8_t> s8;
  if (wide) {
    s16.resize(samples);
    out.Output16 = s16.data();
  } else {
    s8.resize(samples);
    out.Output8 = s8.data();
  }
  TIEMemStream ms(frame.data(), int64_t(frame.size()));
  if (!DecodeLosslessJpeg(ms, out, &C.Progress, int64_t(frame.size())) || Abort) return Fail();
  if (spp == 3) {
    if (!Allocate(ie24RGB)) return;
    // Colour samples are taken as interleaved, whatever PlanarConfiguration says.
    FromPlanes(s8.data(), s8.data() + 1, s8.data() + 2, size_t(W) * 3, 3);
    return;
  }
  if (!Allocate(wide ? ie16g : ie8g)) return;
  const uint32_t mask = C.BitsStored >= 16 ? 0xFFFF : (1u << C.BitsStored) - 1;
  for (int y = 0; y < H; ++y) {
    if (wide) {
      auto* r = reinterpret_cast<uint16_t*>(Dst.ScanLine(y));
      for (int x = 0; x < W; ++x) r[x] = uint16_t(s16[size_t(y) * size_t(W) + size_t(x)] & mask);
    } else {
      uint8_t* r = Dst.ScanLine(y);
      for (int x = 0; x < W; ++x) r[x] = uint8_t(s8[size_t(y) * size_t(W) + size_t(x)] & mask);
    }
  }
  Finish();
}

// The precision and signedness of the first component, from the code stream's SIZ marker.
bool Jpeg2000FirstComponent(const std::vector<uint8_t>& f, int& prec, bool& sgnd) {
  // Scanning for SOC and SIZ also finds a code stream wrapped in JP2 boxes. The first component's
  // precision byte lies 42 bytes after SOC, so 43 bytes must remain. Its low 7 bits hold the
  // precision minus 1 and the top bit the sign: 0x8B means 12 bits, signed.
  for (size_t i = 0; i + 43 <= f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == 0x4F && f[i + 2] == 0xFF && f[i + 3] == 0x51) {
      const uint8_t ssiz = f[i + 42];
      prec = (ssiz & 0x7F) + 1;
      sgnd = (ssiz & 0x80) != 0;
      return true;
    }
  }
  return false;
}

void TFrameDecoder::DecodeJpeg2000(const std::vector<uint8_t>& frame) {
  int prec = 0;
  bool sgnd = false;
  // Read before decoding because the bitmap shows only 8 or 16 bits, not the real precision that
  // the shifts below need.
  if (!Jpeg2000FirstComponent(frame, prec, sgnd)) return Fail();
  TIOParamsVals jp(nullptr);
  jp.IsNativePixelFormat = true;
  TIEMemStream ms(frame.data(), int64_t(frame.size()));
  DecodeJpeg2000Stream(ms, Dst, jp, false, C.Progress, nullptr);
  if (Abort) return;
  if (C.SamplesPerPixel == 3) {
    if (Dst.PixelFormat() != ie24RGB) return Fail();
    return;
  }
  // The JPEG 2000 reader scales grey samples to the top of the bitmap's 8 or 16 bits and makes
  // signed ones unsigned: undo both, so the mapping sees the stored values.
  const int W = Dst.Width(), H = Dst.Height();
  if (prec > 16) return Fail();
  const int bits = prec > 8 ? 16 : 8;
  const uint32_t mask = C.BitsStored >= 16 ? 0xFFFF : (1u << C.BitsStored) - 1;
  // Signed samples were raised by half the range. At 12 bits the offset is 2048, so a decoded 2047
  // becomes -1 and, masked to 12 stored bits, 0xFFF, the same pattern a native frame would hold.
  const int32_t offset = sgnd ? int32_t(1) << (prec - 1) : 0;
  TIEBitmap grey;
  if (!grey.TryAllocate(W, H, bits == 16 ? ie16g : ie8g)) return Fail();
  const TIEPixelFormat pf = Dst.PixelFormat();
  for (int y = 0; y < H; ++y) {
    const uint8_t* src = Dst.ScanLine(y);
    for (int x = 0; x < W; ++x) {
      uint32_t u;
      switch (pf) {
        // A 12-bit sample sits in the upper bits of the 16, so shifting right by 4 restores it.
        case ie16g: u = uint32_t(reinterpret_cast<const uint16_t*>(src)[x]) >> (16 - prec); break;
        case ie8g: u = uint32_t(src[x]) >> (8 - prec); break;
        case ie24RGB: u = uint32_t(src[3 * x]) >> (8 - prec); break;
        case ie1g: u = (src[x >> 3] >> (7 - (x & 7))) & 1; break;
        default: return Fail();
      }
      const uint32_t v = uint32_t(int32_t(u) - offset) & mask;
      if (bits == 16) reinterpret_cast<uint16_t*>(grey.ScanLine(y))[x] = uint16_t(v);
      else grey.ScanLine(y)[x] = uint8_t(v);
    }
  }
  // Finish works on Dst, so the restored values must be put there first.
  Dst.Assign(grey);
  Finish();
}

// Grey samples: through the palette, or through the value mapping and the MONOCHROME1
// inversion. Colour frames are not mapped.
void TFrameDecoder::Finish() {
  if (Abort) return;
  const TIEPixelFormat pf = Dst.PixelFormat();
  if (pf != ie8g && pf != ie16g) return;
  if (Palette()) {
    // MakeLut returns an empty table when the descriptor or its data is absent, and a palette
    // image cannot be shown without all three.
    if (C.RMap.Empty() || C.GMap.Empty() || C.BMap.Empty()) return Fail();
    const int W = Dst.Width(), H = Dst.Height();
    const bool wide = pf == ie16g;
    TIEBitmap rgb;
    if (!rgb.TryAllocate(W, H, wide ? ie48RGB : ie24RGB)) return Fail();
    const bool sgn = C.PixelRepresentation == 1;
    // Keeps the shifts by sb - 1 and sb within the range of an int.
    const int sb = std::clamp(C.BitsStored, 1, 16);
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = Dst.ScanLine(y);
      uint8_t* d = rgb.ScanLine(y);
      for (int x = 0; x < W; ++x) {
        int32_t i = wide ? reinterpret_cast<const uint16_t*>(s)[x] : s[x];
        // Sign extension from sb bits: with 8 bits stored, 200 has its top bit set and becomes 200
        // - 256 = -56. The tables subtract their own FirstMapped, which may be negative, and clamp
        // to their ends.
        if (sgn && (i >> (sb - 1)) & 1) i -= 1 << sb;
        if (wide) {
          auto* p = reinterpret_cast<uint16_t*>(d) + 3 * x;
          // ie48RGB holds red first, unlike ie24RGB in the other branch.
          p[0] = C.RMap.At16(i);
          p[1] = C.GMap.At16(i);
          p[2] = C.BMap.At16(i);
        } else {
          d[3 * x + 2] = C.RMap.At8(i);
          d[3 * x + 1] = C.GMap.At8(i);
          d[3 * x] = C.BMap.At8(i);
        }
      }
    }
    Dst.Assign(rgb);
    return;
  }
  TDicomMapping m;
  m.BitsStored = C.BitsStored;
  m.Signed = C.PixelRepresentation == 1;
  m.Monochrome1 = C.PhotometricInterpretation == "MONOCHROME1";
  m.WindowCenter = C.WindowCenter;
  m.WindowWidth = C.WindowWidth;
  m.RescaleIntercept = C.RescaleIntercept;
  m.RescaleSlope = C.RescaleSlope;
  // The stored values must be copied out now, because the mapping below rewrites Dst in place.
  auto stored = std::make_shared<TDicomStoredFrame>();
  stored->Width = Dst.Width();
  stored->Height = Dst.Height();
  stored->BitsStored = std::clamp(C.BitsStored, 1, 16);
  stored->Signed = m.Signed;
  stored->Monochrome1 = m.Monochrome1;
  stored->DeliveredDepth = pf == ie16g ? 16 : 8;
  stored->Values.resize(size_t(Dst.Width()) * size_t(Dst.Height()));
  for (int y = 0, i = 0; y < Dst.Height(); ++y) {
    const uint8_t* r = Dst.ScanLine(y);
    for (int x = 0; x < Dst.Width(); ++x, ++i) stored->Values[size_t(i)] = pf == ie16g ? LoadLE16(r + 2 * x) : r[x];
  }
  ApplyDicomValueMapping(Dst, Params, m);
  // The fingerprint is taken from the mapped bitmap, so it describes the pixels handed to the
  // caller while Values holds those from the file. Without a fingerprint the copy is dropped and
  // StoredFrame is not set here.
  if (DicomGreyFingerprint(Dst, stored->DeliveredDepth, stored->Fingerprint))
    Params.DICOM_Tags().StoredFrame = std::move(stored);
}

}  // namespace

// ReadHeader and ReadTags must have run first, as they supply the positions and attributes.
// Preview returns before any check, so GetDicomImageCount gets its count without decoding, even
// when the pixel data could not be decoded. Each call uses a new decoder and seeks to absolute
// positions, so it does not depend on where an earlier frame left the stream.
void TDicomReadContext::GetImage(TIEBitmap& DstBitmap, TIOParamsVals& Params, bool Preview) {
  if (Preview) return;
  TFrameDecoder d(*this, DstBitmap, Params);
  d.Run();
}
