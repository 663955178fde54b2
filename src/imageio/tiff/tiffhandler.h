#pragma once
// Tag-level access to existing TIFF files without decoding their images.
//  - TIETIFTagsReader: typed, read-only access to the tags of one directory.
//  - TIETIFFHandler: a whole classic TIFF (or HD Photo) file held in memory as pages of tag
//    entries; pages and tags can be inserted, deleted, moved, copied and changed and the file
//    written back. Strip, tile and JPEG interchange data travel as opaque blocks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "imageio/metadata/tiffifd.h"
#include "platform/streams.h"

class TImageIO;
class TImageView;

class TIETIFTagsReader {
public:
  // Opens the file for reading and reads directory ImageIndex. Stream exceptions pass through.
  static std::unique_ptr<TIETIFTagsReader> CreateFromFile(const std::filesystem::path& FileName, int ImageIndex);
  // The same on a caller's stream (not owned) from its current position.
  static std::unique_ptr<TIETIFTagsReader> CreateFromStream(TStream& Stream, int ImageIndex);
  // The directory that tag IFDTag of another reader points to (same stream and byte order).
  static std::unique_ptr<TIETIFTagsReader> CreateFromIFD(const TIETIFTagsReader& tagReader, uint16_t IFDTag);
  ~TIETIFTagsReader();
  TIETIFTagsReader(const TIETIFTagsReader&) = delete;
  TIETIFTagsReader& operator=(const TIETIFTagsReader&) = delete;

  int ImageCount() const { return fNumi; }  // directories in the file's chain

  bool TagExists(uint16_t Tag) const;
  int64_t TagLength(uint16_t Tag) const;  // bytes; 0 when absent
  int64_t GetInteger(uint16_t Tag);       // 0 when absent
  int64_t GetIntegerIndexed(uint16_t Tag, int64_t Index);
  double GetRational(uint16_t Tag);
  double GetRationalIndexed(uint16_t Tag, int64_t Index);
  std::vector<int64_t> GetIntegerArray(uint16_t Tag);
  std::vector<uint8_t> GetRawData(uint16_t Tag);
  // Both cut at the first zero byte; GetMiniString is the form for values held inline.
  std::string GetString(uint16_t Tag);
  std::string GetMiniString(uint16_t Tag);

  TIETIFFIFDReader& IFD() { return *fIFD; }

private:
  TIETIFTagsReader();
  std::unique_ptr<TStream> fFileStream;  // set when the reader opened the file
  TStream* fStream = nullptr;
  std::unique_ptr<TIETIFFIFDReader> fIFD;
  int fNumi = 0;
};

// One tag of a page. Values are kept in the file's byte order, as in the file.
struct TIETIFFHandlerEntry {
  enum TKind : uint8_t {
    Plain,    // Value inline (at most 4 bytes) or Data
    SubIFD,   // EXIF, GPS or Interop pointer: Nested holds the directory
    DataRef,  // strip, tile or JPEG interchange offsets: Blocks holds the data, one per offset
  };
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  TKind Kind = Plain;
  uint8_t Value[4] = {};      // inline value, left-justified
  std::vector<uint8_t> Data;  // out-of-line value (count x type size > 4)
  std::vector<TIETIFFHandlerEntry> Nested;
  std::vector<std::vector<uint8_t>> Blocks;
  // Where an out-of-line value lay in the TIFF it was read from (-1: made here): a maker note's
  // offsets count from there and are moved with it.
  int64_t SourcePos = -1;

  int64_t LengthInBytes() const { return int64_t(Count) * TiffTypeSize(Type); }
  // The bytes of the values: Data when out of line, else Value.
  uint8_t* Bytes() { return LengthInBytes() > 4 ? Data.data() : Value; }
  const uint8_t* Bytes() const { return LengthInBytes() > 4 ? Data.data() : Value; }
};

using TIETIFFHandlerPage = std::vector<TIETIFFHandlerEntry>;

// A value of SetValue / GetValue: none, an integer, a floating-point number or text.
using TIETagValue = std::variant<std::monostate, int64_t, double, std::string>;

class TIETIFFHandler {
public:
  TIETIFFHandler() = default;
  explicit TIETIFFHandler(const std::filesystem::path& FileName);
  explicit TIETIFFHandler(TStream& Stream);

  bool LittleEndian() const { return !fBigEndian; }
  int Version() const { return fVersion; }  // 42 TIFF, 444 HD Photo

  // Drop everything and load the file (from the stream's position). False when the file is
  // missing or is not a classic TIFF ("II" / "MM"; BigTIFF is not handled).
  bool ReadFile(const std::filesystem::path& FileName);
  bool ReadStream(TStream& Stream);
  // Loads the pages of another TIFF in front of page pageIndex (0..page count, else
  // std::out_of_range). False when it is not a classic TIFF or its byte order or version differs
  // from the pages already held (they could not be written into one file).
  // When reading, directories that SubIFDs (330) point to are not carried and the tag is dropped;
  // strips that reach past the end keep what the file holds, with their byte counts lowered.
  bool InsertTIFFStream(TStream& Stream, int pageIndex);
  bool InsertTIFFFile(const std::filesystem::path& FileName, int pageIndex);
  // An image of any readable format, saved as TIFF (JPEG keeps JPEG compression) and inserted.
  bool InsertPageAsStream(TStream& Stream, int pageIndex);
  bool InsertPageAsFile(const std::filesystem::path& FileName, int pageIndex);
  bool InsertPageAsImage(TImageView& Viewer, int pageIndex);
  bool InsertPageAsImage(TImageIO& Viewer, int pageIndex);

  // An empty page before pageIndex, or appended when pageIndex is outside the pages; returns its
  // index.
  int InsertPage(int pageIndex);
  // A page holding copies of every tag of a page of another handler (strip data included).
  // -1, nothing inserted, when the byte orders differ while this handler holds pages.
  int InsertPage(int pageIndex, const TIETIFFHandler& sourceHandler, int sourcePage);
  void DeletePage(int pageIndex);
  void ExchangePage(int Index1, int Index2);
  void MovePage(int CurIndex, int NewIndex);
  void FreeData();

  int GetPagesCount() const { return int(fPages.size()); }
  int GetTagsCount(int pageIndex) const;
  int GetTagCode(int pageIndex, int tagIndex) const;  // -1 outside
  int GetTagType(int pageIndex, int tagIndex) const;  // 0 outside
  int64_t GetTagLength(int pageIndex, int tagIndex) const;  // the count
  int64_t GetTagLengthInBytes(int pageIndex, int tagIndex) const;
  int FindTag(int pageIndex, uint16_t tagCode) const;  // -1 when absent
  std::string GetTagDescription(int pageIndex, int tagIndex) const;

  // Value arrayIndex of a tag. Page, tag or value indexes outside their lists raise
  // std::out_of_range.
  int64_t GetInteger(int pageIndex, int tagIndex, int arrayIndex = 0) const;
  double GetFloat(int pageIndex, int tagIndex, int arrayIndex = 0) const;
  TIETagValue GetValue(int pageIndex, int tagIndex, int arrayIndex = 0) const;
  std::string GetString(int pageIndex, int tagIndex) const;
  // Address of value arrayIndex (file byte order); valid until the tag changes.
  uint8_t* GetValueRAW(int pageIndex, int tagIndex, int arrayIndex = 0);

  // Replaces any tag of that code by a one-value tag (text for ASCII). False, nothing changed,
  // for a type it cannot hold, a value of the wrong kind, or a structural tag (strip and tile
  // offsets, JPEG interchange stream, EXIF/GPS/Interop pointers), whose value is the file layout.
  bool SetValue(int pageIndex, uint16_t tagCode, uint16_t tagType, const TIETagValue& value);
  // Replaces any tag of that code by dataNum values of tagType copied from buffer (zero when
  // buffer is null; buffer holds them in the handler's byte order).
  bool SetValueRAW(int pageIndex, uint16_t tagCode, uint16_t tagType, uint32_t dataNum, const void* buffer);
  void DeleteTag(int pageIndex, int tagIndex);
  // Renames a tag; structural tags are neither renamed nor made.
  void ChangeTagCode(int pageIndex, int tagIndex, uint16_t newCode);
  // Copies a tag of source (which may be this handler) into page dstPageIndex, replacing any of
  // the same code. Nothing when a page index is outside its handler, srcTagIndex is negative or
  // the byte orders differ.
  void CopyTag(int srcPageIndex, int srcTagIndex, const TIETIFFHandler& source, int dstPageIndex);

  // Writes page `page`, or every page when it is outside the pages, as a TIFF at the stream's
  // position (offsets count from there). Pages without tags are left out. False, nothing
  // written, when there is nothing to write or the file would pass 4 GB.
  bool WriteStream(TStream& Stream, int page = -1);
  // Through a temporary file in the same folder, renamed over FileName only on success.
  bool WriteFile(const std::filesystem::path& FileName, int page = -1);
  // The raw data of one tag (strips one after another, a sub-directory as a directory, or the
  // values) into a new file.
  void SaveTagToFile(int pageIndex, int tagIndex, const std::filesystem::path& fileName);

  const TIETIFFHandlerPage& Page(int pageIndex) const;

private:
  bool fBigEndian = false;
  uint16_t fVersion = 42;
  std::vector<TIETIFFHandlerPage> fPages;

  TIETIFFHandlerPage& PageRef(int pageIndex);
  const TIETIFFHandlerEntry& EntryRef(int pageIndex, int tagIndex) const;
  TIETIFFHandlerEntry& EntryRef(int pageIndex, int tagIndex);
  bool IsStructuralTag(uint16_t tag) const;
  void ReplaceEntry(TIETIFFHandlerPage& page, TIETIFFHandlerEntry entry);
  bool InsertPageFromImageIO(TImageIO& IO, int pageIndex);
};

// English name of a tag code ("Unknown" for codes without one).
std::string TiffTagDescription(uint16_t tagCode);

// The tags that EXIF injection copies from an EXIF block into a page of a TIFF file.
extern const uint16_t kTiffExifInjectTags[23];

// Copies every tag of kTiffExifInjectTags present in page 0 of ExifBlock into page PageIndex of
// Target, replacing the target's tag of the same code; tags the block lacks stay. False, nothing
// changed, when the page does not exist or the byte orders differ.
bool CopyTiffExifTags(const TIETIFFHandler& ExifBlock, TIETIFFHandler& Target, int PageIndex);

// EXIF injection into an existing TIFF with an I/O object's parameters (see InjectExifIntoTiff).
class TImageIO;
bool InjectTIFFEXIF(TImageIO& IO, const std::filesystem::path& FileName, int PageIndex = 0);
bool InjectTIFFEXIF(TImageIO& IO, const std::filesystem::path& InputFileName,
                    const std::filesystem::path& OutputFileName, int PageIndex = 0);
bool InjectTIFFEXIF(TImageIO& IO, TStream& InputStream, TStream& OutputStream, int PageIndex = 0);
