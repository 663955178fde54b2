// JPEG 2000 writing: the bitmap's samples go into an OpenJPEG image (grey or RGB, with an
// opacity component when the alpha channel is not fully opaque), encoded as JP2 or code stream.
#include <algorithm>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_glue.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

bool AlphaFull(const TIEBitmap& b) {
  const TIEBitmap* a = b.AlphaChannelPtr();
  if (!a) return true;
  for (int y = 0; y < a->Height(); ++y) {
    const uint8_t* r = a->ScanLine(y);
    for (int x = 0; x < a->Width(); ++x)
      if (r[x] != 255) return false;
  }
  return true;
}

}  // namespace

void EncodeJpeg2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, int Format,
                          TProgressRec& Progress) {
  InitJasPer();
  auto fail = [&] { Progress.Aborting = true; };
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0 || (pf != ie1g && pf != ie8g && pf != ie16g && pf != ie24RGB)) return fail();
  switch (pf) {
    case ie1g: IOParams.BitsPerSample = 1; IOParams.J2000_ColorSpace = ioJ2000_GRAYLEV; break;
    case ie8g: IOParams.BitsPerSample = 8; IOParams.J2000_ColorSpace = ioJ2000_GRAYLEV; break;
    case ie16g: IOParams.BitsPerSample = 16; IOParams.J2000_ColorSpace = ioJ2000_GRAYLEV; break;
    default:
      // The caller's precision where it holds 8-bit samples: a palette image's index depth (4
      // bits for sixteen colours) would not hold its colours, so less than 8 becomes 8.
      if (IOParams.BitsPerSample < 8 || IOParams.BitsPerSample > 16) IOParams.BitsPerSample = 8;
      break;
  }
  const int bits = IOParams.BitsPerSample;
  const double m = double((1u << bits) - 1);
  const bool hasAlpha = Bitmap.HasAlphaChannel() && !AlphaFull(Bitmap);
  // A grey source that the default load turned into RGB (the record says one sample) goes back
  // to one component while its pixels are still all grey; with transparency it stays RGB, which
  // can carry the opacity component.
  const bool greyRgb = pf == ie24RGB && !hasAlpha && IOParams.SamplesPerPixel == 1 && Bitmap.IsGrayScale();
  if (greyRgb) IOParams.J2000_ColorSpace = ioJ2000_GRAYLEV;
  const bool grey = IOParams.J2000_ColorSpace == ioJ2000_GRAYLEV;
  const bool alpha = !grey && hasAlpha;
  const int n = grey ? 1 : alpha ? 4 : 3;

  opj_image_cmptparm_t cp[4] = {};
  for (int i = 0; i < n; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = OPJ_UINT32(W);
    cp[i].h = OPJ_UINT32(H);
    cp[i].prec = OPJ_UINT32(bits);
    cp[i].sgnd = 0;
  }
  TOpjImage image(opj_image_create(OPJ_UINT32(n), cp, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image) return fail();
  image->x0 = image->y0 = 0;
  image->x1 = OPJ_UINT32(W);
  image->y1 = OPJ_UINT32(H);
  if (alpha) image->comps[3].alpha = 1;

  const auto& gs = IEGlobalSettings();
  OPJ_INT32* c[4] = {};
  for (int i = 0; i < n; ++i) c[i] = image->comps[i].data;
  const TIEBitmap* a = alpha ? Bitmap.AlphaChannelPtr() : nullptr;
  for (int y = 0; y < H && !Progress.Aborting; ++y) {
    const uint8_t* row = Bitmap.ScanLine(y);
    const size_t at = size_t(y) * size_t(W);
    if (grey) {
      OPJ_INT32* d = c[0] + at;
      switch (pf) {
        case ie24RGB:
          if (greyRgb) {
            const double k = m / 255.0;
            for (int x = 0; x < W; ++x, row += 3) d[x] = OPJ_INT32(k * row[0]);
            break;
          }
          for (int x = 0; x < W; ++x, row += 3)
            d[x] = OPJ_INT32((gs.RedToGrayCoef * row[2] + gs.GreenToGrayCoef * row[1] + gs.BlueToGrayCoef * row[0]) /
                             100.0 / 255.0 * m);
          break;
        case ie8g:
          for (int x = 0; x < W; ++x) d[x] = row[x];
          break;
        case ie16g:
          for (int x = 0; x < W; ++x) d[x] = reinterpret_cast<const uint16_t*>(row)[x];
          break;
        default:
          for (int x = 0; x < W; ++x) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
          break;
      }
    } else {
      const double k = m / 255.0;
      for (int x = 0; x < W; ++x, row += 3) {
        c[0][at + size_t(x)] = OPJ_INT32(k * row[2]);
        c[1][at + size_t(x)] = OPJ_INT32(k * row[1]);
        c[2][at + size_t(x)] = OPJ_INT32(k * row[0]);
      }
      if (a) {
        const uint8_t* ar = a->ScanLine(y);
        for (int x = 0; x < W; ++x) c[3][at + size_t(x)] = OPJ_INT32(k * ar[x]);
      }
    }
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, int(int64_t(y) * 100 / H));
  }
  if (Progress.Aborting) return;

  opj_cparameters_t params;
  Jpeg2000EncoderParameters(IOParams, W, H, n, params);
  TOpjCodec codec(opj_create_compress(Format == 0 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return fail();
  SetJpeg2000Handlers(codec.get());
  if (!opj_setup_encoder(codec.get(), &params, image.get())) return fail();
  auto stream = OpenJpeg2000Stream(Stream, false);
  if (!stream) return fail();
  if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
      !opj_end_compress(codec.get(), stream.get()))
    return fail();
}
