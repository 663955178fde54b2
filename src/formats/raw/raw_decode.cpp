// The camera raw reader: metadata, LibRaw's identification and processing on our stream, then
// our own output stage.
#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/raw/raw.h"
#include "formats/raw/raw_output.h"
#include "imageio/tiff/tiff_exif.h"
#include "platform/imageproc.h"
#include "platform/settings.h"

namespace {

// LibRaw reads through this adapter over our stream; positions count from where the stream
// stood when the adapter was made. It never throws into LibRaw: a failing stream reads as EOF.
class TRawDataStream : public LibRaw_abstract_datastream {
public:
  explicit TRawDataStream(TStream& s) : s_(s), base_(s.Position()) {
    try {
      size_ = std::max<int64_t>(s.Size() - base_, 0);
    } catch (...) {
      size_ = 0;
    }
  }
  int valid() override { return 1; }
  int read(void* ptr, size_t size, size_t nmemb) override {
    if (size == 0 || nmemb == 0) return 0;
    const int64_t want = int64_t(std::min<uint64_t>(uint64_t(size) * nmemb, uint64_t(INT32_MAX)));
    int64_t got = 0;
    try {
      // A buffered stream may hand out less than asked while more is there.
      while (got < want) {
        const int64_t n = s_.Read(static_cast<uint8_t*>(ptr) + got, want - got);
        if (n <= 0) break;
        got += n;
      }
    } catch (...) {
    }
    // Partial items count, as LibRaw's own memory stream counts them.
    return int((got + int64_t(size) - 1) / int64_t(size));
  }
  int seek(INT64 o, int whence) override {
    int64_t p = 0;
    switch (whence) {
      case SEEK_SET: p = o; break;
      case SEEK_CUR: p = tell() + o; break;
      case SEEK_END: p = size_ + o; break;
      default: return -1;
    }
    p = std::clamp<int64_t>(p, 0, size_);
    try {
      s_.SetPosition(base_ + p);
    } catch (...) {
      return -1;
    }
    return 0;
  }
  INT64 tell() override {
    try {
      return s_.Position() - base_;
    } catch (...) {
      return size_;
    }
  }
  INT64 size() override { return size_; }
  int get_char() override {
    uint8_t c;
    return read(&c, 1, 1) == 1 ? c : -1;
  }
  char* gets(char* str, int sz) override {
    if (sz < 1) return nullptr;
    int n = 0;
    while (n < sz - 1) {
      const int c = get_char();
      if (c < 0) break;
      str[n++] = char(c);
      if (c == '\n') break;
    }
    str[n] = 0;
    return n ? str : nullptr;
  }
  int scanf_one(const char* fmt, void* val) override {
    // One whitespace-separated token, parsed with the caller's format.
    int c;
    while ((c = get_char()) >= 0 && std::isspace(c)) {
    }
    if (c < 0) return -1;
    char tok[64];
    int n = 0;
    while (c >= 0 && !std::isspace(c) && c != 0 && n < 63) {
      tok[n++] = char(c);
      c = get_char();
    }
    tok[n] = 0;
    return std::sscanf(tok, fmt, val);
  }
  int eof() override { return tell() >= size_; }
  void* make_jas_stream() override { return nullptr; }

private:
  TStream& s_;
  int64_t base_;
  int64_t size_ = 0;
};

struct TRawProgressCtx {
  TProgressRec* Progress = nullptr;
};

int RawProgressCallback(void* data, enum LibRaw_progress, int, int) {
  auto* ctx = static_cast<TRawProgressCtx*>(data);
  return ctx && ctx->Progress && ctx->Progress->Aborting ? 1 : 0;
}

void Report(TProgressRec& p, int per) {
  if (p.fOnProgress) p.fOnProgress(p.Sender, per);
}

std::string CField(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// Identification on a fresh LibRaw; the datastream must outlive it.
bool Identify(LibRaw& raw, TRawDataStream& ds) {
  raw.recycle();
  return raw.open_datastream(&ds) == LIBRAW_SUCCESS && raw.imgdata.sizes.width > 0 &&
         raw.imgdata.sizes.height > 0;
}

void SetDecoderOptions(LibRaw& raw, const TIOParamsVals& p, bool halfSize) {
  libraw_output_params_t& o = raw.imgdata.params;
  o.half_size = halfSize ? 1 : 0;
  o.four_color_rgb = p.RAW_FourColorRGB ? 1 : 0;
  o.user_qual = (p.RAW_QuickInterpolate || halfSize) ? 0 : 1;  // bilinear or VNG
  o.use_auto_wb = p.RAW_UseAutoWB ? 1 : 0;
  o.use_camera_wb = p.RAW_UseCameraWB ? 1 : 0;
  o.use_fuji_rotate = 0;  // the SuperCCD turn is ours, and so is the aspect stretch
  o.output_bps = 16;
  // Red and blue scales multiply the white balance in effect: the camera's when asked for and
  // known, else the daylight multipliers.
  if ((p.RAW_RedScale != 1 || p.RAW_BlueScale != 1) && p.RAW_RedScale > 0 && p.RAW_BlueScale > 0) {
    const float* base = raw.imgdata.color.pre_mul;
    if (p.RAW_UseCameraWB && raw.imgdata.color.cam_mul[0] > 0 && raw.imgdata.color.cam_mul[1] > 0)
      base = raw.imgdata.color.cam_mul;
    float mul[4];
    for (int c = 0; c < 4; ++c) mul[c] = base[c];
    if (mul[3] <= 0) mul[3] = mul[1];
    if (mul[0] > 0 && mul[1] > 0 && mul[2] > 0) {
      mul[0] *= float(p.RAW_RedScale);
      mul[2] *= float(p.RAW_BlueScale);
      for (int c = 0; c < 4; ++c) o.user_mul[c] = mul[c];
    }
  }
}

void DecodeRaw(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, bool Preview, TProgressRec& Progress) {
  TIEBufferedReadStream bs(Stream, 65536, IEGlobalSettings().UseRelativeStreams);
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

  TRawDataStream ds(bs);  // made first: LibRaw must go before the stream it reads
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  TRawProgressCtx ctx{&Progress};
  raw->set_progress_handler(RawProgressCallback, &ctx);
  if (!Identify(*raw, ds)) {
    Progress.Aborting = true;
    return;
  }
  const libraw_iparams_t& id = raw->imgdata.idata;
  const libraw_image_sizes_t& sz = raw->imgdata.sizes;
  Params.RAW_Camera = CField(id.make, sizeof id.make) + " " + CField(id.model, sizeof id.model) + " " +
                      CField(raw->imgdata.color.model2, sizeof raw->imgdata.color.model2);
  Params.SetDpiX(IEGlobalSettings().DefaultDPIX);
  Params.SetDpiY(IEGlobalSettings().DefaultDPIY);
  Params.FreeColorMap();
  Params.OriginalWidth = sz.width;
  Params.OriginalHeight = sz.height;
  Params.BitsPerSample = Params.IsNativePixelFormat ? 16 : 8;
  Params.SamplesPerPixel = 3;
  const auto aspect = RawAspectFactors(sz.pixel_aspect);
  const bool halfSize = Params.RAW_HalfSize && id.filters != 0;
  {
    // What the full read delivers (before any SuperCCD turn).
    const int t = (id.filters != 0 && !halfSize) ? 1 : 0;
    const int iw = halfSize ? (sz.width + 1) >> 1 : sz.width, ih = halfSize ? (sz.height + 1) >> 1 : sz.height;
    Params.Width = std::max(iw - 2 * t, 0) * aspect[0];
    Params.Height = std::max(ih - 2 * t, 0) * aspect[1];
  }
  if (Preview) return;

  SetDecoderOptions(*raw, Params, halfSize);
  if (raw->unpack() != LIBRAW_SUCCESS || Progress.Aborting) {
    Progress.Aborting = true;
    return;
  }
  Report(Progress, 70);
  if (raw->dcraw_process() != LIBRAW_SUCCESS || Progress.Aborting || !raw->imgdata.image) {
    Progress.Aborting = true;
    return;
  }
  Report(Progress, 85);
  Params.SetImageCount(1);

  const int iw = raw->imgdata.sizes.iwidth, ih = raw->imgdata.sizes.iheight;
  const int t = (raw->imgdata.idata.filters != 0 && !halfSize) ? 1 : 0;
  auto* image = raw->imgdata.image;
  const auto hist = RawBrightnessIndex(image, size_t(iw) * size_t(ih));
  const bool fuji = CField(id.make, sizeof id.make) == "FUJIFILM";
  const int white = RawWhiteLevel(hist, iw, ih, fuji ? 0.005 : 0.01);
  const bool native = Params.IsNativePixelFormat;
  const auto curve = RawToneCurve(Params.RAW_Gamma, bright, white, native);
  if (!RawOutputBitmap(image, iw, ih, t, aspect[0], aspect[1], native, curve, Bitmap)) {
    Progress.Aborting = true;
    return;
  }
  raw->recycle();
  Report(Progress, 90);
  if (raw->is_fuji_rotated()) {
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
    TIEBufferedReadStream bs(Stream, 65536, true);
    TRawDataStream ds(bs);
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    yes = Identify(*raw, ds);
    raw->recycle();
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
  static const TIEFormatModule m = [] {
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
