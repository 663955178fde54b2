#pragma once
// TIOParamsVals: everything known about one image apart from its pixels (file name and type,
// size, depth, resolution, palette), the options of every reader and writer, one group per
// format, and the image's metadata (EXIF with GPS, IPTC, XMP, ICC profiles, annotations, maker
// note, DICOM tags, comments).
//
// Plain options are public fields. Properties whose setter has a side effect, or whose getter
// computes or creates something, are X() / SetX(v). The owned metadata objects are reached
// through accessors returning references; the lazy ones (ICC profiles, ImagingAnnot) are
// created on first access and can be tested with HasX() without creating them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/ie_types.h"
#include "platform/settings.h"

class TImageIO;
class TImageView;
class TStream;
class TIEDictionary;
class TIEMarkerList;
class TIEIPTCInfoList;
class TIEICC;
class TIEImagingAnnot;
class TIEImageAnnot;
class TIETagsHandler;
class TIEDicomTags;

// ---- enumerations (values in file order; stored as one byte in the stream form) ----

enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB
};
enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
enum TIEGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2 };
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_PAETH,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVG,
  ioPNG_FILTER_ALL
};
enum TIEDicomRange : uint8_t { iedrAdjust, iedrSetBlackWhite };
enum TIEDicomCompression : uint8_t {
  iedcUncompressed_Implicit,
  iedcUncompressed,
  iedcUncompressed_BE,
  iedcRLE,
  iedcLSJPEG1,
  iedcLSJPEG2,
  iedcJPEG,
  iedcJPEG12Bit,
  iedcJPEG2000,
  iedcMPEG
};
enum TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
enum TIOPDFCompression : uint8_t {
  ioPDF_UNCOMPRESSED,
  ioPDF_RLE,
  ioPDF_G4FAX,
  ioPDF_G3FAX2D,
  ioPDF_JPEG,
  ioPDF_LZW
};
enum TIOPDFPaperSize : uint8_t {
  iepA0,
  iepA1,
  iepA2,
  iepA3,
  iepA4,
  iepA5,
  iepA6,
  iepB5,
  iepLetter,
  iepLegal,
  iepLedger,
  iepTabloid,
  iepUnknown
};
enum TIOBMPRAWChannelOrder : uint8_t { coRGB, coBGR };
enum TIOBMPRAWPlanes : uint8_t { plInterleaved, plPlanar };
enum TIOBMPRAWDataFormat : uint8_t { dfBinary, dfTextDecimal, dfTextHex };

// ---- other types ----

using TIEArrayOfByte = std::vector<uint8_t>;
struct TSize {
  int32_t cx = 0, cy = 0;
  bool operator==(const TSize&) const = default;
};
using TIOICOSizes = std::array<TSize, 16>;
using TIOICOBitCount = std::array<int32_t, 16>;
using PRGBROW = TRGB*;

// The transfer-syntax UID of each DICOM compression.
const char* IEDicomTransferSyntax(TIEDicomCompression c);

// A paper size in points.
struct TIEPaperSizeInfo {
  TIOPDFPaperSize Value;
  const char* Name;
  int Width, Height;
};
// The 12 known paper sizes (iepUnknown has no row).
const std::array<TIEPaperSizeInfo, 12>& IEPaperSizes();

// The stream form version written by SaveToStream.
constexpr int32_t IOPARAMSVALS_STREAM_VERSION = 52;

// ---- the plain data of the record ----
// Kept in a base class so that a copy of every value field is one assignment (Assign relies on
// it and then fixes the few fields that need more than a copy).
class TIOParamsFields {
public:
  // Common
  int32_t BitsPerSample = 0;
  std::string FileName;  // UTF-8
  int32_t SamplesPerPixel = 0;
  int32_t Width = 0, Height = 0;
  int32_t FileType = 0;
  bool IsResource = false;
  int32_t OriginalWidth = 0, OriginalHeight = 0;
  int32_t& JPEG_OriginalWidth() { return OriginalWidth; }
  int32_t& JPEG_OriginalHeight() { return OriginalHeight; }

  // TIFF
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  int32_t TIFF_SubIndex = 0;
  int32_t TIFF_NewSubfileType = 0;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_WHITEISZERO;
  int32_t TIFF_PlanarConf = 0;
  int32_t TIFF_XPos = 0, TIFF_YPos = 0;
  int32_t TIFF_GetTile = 0;
  AnsiString TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  int32_t TIFF_PageNumber = 0, TIFF_PageCount = 0;
  TTIFFLZWDecompFunc TIFF_LZWDecompFunc = nullptr;
  TTIFFLZWCompFunc TIFF_LZWCompFunc = nullptr;
  bool TIFF_EnableAdjustOrientation = false;
  int32_t TIFF_JPEGQuality = 0;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_RGB;
  int32_t TIFF_ZIPCompression = 0;
  int32_t TIFF_StripCount = 0;
  int32_t TIFF_FillOrder = 0;
  TIOByteOrder TIFF_ByteOrder = ioBigEndian;
  TIEArrayOfByte TIFF_PhotoshopImageResources, TIFF_PhotoshopImageSourceData;
  bool TIFF_BigTIFF = false;

  // GIF
  AnsiString GIF_Version;
  int32_t GIF_XPos = 0, GIF_YPos = 0;
  int32_t GIF_DelayTime = 0;  // hundredths of a second
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor;
  bool GIF_Interlaced = false;
  int32_t GIF_WinWidth = 0, GIF_WinHeight = 0;
  TRGB GIF_Background;
  int32_t GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  TIEGIFAction GIF_Action = ioGIF_None;
  bool GIF_RAWLoad = false;
  TGIFLZWDecompFunc GIF_LZWDecompFunc = nullptr;
  TGIFLZWCompFunc GIF_LZWCompFunc = nullptr;

  // JPEG and JPEG 2000
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_RGB;
  int32_t JPEG_Quality = 0;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_MEDIUM;
  bool JPEG_OptimalHuffman = false;
  int32_t JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = ioJPEG_AUTOCALC;
  int32_t JPEG_Scale_Used = 0;
  int32_t JPEG_WarningTot = 0, JPEG_WarningCode = 0;
  bool JPEG_EnableAdjustOrientation = false;
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_GRAYLEV;
  double J2000_Rate = 0;
  TIOJ2000ScalableBy J2000_ScalableBy = ioJ2000_Rate;

  // PCX, BMP, ICO, CUR
  int32_t PCX_Version = 0;
  TIOPCXCompression PCX_Compression = ioPCX_UNCOMPRESSED;
  TIOBMPVersion BMP_Version = ioBMP_BM;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
  TRGB ICO_Background;
  int32_t CUR_XHotSpot = 0, CUR_YHotSpot = 0;
  TRGB CUR_Background;

  // PNG
  bool PNG_Interlaced = false;
  TRGB PNG_Background;
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  int32_t PNG_Compression = 0;
  std::vector<std::string> PNG_TextKeys, PNG_TextValues;  // in step

  // DICOM (the tags themselves: DICOM_Tags())
  double DICOM_WindowCenterOffset = 0;
  TIEDicomRange DICOM_Range = iedrAdjust;
  int32_t DICOM_JPEGQuality = 0;
  double DICOM_J2000Rate = 0;
  double DICOM_RescaleIntercept = 0, DICOM_RescaleSlope = 0;

  // Targa
  int32_t TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = false;
  AnsiString TGA_Descriptor, TGA_Author;
  TDateTime TGA_Date = 0;
  AnsiString TGA_ImageName;
  TRGB TGA_Background;
  double TGA_AspectRatio = 0, TGA_Gamma = 0;
  bool TGA_GrayLevel = false;

  // Comment lines of PBM/PGM/PPM files
  std::vector<std::string> PXM_Comments;

  // ---- EXIF, GPS, Interop, Windows XP ----
  // Tag codes whose values are present (each at most once); see MarkExifTag.
  std::vector<int32_t> EXIF_Tags;
  // Entries of the EXIF set that no field below models (a camera's PrintIM, CustomRendered,
  // BodySerialNumber, GPSProcessingMethod, ...), kept as read and written back unchanged into the
  // directory they came from. A field of the record wins over an entry of the same tag.
  struct TExifRawEntry {
    uint8_t Ifd = 0;  // 0 IFD0, 1 EXIF, 2 GPS, 3 Interop
    uint16_t Tag = 0, Type = 0;
    uint32_t Count = 0;
    std::vector<uint8_t> Data;  // the values, little-endian
    // The stored form of a value a field models: never written on its own, only in place of the
    // field's encoding when both give the same value (a rational keeps its own terms).
    bool Shadow = false;
    bool operator==(const TExifRawEntry&) const = default;
  };
  std::vector<TExifRawEntry> EXIF_RawEntries;
  // The EXIF thumbnail's JPEG stream as the file stored it, and a digest of EXIF_Bitmap as read
  // from it: while EXIF_Bitmap still gives that digest, the stream is written back unchanged.
  std::vector<uint8_t> EXIF_ThumbnailStream;
  uint64_t EXIF_ThumbnailDigest = 0;
  bool EXIF_HasEXIFData = false;
  AnsiString EXIF_ImageDescription, EXIF_Make, EXIF_Model;
  int32_t EXIF_ResolutionUnit = 0;
  AnsiString EXIF_Software, EXIF_Artist, EXIF_DateTime;
  int32_t EXIF_YCbCrPositioning = -1;
  AnsiString EXIF_Copyright;
  AnsiString EXIF_ExifVersion, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;
  AnsiString EXIF_SubsecTime, EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized, EXIF_FlashPixVersion;
  AnsiString EXIF_RelatedSoundFile;
  WideString EXIF_UserComment;
  AnsiString EXIF_UserCommentCode;
  int32_t EXIF_XPRating = -1;
  WideString EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
  int32_t EXIF_ExposureMode = -1, EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  int32_t EXIF_FocalLengthIn35mmFilm = -1, EXIF_SceneCaptureType = -1, EXIF_GainControl = -1, EXIF_Contrast = -1,
          EXIF_Saturation = -1, EXIF_Sharpness = -1, EXIF_SubjectDistanceRange = -1;
  AnsiString EXIF_ImageUniqueID, EXIF_GPSVersionID;
  AnsiString EXIF_GPSLatitudeRef;  // "N" or "S"
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0;
  AnsiString EXIF_GPSLongitudeRef;  // "E" or "W"
  double EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0;
  AnsiString EXIF_GPSAltitudeRef;
  double EXIF_GPSAltitude = 0, EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0, EXIF_GPSTimeStampSecond = 0;
  AnsiString EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode;
  double EXIF_GPSDOP = 0;
  AnsiString EXIF_GPSSpeedRef;
  double EXIF_GPSSpeed = 0;
  AnsiString EXIF_GPSTrackRef;
  double EXIF_GPSTrack = 0;
  AnsiString EXIF_GPSImgDirectionRef;
  double EXIF_GPSImgDirection = 0;
  AnsiString EXIF_GPSMapDatum;
  AnsiString EXIF_GPSDestLatitudeRef;
  double EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0, EXIF_GPSDestLatitudeSeconds = 0;
  AnsiString EXIF_GPSDestLongitudeRef;
  double EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0, EXIF_GPSDestLongitudeSeconds = 0;
  AnsiString EXIF_GPSDestBearingRef;
  double EXIF_GPSDestBearing = 0;
  AnsiString EXIF_GPSDestDistanceRef;
  double EXIF_GPSDestDistance = 0;
  AnsiString EXIF_GPSDateStamp, EXIF_InteropIndex, EXIF_InteropVersion;

  // Frame delays (milliseconds)
  double AVI_FrameDelayTime = 0;
  double MEDIAFILE_FrameDelayTime = 0;

  // PostScript and PDF (paper sizes in points)
  int32_t PS_PaperWidth = 0, PS_PaperHeight = 0;
  TIOPSCompression PS_Compression = ioPS_RLE;
  AnsiString PS_Title;
  int32_t PDF_PaperWidth = 0, PDF_PaperHeight = 0;
  TIOPDFCompression PDF_Compression = ioPDF_UNCOMPRESSED;
  AnsiString PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer;

  // Camera raw
  bool RAW_HalfSize = false;
  double RAW_Gamma = 0, RAW_Bright = 0, RAW_RedScale = 0, RAW_BlueScale = 0;
  bool RAW_QuickInterpolate = false, RAW_UseAutoWB = false, RAW_UseCameraWB = false, RAW_FourColorRGB = false;
  AnsiString RAW_Camera;
  bool RAW_AutoAdjustColors = false;
  AnsiString RAW_ExtraParams;

  // Raw bitmaps
  TIOBMPRAWChannelOrder BMPRAW_ChannelOrder = coRGB;
  TIOBMPRAWPlanes BMPRAW_Planes = plInterleaved;
  int32_t BMPRAW_RowAlign = 0;    // bits each row is aligned to
  int32_t BMPRAW_HeaderSize = 0;  // bytes to skip
  TIOBMPRAWDataFormat BMPRAW_DataFormat = dfBinary;

  // PSD and HD Photo
  bool PSD_LoadLayers = false, PSD_ReplaceLayers = false;
  bool PSD_HasPremultipliedAlpha = false;  // set by the PSD reader
  bool PSD_LargeDocumentFormat = false;
  AnsiString PSD_SelectLayer;
  double HDP_ImageQuality = 0;
  bool HDP_Lossless = false;

  bool IsNativePixelFormat = false;
  TIOICOSizes ICO_Sizes{};
  TIOICOBitCount ICO_BitCount{};

protected:
  int32_t fDpiX = 0, fDpiY = 0;
  // ImageIndex, TIFF_/GIF_/DCX_/ICO_/CUR_ImageIndex share one setter, so they share one value;
  // likewise ImageCount, TIFF_/GIF_ImageCount, AVI_/MEDIAFILE_FrameCount.
  int32_t fImageIndex = 0;
  int32_t fImageCount = 0;
  bool fGetThumbnail = false, fJPEG_GetExifThumbnail = false, fRAW_GetExifThumbnail = false;
  bool fEnableAdjustOrientation = false;
  int32_t fTIFF_Orientation = 0;
  int32_t fEXIF_Orientation = 0;
  double fEXIF_XResolution = 0, fEXIF_YResolution = 0;
  std::array<double, 2> fEXIF_WhitePoint{};
  std::array<double, 6> fEXIF_PrimaryChromaticities{};
  std::array<double, 3> fEXIF_YCbCrCoefficients{};
  std::array<double, 6> fEXIF_ReferenceBlackWhite{};
  std::array<int32_t, 2> fEXIF_ISOSpeedRatings{};
  // Fields with presence setters (see MarkExifTag).
  double fEXIF_ExposureTime = -1, fEXIF_FNumber = -1;
  int32_t fEXIF_ExposureProgram = -1;
  double fEXIF_CompressedBitsPerPixel = 0;
  double fEXIF_ShutterSpeedValue = -1, fEXIF_ApertureValue = -1;
  double fEXIF_BrightnessValue = -1000, fEXIF_ExposureBiasValue = -1000, fEXIF_MaxApertureValue = -1000;
  double fEXIF_SubjectDistance = -1;
  int32_t fEXIF_MeteringMode = -1, fEXIF_LightSource = -1, fEXIF_Flash = -1;
  double fEXIF_FocalLength = -1;
  int32_t fEXIF_ColorSpace = -1;
  int32_t fEXIF_ExifImageWidth = 0, fEXIF_ExifImageHeight = 0;
  double fEXIF_FocalPlaneXResolution = -1, fEXIF_FocalPlaneYResolution = -1;
  int32_t fEXIF_FocalPlaneResolutionUnit = -1;
  double fEXIF_ExposureIndex = -1;
  int32_t fEXIF_SensingMethod = -1, fEXIF_FileSource = -1, fEXIF_SceneType = -1;
  AnsiString fXMP_Info;  // UTF-8 bytes as read
  std::vector<TRGB> fColorMap;
};

// ---- the record ----
class TIOParamsVals : public TIOParamsFields {
public:
  // owner: the front end that owns the record, or null.
  explicit TIOParamsVals(TImageIO* owner = nullptr);
  ~TIOParamsVals();
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  TImageIO* ImageIO() const { return fImageIO; }
  // The view whose resolution follows DpiX/DpiY; set by the owner while it is attached to one.
  TImageView* AttachedView() const { return fView; }
  void SetAttachedView(TImageView* view) { fView = view; }

  void SetDefaultParams();
  // Clears what a file's metadata fills; called before every load.
  void ResetInfo();
  // Every EXIF field to its absent value; drops the first EXIF APP1 segment of JPEG_MarkerList.
  void ResetEXIF();
  // Deep copy of every parameter and metadata item (not ImageIO, the attached view,
  // JPEG_WarningTot/Code, MEDIAFILE_FrameDelayTime).
  void Assign(const TIOParamsVals& Source);
  // Only the compression and encoding options.
  void AssignCompressionInfo(const TIOParamsVals& Source);
  // Fields by name, every value as text ("INVALID PROPERTY" for an unknown name).
  WideString GetProperty(const WideString& Prop);
  void SetProperty(const WideString& Prop, const WideString& Value);

  // ---- stream form ----
  void SaveToStream(TStream& Stream);
  // False (the record unchanged) when the stream is truncated, damaged or from a newer writer.
  bool LoadFromStream(TStream& Stream);
  // File errors raise EFCreateError / EFOpenError.
  void SaveToFile(const std::filesystem::path& FileName);
  bool LoadFromFile(const std::filesystem::path& FileName);

  // ---- owned objects ----
  TIEDictionary& Dict();
  TIEMarkerList& JPEG_MarkerList() { return *fJPEG_MarkerList; }
  const TIEMarkerList& JPEG_MarkerList() const { return *fJPEG_MarkerList; }
  TIEIPTCInfoList& IPTC_Info() { return *fIPTC_Info; }
  const TIEIPTCInfoList& IPTC_Info() const { return *fIPTC_Info; }
  TIEDicomTags& DICOM_Tags() { return *fDICOM_Tags; }
  const TIEDicomTags& DICOM_Tags() const { return *fDICOM_Tags; }
  TIEImageAnnot& ImageAnnot() { return *fImageAnnot; }
  const TIEImageAnnot& ImageAnnot() const { return *fImageAnnot; }
  TIETagsHandler& EXIF_MakerNote() { return *fEXIF_MakerNote; }
  const TIETagsHandler& EXIF_MakerNote() const { return *fEXIF_MakerNote; }
  // The EXIF thumbnail (null when none); the record owns it.
  std::unique_ptr<TIEBitmap> EXIF_Bitmap;

  // Created on first access (the output profile with sRGB).
  TIEICC& InputICCProfile();
  TIEICC& OutputICCProfile();
  TIEICC& DefaultICCProfile();
  bool HasInputICCProfile() const { return fInputICC != nullptr; }
  bool HasOutputICCProfile() const { return fOutputICC != nullptr; }
  bool HasDefaultICCProfile() const { return fDefaultICC != nullptr; }
  void FreeInputICCProfile();
  void FreeOutputICCProfile();
  void FreeDefaultICCProfile();
  TIEImagingAnnot& ImagingAnnot();
  bool HasImagingAnnot() const { return fImagingAnnot != nullptr; }
  void FreeImagingAnnot();

  // ---- palette ----
  // Null when the image has no palette.
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  PRGBROW ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int32_t ColorMapCount() const { return int32_t(fColorMap.size()); }
  void FreeColorMap() { fColorMap.clear(); fColorMap.shrink_to_fit(); }
  // Replaces the palette by count black entries (0 frees it; at most 65536) and returns it.
  PRGBROW AllocColorMap(int32_t count);
  void SetColorMap(const TRGB* colors, int32_t count);

  // ---- properties with side effects ----
  int32_t DpiX() const { return fDpiX; }
  int32_t DpiY() const { return fDpiY; }
  int32_t Dpi() const { return fDpiX; }
  // Also set EXIF_X/YResolution and the attached view's resolution.
  void SetDpiX(int32_t v);
  void SetDpiY(int32_t v);
  void SetDpi(int32_t v) { SetDpiX(v); SetDpiY(v); }

  int32_t ImageIndex() const { return fImageIndex; }
  int32_t TIFF_ImageIndex() const { return fImageIndex; }
  int32_t GIF_ImageIndex() const { return fImageIndex; }
  int32_t DCX_ImageIndex() const { return fImageIndex; }
  int32_t ICO_ImageIndex() const { return fImageIndex; }
  int32_t CUR_ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int32_t v) { fImageIndex = v; }
  void SetTIFF_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetGIF_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetDCX_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetICO_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetCUR_ImageIndex(int32_t v) { SetImageIndex(v); }

  int32_t ImageCount() const { return fImageCount; }
  int32_t TIFF_ImageCount() const { return fImageCount; }
  int32_t GIF_ImageCount() const { return fImageCount; }
  int32_t AVI_FrameCount() const { return fImageCount; }
  int32_t MEDIAFILE_FrameCount() const { return fImageCount; }
  void SetImageCount(int32_t v) { fImageCount = v; }
  void SetTIFF_ImageCount(int32_t v) { SetImageCount(v); }
  void SetGIF_ImageCount(int32_t v) { SetImageCount(v); }
  void SetAVI_FrameCount(int32_t v) { SetImageCount(v); }
  void SetMEDIAFILE_FrameCount(int32_t v) { SetImageCount(v); }

  bool GetThumbnail() const { return fGetThumbnail; }
  bool JPEG_GetExifThumbnail() const { return fJPEG_GetExifThumbnail; }
  bool RAW_GetExifThumbnail() const { return fRAW_GetExifThumbnail; }
  void SetGetThumbnail(bool v) { fGetThumbnail = fJPEG_GetExifThumbnail = fRAW_GetExifThumbnail = v; }
  void SetJPEG_GetExifThumbnail(bool v) { fGetThumbnail = fJPEG_GetExifThumbnail = v; }
  void SetRAW_GetExifThumbnail(bool v) { fRAW_GetExifThumbnail = v; }

  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool v) {
    fEnableAdjustOrientation = TIFF_EnableAdjustOrientation = JPEG_EnableAdjustOrientation = v;
  }

  int32_t TIFF_Orientation() const { return fTIFF_Orientation; }
  void SetTIFF_Orientation(int32_t v) { fTIFF_Orientation = fEXIF_Orientation = v; }

  const AnsiString& XMP_Info() const { return fXMP_Info; }
  // Stores the packet and keeps its parse in Dict under "XMP"; an empty or unparsable packet
  // removes that entry.
  void SetXMP_Info(const AnsiString& packet);

  // Read from and written to the transfer syntax tag (0002,0010) of DICOM_Tags.
  TIEDicomCompression DICOM_Compression() const;
  void SetDICOM_Compression(TIEDicomCompression v);

  // Computed from / written to PS_PaperWidth/Height and PDF_PaperWidth/Height.
  TIOPDFPaperSize PS_PaperSize() const;
  void SetPS_PaperSize(TIOPDFPaperSize v);
  TIOPDFPaperSize PDF_PaperSize() const;
  void SetPDF_PaperSize(TIOPDFPaperSize v);

  // Registry name, extension and a per-format suffix, e.g. "... (TIF) LZW".
  std::string FileTypeStr() const;
  // Frame delay in milliseconds.
  int32_t ImageDelayTime() const;

  // ---- IPTC (text is UTF-8) ----
  std::string ReadIPTCField(int iRecNo, int iFieldIndex) const;
  void ReadIPTCField(int iRecNo, int iFieldIndex, std::vector<std::string>& Dest) const;
  void WriteIPTCField(int iRecNo, int iFieldIndex, const std::string& Value);
  void WriteIPTCField(int iRecNo, int iFieldIndex, const std::vector<std::string>& ssValues);
  void ClearIPTCField(int iRecNo, int iFieldIndex);
  std::string IPTC_Photoshop(int FieldID) const { return ReadIPTCField(2, FieldID); }
  void SetIPTC_Photoshop(int FieldID, const std::string& v) { WriteIPTCField(2, FieldID, v); }

  // ---- EXIF ----
  void MarkExifTag(int32_t tag);
  void UnmarkExifTag(int32_t tag);
  bool ExifTagMarked(int32_t tag) const;

  int32_t EXIF_Orientation() const { return fEXIF_Orientation; }
  void SetEXIF_Orientation(int32_t v) { fEXIF_Orientation = fTIFF_Orientation = v; }
  double EXIF_XResolution() const { return fEXIF_XResolution; }
  double EXIF_YResolution() const { return fEXIF_YResolution; }
  // Also set DpiX / DpiY to the truncated value.
  void SetEXIF_XResolution(double v);
  void SetEXIF_YResolution(double v);

  // Indexed values; outside the bounds a read gives the absent value and a write does nothing.
  double EXIF_WhitePoint(int i) const;  // 0..1
  void SetEXIF_WhitePoint(int i, double v);
  double EXIF_PrimaryChromaticities(int i) const;  // 0..5
  void SetEXIF_PrimaryChromaticities(int i, double v);
  double EXIF_YCbCrCoefficients(int i) const;  // 0..2
  void SetEXIF_YCbCrCoefficients(int i, double v);
  double EXIF_ReferenceBlackWhite(int i) const;  // 0..5
  void SetEXIF_ReferenceBlackWhite(int i, double v);
  int32_t EXIF_ISOSpeedRatings(int i) const;  // 0..1
  void SetEXIF_ISOSpeedRatings(int i, int32_t v);

  // Presence setters: the tag is marked in EXIF_Tags exactly when the value is not the absent one.
  double EXIF_ExposureTime() const { return fEXIF_ExposureTime; }
  void SetEXIF_ExposureTime(double v) { SetPresent(fEXIF_ExposureTime, v, 33434, -1.0); }
  double EXIF_FNumber() const { return fEXIF_FNumber; }
  void SetEXIF_FNumber(double v) { SetPresent(fEXIF_FNumber, v, 33437, -1.0); }
  int32_t EXIF_ExposureProgram() const { return fEXIF_ExposureProgram; }
  void SetEXIF_ExposureProgram(int32_t v) { SetPresent(fEXIF_ExposureProgram, v, 34850, -1); }
  double EXIF_CompressedBitsPerPixel() const { return fEXIF_CompressedBitsPerPixel; }
  void SetEXIF_CompressedBitsPerPixel(double v) { SetPresent(fEXIF_CompressedBitsPerPixel, v, 37122, 0.0); }
  double EXIF_ShutterSpeedValue() const { return fEXIF_ShutterSpeedValue; }
  void SetEXIF_ShutterSpeedValue(double v) { SetPresent(fEXIF_ShutterSpeedValue, v, 37377, -1.0); }
  double EXIF_ApertureValue() const { return fEXIF_ApertureValue; }
  void SetEXIF_ApertureValue(double v) { SetPresent(fEXIF_ApertureValue, v, 37378, -1.0); }
  double EXIF_BrightnessValue() const { return fEXIF_BrightnessValue; }
  void SetEXIF_BrightnessValue(double v) { SetPresent(fEXIF_BrightnessValue, v, 37379, -1000.0); }
  double EXIF_ExposureBiasValue() const { return fEXIF_ExposureBiasValue; }
  void SetEXIF_ExposureBiasValue(double v) { SetPresent(fEXIF_ExposureBiasValue, v, 37380, -1000.0); }
  double EXIF_MaxApertureValue() const { return fEXIF_MaxApertureValue; }
  void SetEXIF_MaxApertureValue(double v) { SetPresent(fEXIF_MaxApertureValue, v, 37381, -1000.0); }
  double EXIF_SubjectDistance() const { return fEXIF_SubjectDistance; }
  void SetEXIF_SubjectDistance(double v) { SetPresent(fEXIF_SubjectDistance, v, 37382, -1.0); }
  int32_t EXIF_MeteringMode() const { return fEXIF_MeteringMode; }
  void SetEXIF_MeteringMode(int32_t v) { SetPresent(fEXIF_MeteringMode, v, 37383, -1); }
  int32_t EXIF_LightSource() const { return fEXIF_LightSource; }
  void SetEXIF_LightSource(int32_t v) { SetPresent(fEXIF_LightSource, v, 37384, -1); }
  int32_t EXIF_Flash() const { return fEXIF_Flash; }
  void SetEXIF_Flash(int32_t v) { SetPresent(fEXIF_Flash, v, 37385, -1); }
  double EXIF_FocalLength() const { return fEXIF_FocalLength; }
  void SetEXIF_FocalLength(double v) { SetPresent(fEXIF_FocalLength, v, 37386, -1.0); }
  int32_t EXIF_ColorSpace() const { return fEXIF_ColorSpace; }
  void SetEXIF_ColorSpace(int32_t v) { SetPresent(fEXIF_ColorSpace, v, 40961, -1); }
  int32_t EXIF_ExifImageWidth() const { return fEXIF_ExifImageWidth; }
  void SetEXIF_ExifImageWidth(int32_t v) { SetPresent(fEXIF_ExifImageWidth, v, 40962, 0); }
  int32_t EXIF_ExifImageHeight() const { return fEXIF_ExifImageHeight; }
  void SetEXIF_ExifImageHeight(int32_t v) { SetPresent(fEXIF_ExifImageHeight, v, 40963, 0); }
  double EXIF_FocalPlaneXResolution() const { return fEXIF_FocalPlaneXResolution; }
  void SetEXIF_FocalPlaneXResolution(double v) { SetPresent(fEXIF_FocalPlaneXResolution, v, 41486, -1.0); }
  double EXIF_FocalPlaneYResolution() const { return fEXIF_FocalPlaneYResolution; }
  void SetEXIF_FocalPlaneYResolution(double v) { SetPresent(fEXIF_FocalPlaneYResolution, v, 41487, -1.0); }
  int32_t EXIF_FocalPlaneResolutionUnit() const { return fEXIF_FocalPlaneResolutionUnit; }
  void SetEXIF_FocalPlaneResolutionUnit(int32_t v) { SetPresent(fEXIF_FocalPlaneResolutionUnit, v, 41488, -1); }
  double EXIF_ExposureIndex() const { return fEXIF_ExposureIndex; }
  void SetEXIF_ExposureIndex(double v) { SetPresent(fEXIF_ExposureIndex, v, 41493, -1.0); }
  int32_t EXIF_SensingMethod() const { return fEXIF_SensingMethod; }
  void SetEXIF_SensingMethod(int32_t v) { SetPresent(fEXIF_SensingMethod, v, 41495, -1); }
  int32_t EXIF_FileSource() const { return fEXIF_FileSource; }
  void SetEXIF_FileSource(int32_t v) { SetPresent(fEXIF_FileSource, v, 41728, -1); }
  int32_t EXIF_SceneType() const { return fEXIF_SceneType; }
  void SetEXIF_SceneType(int32_t v) { SetPresent(fEXIF_SceneType, v, 41729, -1); }

  // Dates as day numbers over the EXIF date texts ("YYYY:MM:DD HH:MM:SS"; 0 when empty).
  TDateTime EXIF_DateTime2() const;
  void SetEXIF_DateTime2(TDateTime v);
  TDateTime EXIF_DateTimeOriginal2() const;
  void SetEXIF_DateTimeOriginal2(TDateTime v);
  TDateTime EXIF_DateTimeDigitized2() const;
  void SetEXIF_DateTimeDigitized2(TDateTime v);

  // Signed decimal degrees over the reference/degrees/minutes/seconds fields.
  double EXIF_GPSLatitude() const;
  void SetEXIF_GPSLatitude(double v);
  double EXIF_GPSLongitude() const;
  void SetEXIF_GPSLongitude(double v);
  // e.g. 48° 8' 30" N (UTF-8); empty when there is no coordinate.
  std::string EXIF_GPSLatitude_Str() const;
  std::string EXIF_GPSLongitude_Str() const;
  // Rewrites the four coordinate groups with positive values and the matching reference letter.
  void AdjustGPSCoordinates();
  // Makes EXIF_Bitmap a resampled copy of the owner's bitmap (nothing without an owner), or of bmp.
  void UpdateEXIFThumbnail(int Width, int Height, TResampleFilter ResampleFilter);
  void UpdateEXIFThumbnail(const TIEBitmap& bmp, int Width, int Height, TResampleFilter ResampleFilter);

private:
  template <typename T>
  void SetPresent(T& field, T v, int32_t tag, T absent) {
    field = v;
    if (v != absent)
      MarkExifTag(tag);
    else
      UnmarkExifTag(tag);
  }
  void LoadFromStreamInner(TStream& s);  // raises on damaged input
  friend class TImageIO;

  TImageIO* fImageIO = nullptr;
  TImageView* fView = nullptr;
  std::unique_ptr<TIEDictionary> fDict;  // made on first use
  std::unique_ptr<TIEMarkerList> fJPEG_MarkerList;
  std::unique_ptr<TIEIPTCInfoList> fIPTC_Info;
  std::unique_ptr<TIEDicomTags> fDICOM_Tags;
  std::unique_ptr<TIEImageAnnot> fImageAnnot;
  std::unique_ptr<TIETagsHandler> fEXIF_MakerNote;
  std::unique_ptr<TIEImagingAnnot> fImagingAnnot;
  std::unique_ptr<TIEICC> fInputICC, fOutputICC, fDefaultICC;
};

// XMP APP1 segments and the record: sets XMP_Info from the segment data (false when it is not an
// XMP segment); builds the segment data for XMP_Info (false, buffer empty, when the packet does
// not fit one APP1 segment).
bool LoadXmpFromApp1(const uint8_t* data, size_t length, TIOParamsVals& params);
bool BuildXmpApp1(const TIOParamsVals& params, std::vector<uint8_t>& buffer);

// The default row colour converter (the shape of ConvertColorFunction); params may be null: then
// the fixed formulas apply. A pair it cannot convert gives a zero-filled output row.
void DefaultConvertColor(const void* InputBuffer, TIEColorSpace InputFormat, void* OutputBuffer,
                         TIEColorSpace OutputFormat, int ImageWidth, TIOParamsVals* IOParams);

// After a decode: the record's input profile, when the decoder did not convert the pixels through
// it, is copied into the bitmap's ColorProfile so that it reaches the caller.
void KeepUnappliedInputProfile(TIOParamsVals& Params, TIEBitmap& Bitmap);

// A resolution below 2 becomes the global default DPI (what every load does when a file states none).
void ApplyDefaultDpiTo(TIOParamsVals& Params);

// EXIF dates and GPS coordinates.
// "YYYY:MM:DD HH:MM:SS" <-> day numbers; 0 for an empty, all-zero or damaged text.
TDateTime ExifTextToDate(const std::string& text);
std::string DateToExifText(TDateTime date);

// degrees + minutes/60 + seconds/3600, negative for "W" and "S".
double GpsToDecimal(const std::string& ref, double degrees, double minutes, double seconds);
// pair: "SN" for latitudes, "WE" for longitudes; the first letter for negative values.
void DecimalToGps(const std::string& pair, double value, std::string& ref, double& degrees, double& minutes,
                  double& seconds);
