#pragma once
// File-type codes, the format registry and content detection.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// File-type codes (0: not recognised).
enum : int32_t {
  ioUnknown = 0,
  ioTIFF = 1,
  ioGIF = 2,
  ioJPEG = 3,
  ioPCX = 4,
  ioBMP = 5,
  ioICO = 6,
  ioCUR = 7,
  ioPNG = 8,
  ioWMF = 9,
  ioEMF = 10,
  ioTGA = 11,
  ioPXM = 12,
  ioJP2 = 13,
  ioJ2K = 14,
  ioAVI = 15,
  ioWBMP = 16,
  ioPS = 17,
  ioPDF = 18,
  ioDCX = 19,
  ioRAW = 20,
  ioBMPRAW = 21,
  ioWMV = 22,
  ioMPEG = 23,
  ioPSD = 24,
  ioIEV = 25,
  ioLYR = 26,
  ioALL = 27,
  ioDICOM = 28,
  ioHDP = 29,
};
using TIOFileType = int32_t;

// Option page of a format; bit n of TPreviewParams is ordinal n.
enum TPreviewParam { ppALL, ppAUTO, ppJPEG, ppTIFF, ppGIF, ppBMP, ppPCX, ppPNG, ppTGA, ppJ2000 };
using TPreviewParams = uint16_t;
constexpr TPreviewParams PreviewParamBit(TPreviewParam p) { return TPreviewParams(1u << unsigned(p)); }

// Reader: Preview true asks for the parameters only.
using TIEReadImageStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                                    TProgressRec& Progress, bool Preview);
using TIEWriteImageStream = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                                     TProgressRec& Progress);
// Content test: does the stream (at its start position) hold format TryingFormat?
using TIETryImageStream = bool (*)(TStream& Stream, int TryingFormat);

// One registry row.
class TIEFileFormatInfo {
public:
  TIEFileFormatInfo() = default;
  TIEFileFormatInfo(TIOFileType fileType, std::string fullName, std::string extensions,
                    std::string suitableExtension, bool internalFormat, TPreviewParams dialogPage,
                    TIEReadImageStream readFunction, TIEWriteImageStream writeFunction,
                    TIETryImageStream tryFunction);

  TIOFileType FileType = 0;
  std::string FullName;
  std::string Extensions;         // upper case, no dots, ";"-separated; empty for none
  std::string SuitableExtension;  // lower case, no dot
  bool InternalFormat = false;
  TPreviewParams DialogPage = 0;
  TIEReadImageStream ReadFunction = nullptr;
  TIEWriteImageStream WriteFunction = nullptr;
  TIETryImageStream TryFunction = nullptr;
};

using TIEFileFormatList = std::vector<std::unique_ptr<TIEFileFormatInfo>>;

// The registry (null before ImageIOInitialize and after the last ImageIOFinalize). Written only
// at start-up and shut-down; read without a lock from any thread.
TIEFileFormatList* FileFormats();

// Placeholders of the built-in rows: the reader and writer do nothing, the test answers no.
void IEPlaceholderRead(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, bool);
void IEPlaceholderWrite(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&);
bool IEPlaceholderTry(TStream&, int);

// Lookups (case-insensitive). Rows are owned by the registry.
TIEFileFormatInfo* FormatInfoByType(TIOFileType FileType);
int FormatExtensionCount(TIOFileType FileType);
std::string FormatExtensionAt(TIOFileType FileType, int Index);
TIEFileFormatInfo* FormatInfoByExtension(const std::string& Ext);
std::string FormatExtensionMask(TIOFileType FileType);
std::string FormatFilterText(bool ForReading = true, bool ForWriting = false, bool IncludeVideo = false);

// Appends a row (taking ownership); an empty SuitableExtension becomes the first extension.
void AddFileFormat(std::unique_ptr<TIEFileFormatInfo> FileFormatInfo);
void RemoveFileFormat(TIOFileType FileType);
void RegisterInternalFormats();
// Re-marks the GIF row's reader and writer after the GIF LZW hooks changed. Call it only
// while no other thread reads the registry (start-up).
void UpdateGifCapability();
void FreeFileFormats();

bool HasRegisteredReader(const std::filesystem::path& FileName, bool IncludeVideo);
TIOFileType FileTypeByExtension(const std::string& Ext);
bool ExtensionMatchesType(const std::filesystem::path& FileName, TIOFileType FileType);
// The file name's extension, lower case, with its dot ("" when none).
std::string IEExtractFileExtLower(const std::filesystem::path& FileName);

// Content tests owned here. Each restores the stream position.
bool IsAviStream(TStream& Stream);
bool IsIevStream(TStream& Stream);
bool IsAllStream(TStream& Stream);

// Names the type of the stream from its current position; the position is unchanged
// afterwards. Never throws.
TIOFileType DetectStreamType(TStream& Stream);
// Content detection of a file combined with its extension. Never throws.
TIOFileType DetectFileType(const std::filesystem::path& FileName, bool CheckExtension = false);
// Number of images (pages, frames) in a file, by the type of its extension.
int FileFrameCount(const std::filesystem::path& FileName);
// The video type that a file's extension names (.avi, .mpg, .mpeg, .mpe, .wmv), or 0.
TIOFileType IEMediaFileType(const std::filesystem::path& FileName);
// The frames of a video file's stream, from the media back end (0 without it or a video).
int64_t IEMediaFrameCount(const std::filesystem::path& FileName);

// Whether the HD Photo codec is compiled in (decides whether its row exists).
bool IsWicAvailable();

// Set-up and clean-up of the I/O core; counted, so only the first start-up and the last
// shut-down act. Call explicitly (main, test setup), not from static constructors.
void ImageIOInitialize();
void ImageIOFinalize();
void UnloadIOPlugins();
