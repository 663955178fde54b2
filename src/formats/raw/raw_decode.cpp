// The camera raw reader: metadata, LibRaw's identification and processing on our stream (LibRaw
// in the raw back-end module), then our own output stage.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "backends/raw_backend.h"

#include "formats/raw/raw.h"
#include "formats/raw/raw_output.h"
#include "imageio/tiff/tiff_exif.h"
#include "platform/backend_loader.h"
#include "platform/imageproc.h"
#include "platform/settings.h"

namespace {

// LibRaw lives in a back-end module, loaded by the first camera file (or by detection, which
// asks it last); null when the module is missing: the file then does not load.
const TIERawBackend* Backend() {
  return static_cast<const TIERawBackend*>(LoadBackendModule("raw", BRIMOVA_RAW_BACKEND_VERSION));
}

// LibRaw reads our stream through these callbacks; positions count from where the stream stood
// when the source was made. They never throw into LibRaw: a failing stream reads as EOF.
class TRawSource {
public:
  explicit TRawSource(TStream& s) : s_(s), base_(s.Position()) {
    try {
      size_ = std::max<int64_t>(s.Size() - base_, 0);
    } catch (...) {
      size_ = 0;
    }
    src_ = TIERawSource{this, size_, Read, Seek, Tell};
  }
  TIERawSource* Source() { return &src_; }

private:
  static int64_t Read(void* user, void* buf, int64_t count) {
    auto* r = static_cast<TRawSource*>(user);
    try {
      return r->s_.Read(buf, count);
    } catch (...) {
      return 0;
    }
  }
  static int Seek(void* user, int64_t pos) {
    auto* r = static_cast<TRawSource*>(user);
    try {
      r->s_.SetPosition(r->base_ + pos);
      return 0;
    } catch (...) {
      return -1;
    }
  }
  static int64_t Tell(void* user) {
    auto* r = static_cast<TRawSource*>(user);
    try {
      return r->s_.Position() - r->base_;
    } catch (...) {
      return r->size_;
    }
  }

  TStream& s_;
  int64_t base_;
  int64_t size_ = 0;
  TIERawSource src_{};
};

struct DecoderCloser {
  const TIERawBackend* b;
  void operator()(TIERawDecoder* d) const { b->Destroy(d); }
};
using DecoderPtr = std::unique_ptr<TIERawDecoder, DecoderCloser>;

// Making a decoder clears a large object, and detection asks every stream no other test took:
// each thread keeps one decoder, lent out while in use (a nested request gets a new one) and
// recycled when handed back.
class TLentDecoder {
public:
  explicit TLentDecoder(const TIERawBackend* b) : b_(b) {
    if (!b_) return;
    DecoderPtr& kept = Kept();
    if (kept && kept.get_deleter().b == b_)
      d_ = std::move(kept);
    else
      d_ = DecoderPtr(b_->Create(), DecoderCloser{b_});
  }
  ~TLentDecoder() {
    if (!d_) return;
    b_->Recycle(d_.get());
    DecoderPtr& kept = Kept();
    if (!kept) kept = std::move(d_);
  }
  TLentDecoder(const TLentDecoder&) = delete;
  TLentDecoder& operator=(const TLentDecoder&) = delete;
  TIERawDecoder* get() const { return d_.get(); }
  explicit operator bool() const { return bool(d_); }

private:
  static DecoderPtr& Kept() {
    thread_local DecoderPtr kept(nullptr, DecoderCloser{nullptr});
    return kept;
  }
  const TIERawBackend* b_;
  DecoderPtr d_{nullptr, DecoderCloser{nullptr}};
};

int CancelRaw(void* user) { return static_cast<TProgressRec*>(user)->Aborting ? 1 : 0; }

void Report(TProgressRec& p, int per) {
  if (p.fOnProgress) p.fOnProgress(p.Sender, per);
}

std::string CField(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

TIERawOptions DecoderOptions(const TIERawInfo& info, const TIOParamsVals& p, bool halfSize) {
  TIERawOptions o{};
  o.HalfSize = halfSize ? 1 : 0;
  o.FourColorRgb = p.RAW_FourColorRGB ? 1 : 0;
  o.UserQual = (p.RAW_QuickInterpolate || halfSize) ? 0 : 1;  // bilinear or VNG
  o.UseAutoWb = p.RAW_UseAutoWB ? 1 : 0;
  o.UseCameraWb = p.RAW_UseCameraWB ? 1 : 0;
  // Red and blue scales multiply the white balance in effect: the camera's when asked for and
  // known, else the daylight multipliers.
  if ((p.RAW_RedScale != 1 || p.RAW_BlueScale != 1) && p.RAW_RedScale > 0 && p.RAW_BlueScale > 0) {
    const float* base = info.PreMul;
    if (p.RAW_UseCameraWB && info.CamMul[0] > 0 && info.CamMul[1] > 0) base = info.CamMul;
    float mul[4];
    for (int c = 0; c < 4; ++c) mul[c] = base[c];
    if (mul[3] <= 0) mul[3] = mul[1];
    if (mul[0] > 0 && mul[1] > 0 && mul[2] > 0) {
      mul[0] *= float(p.RAW_RedScale);
      mul[2] *= float(p.RAW_BlueScale);
      o.HasUserMul = 1;
      for (int c = 0; c < 4; ++c) o.UserMul[c] = mul[c];
    }
  }
  return o;
}

void DecodeRaw(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview, TProgressRec& Progress) {
  // One page of read-ahead: it serves the metadata's small reads and the byte-at-a-time reading of
  // compressed sensor data, while reads of a page or more (rows of uncompressed data) go straight
  // to the caller's memory. It lives through the decode, whose peak it would add to.
  TIEBufferedReadStream bs(Stream, 4096, IEGlobalSettings().UseRelativeStreams);
  const int64_t start = bs.Position();

  // Metadata: EXIF of a TIFF structure near the start, else the CIFF heap.
  const int64_t tiff = FindTiffHeader(bs);
  if (tiff >= 0) {
    bs.SetPosition(start + tiff);
    LoadExifFromTiffStream(bs, Params, true);
  } else {
    ReadCiffInfo(bs, Params);
  }
  bs.SetPosition(start);
  const bool haveThumb = Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty();
  const double bright = (Params.RAW_AutoAdjustColors && haveThumb) ? 0.5 : Params.RAW_Bright;

  const TIERawBackend* backend = Backend();
  if (!backend) {
    Progress.Aborting = true;
    return;
  }
  TRawSource source(bs);  // made first: the decoder must go before the stream it reads
  TLentDecoder raw(backend);
  TIERawInfo info{};
  if (!raw) {
    Progress.Aborting = true;
    return;
  }
  backend->SetCancel(raw.get(), CancelRaw, &Progress);
  if (!backend->Identify(raw.get(), source.Source(), &info)) {
    Progress.Aborting = true;
    return;
  }
  Params.RAW_Camera = CField(info.Make, sizeof info.Make) + " " + CField(info.Model, sizeof info.Model) + " " +
                      CField(info.Model2, sizeof info.Model2);
  Params.SetDpiX(IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(IEGlobalSettings().DefaultDPIY);
  Params.FreeColorMap();
  Params.OriginalWidth = info.Width;
  Params.OriginalHeight = info.Height;
  Params.BitsPerSample = Params.IsNativePixelFormat ? 16 : 8;
  Params.SamplesPerPixel = 3;
  const auto aspect = RawAspectFactors(info.PixelAspect);
  const bool halfSize = Params.RAW_HalfSize && info.Filters != 0;
  {
    // What the full read delivers (before any SuperCCD turn).
    const int t = (info.Filters != 0 && !halfSize) ? 1 : 0;
    const int iw = halfSize ? (info.Width + 1) >> 1 : info.Width;
    const int ih = halfSize ? (info.Height + 1) >> 1 : info.Height;
    Params.Width = std::max(iw - 2 * t, 0) * aspect[0];
    Params.Height = std::max(ih - 2 * t, 0) * aspect[1];
  }
  if (Preview) return;

  const TIERawOptions options = DecoderOptions(info, Params, halfSize);
  if (!backend->Unpack(raw.get(), &options) || Progress.Aborting) {
    Progress.Aborting = true;
    return;
  }
  Report(Progress, 70);
  uint16_t(*image)[4] = nullptr;
  int iw = 0, ih = 0;
  if (!backend->Process(raw.get(), &image, &iw, &ih) || Progress.Aborting || !image) {
    Progress.Aborting = true;
    return;
  }
  Report(Progress, 85);
  Params.SetImageCount(1);

  const int t = (info.Filters != 0 && !halfSize) ? 1 : 0;
  const auto hist = RawBrightnessIndex(image, size_t(iw) * size_t(ih));
  const bool fuji = CField(info.Make, sizeof info.Make) == "FUJIFILM";
  const int white = RawWhiteLevel(hist, iw, ih, fuji ? 0.005 : 0.01);
  const bool native = Params.IsNativePixelFormat;
  const auto curve = RawToneCurve(Params.RAW_Gamma, bright, white, native);
  // The image is not read again after this (it is freed next): its rows are released as the
  // bitmap fills, which keeps the decode's peak memory at about the image alone.
  if (!RawOutputBitmap(image, iw, ih, t, aspect[0], aspect[1], native, curve, Bitmap, true)) {
    Progress.Aborting = true;
    return;
  }
  backend->Recycle(raw.get());
  Report(Progress, 90);
  if (backend->IsFujiRotated(raw.get())) {
    if (native)
      FujiRotate48(Bitmap);
    else
      FujiRotate24(Bitmap);
  }
  if (Params.RAW_AutoAdjustColors && haveThumb && Params.EXIF_Bitmap->PixelFormat() == ie24RGB &&
      Bitmap.PixelFormat() == ie24RGB)
    IEMatchHistogram(Bitmap, *Params.EXIF_Bitmap);
  Params.Width = Bitmap.Width();
  Params.Height = Bitmap.Height();
  Report(Progress, 100);
}

}  // namespace

void DecodeCameraRawStream(TStream& InputStream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview,
                           TProgressRec& Progress) {
  if (Params.RAW_GetExifThumbnail() && !Preview) {
    // The embedded thumbnail, when there is one, saves the whole decode.
    const int64_t start = InputStream.Position();
    if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
    Params.EXIF_Bitmap->FreeImage();
    Params.SetRAW_GetExifThumbnail(false);
    bool inner = false;
    TProgressRec quiet(inner);
    try {
      DecodeRaw(InputStream, Bitmap, Params, true, quiet);
    } catch (...) {
      Params.SetRAW_GetExifThumbnail(true);
      throw;
    }
    Params.SetRAW_GetExifThumbnail(true);
    if (!Params.EXIF_Bitmap->IsEmpty()) {
      Bitmap.Assign(*Params.EXIF_Bitmap);
      Params.Width = Bitmap.Width();
      Params.Height = Bitmap.Height();
      Params.BitsPerSample = 8;
      Params.SamplesPerPixel = Bitmap.ChannelCount();
      return;
    }
    InputStream.SetPosition(start);
  }
  DecodeRaw(InputStream, Bitmap, Params, Preview, Progress);
}

bool IsCameraRawStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  bool yes = false;
  try {
    const TIERawBackend* backend = Backend();
    // Most streams asked are small and refused at once: the buffer need not outgrow them.
    const int64_t left = Stream.Size() - start;
    TIEBufferedReadStream bs(Stream, int(std::clamp<int64_t>(left, 512, 65536)), true);
    TRawSource source(bs);
    TLentDecoder raw(backend);
    TIERawInfo info{};
    yes = raw && backend->Identify(raw.get(), source.Source(), &info);
  } catch (...) {
    yes = false;
  }
  Stream.SetPosition(start);
  return yes;
}

void ReadCameraRaw(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                   std::unique_ptr<TIEMask>&) {
  DecodeCameraRawStream(Stream, Bitmap, Params, false, Progress);
}

void ReadCameraRawParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  DecodeCameraRawStream(Stream, none, Params, true, Progress);
}

void ReadCrwJpeg(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                 std::unique_ptr<TIEMask>&) {
  if (!ReadCiffInfoFromFile(Bitmap, Stream)) {
    Progress.Aborting = true;
    return;
  }
  Params.Width = Bitmap.Width();
  Params.Height = Bitmap.Height();
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = 3;
}

const TIEFormatModule& RawFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule r;
    r.FileType = ioRAW;
    r.IsStream = IsCameraRawStream;
    r.Read = ReadCameraRaw;
    r.ReadParams = ReadCameraRawParams;
    r.ReadEmbeddedJpeg = ReadCrwJpeg;
    return r;
  }();
  return m;
}
