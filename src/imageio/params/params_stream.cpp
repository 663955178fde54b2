// The versioned stream form of the parameter record.
//
// Integers are little-endian 32-bit, doubles 8-byte IEEE, Booleans and enumerations one byte; a
// text is a 32-bit byte count and the bytes (file names as UTF-8); a wide text a 32-bit count of
// UTF-16 units and the units; a list a count and that many texts; an rgb the bytes b, g, r.
// The reader takes an item only when the stream's version is at least the item's.
#include <cstring>
#include <stdexcept>

#include "formats/dicom/dicom_tags.h"
#include "imageio/metadata/annotations.h"
#include "imageio/metadata/dictionary.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/tiff/tiff.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

// Damaged or hostile input; caught by LoadFromStream.
class EParamsStream : public std::runtime_error {
public:
  EParamsStream() : std::runtime_error("damaged parameter stream") {}
};

// Puts the stream's primitive items out in the order the calls are made, with no tags or padding
// between them. Only the order and the version number give the bytes a meaning, so each method
// here needs a counterpart in Reader that takes exactly the same number of bytes.
class Writer {
public:
  explicit Writer(TStream& s) : s_(s) {}
  // The integer is written as it lies in memory, so the little-endian layout of the format is that
  // of the host.
  void I32(int32_t v) { s_.WriteBuffer(&v, 4); }
  void F64(double v) { s_.WriteBuffer(&v, 8); }
  void B(bool v) { s_.WriteByte(v ? 1 : 0); }
  template <typename E>
  void En(E v) {
    // Only the low byte is kept, so an enumeration stored this way must have its values within 0
    // to 255. Reader::En takes the byte back and checks it against the last permitted value.
    s_.WriteByte(uint8_t(v));
  }
  void Text(const std::string& t) {
    // The count goes out even for an empty text, which is then just four zero bytes. "AB" becomes
    // 02 00 00 00 41 42, with no terminating zero.
    I32(int32_t(t.size()));
    if (!t.empty()) s_.WriteBuffer(t.data(), int64_t(t.size()));
  }
  void WText(const std::u16string& t) {
    // The count is in UTF-16 units while WriteBuffer wants bytes, hence the doubling below: three
    // units give a count of 3 followed by 6 bytes.
    I32(int32_t(t.size()));
    if (!t.empty()) s_.WriteBuffer(t.data(), int64_t(t.size()) * 2);
  }
  void List(const std::vector<std::string>& l) {
    I32(int32_t(l.size()));
    for (const auto& t : l) Text(t);
  }
  // Copies the first three bytes of the structure, so TRGB must keep b, g, r as its leading bytes
  // in that order.
  void Rgb(const TRGB& c) { s_.WriteBuffer(&c, 3); }
  void Bytes(const std::vector<uint8_t>& b) {
    I32(int32_t(b.size()));
    if (!b.empty()) s_.WriteBuffer(b.data(), int64_t(b.size()));
  }

private:
  TStream& s_;
};

// Mirror of Writer that treats each count, enumeration value and read length as doubtful. Failures
// leave as EParamsStream, so the calling code reads item after item without testing results.
class Reader {
public:
  explicit Reader(TStream& s) : s_(s) {}
  void Raw(void* p, int64_t n) {
    // A short read counts as damage. Because of this the callers may hand over uninitialised
    // variables: either all n bytes are filled or the exception leaves before the value is used.
    if (n < 0 || s_.Read(p, n) != n) throw EParamsStream();
  }
  int32_t I32() {
    int32_t v;
    Raw(&v, 4);
    return v;
  }
  double F64() {
    double v;
    Raw(&v, 8);
    return v;
  }
  uint8_t U8() {
    uint8_t v;
    Raw(&v, 1);
    return v;
  }
  bool B() { return U8() != 0; }
  template <typename E>
  E En(E last) {
    const uint8_t v = U8();
    // The byte is unsigned, so one comparison covers the whole range from 0 to last. The argument
    // must be the enumerator with the highest value; if one is added above it, the argument has to
    // change too, or streams holding the new value are refused.
    if (v > uint8_t(last)) throw EParamsStream();
    return E(v);
  }
  // A count of items of at least itemSize bytes each that the rest of the stream can hold.
  int32_t Count(int64_t itemSize) {
    const int32_t n = I32();
    // The test comes before the caller allocates, so a false count cannot ask for more memory than
    // the stream could fill. The product is taken in 64 bits: a count of 2147483647 with items of
    // 3 bytes gives 6442450941, which would not fit in 32.
    if (n < 0 || int64_t(n) * itemSize > s_.Remaining()) throw EParamsStream();
    return n;
  }
  std::string Text() {
    const int32_t n = Count(1);
    std::string t(size_t(n), '\0');
    if (n) Raw(t.data(), n);
    return t;
  }
  std::u16string WText() {
    const int32_t n = Count(2);
    std::u16string t(size_t(n), u'\0');
    if (n) Raw(t.data(), int64_t(n) * 2);
    return t;
  }
  std::vector<std::string> List() {
    // Each text takes at least the 4 bytes of its own count, even when empty, so a list of 5 needs
    // at least 20 bytes to follow. Text then checks each length again.
    const int32_t n = Count(4);
    std::vector<std::string> l;
    l.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) l.push_back(Text());
    return l;
  }
  TRGB Rgb() {
    TRGB c;
    Raw(&c, 3);
    return c;
  }
  std::vector<uint8_t> Bytes() {
    const int32_t n = Count(1);
    std::vector<uint8_t> b(static_cast<size_t>(n));
    if (n) Raw(b.data(), n);
    return b;
  }
  void Skip(int64_t n) {
    // The distance is checked first because a seek need not fail when it goes beyond the end of
    // the data.
    if (n < 0 || n > s_.Remaining()) throw EParamsStream();
    s_.Seek(n, soCurrent);
  }
  // Turns the false result of a part object's own loader into the exception, so that a refusal
  // there stops the whole load.
  void Check(bool ok) {
    if (!ok) throw EParamsStream();
  }
  TStream& Stream() { return s_; }

private:
  TStream& s_;
};

}  // namespace

// The order of the calls is the format itself. A new item must stand at the same place here and in
// LoadFromStreamInner, where it is read only from the version that introduced it, and
// IOPARAMSVALS_STREAM_VERSION must rise with it; otherwise everything after the item is read from
// the wrong offset.
void TIOParamsVals::SaveToStream(TStream& Stream) {
  Writer w(Stream);
  // 1
  w.I32(IOPARAMSVALS_STREAM_VERSION);
  // 2
  w.WText(fDict ? fDict->Dump() : TIEDictionary().Dump());
  // 3: the metadata blocks (EXIF, GPS, IPTC, XMP, ICC, annotations) as a tags-only TIFF.
  {
    // The block is built in memory first because its length has to precede it. With an empty block
    // only the zero length is written, and the reader then skips the decoding.
    const std::vector<uint8_t> block = SaveTiffMetadataBlock(*this);
    w.I32(int32_t(block.size()));
    if (!block.empty()) Stream.WriteBuffer(block.data(), int64_t(block.size()));
  }
  // 4, 5, 6
  w.Text(FileName);
  w.I32(FileType);
  w.I32(BitsPerSample);
  w.I32(SamplesPerPixel);
  w.I32(Width);
  w.I32(Height);
  w.I32(fDpiX);
  w.I32(fDpiY);
  // 7
  w.I32(ColorMapCount());
  // The entries follow each other without gaps, which lets the reader take the whole table in one
  // read: 256 entries make 768 bytes.
  for (const TRGB& c : fColorMap) w.Rgb(c);
  // 8
  w.I32(ImageIndex());
  w.I32(ImageCount());
  w.B(fGetThumbnail);
  w.B(fEnableAdjustOrientation);
  w.B(IsResource);
  // 9
  w.En(TIFF_Compression);
  w.I32(TIFF_ImageIndex());
  w.En(TIFF_PhotometInterpret);
  w.I32(TIFF_PlanarConf);
  w.I32(TIFF_NewSubfileType);
  w.I32(TIFF_XPos);
  w.I32(TIFF_YPos);
  w.Text(TIFF_DocumentName);
  w.Text(TIFF_ImageDescription);
  w.Text(TIFF_PageName);
  w.I32(TIFF_PageNumber);
  w.I32(TIFF_PageCount);
  // 10
  w.I32(TIFF_ImageCount());
  w.I32(fTIFF_Orientation);
  w.I32(TIFF_JPEGQuality);
  w.En(TIFF_JPEGColorSpace);
  w.I32(TIFF_FillOrder);
  w.I32(TIFF_ZIPCompression);
  w.I32(TIFF_SubIndex);
  w.En(TIFF_ByteOrder);
  w.I32(TIFF_GetTile);
  w.I32(TIFF_StripCount);
  // 11, 12
  w.Bytes(TIFF_PhotoshopImageResources);
  w.Bytes(TIFF_PhotoshopImageSourceData);
  w.B(TIFF_BigTIFF);
  // 13
  w.Text(GIF_Version);
  w.I32(GIF_ImageIndex());
  w.I32(GIF_XPos);
  w.I32(GIF_YPos);
  w.I32(GIF_DelayTime);
  w.B(GIF_FlagTranspColor);
  w.Rgb(GIF_TranspColor);
  w.B(GIF_Interlaced);
  w.I32(GIF_WinWidth);
  w.I32(GIF_WinHeight);
  w.Rgb(GIF_Background);
  w.I32(GIF_Ratio);
  w.I32(GIF_ImageCount());
  w.List(GIF_Comments);
  w.En(GIF_Action);
  w.B(GIF_RAWLoad);
  // 14
  w.En(JPEG_ColorSpace);
  w.I32(JPEG_Quality);
  w.En(JPEG_DCTMethod);
  w.B(JPEG_OptimalHuffman);
  w.I32(JPEG_Smooth);
  w.B(JPEG_Progressive);
  w.En(JPEG_Scale);
  // The marker list writes its own form straight into the stream, and no length is put before it
  // here. Its loader must therefore stop exactly at its end, or OriginalWidth and all that follows
  // would be misread.
  fJPEG_MarkerList->SaveToStream(Stream);
  w.I32(OriginalWidth);
  w.I32(OriginalHeight);
  w.B(JPEG_EnableAdjustOrientation);
  w.B(fJPEG_GetExifThumbnail);
  w.En(JPEG_CromaSubsampling);
  w.En(J2000_ColorSpace);
  w.F64(J2000_Rate);
  w.En(J2000_ScalableBy);
  // 15
  w.I32(PCX_Version);
  w.En(PCX_Compression);
  w.En(BMP_Version);
  w.En(BMP_Compression);
  w.B(BMP_HandleTransparency);
  // 16
  w.I32(ICO_ImageIndex());
  w.Rgb(ICO_Background);
  // No count is stored for the sizes or the bit counts. Writer and reader both run over the
  // array's own length, so changing that length changes the format.
  for (const TSize& sz : ICO_Sizes) {
    w.I32(sz.cx);
    w.I32(sz.cy);
  }
  for (int32_t b : ICO_BitCount) w.I32(b);
  // 17
  w.I32(CUR_ImageIndex());
  w.I32(CUR_XHotSpot);
  w.I32(CUR_YHotSpot);
  w.Rgb(CUR_Background);
  // 18
  w.B(PNG_Interlaced);
  w.Rgb(PNG_Background);
  w.En(PNG_Filter);
  w.I32(PNG_Compression);
  w.List(PNG_TextKeys);
  w.List(PNG_TextValues);
  // 19
  fDICOM_Tags->SaveToStream(Stream);
  w.F64(DICOM_WindowCenterOffset);
  w.En(DICOM_Range);
  w.En(DICOM_Compression());
  w.I32(DICOM_JPEGQuality);
  w.F64(DICOM_J2000Rate);
  w.F64(DICOM_RescaleIntercept);
  w.F64(DICOM_RescaleSlope);
  // 20, 21
  w.B(PSD_LoadLayers);
  w.B(PSD_ReplaceLayers);
  w.B(PSD_HasPremultipliedAlpha);
  w.B(PSD_LargeDocumentFormat);
  w.Text(PSD_SelectLayer);
  w.F64(HDP_ImageQuality);
  w.B(HDP_Lossless);
  // 22
  w.I32(TGA_XPos);
  w.I32(TGA_YPos);
  w.B(TGA_Compressed);
  w.Text(TGA_Descriptor);
  w.Text(TGA_Author);
  w.F64(TGA_Date);
  w.Text(TGA_ImageName);
  w.Rgb(TGA_Background);
  w.F64(TGA_AspectRatio);
  w.F64(TGA_Gamma);
  w.B(TGA_GrayLevel);
  // 23
  fIPTC_Info->SaveToStream(Stream);
  w.List(PXM_Comments);
  // 24
  w.I32(AVI_FrameCount());
  w.F64(AVI_FrameDelayTime);
  // 25
  w.I32(PS_PaperWidth);
  w.I32(PS_PaperHeight);
  w.En(PS_Compression);
  w.Text(PS_Title);
  w.I32(PDF_PaperWidth);
  w.I32(PDF_PaperHeight);
  w.En(PDF_Compression);
  w.Text(PDF_Title);
  w.Text(PDF_Author);
  w.Text(PDF_Subject);
  w.Text(PDF_Keywords);
  w.Text(PDF_Creator);
  w.Text(PDF_Producer);
  // 26
  w.I32(DCX_ImageIndex());
  // 27: the marks travel in the metadata block; the object itself writes nothing.
  ImagingAnnot().SaveToStream(Stream);
  // 28
  fImageAnnot->SaveToStream(Stream);
  // 29
  InputICCProfile().SaveToStream(Stream, false);
  // The order is input, output, default. The reader takes the first two from version 17 and the
  // default profile only from version 33, so the default one has to stay last.
  OutputICCProfile().SaveToStream(Stream, false);
  DefaultICCProfile().SaveToStream(Stream, false);
  // 30
  w.B(RAW_HalfSize);
  w.F64(RAW_Gamma);
  w.F64(RAW_Bright);
  w.F64(RAW_RedScale);
  w.F64(RAW_BlueScale);
  w.B(RAW_QuickInterpolate);
  w.B(RAW_UseAutoWB);
  w.B(RAW_UseCameraWB);
  w.B(RAW_FourColorRGB);
  w.Text(RAW_Camera);
  w.B(fRAW_GetExifThumbnail);
  w.B(RAW_AutoAdjustColors);
  w.Text(RAW_ExtraParams);
  // 31
  w.I32(MEDIAFILE_FrameCount());
  w.F64(MEDIAFILE_FrameDelayTime);
  // 32
  w.En(BMPRAW_ChannelOrder);
  w.En(BMPRAW_Planes);
  w.I32(BMPRAW_RowAlign);
  w.I32(BMPRAW_HeaderSize);
  w.En(BMPRAW_DataFormat);
}

// Fills the record in place and throws at the first bad item, leaving the earlier ones already
// changed; LoadFromStream therefore calls it on a scratch record. An item newer than the stream's
// version is not touched and keeps the value it had before the call.
void TIOParamsVals::LoadFromStreamInner(TStream& Stream) {
  Reader r(Stream);
  // 1
  const int32_t v = r.I32();
  // A higher version may hold items at places this code does not know, so it is refused at once
  // instead of being read out of step.
  if (v < 0 || v > IOPARAMSVALS_STREAM_VERSION) throw EParamsStream();
  // 2
  if (v >= 51) {
    const std::u16string text = r.WText();
    // Cleared even when the stored text is empty, so that entries from before the load do not
    // survive. A stream older than version 51 holds no dictionary text and leaves the entries
    // alone at this step.
    Dict().Clear();
    if (!text.empty()) Dict().Parse(text);
  }
  // 3: a tags-only TIFF with the metadata blocks, read as the parameters of a TIFF page (the
  // items that follow set the common fields again).
  if (v >= 43) {
    const int32_t n = r.Count(1);
    if (n > 0) {
      // The block is copied out whole, so the main stream stands right after it however much of it
      // the decoder reads. The buffer is declared ahead of the memory stream and so outlives it.
      std::vector<uint8_t> block(static_cast<size_t>(n));
      r.Raw(block.data(), n);
      TIEMemStream ms(block.data(), n);
      bool aborting = false;
      TProgressRec progress(aborting);
      std::unique_ptr<TIEMask> mask;
      int numi = 0;
      DecodeTiffStream(nullptr, ms, numi, nullptr, false, false, true, false, mask, true, progress, *this);
    }
  }
  // 4, 5, 6
  FileName = r.Text();
  // Versions 0 and 1 hold the file type in one byte, later ones in four. Taking the wrong width
  // would shift every item after it by three bytes.
  FileType = v <= 1 ? r.U8() : r.I32();
  BitsPerSample = r.I32();
  SamplesPerPixel = r.I32();
  Width = r.I32();
  Height = r.I32();
  fDpiX = r.I32();
  fDpiY = r.I32();
  // 7
  {
    const int32_t n = r.Count(3);
    fColorMap.assign(size_t(n), TRGB{});
    // One read fills the table directly, which relies on TRGB being exactly 3 bytes in size. An
    // empty table is skipped, as its data pointer may be null.
    if (n) r.Raw(fColorMap.data(), int64_t(n) * 3);
  }
  // 8
  if (v >= 25) {
    SetImageIndex(r.I32());
    SetImageCount(r.I32());
    fGetThumbnail = r.B();
  }
  if (v >= 38) fEnableAdjustOrientation = r.B();
  if (v >= 44) IsResource = r.B();
  // 9
  TIFF_Compression = r.En(ioTIFF_UNKNOWN);
  SetTIFF_ImageIndex(r.I32());
  TIFF_PhotometInterpret = r.En(ioTIFF_CIELAB);
  TIFF_PlanarConf = r.I32();
  if (v >= 47) TIFF_NewSubfileType = r.I32();
  TIFF_XPos = r.I32();
  TIFF_YPos = r.I32();
  TIFF_DocumentName = r.Text();
  TIFF_ImageDescription = r.Text();
  TIFF_PageName = r.Text();
  TIFF_PageNumber = r.I32();
  TIFF_PageCount = r.I32();
  // 10
  if (v >= 4) SetTIFF_ImageCount(r.I32());
  if (v >= 6) fTIFF_Orientation = r.I32();
  if (v >= 10) TIFF_JPEGQuality = r.I32();
  if (v >= 16) TIFF_JPEGColorSpace = r.En(ioJPEG_YCbCrK);
  if (v >= 26) TIFF_FillOrder = r.I32();
  if (v >= 30) TIFF_ZIPCompression = r.I32();
  if (v >= 31) TIFF_SubIndex = r.I32();
  if (v >= 32) TIFF_ByteOrder = r.En(ioLittleEndian);
  if (v >= 40) TIFF_GetTile = r.I32();
  if (v >= 46) TIFF_StripCount = r.I32();
  // 11, 12
  if (v >= 50) {
    TIFF_PhotoshopImageResources = r.Bytes();
    TIFF_PhotoshopImageSourceData = r.Bytes();
  }
  if (v >= 51) TIFF_BigTIFF = r.B();
  // 13
  GIF_Version = r.Text();
  SetGIF_ImageIndex(r.I32());
  GIF_XPos = r.I32();
  GIF_YPos = r.I32();
  GIF_DelayTime = r.I32();
  GIF_FlagTranspColor = r.B();
  GIF_TranspColor = r.Rgb();
  GIF_Interlaced = r.B();
  GIF_WinWidth = r.I32();
  GIF_WinHeight = r.I32();
  GIF_Background = r.Rgb();
  GIF_Ratio = r.I32();
  if (v >= 4) SetGIF_ImageCount(r.I32());
  if (v >= 9) GIF_Comments = r.List();
  if (v >= 12) GIF_Action = r.En(ioGIF_RestorePrev);
  if (v >= 49) GIF_RAWLoad = r.B();
  // 14 (the versions are not in order: follow the stored order)
  JPEG_ColorSpace = r.En(ioJPEG_YCbCrK);
  JPEG_Quality = r.I32();
  JPEG_DCTMethod = r.En(ioJPEG_FLOAT);
  JPEG_OptimalHuffman = r.B();
  JPEG_Smooth = r.I32();
  JPEG_Progressive = r.B();
  if (v >= 1) JPEG_Scale = r.En(ioJPEG_EIGHTH);
  if (v >= 4) r.Check(fJPEG_MarkerList->LoadFromStream(Stream));
  if (v >= 7) {
    OriginalWidth = r.I32();
    OriginalHeight = r.I32();
  }
  // An older stream simply passes over the newer groups: in version 8 the original size is
  // followed directly by the JPEG 2000 items, since the fields of versions 20 and 39 lie between
  // them only in later streams.
  if (v >= 20) {
    JPEG_EnableAdjustOrientation = r.B();
    fJPEG_GetExifThumbnail = r.B();
  }
  if (v >= 39) JPEG_CromaSubsampling = r.En(ioJPEG_NONE);
  if (v >= 8) {
    J2000_ColorSpace = r.En(ioJ2000_YCbCr);
    J2000_Rate = r.F64();
    J2000_ScalableBy = r.En(ioJ2000_Resolution);
  }
  // 15
  PCX_Version = r.I32();
  PCX_Compression = r.En(ioPCX_RLE);
  BMP_Version = r.En(ioBMP_BMOS2V2);
  BMP_Compression = r.En(ioBMP_RLE);
  if (v >= 28) BMP_HandleTransparency = r.B();
  // 16, 17: a version-0 stream has two unused integers in place of each
  if (v == 0) {
    // Two integers of 4 bytes. The version tests that follow all fail for version 0, so the next
    // bytes taken are the 8 skipped for the cursor, 16 in all.
    r.Skip(8);
    SetICO_ImageIndex(0);
  }
  if (v >= 1) SetICO_ImageIndex(r.I32());
  if (v >= 3) ICO_Background = r.Rgb();
  if (v >= 11) {
    for (TSize& sz : ICO_Sizes) {
      sz.cx = r.I32();
      sz.cy = r.I32();
    }
    for (int32_t& b : ICO_BitCount) b = r.I32();
  }
  if (v == 0) {
    r.Skip(8);
    SetCUR_ImageIndex(0);
    // The hot spot is reset explicitly, because the record may come in with values from before the
    // load and version 0 has none to replace them.
    CUR_XHotSpot = CUR_YHotSpot = 0;
  }
  if (v >= 1) {
    SetCUR_ImageIndex(r.I32());
    CUR_XHotSpot = r.I32();
    CUR_YHotSpot = r.I32();
  }
  if (v >= 3) CUR_Background = r.Rgb();
  // 18
  PNG_Interlaced = r.B();
  PNG_Background = r.Rgb();
  PNG_Filter = r.En(ioPNG_FILTER_ALL);
  PNG_Compression = r.I32();
  if (v >= 23) {
    PNG_TextKeys = r.List();
    PNG_TextValues = r.List();
  }
  // 19
  if (v >= 37) r.Check(fDICOM_Tags->LoadFromStream(Stream));
  if (v >= 48) {
    DICOM_WindowCenterOffset = r.F64();
    DICOM_Range = r.En(iedrSetBlackWhite);
  }
  if (v >= 50) {
    SetDICOM_Compression(r.En(iedcMPEG));
    DICOM_JPEGQuality = r.I32();
    DICOM_J2000Rate = r.F64();
  }
  if (v >= 52) {
    DICOM_RescaleIntercept = r.F64();
    DICOM_RescaleSlope = r.F64();
  }
  // 20, 21
  if (v >= 27) PSD_LoadLayers = r.B();
  if (v >= 34) PSD_ReplaceLayers = r.B();
  if (v >= 36) PSD_HasPremultipliedAlpha = r.B();
  if (v >= 51) {
    PSD_LargeDocumentFormat = r.B();
    PSD_SelectLayer = r.Text();
  }
  if (v >= 41) {
    HDP_ImageQuality = r.F64();
    HDP_Lossless = r.B();
  }
  // 22
  if (v >= 3) {
    TGA_XPos = r.I32();
    TGA_YPos = r.I32();
    TGA_Compressed = r.B();
    TGA_Descriptor = r.Text();
    TGA_Author = r.Text();
    TGA_Date = r.F64();
    TGA_ImageName = r.Text();
    TGA_Background = r.Rgb();
    TGA_AspectRatio = r.F64();
    TGA_Gamma = r.F64();
    TGA_GrayLevel = r.B();
  }
  // 23
  if (v >= 4) r.Check(fIPTC_Info->LoadFromStream(Stream));
  if (v >= 5) PXM_Comments = r.List();
  // 24
  if (v >= 6) {
    SetAVI_FrameCount(r.I32());
    // Exactly one of the two reads takes place: 8 bytes from version 45, 4 bytes before it. An old
    // integer delay of 100 becomes 100.0.
    AVI_FrameDelayTime = v >= 45 ? r.F64() : double(r.I32());
  }
  // 25
  if (v >= 14) {
    PS_PaperWidth = r.I32();
    PS_PaperHeight = r.I32();
    PS_Compression = r.En(ioPS_JPEG);
    PS_Title = r.Text();
    PDF_PaperWidth = r.I32();
    PDF_PaperHeight = r.I32();
    PDF_Compression = r.En(ioPDF_LZW);
  }
  if (v >= 15) {
    PDF_Title = r.Text();
    PDF_Author = r.Text();
    PDF_Subject = r.Text();
    PDF_Keywords = r.Text();
    PDF_Creator = r.Text();
    PDF_Producer = r.Text();
  }
  // 26
  if (v >= 18) SetDCX_ImageIndex(r.I32());
  // 27
  if (v >= 13) ImagingAnnot().LoadFromStream(Stream);
  // 28
  if (v >= 51) r.Check(fImageAnnot->LoadFromStream(Stream));
  // 29
  if (v >= 17) {
    r.Check(InputICCProfile().LoadFromStream(Stream, false));
    r.Check(OutputICCProfile().LoadFromStream(Stream, false));
  }
  // Tested apart from the other two profiles: a stream of version 17 to 32 goes straight from the
  // output profile to the RAW items or, in version 17, to its end.
  if (v >= 33) r.Check(DefaultICCProfile().LoadFromStream(Stream, false));
  // 30
  if (v >= 18) {
    RAW_HalfSize = r.B();
    RAW_Gamma = r.F64();
    RAW_Bright = r.F64();
    RAW_RedScale = r.F64();
    RAW_BlueScale = r.F64();
    RAW_QuickInterpolate = r.B();
    RAW_UseAutoWB = r.B();
    RAW_UseCameraWB = r.B();
    RAW_FourColorRGB = r.B();
    RAW_Camera = r.Text();
    fRAW_GetExifThumbnail = r.B();
  }
  if (v >= 22) RAW_AutoAdjustColors = r.B();
  if (v >= 35) RAW_ExtraParams = r.Text();
  // 31
  if (v >= 21) {
    SetMEDIAFILE_FrameCount(r.I32());
    MEDIAFILE_FrameDelayTime = v >= 45 ? r.F64() : double(r.I32());
  }
  // 32
  if (v >= 23) {
    BMPRAW_ChannelOrder = r.En(coBGR);
    BMPRAW_Planes = r.En(plPlanar);
    BMPRAW_RowAlign = r.I32();
    BMPRAW_HeaderSize = r.I32();
  }
  // Last item of the record. Nothing tests for the end of the stream, so after a successful load
  // it stands behind the record and other data may follow.
  if (v >= 42) BMPRAW_DataFormat = r.En(dfTextHex);
}

// Loads all or nothing as far as the record is concerned: the result is false and the fields are
// unchanged when any item is refused. The stream's position is not put back after a failure.
bool TIOParamsVals::LoadFromStream(TStream& Stream) {
  // Read into a scratch copy so that a damaged stream leaves this record as it was.
  TIOParamsVals tmp(nullptr);
  // The scratch record starts with the present values, not with defaults, so items missing from an
  // older stream come back unchanged in the final Assign.
  tmp.Assign(*this);
  // Carried over by hand here and again after the load, so that the delay does not depend on what
  // Assign copies. Without this, a stream older than version 21, which has no such item, could
  // alter it.
  tmp.MEDIAFILE_FrameDelayTime = MEDIAFILE_FrameDelayTime;
  try {
    tmp.LoadFromStreamInner(Stream);
  } catch (const std::exception&) {
    // Damaged input (EParamsStream), a short read of the stream, or a part object refusing it.
    return false;
  }
  // Reached only when every item has been read, which makes this the first change to the record
  // itself.
  Assign(tmp);
  MEDIAFILE_FrameDelayTime = tmp.MEDIAFILE_FrameDelayTime;
  return true;
}

void TIOParamsVals::SaveToFile(const std::filesystem::path& FileName) {
  // fmCreate replaces the contents of an existing file. The parameter hides the record's own
  // FileName field, which is saved as an item but does not decide where the file goes.
  TIEWideFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

bool TIOParamsVals::LoadFromFile(const std::filesystem::path& FileName) {
  // Other processes may still read the file but not write to it during the load. It is opened
  // outside the try block of LoadFromStream, so an exception raised by the opening reaches the
  // caller instead of becoming false.
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromStream(f);
}
