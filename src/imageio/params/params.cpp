/*
 * Holds the settings and metadata of one image: format fields, resolution, palette, color
 * profiles, annotations and tag lists. SetDefaultParams puts a record into its starting state,
 * Assign makes a deep copy, and AssignCompressionInfo and ResetInfo work on the encoding settings
 * and the metadata alone. Some values have no field of their own: the DICOM compression lives in a
 * tag of the DICOM list, and paper sizes are worked out from width and height. Resolution and XMP
 * must be changed through their setters, which keep the EXIF fields, an attached view and the
 * dictionary in step.
 */
#include "imageio/params.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "formats/dicom/dicom_tags.h"
#include "imageio/metadata/annotations.h"
#include "imageio/metadata/dictionary.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/makernote.h"
#include "imageio/metadata/markers.h"
#include "imageio/registry.h"
#include "platform/textutil.h"
#include "platform/view.h"

namespace {

// The position of a UID is its TIEDicomCompression value. IEDicomTransferSyntax indexes the table
// with the enum and DICOM_Compression casts the index back, so a new entry needs the same place in
// both.
constexpr const char* kTransferSyntax[] = {
    "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.100"};

// Sizes are in points, 1/72 inch. The paper size setters use the enum value as row index, so the
// rows must stay in enum order with iepUnknown following the last one.
constexpr std::array<TIEPaperSizeInfo, 12> kPaperSizes = {{
    {iepA0, "A0", 2380, 3368},
    {iepA1, "A1", 1684, 2380},
    {iepA2, "A2", 1190, 1684},
    {iepA3, "A3", 842, 1190},
    {iepA4, "A4", 595, 842},
    {iepA5, "A5", 421, 595},
    {iepA6, "A6", 297, 421},
    {iepB5, "B5", 501, 709},
    {iepLetter, "US Letter", 612, 792},
    {iepLegal, "US Legal", 612, 1008},
    {iepLedger, "US Ledger", 1224, 792},
    {iepTabloid, "US Tabloid", 792, 1224},
}};

// Largest palette AllocColorMap accepts, this count included.
constexpr size_t kMaxColorMap = 65536;

// The cast matters where char is signed: a byte such as 0xE9 would be negative there, compare
// below the blank, and accented letters would be trimmed away.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Blanks, control characters and the NUL padding of DICOM values go on both sides.
std::string Trim(const std::string& s) {
  // The kept text is the half-open range a to b. For a string of blanks a runs up to b, the second
  // loop does nothing and the result is empty.
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Trailing NULs removed, then every CR becomes a blank.
std::string CleanIPTC(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  // A CR LF pair therefore ends up as a blank followed by the LF, which is kept.
  for (char& c : s)
    if (c == '\r') c = ' ';
  return s;
}

// Whole decimal number (optional sign), else the default.
int StrToIntDef(const std::string& text, int def) {
  std::string t = Trim(text);
  if (t.empty()) return def;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  // The end pointer rejects trailing text: "12x" stops at the x and gives the default. The
  // comparison with the int limits matters on platforms where long is wider than int and ERANGE
  // comes too late.
  if (*end != '\0' || errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return def;
  return int(v);
}

// A decimal number with "." or "," as separator; false when it is not one.
bool TextToFloat(const std::string& text, double& out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  // "1,5" is read as 1.5, but thousands separators are not understood: "1,234.5" becomes
  // "1.234.5", parsing stops at the second point and the text is rejected.
  for (char& c : t)
    if (c == ',') c = '.';
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod also accepts words such as "inf" and "nan" and returns infinity on overflow; the finite
  // test turns these away. On failure out keeps the caller's value.
  if (*end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Clamped to the int range so that absurd values cannot overflow.
int ClampToInt(double v) {
  // NaN and both infinities give 0, not a limit of the range.
  if (!std::isfinite(v)) return 0;
  // Both limits are tested before the cast, because converting a double outside the int range is
  // undefined behavior.
  if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return int(v);
}

// Halves to even, as the frame delays of media files are rounded.
int RoundHalfEven(double v) { return ClampToInt(std::nearbyint(v)); }

// Copies the object, not the pointer, so the two records never share one. A missing source removes
// the target's object, while an existing target object is refilled in place.
template <typename T>
void CopyOwned(std::unique_ptr<T>& dst, const std::unique_ptr<T>& src) {
  if (!src) {
    dst.reset();
    return;
  }
  if (!dst) dst = std::make_unique<T>();
  dst->Assign(*src);
}

}  // namespace

const char* IEDicomTransferSyntax(TIEDicomCompression c) {
  // The unsigned cast makes a negative value huge, so one comparison catches both ends of the
  // range. Anything outside the table gets the UID for uncompressed data.
  return unsigned(c) < std::size(kTransferSyntax) ? kTransferSyntax[c] : kTransferSyntax[iedcUncompressed];
}

const std::array<TIEPaperSizeInfo, 12>& IEPaperSizes() { return kPaperSizes; }

// ---------------------------------------------------------------------------------------------

TIOParamsVals::TIOParamsVals(TImageIO* owner)
    : fImageIO(owner),
      fJPEG_MarkerList(std::make_unique<TIEMarkerList>()),
      fIPTC_Info(std::make_unique<TIEIPTCInfoList>()),
      fDICOM_Tags(std::make_unique<TIEDicomTags>()),
      fImageAnnot(std::make_unique<TIEImageAnnot>(this)),
      fEXIF_MakerNote(std::make_unique<TIETagsHandler>()) {
  // This call dereferences the marker, IPTC, DICOM and annotation objects, so they have to be
  // created in the initializer list before it runs.
  SetDefaultParams();
}

// Defined here, after the metadata headers, because unique_ptr needs the complete type to delete
// what it owns.
TIOParamsVals::~TIOParamsVals() = default;

TIEDictionary& TIOParamsVals::Dict() {
  // Made on first use: most records (one per thumbnail) never hold XMP.
  if (!fDict) fDict = std::make_unique<TIEDictionary>();
  return *fDict;
}

// Asking for the profile creates it, so afterwards the pointer is set even if nothing was loaded,
// and Assign will copy that object too.
TIEICC& TIOParamsVals::InputICCProfile() {
  if (!fInputICC) fInputICC = std::make_unique<TIEICC>();
  return *fInputICC;
}

TIEICC& TIOParamsVals::OutputICCProfile() {
  // Unlike the input and default profiles, a new output profile is filled at once, with sRGB.
  if (!fOutputICC) {
    fOutputICC = std::make_unique<TIEICC>();
    fOutputICC->Assign_sRGBProfile();
  }
  return *fOutputICC;
}

TIEICC& TIOParamsVals::DefaultICCProfile() {
  if (!fDefaultICC) fDefaultICC = std::make_unique<TIEICC>();
  return *fDefaultICC;
}

// The Free methods end the life of the object, so a reference obtained earlier from the matching
// getter must not be used any more. The next getter call builds a new one, and the output profile
// then starts as sRGB again.
void TIOParamsVals::FreeInputICCProfile() { fInputICC.reset(); }
void TIOParamsVals::FreeOutputICCProfile() { fOutputICC.reset(); }
void TIOParamsVals::FreeDefaultICCProfile() { fDefaultICC.reset(); }

TIEImagingAnnot& TIOParamsVals::ImagingAnnot() {
  if (!fImagingAnnot) fImagingAnnot = std::make_unique<TIEImagingAnnot>(this);
  return *fImagingAnnot;
}

void TIOParamsVals::FreeImagingAnnot() { fImagingAnnot.reset(); }

// Replaces the palette with count zeroed entries and returns a pointer into fColorMap. The record
// keeps ownership, and the pointer is good only until the palette is next resized or freed. A
// count outside 1 to 65536 leaves no palette and returns null.
PRGBROW TIOParamsVals::AllocColorMap(int32_t count) {
  fColorMap.clear();
  if (count <= 0 || size_t(count) > kMaxColorMap) {
    // clear() alone keeps the capacity; this asks the vector to give the memory back.
    fColorMap.shrink_to_fit();
    return nullptr;
  }
  fColorMap.assign(size_t(count), TRGB{});
  return fColorMap.data();
}

void TIOParamsVals::SetColorMap(const TRGB* colors, int32_t count) {
  // A null source is treated as a count of 0 and so frees the palette. The copy below runs only
  // after a successful allocation, when count is known to be positive and within the limit.
  PRGBROW p = AllocColorMap(colors ? count : 0);
  if (p) std::copy(colors, colors + count, p);
}

// ---------------------------------------------------------------------------------------------

void TIOParamsVals::SetDefaultParams() {
  const TIEImageGlobalSettings& g = IEGlobalSettings();

  // 1
  if (fDict) fDict->Clear();
  FreeColorMap();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  IsNativePixelFormat = false;

  // 2: only an owned record takes the default resolution (there is no class-library bitmap whose
  // size Width and Height could take, so they are kept).
  if (fImageIO) {
    // The setters also write the EXIF resolution and the attached view's, which a plain assignment
    // to the field would miss.
    SetDpiX(g.DefaultDPIX);
    SetDpiY(g.DefaultDPIY);
  }

  // 3
  IsResource = false;
  OriginalWidth = OriginalHeight = 0;
  SetImageIndex(0);
  SetImageCount(0);
  SetGetThumbnail(false);
  SetEnableAdjustOrientation(false);

  TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIFF_SubIndex = -1;
  TIFF_NewSubfileType = 0;
  TIFF_PhotometInterpret = ioTIFF_RGB;
  TIFF_PlanarConf = 1;
  TIFF_XPos = TIFF_YPos = 0;
  TIFF_GetTile = -1;
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TIFF_PageNumber = -1;
  TIFF_PageCount = -1;
  SetTIFF_Orientation(1);
  TIFF_LZWDecompFunc = g.DefTIFF_LZWDECOMPFUNC;
  TIFF_LZWCompFunc = g.DefTIFF_LZWCOMPFUNC;
  TIFF_JPEGQuality = 80;
  TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  TIFF_ZIPCompression = 1;
  TIFF_StripCount = 0;
  TIFF_FillOrder = 1;
  TIFF_ByteOrder = ioLittleEndian;
  TIFF_PhotoshopImageResources.clear();
  TIFF_PhotoshopImageSourceData.clear();
  TIFF_BigTIFF = false;

  GIF_Version = "GIF89a";
  GIF_XPos = GIF_YPos = 0;
  GIF_DelayTime = 0;
  GIF_FlagTranspColor = false;
  GIF_TranspColor = TRGB{};
  GIF_Interlaced = false;
  GIF_WinWidth = GIF_WinHeight = 0;
  GIF_Background = TRGB{};
  GIF_Ratio = 0;
  GIF_Comments.clear();
  GIF_Action = ioGIF_DrawBackground;
  GIF_RAWLoad = false;
  GIF_LZWDecompFunc = g.DefGIF_LZWDECOMPFUNC;
  GIF_LZWCompFunc = g.DefGIF_LZWCOMPFUNC;

  JPEG_ColorSpace = ioJPEG_YCbCr;
  JPEG_Quality = 80;
  JPEG_DCTMethod = ioJPEG_ISLOW;
  JPEG_CromaSubsampling = ioJPEG_HIGH;
  JPEG_OptimalHuffman = false;
  JPEG_Smooth = 0;
  JPEG_Progressive = false;
  JPEG_Scale = ioJPEG_FULLSIZE;
  fJPEG_MarkerList->Clear();
  JPEG_Scale_Used = 1;
  SetJPEG_GetExifThumbnail(false);
  J2000_ColorSpace = ioJ2000_RGB;
  J2000_Rate = 0.07;
  J2000_ScalableBy = ioJ2000_Rate;

  PCX_Version = 5;
  PCX_Compression = ioPCX_RLE;
  BMP_Version = ioBMP_BM3;
  BMP_Compression = ioBMP_UNCOMPRESSED;
  BMP_HandleTransparency = false;
  ICO_Background = TRGB{255, 255, 255};
  CUR_XHotSpot = CUR_YHotSpot = 0;
  CUR_Background = TRGB{255, 255, 255};
  ICO_Sizes.fill(TSize{});
  ICO_Sizes[0] = TSize{64, 64};
  ICO_BitCount.fill(0);
  ICO_BitCount[0] = 8;

  PNG_Interlaced = false;
  PNG_Background = TRGB{};
  PNG_Filter = ioPNG_FILTER_NONE;
  PNG_Compression = 5;
  PNG_TextKeys.clear();
  PNG_TextValues.clear();

  DICOM_WindowCenterOffset = 0;
  DICOM_Range = iedrAdjust;
  DICOM_JPEGQuality = 80;
  DICOM_J2000Rate = 0.07;
  DICOM_RescaleIntercept = 0;
  DICOM_RescaleSlope = 1;

  TGA_XPos = TGA_YPos = 0;
  TGA_Compressed = true;
  TGA_Descriptor.clear();
  TGA_Author.clear();
  TGA_Date = std::floor(NowDateTime());
  TGA_ImageName.clear();
  TGA_Background = TRGB{};
  TGA_AspectRatio = 1;
  TGA_Gamma = 2.2;
  TGA_GrayLevel = false;

  AVI_FrameDelayTime = 0;

  // 595 x 842 is the A4 row of kPaperSizes, so PS_PaperSize reports iepA4 for a fresh record. The
  // PDF size below uses the same pair.
  PS_PaperWidth = 595;
  PS_PaperHeight = 842;
  PS_Compression = ioPS_G4FAX;
  PS_Title = "No Title";
  PDF_PaperWidth = 595;
  PDF_PaperHeight = 842;
  PDF_Compression = ioPDF_G4FAX;
  PDF_Title.clear();
  PDF_Author.clear();
  PDF_Subject.clear();
  PDF_Keywords.clear();
  PDF_Creator.clear();
  PDF_Producer.clear();

  RAW_HalfSize = false;
  RAW_Gamma = 0.6;
  RAW_Bright = 1;
  RAW_RedScale = 1;
  RAW_BlueScale = 1;
  RAW_QuickInterpolate = true;
  RAW_UseAutoWB = false;
  RAW_UseCameraWB = false;
  RAW_FourColorRGB = false;
  RAW_Camera.clear();
  SetRAW_GetExifThumbnail(false);
  RAW_AutoAdjustColors = false;
  RAW_ExtraParams.clear();

  BMPRAW_ChannelOrder = coRGB;
  BMPRAW_Planes = plInterleaved;
  BMPRAW_RowAlign = 8;
  BMPRAW_HeaderSize = 0;
  BMPRAW_DataFormat = dfBinary;

  PSD_LoadLayers = false;
  PSD_ReplaceLayers = true;
  PSD_HasPremultipliedAlpha = false;
  PSD_LargeDocumentFormat = false;
  PSD_SelectLayer.clear();
  HDP_ImageQuality = 0.9;
  HDP_Lossless = false;

  // 4
  fDICOM_Tags->Clear();
  // Has to follow the Clear above: the compression is stored as a tag in that list and would be
  // wiped with it.
  SetDICOM_Compression(iedcUncompressed);

  // 5
  fIPTC_Info->Clear();
  PXM_Comments.clear();
  ResetEXIF();

  // 6
  fImagingAnnot.reset();
  fImageAnnot->Clear();
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();
  // Clearing the text directly is enough here, because the dictionary that SetXMP_Info keeps in
  // step was already emptied in step 1.
  fXMP_Info.clear();
}

// Drops the descriptive data that came with an image, such as comments, titles, tags, annotations
// and the input profile. Resolution, quality settings and the output and default profiles stay.
void TIOParamsVals::ResetInfo() {
  fIPTC_Info->Clear();
  fImagingAnnot.reset();
  fImageAnnot->Clear();
  fJPEG_MarkerList->Clear();
  ResetEXIF();
  GIF_Comments.clear();
  // The DICOM compression is one of these tags, so that setting goes with them.
  fDICOM_Tags->Clear();
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TGA_Descriptor.clear();
  TGA_Author.clear();
  TGA_ImageName.clear();
  PXM_Comments.clear();
  // An empty packet through the setter also erases the "XMP" entry, while other dictionary entries
  // stay.
  SetXMP_Info(AnsiString());
  fInputICC.reset();
}

void TIOParamsVals::Assign(const TIOParamsVals& Source) {
  if (&Source == this) return;
  // These three values belong to the target record. The bulk copy below overwrites them, so they
  // are saved here and put back right after it.
  const int32_t warnTot = JPEG_WarningTot, warnCode = JPEG_WarningCode;
  const double mediaDelay = MEDIAFILE_FrameDelayTime;

  // Every value field at once (palette, EXIF fields and the presence list included).
  static_cast<TIOParamsFields&>(*this) = static_cast<const TIOParamsFields&>(Source);
  JPEG_WarningTot = warnTot;
  JPEG_WarningCode = warnCode;
  MEDIAFILE_FrameDelayTime = mediaDelay;

  if (Source.fDict)
    Dict().Assign(*Source.fDict);
  else if (fDict)
    fDict->Clear();
  fJPEG_MarkerList->Assign(Source.fJPEG_MarkerList.get());
  fIPTC_Info->Assign(Source.fIPTC_Info.get());
  fDICOM_Tags->Assign(*Source.fDICOM_Tags);
  // The tag copy already brought the source's transfer syntax. Writing it again normalizes it: a
  // UID that is not in kTransferSyntax reads as iedcUncompressed, and the copy gets the UID for
  // that.
  SetDICOM_Compression(Source.DICOM_Compression());
  fImageAnnot->Assign(*Source.fImageAnnot);
  if (Source.fImagingAnnot)
    ImagingAnnot().Assign(*Source.fImagingAnnot);
  else
    fImagingAnnot.reset();
  CopyOwned(fInputICC, Source.fInputICC);
  CopyOwned(fOutputICC, Source.fOutputICC);
  CopyOwned(fDefaultICC, Source.fDefaultICC);
  fEXIF_MakerNote->Assign(*Source.fEXIF_MakerNote);
  // The bitmap is duplicated, so either record can be destroyed or changed without touching the
  // other's.
  EXIF_Bitmap = Source.EXIF_Bitmap ? std::make_unique<TIEBitmap>(*Source.EXIF_Bitmap) : nullptr;

  // The setters let an attached view follow, but they also overwrite the EXIF resolution: the
  // copy must end with exactly the source's four values, even when they are out of step.
  SetDpiX(Source.fDpiX);
  SetDpiY(Source.fDpiY);
  // With a source DPI of 300 and an EXIF resolution of 72, SetDpiX has just written 300 to both;
  // this line brings the 72 back. It must therefore come after the setters.
  fEXIF_XResolution = Source.fEXIF_XResolution;
  fEXIF_YResolution = Source.fEXIF_YResolution;
}

// Copies how the pixels are to be encoded: sample layout, compression, quality and codec
// functions. File name, resolution, page data, palette and metadata stay as they are, so one image
// can take over another's format settings without losing its own description.
void TIOParamsVals::AssignCompressionInfo(const TIOParamsVals& Source) {
  if (&Source == this) return;
  BitsPerSample = Source.BitsPerSample;
  SamplesPerPixel = Source.SamplesPerPixel;
  TIFF_Compression = Source.TIFF_Compression;
  TIFF_PhotometInterpret = Source.TIFF_PhotometInterpret;
  TIFF_PlanarConf = Source.TIFF_PlanarConf;
  SetTIFF_Orientation(Source.TIFF_Orientation());
  TIFF_LZWDecompFunc = Source.TIFF_LZWDecompFunc;
  TIFF_LZWCompFunc = Source.TIFF_LZWCompFunc;
  TIFF_EnableAdjustOrientation = Source.TIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = Source.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = Source.TIFF_JPEGColorSpace;
  TIFF_FillOrder = Source.TIFF_FillOrder;
  TIFF_ZIPCompression = Source.TIFF_ZIPCompression;
  TIFF_StripCount = Source.TIFF_StripCount;
  GIF_Interlaced = Source.GIF_Interlaced;
  GIF_LZWDecompFunc = Source.GIF_LZWDecompFunc;
  GIF_LZWCompFunc = Source.GIF_LZWCompFunc;
  JPEG_ColorSpace = Source.JPEG_ColorSpace;
  JPEG_Quality = Source.JPEG_Quality;
  JPEG_DCTMethod = Source.JPEG_DCTMethod;
  JPEG_CromaSubsampling = Source.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = Source.JPEG_OptimalHuffman;
  JPEG_Smooth = Source.JPEG_Smooth;
  JPEG_Progressive = Source.JPEG_Progressive;
  J2000_ColorSpace = Source.J2000_ColorSpace;
  J2000_Rate = Source.J2000_Rate;
  J2000_ScalableBy = Source.J2000_ScalableBy;
  PCX_Version = Source.PCX_Version;
  PCX_Compression = Source.PCX_Compression;
  BMP_Version = Source.BMP_Version;
  BMP_Compression = Source.BMP_Compression;
  BMP_HandleTransparency = Source.BMP_HandleTransparency;
  PNG_Interlaced = Source.PNG_Interlaced;
  PNG_Filter = Source.PNG_Filter;
  PNG_Compression = Source.PNG_Compression;
  TGA_Compressed = Source.TGA_Compressed;
  TGA_GrayLevel = Source.TGA_GrayLevel;
  PS_Compression = Source.PS_Compression;
  PDF_Compression = Source.PDF_Compression;
  DICOM_Range = Source.DICOM_Range;
  // Only the transfer syntax tag changes; the other DICOM tags here remain this record's own.
  SetDICOM_Compression(Source.DICOM_Compression());
  DICOM_JPEGQuality = Source.DICOM_JPEGQuality;
  DICOM_J2000Rate = Source.DICOM_J2000Rate;
}

// ---------------------------------------------------------------------------------------------

void TIOParamsVals::SetDpiX(int32_t v) {
  fDpiX = v;
  // Setting the DPI overwrites the EXIF resolution as well. Code that needs the two to differ must
  // write the EXIF field afterwards, as Assign does.
  fEXIF_XResolution = v;
  if (fView) {
    // The view has its own copy of the value, changed only between LockPaint and UnlockPaint. The
    // two calls must stay paired.
    fView->LockPaint();
    fView->DpiX = v;
    fView->UnlockPaint();
  }
}

void TIOParamsVals::SetDpiY(int32_t v) {
  fDpiY = v;
  fEXIF_YResolution = v;
  if (fView) {
    fView->LockPaint();
    fView->DpiY = v;
    fView->UnlockPaint();
  }
}

void TIOParamsVals::SetXMP_Info(const AnsiString& packet) {
  // The raw packet is kept whatever the parser makes of it, so the text can be present while the
  // dictionary has no "XMP" entry.
  fXMP_Info = packet;
  // An empty packet skips the parse, and must not leave the previous image's XMP behind.
  std::unique_ptr<TIEDictionary> parsed;
  if (!packet.empty()) {
    TIEDictionaryParser parser(Utf8ToUtf16(packet));
    parsed = parser.Parse();
  }
  // A null or empty parse result counts as no XMP. The other branch tests fDict instead of calling
  // Dict(), so a record without a dictionary does not get one just to erase from it.
  if (parsed && !parsed->IsEmpty())
    Dict().Insert(u"XMP", std::move(parsed));
  else if (fDict)
    fDict->Erase(u"XMP");
}

TIEDicomCompression TIOParamsVals::DICOM_Compression() const {
  // UIDs of odd length are padded to an even one: "1.2.840.10008.1.2" has 17 characters and is
  // stored with a NUL behind it. Without Trim it would match nothing.
  const std::string uid = Trim(fDICOM_Tags->GetTagString(0x0002, 0x0010));
  // The whole string must be equal. A prefix test would fail, since the first UID is the beginning
  // of all the others. An unknown UID reads as iedcUncompressed.
  for (size_t i = 0; i < std::size(kTransferSyntax); ++i)
    if (uid == kTransferSyntax[i]) return TIEDicomCompression(i);
  return iedcUncompressed;
}

void TIOParamsVals::SetDICOM_Compression(TIEDicomCompression v) {
  fDICOM_Tags->SetTagString(0x0002, 0x0010, IEDicomTransferSyntax(v));
}

namespace {
TIOPDFPaperSize PaperFor(int w, int h) {
  // Both sides must match exactly and in this order. 842 x 595, A4 on its side, gives iepUnknown,
  // while 1224 x 792 is Ledger and 792 x 1224 is Tabloid.
  for (const auto& p : kPaperSizes)
    if (p.Width == w && p.Height == h) return p.Value;
  return iepUnknown;
}
}  // namespace

TIOPDFPaperSize TIOParamsVals::PS_PaperSize() const { return PaperFor(PS_PaperWidth, PS_PaperHeight); }
TIOPDFPaperSize TIOParamsVals::PDF_PaperSize() const { return PaperFor(PDF_PaperWidth, PDF_PaperHeight); }

void TIOParamsVals::SetPS_PaperSize(TIOPDFPaperSize v) {
  // iepUnknown has no row in the table. Setting it keeps the current width and height, and the
  // test also keeps the index inside the array.
  if (v >= iepUnknown) return;
  PS_PaperWidth = kPaperSizes[v].Width;
  PS_PaperHeight = kPaperSizes[v].Height;
}

void TIOParamsVals::SetPDF_PaperSize(TIOPDFPaperSize v) {
  if (v >= iepUnknown) return;
  PDF_PaperWidth = kPaperSizes[v].Width;
  PDF_PaperHeight = kPaperSizes[v].Height;
}

std::string TIOParamsVals::FileTypeStr() const {
  std::string s;
  // A type with no registered format adds no name here, but the switch below may still append its
  // detail.
  if (const TIEFileFormatInfo* fi = FormatInfoByType(FileType))
    s = fi->FullName + " (" + UpperCase(fi->SuitableExtension) + ")";
  switch (FileType) {
    case ioTIFF: {
      // Indexed by TIFF_Compression, so the order must follow the ioTIFF values. The size check
      // before each such lookup lets an unlisted value add nothing.
      static const char* const names[] = {" Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D",
                                          " Group 4 Fax",  " LZW",     " Jpeg v.5",    " Jpeg",
                                          " PackBits RLE", " ZIP",     " Deflate"};
      if (TIFF_Compression < std::size(names)) s += names[TIFF_Compression];
      break;
    }
    case ioGIF:
      if (GIF_Interlaced) s += " Interlaced";
      break;
    case ioJPEG: {
      static const char* const names[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      if (JPEG_ColorSpace < std::size(names)) s += names[JPEG_ColorSpace];
      break;
    }
    case ioPCX:
      if (PCX_Compression == ioPCX_UNCOMPRESSED) s += " Uncompressed";
      break;
    case ioBMP: {
      static const char* const names[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      if (BMP_Version < std::size(names)) s += names[BMP_Version];
      break;
    }
    case ioPNG:
      if (PNG_Interlaced) s += " Interlaced";
      break;
    case ioTGA:
      s += TGA_Compressed ? " Compressed" : " Uncompressed";
      break;
    case ioJP2:
    case ioJ2K: {
      static const char* const names[] = {" Gray level", " RGB", " YCbCr"};
      if (J2000_ColorSpace < std::size(names)) s += names[J2000_ColorSpace];
      break;
    }
    case ioRAW:
      s += " (" + RAW_Camera + ")";
      break;
    default:
      break;
  }
  return s;
}

// The result is in milliseconds, and 0 means that no delay is known or that the format has none.
int32_t TIOParamsVals::ImageDelayTime() const {
  switch (FileType) {
    case ioGIF:
      // GIF counts in hundredths of a second, so a delay of 10 is 100 ms. Multiplying as double
      // avoids int overflow before the clamp.
      return ClampToInt(double(GIF_DelayTime) * 10.0);
    case ioAVI:
      return RoundHalfEven(AVI_FrameDelayTime);
    case ioWMV:
    case ioMPEG:
      return RoundHalfEven(MEDIAFILE_FrameDelayTime);
    case ioDICOM: {
      // Recommended display frame rate, then cine rate (frames per second).
      const int rates[] = {StrToIntDef(fDICOM_Tags->GetTagString(0x0018, 0x0040), 0),
                           StrToIntDef(fDICOM_Tags->GetTagString(0x0008, 0x2144), 0)};
      // The array order is the priority: tag 0018,0040 wins over 0008,2144 if it yields a nonzero
      // delay.
      for (int rate : rates) {
        // A rate of 30 gives 33.3, rounded to 33 ms. A rate of 2000 gives 0.5, which rounds to 0
        // and counts as no answer, so the next source is tried. Missing, malformed or negative
        // rates do the same.
        const int result = rate > 0 ? RoundHalfEven(1000.0 / rate) : 0;
        if (result != 0) return result;
      }
      // Frame time in milliseconds.
      double frameTime = 0;
      // The frame time is cut, not rounded: "33.9" gives 33.
      if (TextToFloat(fDICOM_Tags->GetTagString(0x0018, 0x1063), frameTime)) return ClampToInt(std::trunc(frameTime));
      return 0;
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// IPTC

std::string TIOParamsVals::ReadIPTCField(int iRecNo, int iFieldIndex) const {
  const TIEIPTCInfoList& l = *fIPTC_Info;
  const int first = l.IndexOf(iRecNo, iFieldIndex);
  if (first < 0) return {};
  // Record 2, data set 25 holds the keywords, one item for each. Other fields return only their
  // first item, even if they are repeated.
  if (!(iRecNo == 2 && iFieldIndex == 25)) return CleanIPTC(l.StringItem(first));
  std::string out;
  for (int i = first; i < l.Count(); ++i) {
    // Items of the same field need not be adjacent, so the scan runs to the end of the list and
    // skips the others.
    if (l.RecordNumber(i) != iRecNo || l.DataSet(i) != iFieldIndex) continue;
    // The test on i keeps the separator even when the first keyword is empty: "" and "sun" give ",
    // sun".
    if (!out.empty() || i != first) out += ", ";
    out += CleanIPTC(l.StringItem(i));
  }
  return out;
}

void TIOParamsVals::ReadIPTCField(int iRecNo, int iFieldIndex, std::vector<std::string>& Dest) const {
  // Emptied before the lookup, so a missing field gives an empty result and not the caller's old
  // contents.
  Dest.clear();
  const TIEIPTCInfoList& l = *fIPTC_Info;
  const int first = l.IndexOf(iRecNo, iFieldIndex);
  if (first < 0) return;
  for (int i = first; i < l.Count(); ++i)
    if (l.RecordNumber(i) == iRecNo && l.DataSet(i) == iFieldIndex) Dest.push_back(CleanIPTC(l.StringItem(i)));
}

void TIOParamsVals::WriteIPTCField(int iRecNo, int iFieldIndex, const std::string& Value) {
  if (iRecNo == 2 && iFieldIndex == 25) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
      const size_t comma = Value.find(',', start);
      // "sea, sun" becomes "sea" and "sun". An empty Value still yields one empty piece, which the
      // list overload skips, so writing it just removes all keywords.
      lines.push_back(Trim(Value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    WriteIPTCField(iRecNo, iFieldIndex, lines);
    return;
  }
  TIEIPTCInfoList& l = *fIPTC_Info;
  // Only the first item of the field is changed, or deleted when Value is empty; further items
  // with the same number stay.
  const int idx = l.IndexOf(iRecNo, iFieldIndex);
  if (idx >= 0) {
    if (Value.empty())
      l.DeleteItem(idx);
    else if (l.StringItem(idx) != Value)
      l.SetStringItem(idx, Value);
  } else if (!Value.empty()) {
    const int n = l.AddStringItem(iRecNo, iFieldIndex, std::string());
    l.SetStringItem(n, Value);
  }
}

void TIOParamsVals::WriteIPTCField(int iRecNo, int iFieldIndex, const std::vector<std::string>& ssValues) {
  // The old items go first, so the given values replace the field instead of adding to it. A list
  // that is empty or has only empty strings therefore deletes it.
  ClearIPTCField(iRecNo, iFieldIndex);
  TIEIPTCInfoList& l = *fIPTC_Info;
  for (const std::string& v : ssValues) {
    if (v.empty()) continue;
    const int n = l.AddStringItem(iRecNo, iFieldIndex, std::string());
    l.SetStringItem(n, v);
  }
}

void TIOParamsVals::ClearIPTCField(int iRecNo, int iFieldIndex) {
  TIEIPTCInfoList& l = *fIPTC_Info;
  const int first = l.IndexOf(iRecNo, iFieldIndex);
  if (first < 0) return;
  // Runs backwards because deleting an item shifts those behind it, and a forward loop would skip
  // the next one. It can stop at first, as no earlier item matches.
  for (int i = l.Count() - 1; i >= first; --i)
    if (l.RecordNumber(i) == iRecNo && l.DataSet(i) == iFieldIndex) l.DeleteItem(i);
}

void ApplyDefaultDpiTo(TIOParamsVals& Params) {
  const TIEImageGlobalSettings& g = IEGlobalSettings();
  // A resolution of 0 or 1, or a negative one, counts as not set. Each axis is judged alone: 0 x
  // 300 takes the default for X and keeps 300 for Y.
  if (Params.DpiX() < 2) Params.SetDpiX(g.DefaultDPIX);
  if (Params.DpiY() < 2) Params.SetDpiY(g.DefaultDPIY);
}
