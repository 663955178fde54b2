// JPEG 2000 reading: OpenJPEG decodes (palette, channel definitions and the component
// transform included); the glue picks the components, converts YCbCr and scales samples to the
// bitmap's 1, 8 or 16 bits.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "formats/jpeg2000/jpeg2000.h"
#include "formats/jpeg2000/jpeg2000_glue.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/plausible.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

enum class TKind { Grey, Rgb, YCbCr };

// One component as the rows of the bitmap see it: its samples and where each bitmap row and
// column falls in it (components may be subsampled or offset on the reference grid).
struct TPlane {
  const OPJ_INT32* data = nullptr;
  int w = 0;
  int prec = 8;
  uint32_t max = 255;
  int32_t offset = 0;  // added to signed samples to make them unsigned
  std::vector<int> col, row;

  // The sample as an unsigned value of prec bits.
  uint32_t At(int x, int y) const {
    int64_t v = int64_t(data[size_t(row[size_t(y)]) * size_t(w) + size_t(col[size_t(x)])]) + offset;
    return uint32_t(std::clamp<int64_t>(v, 0, max));
  }
  // Gives the pages of the rows before component row `upTo` back to the system: the samples
  // there are converted and not read again. The buffer stays allocated (and is freed by its
  // image); only its memory goes, so a large image is not held as samples and pixels at once.
  void Release(int upTo) {
    static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data + size_t(upTo) * size_t(w))) & ~(page - 1);
    const uintptr_t from = std::max(begin, released);
    if (end >= from + (uintptr_t(1) << 20)) {
      ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
      released = end;
    }
  }
  uintptr_t released = 0;
  // The sample at 8 bits: deeper samples keep their top bits; shallower ones are scaled so that
  // their top value becomes white (x17 for 4 bits), not shifted.
  uint8_t Top8(uint32_t u) const {
    return uint8_t(prec >= 8 ? u >> (prec - 8) : (uint64_t(u) * 255 + max / 2) / max);
  }
  // The sample at 16 bits (for components of more than 8 bits): their bits at the top, as the
  // OpenJPEG tools give them.
  uint16_t Top16(uint32_t u) const { return uint16_t(prec >= 16 ? u >> (prec - 16) : (u << (32 - prec)) >> 16); }
};

bool MakePlane(const opj_image_t& img, const opj_image_comp_t& c, int W, int H, TPlane& p) {
  if (!c.data || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0 || c.prec < 1 || c.prec > 31) return false;
  p.data = c.data;
  p.w = int(c.w);
  p.prec = int(c.prec);
  p.max = uint32_t((uint64_t(1) << c.prec) - 1);
  p.offset = c.sgnd ? int32_t(1u << (c.prec - 1)) : 0;
  auto map = [](std::vector<int>& m, int n, uint32_t origin, uint32_t step, uint32_t compOrigin, uint32_t size) {
    m.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      const int64_t k = int64_t((uint64_t(origin) + uint64_t(i)) / step) - int64_t(compOrigin);
      m[size_t(i)] = int(std::clamp<int64_t>(k, 0, int64_t(size) - 1));
    }
  };
  map(p.col, W, img.x0, c.dx, c.x0, c.w);
  map(p.row, H, img.y0, c.dy, c.y0, c.h);
  return true;
}

uint8_t Clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

struct TLayout {
  TKind kind = TKind::Grey;
  int colour[3] = {0, 0, 0};
  int alpha = -1;
};

// Which components make the picture, by the image's colour space; false for colour spaces
// we do not show (CMYK, e-YCC) or an image without a colour component.
bool ChooseComponents(const opj_image_t& img, TLayout& l) {
  std::vector<int> colour;
  for (OPJ_UINT32 i = 0; i < img.numcomps; ++i) {
    if (img.comps[i].alpha == 0) colour.push_back(int(i));
    else if (l.alpha < 0) l.alpha = int(i);
  }
  if (colour.empty()) return false;
  switch (img.color_space) {
    case OPJ_CLRSPC_GRAY: l.kind = TKind::Grey; break;
    case OPJ_CLRSPC_SRGB: l.kind = TKind::Rgb; break;
    case OPJ_CLRSPC_SYCC: l.kind = TKind::YCbCr; break;
    case OPJ_CLRSPC_CMYK:
    case OPJ_CLRSPC_EYCC: return false;
    default: l.kind = colour.size() >= 3 ? TKind::Rgb : TKind::Grey; break;
  }
  // A colour image needs three colour components; with fewer it is shown as grey.
  if (l.kind != TKind::Grey && colour.size() < 3) l.kind = TKind::Grey;
  for (int i = 0; i < (l.kind == TKind::Grey ? 1 : 3); ++i) l.colour[i] = colour[size_t(i)];
  return true;
}

void FillParams(TIOParamsVals& p, const opj_image_t& img, const TLayout& l, int W, int H) {
  p.SetImageCount(1);
  p.SetDpiX(IEGlobalSettings().DefaultDPIX);
  p.SetDpiY(IEGlobalSettings().DefaultDPIY);
  p.FreeColorMap();
  p.Width = p.OriginalWidth = W;
  p.Height = p.OriginalHeight = H;
  p.BitsPerSample = int32_t(img.comps[l.colour[0]].prec);
  p.SamplesPerPixel = l.kind == TKind::Grey ? 1 : 3;
}

// A palette or channel definitions of a JP2 file show only in the decoded image: for the
// parameters alone, decode its smallest resolution.
bool DecodeSmallest(opj_codec_t* codec, opj_stream_t* stream, opj_image_t* image) {
  if (opj_codestream_info_v2_t* info = opj_get_cstr_info(codec)) {
    OPJ_UINT32 res = 1;
    if (info->m_default_tile_info.tccp_info) {
      res = info->m_default_tile_info.tccp_info[0].numresolutions;
      for (OPJ_UINT32 i = 1; i < info->nbcomps; ++i)
        res = std::min(res, info->m_default_tile_info.tccp_info[i].numresolutions);
    }
    opj_destroy_cstr_info(&info);
    if (res > 1) opj_set_decoded_resolution_factor(codec, res - 1);
  }
  return opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
}

void Report(TProgressRec& Progress, int y, int H) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, int(int64_t(y) * 100 / H));
}

// The code stream's tile grid, read from its SIZ marker before the codec sets up state for every
// tile and component it declares. False when the marker cannot be found (the codec judges then).
bool ReadTileGrid(TStream& s, int64_t start, bool jp2, uint64_t& tiles, uint32_t& comps) {
  const int64_t end = s.Size();
  auto at = [&](int64_t pos, uint8_t* b, int n) {
    s.Seek(pos, soBeginning);
    return pos >= 0 && pos + n <= end && s.Read(b, n) == n;
  };
  int64_t pos = start;
  if (jp2) {
    // The top-level boxes up to the code stream's.
    for (int i = 0;; ++i) {
      uint8_t b[16];
      if (i == 64 || !at(pos, b, 8)) return false;
      uint64_t len = LoadBE32(b);
      int64_t head = 8;
      if (len == 1) {
        if (!at(pos + 8, b + 8, 8)) return false;
        len = LoadBE64(b + 8);
        head = 16;
      }
      if (std::memcmp(b + 4, "jp2c", 4) == 0) {
        pos += head;
        break;
      }
      if (len < uint64_t(head) || len > uint64_t(end - pos)) return false;
      pos += int64_t(len);
    }
  }
  uint8_t m[42];
  if (!at(pos, m, 42) || LoadBE16(m) != 0xFF4F || LoadBE16(m + 2) != 0xFF51) return false;
  const uint64_t x1 = LoadBE32(m + 8), y1 = LoadBE32(m + 12), tdx = LoadBE32(m + 24), tdy = LoadBE32(m + 28);
  const uint64_t tx0 = LoadBE32(m + 32), ty0 = LoadBE32(m + 36);
  if (tdx == 0 || tdy == 0 || tx0 >= x1 || ty0 >= y1) return false;
  tiles = ((x1 - tx0 + tdx - 1) / tdx) * ((y1 - ty0 + tdy - 1) / tdy);
  comps = LoadBE16(m + 40);
  return true;
}

// A decoder positioned after the main header: its codec, its stream over ours, and the image
// the header describes.
struct TDecoder {
  TOpjStream stream;
  TOpjCodec codec;
  TOpjImage image;
};

bool OpenDecoder(TStream& Stream, int64_t Start, bool Jp2, TDecoder& d) {
  d = {};
  Stream.Seek(Start, soBeginning);
  d.stream = OpenJpeg2000Stream(Stream, true);
  d.codec.reset(opj_create_decompress(Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!d.stream || !d.codec) return false;
  SetJpeg2000Handlers(d.codec.get());
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(d.codec.get(), &dp)) return false;
  // A code stream that ends early fails instead of decoding its missing tiles as blank.
  opj_decoder_set_strict_mode(d.codec.get(), OPJ_TRUE);
  opj_image_t* raw = nullptr;
  const bool header = opj_read_header(d.stream.get(), d.codec.get(), &raw);
  d.image.reset(raw);
  return header && d.image && d.image->numcomps > 0 && d.image->x1 > d.image->x0 && d.image->y1 > d.image->y0;
}

// The codec keeps a 32-bit sample per component and pixel of what it decodes. A stream of
// several tiles is decoded a band of tile rows at a time, of about this size (a row of tiles at
// least); each band is converted and freed before the next. A single tile is decoded whole
// (the codec's decoding of parts of a tile costs far more time and memory than it saves) and its
// samples are released as they are converted.
constexpr uint64_t kBandBytes = uint64_t(16) << 20;
int gBandRowsForTests = 0;

// The bands' first rows on the reference grid, ending with the image's bottom. Bands hold whole
// rows of tiles, so no tile is decoded twice, and start on rows every subsampled component has,
// so each band's component rows are exactly its bitmap rows' samples.
std::vector<uint32_t> PlanBands(opj_codec_t* codec, const opj_image_t& img) {
  const uint32_t y0 = img.y0, y1 = img.y1;
  std::vector<uint32_t> starts{y0};
  uint64_t tileH = 0, tileY0 = 0;
  if (opj_codestream_info_v2_t* info = opj_get_cstr_info(codec)) {
    if (uint64_t(info->tw) * info->th > 1) tileH = info->tdy, tileY0 = info->ty0;
    opj_destroy_cstr_info(&info);
  }
  uint64_t step = 1;  // every component's vertical subsampling divides a band's start
  for (OPJ_UINT32 i = 0; i < img.numcomps && step <= 256; ++i)
    step = std::lcm(step, uint64_t(std::max<OPJ_UINT32>(1, img.comps[i].dy)));
  if (tileH && step <= 256) {
    const uint64_t rowBytes = uint64_t(img.x1 - img.x0) * img.numcomps * 4;
    const uint64_t rows = gBandRowsForTests > 0 ? uint64_t(gBandRowsForTests) : kBandBytes / rowBytes;
    const uint64_t k = std::max<uint64_t>(1, rows / tileH) * tileH;
    for (uint64_t y = tileY0 + k; y < y1; y += k)
      if (y > y0 && y % step == 0) starts.push_back(uint32_t(y));
  }
  starts.push_back(y1);
  return starts;
}

}  // namespace

void SetJpeg2000BandRowsForTests(int Rows) { gBandRowsForTests = Rows; }

void DecodeJpeg2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview,
                          TProgressRec& Progress, std::unique_ptr<TIEMask>* Mask) {
  InitJasPer();
  const bool jp2 = IsJp2Stream(Stream);
  if (!jp2 && !IsJ2kStream(Stream)) {
    Progress.Aborting = true;
    return;
  }
  auto fail = [&] { Progress.Aborting = true; };
  const int64_t start = Stream.Position();
  const int64_t coded = std::max<int64_t>(0, Stream.Size() - start);
  // Every tile takes a tile-part header (14 bytes at least) in the data, and the codec keeps a
  // few kilobytes of state per tile and component: a short stream may not declare thousands.
  uint64_t tiles = 0;
  uint32_t comps = 0;
  if (ReadTileGrid(Stream, start, jp2, tiles, comps) &&
      (tiles > uint64_t(coded) / 14 + 1 || tiles * std::max<uint32_t>(comps, 1) > TIEBitmap::AllocationLimit() / 2048))
    return fail();
  TDecoder dec;
  if (!OpenDecoder(Stream, start, jp2, dec)) return fail();
  const opj_image_t& head = *dec.image;
  const uint64_t w64 = head.x1 - head.x0, h64 = head.y1 - head.y0;
  // The codec holds 32-bit samples of every component (of a band of rows, with a full row of
  // tiles at least): refuse what we would refuse to hold.
  if (w64 > 0x7FFFFFFF || h64 > 0x7FFFFFFF || w64 > TIEBitmap::AllocationLimit() / h64 / head.numcomps / 4) {
    IEReportTooLarge(w64, h64, uint64_t(coded));
    return fail();
  }
  const int W = int(w64), H = int(h64);
  // Real images, even at extreme compression, stay below a few thousand pixels per byte;
  // only synthetic flat ones go further. A few hundred bytes may not claim gigabytes.
  if (!Preview && !IEPlausibleImage(w64, h64, uint64_t(coded), 65536)) return fail();

  if (Preview) {
    // Where even that fails (a damaged tile), the header's view of the components stands.
    if (jp2) DecodeSmallest(dec.codec.get(), dec.stream.get(), dec.image.get());
    TLayout l;
    if (!ChooseComponents(*dec.image, l)) return fail();
    FillParams(IOParams, *dec.image, l, W, H);
    return;
  }

  const std::vector<uint32_t> bands = PlanBands(dec.codec.get(), head);
  const uint32_t X0 = head.x0, X1 = head.x1, Y0 = head.y0;
  TLayout l;
  TIEPixelFormat pf = ie24RGB;
  int prec = 0;
  std::unique_ptr<TIEMask> mask;
  for (size_t b = 0; b + 1 < bands.size() && !Progress.Aborting; ++b) {
    // Each band has a decoder of its own: a JP2 file's palette and channel definitions are
    // applied once per decoder, so one decoder cannot be asked twice.
    if (b > 0 && !OpenDecoder(Stream, start, jp2, dec)) return fail();
    if (bands.size() > 2 &&
        !opj_set_decode_area(dec.codec.get(), dec.image.get(), OPJ_INT32(X0), OPJ_INT32(bands[b]), OPJ_INT32(X1),
                             OPJ_INT32(bands[b + 1])))
      return fail();
    if (!opj_decode(dec.codec.get(), dec.stream.get(), dec.image.get()) ||
        !opj_end_decompress(dec.codec.get(), dec.stream.get()))
      return fail();
    // The codec's own state (coded data, code blocks) goes before the pixels are made.
    const TOpjImage image = std::move(dec.image);
    dec = {};
    opj_image_t* img = image.get();
    TLayout bl;
    if (!ChooseComponents(*img, bl)) return fail();
    if (b == 0) {
      l = bl;
      FillParams(IOParams, *img, l, W, H);
    } else if (bl.kind != l.kind || bl.alpha != l.alpha || !std::equal(l.colour, l.colour + 3, bl.colour)) {
      return fail();
    }
    const int by = int(bands[b] - Y0), bh = int(bands[b + 1] - bands[b]);
    const int used = l.kind == TKind::Grey ? 1 : 3;
    TPlane plane[3];
    for (int i = 0; i < used; ++i)
      if (!MakePlane(*img, img->comps[l.colour[i]], W, bh, plane[i])) return fail();
    if (b == 0) {
      prec = plane[0].prec;
      if (l.kind == TKind::Grey) pf = prec == 1 ? ie1g : prec == 8 ? ie8g : prec > 8 ? ie16g : ie24RGB;
      if (!Bitmap.TryAllocate(W, H, pf)) return fail();
    } else if (plane[0].prec != prec) {
      return fail();
    }
    // The opacity component comes back as the transparency mask.
    TPlane a;
    const bool alpha = Mask && l.alpha >= 0 && MakePlane(*img, img->comps[l.alpha], W, bh, a);
    if (alpha && !mask) {
      mask = std::make_unique<TIEMask>();
      mask->Allocate(W, H);
    }
    for (int y = 0; y < bh && !Progress.Aborting; ++y) {
      uint8_t* row = Bitmap.ScanLine(by + y);
      if (l.kind == TKind::Rgb) {
        for (int x = 0; x < W; ++x, row += 3) {
          row[2] = plane[0].Top8(plane[0].At(x, y));
          row[1] = plane[1].Top8(plane[1].At(x, y));
          row[0] = plane[2].Top8(plane[2].At(x, y));
        }
      } else if (l.kind == TKind::YCbCr) {
        for (int x = 0; x < W; ++x, row += 3) {
          const int Y = plane[0].Top8(plane[0].At(x, y));
          const int cb = plane[1].Top8(plane[1].At(x, y)), cr = plane[2].Top8(plane[2].At(x, y));
          row[2] = Clamp8(Y + CrToR[cr]);
          row[1] = Clamp8(Y + CbToG[cb] + CrToG[cr]);
          row[0] = Clamp8(Y + CbToB[cb]);
        }
      } else if (pf == ie1g) {
        std::fill_n(row, Bitmap.Rowlen(), uint8_t(0));
        for (int x = 0; x < W; ++x)
          if (plane[0].Top8(plane[0].At(x, y))) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      } else if (pf == ie8g) {
        for (int x = 0; x < W; ++x) row[x] = plane[0].Top8(plane[0].At(x, y));
      } else if (pf == ie16g) {
        auto* r16 = reinterpret_cast<uint16_t*>(row);
        for (int x = 0; x < W; ++x) r16[x] = plane[0].Top16(plane[0].At(x, y));
      } else {
        for (int x = 0; x < W; ++x, row += 3) row[0] = row[1] = row[2] = plane[0].Top8(plane[0].At(x, y));
      }
      if (alpha) {
        uint8_t* m = mask->ScanLine(by + y);
        for (int x = 0; x < W; ++x) m[x] = a.Top8(a.At(x, y));
      }
      // Component rows above the next bitmap row's are done with.
      if (y + 1 < bh) {
        for (int i = 0; i < used; ++i) plane[i].Release(plane[i].row[size_t(y + 1)]);
        if (alpha) a.Release(a.row[size_t(y + 1)]);
      }
      Report(Progress, by + y, H);
    }
  }
  if (Progress.Aborting) return;
  if (mask && !mask->IsFull()) *Mask = std::move(mask);
}
