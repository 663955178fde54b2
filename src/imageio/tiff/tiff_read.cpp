// The TIFF reader: header, directory chain, SubIFD, EXIF/GPS/Interop directories, tags to
// parameters, pixel format and mask; the pixels themselves are decoded in tiff_strips.cpp.
#include <algorithm>
#include <cmath>

#include "imageio/metadata/annotations.h"
#include "imageio/tiff/tiff_exif.h"
#include "imageio/metadata/icc.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff.h"
#include "platform/exceptions.h"
#include "platform/failure.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace {

// Only the Group 3 code looks at `t4`: bit 0 selects two-dimensional coding, so c = 3 with t4 = 5
// gives 5 & 1 = 1 and ioTIFF_G3FAX2D. An unlisted code does not fail here; the page is refused
// later, when its pixels are about to be decoded.
TIOTIFFCompression CompressionToParam(int c, int t4) {
  switch (c) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return (t4 & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 8: return ioTIFF_DEFLATE;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

// Opens directory 0 at `offset` with the main reader's byte order, layout and base: a BigTIFF's
// EXIF directory is a BigTIFF directory, and a TIFF inside a larger stream counts every offset
// from its own header.
bool OpenSubIfd(TIETIFFIFDReader& sub, const TIETIFFIFDReader& main, int64_t offset) {
  sub.Clear();
  sub.Stream = main.Stream;
  sub.LittleEndian = main.LittleEndian;
  sub.IsBigTIFF = main.IsBigTIFF;
  sub.DataPosSize = main.DataPosSize;
  sub.StreamBase = main.StreamBase;
  int count = 0;
  // Offset 0 stands for a missing pointer tag. On failure the reader is cleared again, so callers
  // may ignore the result and simply find no tags.
  if (offset <= 0 || !sub.ReadIFD(0, count, offset)) {
    sub.Clear();
    return false;
  }
  return true;
}

}  // namespace

// Each call gets a fresh context, so no tag or buffer carries over from one page to the next. The
// page index comes from IOParams, the directory count goes back in `numi`, and failure shows only
// in Progress.Aborting. ReadStream takes the same flags in a different order, and swapped bools
// would still compile.
void DecodeTiffStream(TIEBitmap* Bitmap, TStream& Stream, int& numi, const TTIFFHeader* ProvidedHeader,
                      bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                      std::unique_ptr<TIEMask>& AlphaChannel, bool Preview, TProgressRec& Progress,
                      TIOParamsVals& IOParams) {
  auto ctx = std::make_unique<TTIFFReaderContext>();
  ctx->ReadStream(Bitmap, Stream, numi, IOParams, Progress, Preview, AlphaChannel, TranslateBase, IgnoreAlpha,
                  IsExifThumb, IsEXIFData, ProvidedHeader);
}

// Runs ReadPage and turns the two out-of-memory exceptions into an aborted read; other exceptions
// pass on to the caller.
void TTIFFReaderContext::ReadStream(TIEBitmap* Bitmap, TStream& Stream, int& numi, TIOParamsVals& IOParams,
                                    TProgressRec& Progress, bool Preview, std::unique_ptr<TIEMask>& Mask,
                                    bool TranslateBase, bool IgnoreAlphaArg, bool IsExifThumb, bool IsEXIFData,
                                    const TTIFFHeader* ProvidedHeader) {
  try {
    ReadPage(Bitmap, Stream, numi, IOParams, Progress, Preview, Mask, TranslateBase, IsExifThumb, IsEXIFData,
             ProvidedHeader, IgnoreAlphaArg);
  } catch (const EIEOutOfMemory&) {
    Progress.Aborting = true;
  } catch (const std::bad_alloc&) {
    Progress.Aborting = true;
  }
  // The colour profile, on every way out: a transform the decoders used is released. (The
  // bitmap carries no profile of its own here; the record's input profile stands for it.)
  (void)Bitmap;
  (void)Preview;
  // This has to wait until ReadPage is done, because the row converters reach the profile through
  // the same parameters record.
  if (IOParams.HasInputICCProfile() && IOParams.InputICCProfile().IsTransforming())
    IOParams.InputICCProfile().FreeTransform();
}

// Works in a fixed order: header, directories, tags into members, members into `P`, then
// allocation, pixels and orientation. A step that fails sets Progress.Aborting and returns, so a
// page refused after step 12 still leaves its parameters in `P`.
void TTIFFReaderContext::ReadPage(TIEBitmap* Bitmap, TStream& Strm, int& numi, TIOParamsVals& P, TProgressRec& Progress,
                                  bool Preview, std::unique_ptr<TIEMask>& Mask, bool TranslateBase,
                                  bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader,
                                  bool IgnoreAlphaArg) {
  numi = 0;
  RefParams = &P;
  Stream = &Strm;
  MainIFD.Clear();
  MainIFD.Stream = &Strm;
  // Taken before the header is read, while the stream still stands at the start of the TIFF. The
  // strip and tile readers add it to each stored offset: with a TIFF at 1000, a strip offset of 8
  // is read at 1008.
  MainIFD.StreamBase = TranslateBase ? Strm.Position() : 0;

  // 2: header
  bool le = true, big = false;
  int64_t firstIfd = 0;
  int posSize = 4;
  if (!ReadTiffHeader(Strm, ProvidedHeader, le, firstIfd, posSize, big)) {
    Progress.Aborting = true;
    return;
  }
  MainIFD.LittleEndian = le;
  MainIFD.IsBigTIFF = big;
  MainIFD.DataPosSize = posSize;
  LittleEndian = le;
  StreamBase = MainIFD.StreamBase;

  // 3: the page
  if (!MainIFD.ReadIFD(P.TIFF_ImageIndex(), numi, firstIfd)) {
    // A page past the last: the count walked tells the caller how many there are.
    if (numi > 0 && P.TIFF_ImageIndex() >= numi) P.SetImageCount(numi);
    Progress.Aborting = true;
    return;
  }

  // 4: SubIFD
  if (P.TIFF_SubIndex >= 0) {
    // A result of 0 means there is no such SubIFD, and the main page is read instead. Otherwise
    // MainIFD is replaced, so every tag below, the EXIF and GPS pointers included, comes from the
    // SubIFD.
    const int64_t sub = MainIFD.ReadInteger(330, P.TIFF_SubIndex, 0);
    if (sub != 0) {
      // Kept apart from `numi`, which must go on holding the page count of the main chain.
      int discard = 0;
      // A SubIFD that cannot be read leaves an empty directory, which fails on its zero size.
      if (!MainIFD.ReadIFD(0, discard, sub)) MainIFD.Clear();
    }
  }

  // 5, 6: EXIF, GPS, Interop
  const int64_t exifOff = MainIFD.ReadInteger(kTagExifIFD, 0, 0);
  bool exifSeparate = false;
  if (exifOff != 0 && OpenSubIfd(ExifIFD, MainIFD, exifOff)) {
    exifSeparate = true;
    P.EXIF_HasEXIFData = true;
  } else if (IsEXIFData) {
    // With no separate EXIF directory, an EXIF stream may hold those tags in its main directory,
    // so that one is searched in its place. `exifSeparate` stays false to tell ReadExifRawEntries
    // that the two are the same.
    ExifIFD.Assign(MainIFD);
  }
  const int64_t gpsOff = MainIFD.ReadInteger(kTagGpsIFD, 0, 0);
  if (gpsOff != 0) OpenSubIfd(GpsIFD, MainIFD, gpsOff);
  if (ExifIFD.NumTags > 0) {
    // The Interop pointer is a tag of the EXIF directory, not of the main one, so this has to
    // follow the EXIF step.
    const int64_t interopOff = ExifIFD.ReadInteger(kTagInteropIFD, 0, 0);
    if (interopOff != 0) OpenSubIfd(InteropIFD, ExifIFD, interopOff);
  }

  // 7: geometry
  TileWidth = int(std::clamp<int64_t>(MainIFD.ReadInteger(322, 0, -1), -1, INT32_MAX));
  // A missing tag gives -1. Step 15.7 treats the page as strips only when neither tile side is
  // positive. The clamp keeps large file values from wrapping in the narrowing to int.
  TileLength = int(std::clamp<int64_t>(MainIFD.ReadInteger(323, 0, -1), -1, INT32_MAX));
  SingleTile = P.TIFF_GetTile;
  if (SingleTile < 0) {
    SingleTile = -1;
    ImageWidth = int(std::clamp<int64_t>(MainIFD.ReadInteger(256, 0, 0), 0, INT32_MAX));
    ImageHeight = int(std::clamp<int64_t>(MainIFD.ReadInteger(257, 0, 0), 0, INT32_MAX));
  } else {
    // For a single tile the page takes the size of that tile, and everything below allocates and
    // decodes for that size. Missing tile tags give 0, which the size check in step 14 catches.
    ImageWidth = std::max(TileWidth, 0);
    ImageHeight = std::max(TileLength, 0);
  }
  SamplesPerPixel = int(std::clamp<int64_t>(MainIFD.ReadInteger(277, 0, 1), 0, 65535));

  // 8: BitsPerSample
  {
    const int i = MainIFD.FindTAG(258);
    if (i < 0) {
      BitsPerSample = 1;
    } else if (MainIFD.GetDataNum(i) == 0) {
      // A tag without values differs from a missing tag, which means 1 bit by the TIFF default. No
      // row layout accepts -1, so such a page cannot be decoded by mistake.
      BitsPerSample = -1;
    } else {
      std::vector<int64_t> bits;
      MainIFD.ReadArrayIntegers(bits, 258);
      if (bits.empty()) {
        BitsPerSample = -1;
      } else {
        // The decoders use one depth for the whole row, so 8,8,8 becomes 8 while 5,6,5 is refused.
        for (int64_t b : bits)
          if (b != bits[0]) {
            Progress.Aborting = true;
            return;
          }
        BitsPerSample = int(std::clamp<int64_t>(bits[0], -1, 65535));
      }
    }
  }

  // 9: the other fields
  PhotometricInterpretation = uint16_t(MainIFD.ReadInteger(262, 0, 2));
  PlanarConfiguration = uint16_t(MainIFD.ReadInteger(284, 0, 1));
  Orientation = uint16_t(MainIFD.ReadInteger(274, 0, 1));
  Compression = uint16_t(MainIFD.ReadInteger(259, 0, 1));
  SampleFormat = int(MainIFD.ReadInteger(339, 0, 1));
  {
    int64_t rps = MainIFD.ReadInteger(278, 0, ImageHeight);
    // 0xFFFFFFFF is the TIFF default for "all rows in one strip". Missing, zero and oversized
    // values end up the same way, so the result never exceeds the image height.
    if (rps == 0xFFFFFFFF || rps <= 0 || rps > ImageHeight) rps = ImageHeight;
    RowsPerStrip = int(rps);
  }
  MainIFD.ReadArrayIntegers(StripOffsets, 273);
  MainIFD.ReadArrayIntegers(StripByteCounts, 279);
  MainIFD.ReadArrayIntegers(TileOffsets, 324);
  MainIFD.ReadArrayIntegers(TileByteCounts, 325);
  Predictor = int(MainIFD.ReadInteger(317, 0, 1));
  T4Options = int(MainIFD.ReadInteger(292, 0, 0));
  FillOrder = int(MainIFD.ReadInteger(266, 0, 1));
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = MainIFD.ReadString(305, true);
  for (int k = 0; k < 2; ++k) {
    // 2 is the TIFF default for both directions. A zero or negative factor is replaced by it as
    // well.
    YCbCrSubSampling[k] = int(MainIFD.ReadInteger(530, k, 2));
    if (YCbCrSubSampling[k] <= 0) YCbCrSubSampling[k] = 2;
  }
  JPEGProc = int(MainIFD.ReadInteger(512, 0, 0));
  JPEGInterchangeFormat = MainIFD.ReadInteger(513, 0, 0);
  JPEGInterchangeFormatLength = MainIFD.ReadInteger(514, 0, 0);
  {
    std::vector<int64_t> extra;
    MainIFD.ReadArrayIntegers(extra, 338);
    ExtraSamplesCount = int(std::min<size_t>(extra.size(), 10));
    for (int k = 0; k < ExtraSamplesCount; ++k) ExtraSamplesVal[k] = int(extra[size_t(k)]);
    ExtraSamples = ExtraSamplesCount > 0 ? ExtraSamplesVal[0] : 0;
  }
  // Tag 262 defaults to 2 above, so bilevel pages without it arrive here as RGB. For uncompressed
  // and fax data they are taken as white-is-zero; other codings are settled in step 15.5 as
  // black-is-zero.
  if (BitsPerSample == 1 && SamplesPerPixel == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == 2)
    PhotometricInterpretation = 0;

  // 10: JPEG tables and colour map. A map is only taken for indexes of at most 16 bits.
  {
    int64_t size = 0;
    JPEGTables = MainIFD.ReadRawData(347, size);
    ColorMap.clear();
    if (MainIFD.FindTAG(320) >= 0 && BitsPerSample >= 1 && BitsPerSample <= 16) {
      std::vector<int64_t> v;
      const int64_t n = MainIFD.ReadArrayIntegers(v, 320);
      const int64_t plane = n / 3;
      // The map holds all reds, then all greens, then all blues. With 4-bit samples and 48 values,
      // `plane` is 16 and `entries` is 16, and colour 3 comes from values 3, 19 and 35. A short
      // map gives fewer entries, and the row converter paints indexes beyond them black.
      const int64_t entries = std::min<int64_t>(int64_t(1) << BitsPerSample, plane);
      if (entries > 0) {
        // TIFF colour maps are 16-bit, but some files store 8-bit values. One value above 255
        // marks the whole map as 16-bit and the high bytes are used; otherwise 200 stays 200
        // instead of shifting down to 0.
        bool wide = false;
        for (int64_t k = 0; k < 3 * plane; ++k)
          if (v[size_t(k)] > 255) {
            wide = true;
            break;
          }
        auto comp = [&](int64_t k) { return uint8_t(wide ? (v[size_t(k)] >> 8) & 0xFF : v[size_t(k)] & 0xFF); };
        ColorMap.resize(size_t(entries));
        for (int64_t k = 0; k < entries; ++k) {
          ColorMap[size_t(k)].r = comp(k);
          ColorMap[size_t(k)].g = comp(plane + k);
          ColorMap[size_t(k)].b = comp(2 * plane + k);
        }
      }
    }
  }

  // 11: metadata blocks
  ReadIptcTag(MainIFD, P);
  ReadXmpTag(MainIFD, P);
  MainIFD.ReadRawDataAsArrayOfByte(34377, P.TIFF_PhotoshopImageResources);
  MainIFD.ReadRawDataAsArrayOfByte(37724, P.TIFF_PhotoshopImageSourceData);
  ReadImagingAnnotTag(MainIFD, P);
  ReadImageAnnotTag(MainIFD, P);
  ReadIccTag(MainIFD, P);

  // 12: parameters
  P.BitsPerSample = BitsPerSample;
  P.SamplesPerPixel = SamplesPerPixel;
  P.Width = P.OriginalWidth = ImageWidth;
  P.Height = P.OriginalHeight = ImageHeight;
  P.TIFF_BigTIFF = MainIFD.IsBigTIFF;
  P.TIFF_ByteOrder = LittleEndian ? ioLittleEndian : ioBigEndian;
  P.SetImageCount(numi);
  P.TIFF_Compression = CompressionToParam(Compression, T4Options);
  // Codes 0 to 6 are cast straight to the enum, so its order must match the TIFF numbers. Codes
  // other than these and 8 leave the field as it was.
  if (PhotometricInterpretation <= 6)
    P.TIFF_PhotometInterpret = TIOTIFFPhotometInterpret(PhotometricInterpretation);
  else if (PhotometricInterpretation == 8)
    P.TIFF_PhotometInterpret = ioTIFF_CIELAB;
  P.TIFF_PlanarConf = PlanarConfiguration;
  P.TIFF_DocumentName = MainIFD.ReadString(269, true);
  P.TIFF_ImageDescription = MainIFD.ReadString(270, true);
  P.TIFF_PageName = MainIFD.ReadString(285, true);
  P.TIFF_PageNumber = int32_t(MainIFD.ReadInteger(297, 0, 0));
  P.TIFF_PageCount = int32_t(MainIFD.ReadInteger(297, 1, 0));
  P.TIFF_FillOrder = FillOrder;
  P.TIFF_NewSubfileType = int32_t(MainIFD.ReadInteger(254, 0, 0));
  ReadExifIfd0Fields(MainIFD, P);
  P.SetTIFF_Orientation(Orientation);
  ReadExifIfdFields(ExifIFD, P);
  ReadGpsIfdFields(GpsIFD, P);
  ReadInteropIfdFields(InteropIFD, P);
  ReadExifRawEntries(MainIFD, ExifIFD, exifSeparate, GpsIFD, InteropIFD, P);
  // Freed even when this page has no map, so that a palette from a page read earlier into the same
  // record does not linger.
  P.FreeColorMap();
  if (!ColorMap.empty()) P.SetColorMap(ColorMap.data(), int32_t(ColorMap.size()));

  // 13: resolution and position. Positions are kept in inches, the unit the writer uses.
  const double factor = FinishExifResolution(P);
  // A zero or invalid rational can give an infinity or NaN, and those become 0. The 2e9 limit
  // keeps the rounded value within int32_t.
  auto pos = [&](uint16_t tag) {
    const double v = MainIFD.ReadRational(tag, 0, 0) / factor;
    return std::isfinite(v) && std::fabs(v) < 2e9 ? int32_t(std::lround(v)) : 0;
  };
  P.TIFF_XPos = pos(286);
  P.TIFF_YPos = pos(287);

  // 14
  if (!((ImageWidth != 0 && ImageHeight != 0) || IsExifThumb)) {
    // An EXIF thumbnail may pass with a zero size, as its dimensions can come from the old-style
    // JPEG data. If it turns out not to be such a page, step 15.5 stops it.
    Progress.Aborting = true;
    return;
  }
  if (Compression == 5) {
    // A decoder set in the parameters wins over the global one that the module's start-up
    // installs. The check comes before the preview exit, so reading only the parameters of an LZW
    // page needs a decoder too.
    LZWDecompFunc = P.TIFF_LZWDecompFunc ? P.TIFF_LZWDecompFunc : IEGlobalSettings().DefTIFF_LZWDECOMPFUNC;
    if (!LZWDecompFunc) {
      Progress.Aborting = true;
      return;
    }
  }
  IgnoreAlpha = IgnoreAlphaArg;
  ExifThumb = IsExifThumb;
  // The parameters are complete at this point. Callers that want nothing else pass a null bitmap,
  // so the preview exit must stay ahead of the bitmap check.
  if (Preview) return;
  if (!Bitmap) {
    Progress.Aborting = true;
    return;
  }

  // 15.1: mask
  bool createdMask = false;
  // `PI` keeps the value from before step 15.5, which may change the member; later code uses
  // `PIx`.
  const int S = SamplesPerPixel, B = BitsPerSample, PI = PhotometricInterpretation;
  if (!IgnoreAlpha) {
    // This is a generous guess, not a promise that alpha will be written:
    // RowConverter::WritesAlpha decides that by layout. Four 8-bit RGB samples without an
    // extra-sample tag qualify, for example, and the fourth byte becomes the mask.
    const bool wanted = (S == 4 && ExtraSamples == 2) || (S >= 4 && ExtraSamplesCount >= 1) || (S == 2 && B == 8) ||
                        (S >= 2 && ExtraSamplesCount >= 1 && ExtraSamplesVal[0] == 1) || (S == 4 && PI == 2) ||
                        (S == 2 && PI == 3 && ExtraSamplesCount >= 1);  // palette and alpha of any depth
    if (wanted && !Mask) {
      Mask = std::make_unique<TIEMask>();
      createdMask = true;
    }
  }
  // 15.3: thumbnails are small
  if (IsExifThumb && (ImageWidth > 400 || ImageHeight > 400)) {
    Progress.Aborting = true;
    return;
  }
  // Every page that allocates: a sane size first.
  if (int64_t(ImageWidth) * int64_t(ImageHeight) > kTiffMaxPixels) {
    IEReportTooLarge(uint64_t(ImageWidth), uint64_t(ImageHeight), uint64_t(std::max<int64_t>(Strm.Size(), 0)));
    Progress.Aborting = true;
    return;
  }

  // 15.4: old-style JPEG
  if ((Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) && JPEGProc < 2) {
    // Reached for compression 6, or for a JPEG offset under any coding but 5 and 7. This path
    // carries no alpha and gets the bitmap before any allocation here. Compression 6 with a
    // JPEGProc of 2 or more takes the other branch, where CheckSupported refuses it.
    AlphaChannel = nullptr;
    this->IgnoreAlpha = true;
    ReadTiffOldJpeg(*this, *Bitmap, Progress);
  } else {
    // 15.5
    if (ImageWidth == 0 || ImageHeight == 0) {
      Progress.Aborting = true;
      return;
    }
    if (B == 1 && S == 1 && PhotometricInterpretation == 2) {
      // Only codings outside 1 to 4, such as LZW, still have 2 here. As black-is-zero their bits
      // are copied without inversion, and the parameter is changed to agree.
      PhotometricInterpretation = 1;
      P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    }
    // 15.6: pixel format
    const int PIx = PhotometricInterpretation;
    // The first match wins. Unless native formats are requested, everything but bilevel becomes
    // 24-bit. With them, 12-bit grey goes to ie16g with its values shifted up by 4, while a 4-bit
    // palette page still becomes ie24RGB, because ie8p is for 8-bit indexes only.
    TIEPixelFormat pf;
    if (B == 1 && S == 1 && PIx != 3)
      pf = ie1g;
    else if (!P.IsNativePixelFormat)
      pf = ie24RGB;
    else if (B == 8 && S == 1 && PIx == 3)
      pf = ie8p;
    else if (B == 8 && S == 1 && (PIx == 0 || PIx == 1))
      pf = ie8g;
    else if ((B == 16 || B == 12) && S == 1 && (PIx == 0 || PIx == 1))
      pf = ie16g;
    else if (B == 8 && S > 3 && PIx == 5)
      pf = ieCMYK;
    else if (B == 16 && S == 4 && PIx == 5)
      pf = ieCMYK;
    else if (B == 16 && S == 3 && PIx == 2)
      pf = ie48RGB;
    else
      pf = ie24RGB;
    // The data test runs first, so a small file that claims a huge page is turned away before
    // memory is requested for it.
    if (!TiffDataCanFillPage(*this) || !Bitmap->TryAllocate(ImageWidth, ImageHeight, pf)) {
      IEReportTooLarge(uint64_t(ImageWidth), uint64_t(ImageHeight), uint64_t(std::max<int64_t>(Strm.Size(), 0)));
      Progress.Aborting = true;
      return;
    }
    if (pf == ie8p) {
      Bitmap->SetPalette(ColorMap.data(), int(std::min<size_t>(ColorMap.size(), 256)));
    }
    if (Mask) {
      // Starting opaque means that pixels without decoded alpha stay visible, and that an
      // untouched mask can be recognised and dropped afterwards.
      Mask->Allocate(ImageWidth, ImageHeight, 255);
      AlphaChannel = Mask.get();
    } else {
      // Without a mask to fill, this makes WritesAlpha answer false, and the row converters are
      // given no mask row.
      this->IgnoreAlpha = true;
      AlphaChannel = nullptr;
    }
    // 15.7: pixels (the bitmap is zero-filled already, which thumbnails need)
    if (TileWidth <= 0 && TileLength <= 0) {
      if (StripOffsets.empty())
        Progress.Aborting = true;
      else
        ReadTiffStrips(*this, *Bitmap, Progress);
    } else if (!TileOffsets.empty()) {
      ReadTiffTiles(*this, *Bitmap, Progress);
    } else if (!StripOffsets.empty()) {
      // Some tiled pages list their blocks under the strip tags. The lists are copied because
      // ReadTiffTiles looks only at the tile ones.
      TileOffsets = StripOffsets;
      TileByteCounts = StripByteCounts;
      ReadTiffTiles(*this, *Bitmap, Progress);
    }
  }

  // A mask of ours that stayed opaque carries nothing.
  if (createdMask && Mask && Mask->IsFull()) {
    // Only a mask made in this call is dropped; one the caller passed in is kept even when fully
    // opaque.
    Mask.reset();
    AlphaChannel = nullptr;
  }

  // 15.8: orientation. Once the pixels are upright the stored orientation no longer applies: a
  // later save must not turn them again.
  if (P.TIFF_EnableAdjustOrientation && !Progress.Aborting && Orientation > 1 && Orientation <= 8) {
    ApplyExifOrientation(*Bitmap, Orientation);
    if (Mask && !Mask->IsEmpty() && Orientation >= 2) {
      // Turn the mask with the pixels, through an 8-bit bitmap.
      TIEBitmap m(Mask->Width(), Mask->Height(), ie8g);
      for (int y = 0; y < Mask->Height(); ++y)
        std::copy_n(Mask->ScanLine(y), Mask->Width(), m.ScanLine(y));
      ApplyExifOrientation(m, Orientation);
      // Orientations 5 to 8 swap the sides, so a 100 x 50 mask has to become 50 x 100 before the
      // turned rows are copied back.
      Mask->Allocate(m.Width(), m.Height(), 255);
      for (int y = 0; y < m.Height(); ++y) std::copy_n(m.ScanLine(y), m.Width(), Mask->ScanLine(y));
    }
    Orientation = 1;
    P.SetTIFF_Orientation(1);
    // The size follows the turned bitmap, while OriginalWidth and OriginalHeight keep the stored
    // one.
    P.Width = Bitmap->Width();
    P.Height = Bitmap->Height();
  }
}
