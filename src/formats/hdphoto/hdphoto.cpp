// HD Photo reading and writing over jxrlib, with jxrlib's stream callbacks over our streams.
#include "formats/hdphoto/hdphoto.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/tiff/tiff_exif.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/settings.h"

// Last: jxrlib's headers define short macros that would break the standard headers.
#include <JXRGlue.h>
#undef Report

// jxrlib's headers define these as macros; keep them away from the rest of the code.
#undef min
#undef max

namespace {

std::atomic<bool> gAvailable{true};

// ---- stream adapter -------------------------------------------------------------------------

struct TWmpCtx {
  TStream* s;
  int64_t base;
};

TWmpCtx* Ctx(WMPStream* me) { return static_cast<TWmpCtx*>(me->state.pvObj); }

ERR WsRead(WMPStream* me, void* pv, size_t cb) {
  try {
    int64_t got = 0;
    while (got < int64_t(cb)) {
      const int64_t n = Ctx(me)->s->Read(static_cast<uint8_t*>(pv) + got, int64_t(cb) - got);
      if (n <= 0) break;
      got += n;
    }
    return got == int64_t(cb) ? WMP_errSuccess : WMP_errFileIO;
  } catch (...) {
    return WMP_errFileIO;
  }
}
ERR WsWrite(WMPStream* me, const void* pv, size_t cb) {
  try {
    return Ctx(me)->s->Write(pv, int64_t(cb)) == int64_t(cb) ? WMP_errSuccess : WMP_errFileIO;
  } catch (...) {
    return WMP_errFileIO;
  }
}
ERR WsSetPos(WMPStream* me, size_t off) {
  try {
    Ctx(me)->s->SetPosition(Ctx(me)->base + int64_t(off));
    return WMP_errSuccess;
  } catch (...) {
    return WMP_errFileIO;
  }
}
ERR WsGetPos(WMPStream* me, size_t* off) {
  try {
    *off = size_t(Ctx(me)->s->Position() - Ctx(me)->base);
    return WMP_errSuccess;
  } catch (...) {
    return WMP_errFileIO;
  }
}
Bool WsEOS(WMPStream* me) {
  try {
    return Ctx(me)->s->Position() >= Ctx(me)->s->Size();
  } catch (...) {
    return TRUE;
  }
}
ERR WsClose(WMPStream** pme) {
  if (pme && *pme) {
    delete Ctx(*pme);
    delete *pme;
    *pme = nullptr;
  }
  return WMP_errSuccess;
}

// A jxrlib stream over s from its current position; closed by WsClose.
WMPStream* MakeWs(TStream& s) {
  auto* ws = new WMPStream{};
  ws->state.pvObj = new TWmpCtx{&s, s.Position()};
  ws->fMem = FALSE;
  ws->Close = WsClose;
  ws->EOS = WsEOS;
  ws->Read = WsRead;
  ws->Write = WsWrite;
  ws->SetPos = WsSetPos;
  ws->GetPos = WsGetPos;
  return ws;
}

struct TWsHolder {
  WMPStream* ws = nullptr;
  ~TWsHolder() { WsClose(&ws); }
};
struct TDecoderHolder {
  PKImageDecode* d = nullptr;
  ~TDecoderHolder() {
    if (d) d->Release(&d);
  }
};

bool Same(const PKPixelFormatGUID& a, const PKPixelFormatGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- pixel formats --------------------------------------------------------------------------

// How a file's pixel format is decoded: jxrlib's output bytes per pixel and how to read them.
enum TSrcKind { skBW, skGray8, skGray16, skBGR24, skRGB24, skBGR32, skBGRA32, skPBGRA32, skRGB48, skRGBA64, skCMYK32 };
struct TSrcFormat {
  const GUID* guid;
  TSrcKind kind;
  int bits;
  bool alpha;
};
const TSrcFormat kSrcFormats[] = {
    {&GUID_PKPixelFormatBlackWhite, skBW, 1, false},     {&GUID_PKPixelFormat8bppGray, skGray8, 8, false},
    {&GUID_PKPixelFormat16bppGray, skGray16, 16, false}, {&GUID_PKPixelFormat24bppBGR, skBGR24, 24, false},
    {&GUID_PKPixelFormat24bppRGB, skRGB24, 24, false},   {&GUID_PKPixelFormat32bppBGR, skBGR32, 32, false},
    {&GUID_PKPixelFormat32bppBGRA, skBGRA32, 32, true},  {&GUID_PKPixelFormat32bppPBGRA, skPBGRA32, 32, true},
    {&GUID_PKPixelFormat48bppRGB, skRGB48, 48, false},   {&GUID_PKPixelFormat64bppRGBA, skRGBA64, 64, true},
    {&GUID_PKPixelFormat32bppCMYK, skCMYK32, 32, false},
};
const TSrcFormat* FindSrc(const PKPixelFormatGUID& g) {
  for (const auto& f : kSrcFormats)
    if (Same(*f.guid, g)) return &f;
  return nullptr;
}

// Our pixel format for a file's format: the direct match (32-bit BGRA becomes ie24RGB plus an
// alpha channel; everything without a match ie24RGB).
TIEPixelFormat DecodeFormat(TSrcKind k) {
  switch (k) {
    case skBW: return ie1g;
    case skGray8: return ie8g;
    case skGray16: return ie16g;
    case skRGB48: return ie48RGB;
    case skCMYK32: return ieCMYK;
    default: return ie24RGB;
  }
}

// One decoded row of `kind` into our row of DecodeFormat(kind) (alpha into `a` when given).
void ConvertRow(TSrcKind kind, const uint8_t* s, int w, uint8_t* d, uint8_t* a) {
  auto hi = [](const uint8_t* p) { return uint8_t((p[0] | p[1] << 8) >> 8); };  // 16-bit LE to 8
  switch (kind) {
    case skBW: std::memcpy(d, s, size_t((w + 7) / 8)); return;
    case skGray8: std::memcpy(d, s, size_t(w)); return;
    case skGray16: std::memcpy(d, s, size_t(w) * 2); return;
    case skBGR24: std::memcpy(d, s, size_t(w) * 3); return;
    case skRGB24:
      for (int x = 0; x < w; ++x) d[3 * x] = s[3 * x + 2], d[3 * x + 1] = s[3 * x + 1], d[3 * x + 2] = s[3 * x];
      return;
    case skBGR32:
    case skBGRA32:
    case skPBGRA32:
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + 4 * x;
        const uint8_t al = kind == skBGR32 ? 255 : p[3];
        for (int c = 0; c < 3; ++c) {
          int v = p[c];
          if (kind == skPBGRA32) v = al ? std::min(255, (v * 255 + al / 2) / al) : 0;  // un-premultiply
          d[3 * x + c] = uint8_t(v);
        }
        if (a) a[x] = al;
      }
      return;
    case skRGB48: std::memcpy(d, s, size_t(w) * 6); return;
    case skRGBA64:
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) d[3 * x + 2 - c] = hi(s + 8 * x + 2 * c);
        if (a) a[x] = hi(s + 8 * x + 6);
      }
      return;
    case skCMYK32:
      // The codec's ink values and ours are complements.
      for (int x = 0; x < 4 * w; ++x) d[x] = uint8_t(255 - s[x]);
      return;
  }
}

void HdpProgress(TProgressRec& p, int per) {
  if (p.fOnProgress) p.fOnProgress(p.Sender, per);
}

// Reduced-resolution decode for thumbnails: the scale (1/2^k, k <= 4) that brings the longer side
// down to 256 pixels or just above.
int ThumbnailShift(int w, int h) {
  int k = 0;
  while (k < 4 && (std::max(w, h) >> (k + 1)) >= 256) ++k;
  return k;
}

bool DecodeFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview) {
  const int64_t start = Stream.Position();
  TWsHolder ws{MakeWs(Stream)};
  TDecoderHolder dec;
  if (PKImageDecode_Create_WMP(&dec.d) != WMP_errSuccess || !dec.d) return false;
  if (dec.d->Initialize(dec.d, ws.ws) != WMP_errSuccess) return false;
  dec.d->fStreamOwner = FALSE;
  // An HD Photo file holds one frame.
  U32 frames = 0;
  if (dec.d->GetFrameCount(dec.d, &frames) != WMP_errSuccess || Params.ImageIndex() < 0 ||
      U32(Params.ImageIndex()) >= std::max<U32>(frames, 1))
    return false;
  PKPixelFormatGUID guid{};
  I32 w = 0, h = 0;
  Float rx = 0, ry = 0;
  if (dec.d->GetPixelFormat(dec.d, &guid) != WMP_errSuccess || dec.d->GetSize(dec.d, &w, &h) != WMP_errSuccess ||
      dec.d->GetResolution(dec.d, &rx, &ry) != WMP_errSuccess)
    return false;
  if (w <= 0 || h <= 0 || w > (1 << 20) || h > (1 << 20)) return false;
  // The codec reads past a cut-off stream without complaint: the image (and alpha) data the
  // container points at must be there in full.
  {
    const auto& m = dec.d->WMP.wmiDEMisc;
    const int64_t avail = Stream.Size() - start;
    if (m.uImageByteCount == 0 || int64_t(m.uImageOffset) + m.uImageByteCount > avail) return false;
    // The reference encoder stores the alpha plane's end offset as its byte count, so only the
    // start of that plane can be checked.
    if (m.uAlphaByteCount && int64_t(m.uAlphaOffset) >= avail) return false;
  }
  const TSrcFormat* src = FindSrc(guid);
  if (!src) return false;
  const bool native = Params.IsNativePixelFormat;
  // Decoded in the file's own format; outside native mode everything but black-and-white then
  // goes to 24-bit through the bitmap's own conversion (as every other reader does).
  const TIEPixelFormat decodePf = DecodeFormat(src->kind);
  const TIEPixelFormat pf = native || decodePf == ie1g ? decodePf : ie24RGB;

  // Parameters, from the frame and from the file's TIFF structure. The decoder goes on reading
  // from where it left the stream, so its position is put back afterwards.
  const int64_t decoderPos = Stream.Position();
  Stream.SetPosition(start);
  LoadTiffStreamParams(Stream, Params);
  Stream.SetPosition(decoderPos);
  Params.OriginalWidth = w;
  Params.OriginalHeight = h;
  Params.SetDpiX(rx >= 1 && rx < 1e6 ? int32_t(rx) : IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(ry >= 1 && ry < 1e6 ? int32_t(ry) : IEGlobalSettings().DefaultDPIY);
  int ow = w, oh = h;
  const int shift = Params.GetThumbnail() ? ThumbnailShift(w, h) : 0;
  if (shift) ow = (w + (1 << shift) - 1) >> shift, oh = (h + (1 << shift) - 1) >> shift;
  {
    TIEBitmap probe;
    const int ch = pf == ie1g || pf == ie8g || pf == ie16g ? 1 : (pf == ieCMYK ? 4 : 3);
    Params.SamplesPerPixel = ch;
    Params.BitsPerSample = IEBitsPerPixel(pf) / ch;
    Params.Width = ow;
    Params.Height = oh;
  }
  if (Preview) return true;

  // jxrlib writes whole macroblocks: give it rows padded to 16 and room for the last band.
  const size_t stride = (size_t(src->bits) * size_t(w) + 7) / 8;
  const size_t padded = (stride + 127) & ~size_t(127);
  const size_t rows = (size_t(oh) + 15) & ~size_t(15);
  if (padded * rows > TIEBitmap::AllocationLimit()) return false;
  std::vector<uint8_t> buf(padded * rows + 256);
  dec.d->WMP.wmiSCP.uAlphaMode = src->alpha ? 2 : 0;
  dec.d->WMP.wmiI.cROILeftX = 0;
  dec.d->WMP.wmiI.cROITopY = 0;
  dec.d->WMP.wmiI.cROIWidth = size_t(w);
  dec.d->WMP.wmiI.cROIHeight = size_t(h);
  dec.d->WMP.wmiI.cThumbnailWidth = size_t(ow);
  dec.d->WMP.wmiI.cThumbnailHeight = size_t(oh);
  PKRect rect = {0, 0, ow, oh};
  if (dec.d->Copy(dec.d, &rect, buf.data(), U32(padded)) != WMP_errSuccess) {
    // The library frees its decoding state only after the last row: a stream that breaks off
    // mid-image leaves it to us.
    if (dec.d->WMP.ctxSC) ImageStrDecTerm(dec.d->WMP.ctxSC);
    if (dec.d->WMP.ctxSC_Alpha) ImageStrDecTerm(dec.d->WMP.ctxSC_Alpha);
    dec.d->WMP.ctxSC = dec.d->WMP.ctxSC_Alpha = nullptr;
    return false;
  }

  TIEBitmap out;
  out.Allocate(ow, oh, decodePf);
  uint8_t* alpha = nullptr;
  const bool keepAlpha = src->alpha && decodePf == ie24RGB;
  for (int y = 0; y < oh; ++y) {
    if (keepAlpha) alpha = out.AlphaChannel().ScanLine(y);
    ConvertRow(src->kind, buf.data() + padded * size_t(y), ow, out.ScanLine(y), alpha);
  }
  if (pf != decodePf) out.ConvertToPixelFormat(pf);
  Bitmap = std::move(out);
  return true;
}

// ---- writing --------------------------------------------------------------------------------

// Passes everything to the target and remembers a write the target took short (or refused by
// throwing). The codec writes its last blocks when it is released, where no result comes back,
// and the EXIF injection rewrites the file after that: only a flag over every write can tell
// whether all of the file reached the target.
class TCheckedWriteStream : public TStream {
public:
  explicit TCheckedWriteStream(TStream& target) : t_(target) {}
  bool WriteFailed() const { return failed_; }
  int64_t Read(void* buffer, int64_t count) override { return t_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    int64_t n = 0;
    try {
      n = t_.Write(buffer, count);
    } catch (...) {
      failed_ = true;
      throw;
    }
    if (count > 0 && n != count) failed_ = true;
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return t_.Seek(offset, origin); }
  int64_t Size() override { return t_.Size(); }
  void SetSize(int64_t newSize) override {
    try {
      t_.SetSize(newSize);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

private:
  TStream& t_;
  bool failed_ = false;
};

// Grey images that the default (24-bit) load turned into RGB, when the record says the source
// had one sample: written as grey again, in a third of the room. Pixels that are no longer all
// grey (an edited image) stay colour.
bool ShouldWriteGrey(const TIEBitmap& b, const TIOParamsVals& p) {
  return b.PixelFormat() == ie24RGB && p.SamplesPerPixel == 1 && p.BitsPerSample >= 8 && b.IsGrayScale();
}

// The writer's pixel format for ours.
const GUID* WriteGuid(const TIEBitmap& b) {
  switch (b.PixelFormat()) {
    case ie1g: return &GUID_PKPixelFormatBlackWhite;
    case ie8g: return &GUID_PKPixelFormat8bppGray;
    case ie16g: return &GUID_PKPixelFormat16bppGray;
    case ie24RGB: return b.HasAlphaChannel() ? &GUID_PKPixelFormat32bppBGRA : &GUID_PKPixelFormat24bppBGR;
    case ieCMYK: return &GUID_PKPixelFormat32bppCMYK;
    case ie48RGB: return &GUID_PKPixelFormat48bppRGB;
    default: return nullptr;
  }
}

// Codec settings for a quality in 0..1 (1 or Lossless: lossless). Below 1 the quantiser follows
// a curve measured against the reference encoder's own quality setting on photographs (similar
// size and error at the same quality); at half quality and below the stronger overlap filter and
// 4:2:0 chroma take over, as the reference encoder does.
void SetQuality(CWMIStrCodecParam& p, double q, bool lossless, bool colour) {
  if (lossless || q >= 1) {
    p.uiDefaultQPIndex = 1;
    p.uiDefaultQPIndexAlpha = 1;
    p.olOverlap = OL_ONE;
    return;
  }
  q = std::clamp(q, 0.0, 1.0);
  static const struct {
    double q, qp;
  } kCurve[] = {{0, 72}, {0.1, 62}, {0.3, 52}, {0.5, 48}, {0.7, 35}, {0.8, 30}, {0.9, 18}, {0.95, 10}, {1, 2}};
  double qp = kCurve[0].qp;
  for (size_t i = 1; i < std::size(kCurve); ++i)
    if (q <= kCurve[i].q) {
      const auto& lo = kCurve[i - 1];
      const auto& hi = kCurve[i];
      qp = lo.qp + (hi.qp - lo.qp) * (q - lo.q) / (hi.q - lo.q);
      break;
    }
  p.uiDefaultQPIndex = U8(std::clamp(int(std::lround(qp)), 2, 255));
  p.uiDefaultQPIndexAlpha = 1;  // alpha stays exact
  p.olOverlap = q >= 0.5 ? OL_ONE : OL_TWO;
  if (colour && q < 0.5) p.cfColorFormat = YUV_420;
}

bool EncodeFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params) {
  const GUID* guid = WriteGuid(Bitmap);
  if (!guid || Bitmap.IsEmpty()) return false;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const bool alpha = Bitmap.PixelFormat() == ie24RGB && Bitmap.HasAlphaChannel();
  const bool colour = Bitmap.PixelFormat() == ie24RGB || Bitmap.PixelFormat() == ie48RGB;

  // The pixels as the codec takes them.
  const size_t stride = (size_t(IEBitsPerPixel(Bitmap.PixelFormat()) + (alpha ? 8 : 0)) * size_t(w) + 7) / 8;
  std::vector<uint8_t> px(stride * size_t(h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = Bitmap.ScanLine(y);
    uint8_t* d = px.data() + stride * size_t(y);
    if (alpha) {
      const uint8_t* a = Bitmap.AlphaChannel().ScanLine(y);
      for (int x = 0; x < w; ++x) std::memcpy(d + 4 * x, s + 3 * x, 3), d[4 * x + 3] = a[x];
    } else if (Bitmap.PixelFormat() == ieCMYK) {
      for (size_t x = 0; x < stride; ++x) d[x] = uint8_t(255 - s[x]);  // the codec's inks are complements
    } else {
      std::memcpy(d, s, stride);
    }
  }

  CWMIStrCodecParam scp{};
  scp.bVerbose = FALSE;
  scp.cfColorFormat = YUV_444;
  if (Bitmap.PixelFormat() == ie1g || Bitmap.PixelFormat() == ie8g || Bitmap.PixelFormat() == ie16g)
    scp.cfColorFormat = Y_ONLY;
  if (Bitmap.PixelFormat() == ieCMYK) scp.cfColorFormat = CMYK;
  scp.bdBitDepth = BD_LONG;
  scp.bfBitstreamFormat = FREQUENCY;
  scp.bProgressiveMode = TRUE;
  scp.olOverlap = OL_ONE;
  scp.cNumOfSliceMinus1H = scp.cNumOfSliceMinus1V = 0;
  scp.sbSubband = SB_ALL;
  scp.uAlphaMode = alpha ? 2 : 0;
  // A quantiser has nothing to trade on 1-bit pixels (it only flips them): those stay exact.
  SetQuality(scp, Params.HDP_ImageQuality, Params.HDP_Lossless || Bitmap.PixelFormat() == ie1g, colour);

  TWsHolder ws{MakeWs(Stream)};
  PKImageEncode* enc = nullptr;
  if (PKImageEncode_Create_WMP(&enc) != WMP_errSuccess || !enc) return false;
  const bool init = enc->Initialize(enc, ws.ws, &scp, sizeof scp) == WMP_errSuccess;
  // From here the encoder holds the stream and closes it on release (after its last writes).
  if (init) ws.ws = nullptr;
  bool ok = init && enc->SetPixelFormat(enc, *guid) == WMP_errSuccess && enc->SetSize(enc, w, h) == WMP_errSuccess &&
            enc->SetResolution(enc, Float(std::max(1, Params.DpiX())), Float(std::max(1, Params.DpiY()))) ==
                WMP_errSuccess &&
            enc->WritePixels(enc, U32(h), px.data(), U32(stride)) == WMP_errSuccess;
  enc->Release(&enc);
  return ok;
}

}  // namespace

bool IsHdPhotoAvailable() {
  // The library is linked, so the codec is there. A decoder or encoder that cannot be made
  // fails its own load or save; making a trial one here would cost every process's start-up
  // the codec's allocations (the registry asks at start-up).
  return gAvailable.load();
}
void SetHdPhotoAvailableForTests(bool Available) { gAvailable.store(Available); }

void DecodeHdPhotoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview,
                         TProgressRec& Progress) {
  HdpProgress(Progress, 0);
  const int64_t start = Stream.Position();
  bool ok = false;
  if (IsHdPhotoAvailable()) {
    try {
      ok = DecodeFrame(Stream, Bitmap, Params, Preview);
    } catch (...) {
      ok = false;
    }
  }
  try {
    Stream.SetPosition(start);
  } catch (...) {
  }
  if (!ok) Progress.Aborting = true;
  HdpProgress(Progress, 0);
}

void EncodeHdPhotoStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  if (!IsHdPhotoAvailable()) {
    Progress.Aborting = true;
    return;
  }
  HdpProgress(Progress, 0);
  TCheckedWriteStream out(Stream);
  const int64_t start = out.Position();
  TIEBitmap converted;
  TIEBitmap* src = &Bitmap;
  if (!WriteGuid(Bitmap)) {
    // Palette, float, Lab and 32-bit images have no codec format: store them as RGB.
    converted.Assign(Bitmap);
    converted.ConvertToPixelFormat(ie24RGB);
    src = &converted;
  }
  if (ShouldWriteGrey(*src, Params)) {
    TIEBitmap grey;
    grey.Assign(*src);
    grey.RemoveAlphaChannel();
    grey.ConvertToPixelFormat(ie8g);
    // Grey with alpha has no codec format here: such images stay RGB with their alpha.
    if (!src->HasAlphaChannel() || src->IsAlphaFull()) {
      converted = std::move(grey);
      src = &converted;
    }
  }
  bool ok = false;
  try {
    ok = EncodeFrame(out, *src, Params);
    if (ok) {
      const int64_t end = out.Position();
      out.SetPosition(start);
      InjectExifIntoTiff(&out, &out, {}, Params, 0, {});
      out.SetPosition(std::max(end, out.Position()));
    }
  } catch (...) {
    ok = false;
  }
  if (!ok || out.WriteFailed()) {
    Progress.Aborting = true;
    return;
  }
  HdpProgress(Progress, 0);
}

int GetHdPhotoFrameCount(const std::filesystem::path& FileName) {
  if (!IsHdPhotoAvailable()) return 0;
  try {
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    TWsHolder ws{MakeWs(fs)};
    TDecoderHolder dec;
    if (PKImageDecode_Create_WMP(&dec.d) != WMP_errSuccess) return 0;
    if (dec.d->Initialize(dec.d, ws.ws) != WMP_errSuccess) return 0;
    dec.d->fStreamOwner = FALSE;
    return dec.d->uWidth > 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void ReadHdPhoto(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                 std::unique_ptr<TIEMask>& Mask) {
  DecodeHdPhotoStream(Stream, Bitmap, Params, false, Progress);
  if (!Progress.Aborting && Bitmap.HasAlphaChannel()) {
    // Transparency travels as a mask; a fully opaque one is dropped.
    auto m = std::make_unique<TIEMask>();
    Bitmap.CopyToTIEMask(*m);
    Bitmap.RemoveAlphaChannel();
    if (!m->IsFull()) Mask = std::move(m);
  }
}

void ReadHdPhotoParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  DecodeHdPhotoStream(Stream, none, Params, true, Progress);
}

void WriteHdPhoto(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  EncodeHdPhotoStream(Stream, Bitmap, Params, Progress);
}

const TIEFormatModule& HdpFormatModule() {
  static const TIEFormatModule m = [] {
    TIEFormatModule r;
    r.FileType = ioHDP;
    r.Available = IsHdPhotoAvailable;
    r.IsStream = IsHdPhotoStream;
    r.FrameCount = GetHdPhotoFrameCount;
    r.Read = ReadHdPhoto;
    r.ReadParams = ReadHdPhotoParams;
    r.Write = WriteHdPhoto;
    return r;
  }();
  return m;
}
