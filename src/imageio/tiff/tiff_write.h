#pragma once
// The TIFF writer: one image as a classic little-endian TIFF, either a new file or a page put into
// an existing little-endian TIFF; with no bitmap, an IFD of tags only (EXIF blocks and the
// record's metadata block use that). Also the page operations (count, delete) and the content
// tests of TIFF, camera-raw TIFF and HD Photo streams.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "imageio/params.h"
#include "imageio/progress.h"
#include "imageio/metadata/tiffifd.h"
#include "platform/bitmap.h"
#include "platform/settings.h"

class TStream;
class TIEQuantizer;
class TIETIFFHandler;

// Writes Bitmap (or, when null, only the record's tags) at the stream's position.
//  - Insert false: a new TIFF starts at the stream's position (offsets count from there); the
//    result is 1.
//  - Insert true: the stream holds a little-endian TIFF from its position; the page takes the
//    place of page TIFF_ImageIndex (pages from there move up one) or is appended when the index
//    is past the end (a chain that loops back ends at the loop). The result is the page count
//    after insertion; 0 (and Aborting, the stream untouched) when the stream is not a classic
//    little-endian TIFF or its chain is damaged.
// Params receive the photometric, bits, samples and compression actually written. A short write
// sets Progress.Aborting; stream exceptions pass through.
int EncodeTiffStream(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TProgressRec& Progress, TIOParamsVals& Params);

// A tags-only TIFF whose IFD0 holds the EXIF set alone (the EXIF block of JPEG files, which
// carry IPTC, XMP and ICC in segments of their own); ForJpeg as WriteExifTags.
void EncodeTiffExifIfd0(TStream& Stream, TProgressRec& Progress, TIOParamsVals& Params, bool ForJpeg);

// The state of one page being written; made and freed by EncodeTiffStream.
class TTIFFWriterContext {
public:
  TTIFFWriterContext() = default;
  ~TTIFFWriterContext();
  TTIFFWriterContext(const TTIFFWriterContext&) = delete;
  TTIFFWriterContext& operator=(const TTIFFWriterContext&) = delete;

  TTIFFLZWCompFunc LZWCompFunc = nullptr;
  int Compression = 1;
  int T4Options = 0;
  int FillOrder = 1;
  TIOTIFFPhotometInterpret Photomet = ioTIFF_RGB;
  int Predictor = 1;
  std::unique_ptr<TIEQuantizer> qt;
  int BitsPerSample = 8;
  int jpegquality = 80;
  TIOJPEGColorspace jpegcolorspace = ioJPEG_YCbCr;
  TIOParamsVals* RefParams = nullptr;  // not owned
  bool hasalpha = false;
  // Number of colour map entries the quantizer produced (palette pages).
  int ColorCount = 0;
};

// Pixel writers: the strips of the bitmap at the stream's position (uncompressed, PackBits, LZW
// with the context's encoder, CCITT 1D/G3/G4; Deflate and JPEG as one strip holding the whole
// image) and their tags 273, 278, 279. Failure sets Progress.Aborting.
void WriteTiffStrips(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TProgressRec& Progress,
                     TTIFFWriterContext& Context);
// Compression 6: one JPEG datastream as the page (through the JPEG encoder seam below).
void WriteTiffOldJpeg(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TProgressRec& Progress,
                      TTIFFWriterContext& Context);
// One row in PackBits (compression 32773); a short write sets Aborting.
void PackBitsEncodeRow(const uint8_t* Row, int Length, TStream& Stream, bool& Aborting);
// The same into a byte buffer (appended); the row coder of the function above.
void PackBitsEncodeRow(const uint8_t* Row, int Length, std::vector<uint8_t>& Out);

// Adds Displacement to every offset of the IFD at IfdPos of Stream (positions relative to the
// TIFF start, which is stream position Base): out-of-line values, the maker note's own offsets,
// and (recursively) the EXIF, GPS and Interop IFDs its pointers lead to. The next-IFD offset is
// not touched. False on a directory outside the stream.
bool RelocateTiffData(TStream& Stream, int64_t Base, int64_t IfdPos, int64_t Displacement);

// Number of pages (the IFD chain) of a TIFF or BigTIFF at the stream's position; 0 when the
// stream is not a TIFF. The position is restored.
int GetTiffImageCount(TStream& Stream);
// The same for a file (0 when it cannot be read as TIFF).
int GetTiffImageCount(const std::filesystem::path& FileName);
// Rewrites the TIFF at the stream's position without the pages listed and returns the number of
// pages kept; 0, the stream unchanged, when it is not a classic TIFF (either byte order), is
// damaged, or no page would be left. Strips, tiles, out-of-line values and the EXIF, GPS and
// Interop directories of kept pages are carried along; SubIFDs (330) are dropped.
int DeleteTiffPages(TStream& Stream, std::span<const int> Pages);
int DeleteTiffPage(TStream& Stream, int Index);

// File forms: the file is rewritten through a temporary file in the same folder and renamed over
// the original only when everything succeeded, so a failure leaves it as it was.
// Inserts or replaces as EncodeTiffStream's insert mode (TIFF_ImageIndex); a missing file is
// created. Returns the page count, 0 on failure (Progress.Aborting set).
int InsertTiffPageToFile(const std::filesystem::path& FileName, TIEBitmap& Bitmap, TProgressRec& Progress,
                         TIOParamsVals& Params);
// Replaces page Index by Bitmap (same page count); 0 on failure.
int ReplaceTiffPageInFile(const std::filesystem::path& FileName, int Index, TIEBitmap& Bitmap,
                          TProgressRec& Progress, TIOParamsVals& Params);
// Returns the pages left; 0 (the file untouched) on failure.
int DeleteTiffPagesInFile(const std::filesystem::path& FileName, std::span<const int> Pages);
int DeleteTiffPageInFile(const std::filesystem::path& FileName, int Index);

// Content tests; each restores the stream position.
bool IsTiffStream(TStream& Stream);
bool IsCameraRawTiffStream(TStream& Stream);
bool IsHdPhotoStream(TStream& Stream);

// The record's metadata as a tags-only TIFF (EXIF with GPS and Interop, IPTC, XMP, ICC profile,
// annotations): the block the record's stream form carries.
std::vector<uint8_t> SaveTiffMetadataBlock(TIOParamsVals& Params);

// JPEG encoding of compression-6 and -7 pages and EXIF thumbnails, installed by the JPEG module at
// start-up (tests may replace it); with none, such pages are written uncompressed and thumbnails left out.
using TTiffJpegEncoder = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
void SetTiffJpegEncoder(TTiffJpegEncoder Encoder);
TTiffJpegEncoder TiffJpegEncoder();

// ---- EXIF injection into an existing TIFF ----
// Copies the parameters' EXIF set (the tags an EXIF block carries in its first page, and its
// EXIF and GPS directories) into page PageIndex of the TIFF read from In (or from InputFileName
// when In is null) and writes the whole TIFF to Out (back at In's position when Out is In) or to
// OutputFileName (through a temporary file, so the input may be the output). Tags the EXIF set
// lacks stay; a big-endian target is written back unchanged. False when the input is no classic
// TIFF or the page does not exist; the file or stream is then left as it was.
// Finish, when given, runs on the edited TIFF after the copy and before it is written (a
// container that takes only some of the tags drops the others there).
using TTiffInjectFinish = std::function<void(TIETIFFHandler& Target, int PageIndex)>;
bool InjectExifIntoTiff(TStream* In, TStream* Out, const std::filesystem::path& InputFileName,
                        TIOParamsVals& Params, int PageIndex, const std::filesystem::path& OutputFileName,
                        const TTiffInjectFinish& Finish = {});

