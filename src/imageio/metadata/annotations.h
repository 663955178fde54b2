#pragma once
// Annotations that travel with an image in its parameter record:
// - TIEImagingAnnot: the imaging annotation marks of a TIFF page (tag 32932);
// - TIEImageAnnot: the vector-layer object block, carried as a JPEG APP1 segment and a TIFF tag.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/streams.h"

class TIOParamsVals;

// Mark types of the imaging annotation block.
enum : uint32_t {
  ieiaImageEmbedded = 1,
  ieiaImageReference = 2,
  ieiaStraightLine = 3,
  ieiaFreehandLine = 4,
  ieiaHollowRect = 5,
  ieiaFilledRect = 6,
  ieiaTypedText = 7,
  ieiaTextFromFile = 8,
  ieiaTextStamp = 9,
  ieiaAttachANote = 10,
};

// Byte offsets of the fields of OIAN_MARK_ATTRIBUTES (164 bytes, little-endian).
namespace oian {
constexpr int uType = 0, lrBounds = 4, rgbColor1 = 20, rgbColor2 = 24, bHighlighting = 28, bTransparent = 32,
              uLineSize = 36, uReserved1 = 40, uReserved2 = 44, lfFont = 48, bReserved3 = 108, Time = 112,
              bVisible = 116, dwReserved4 = 120, lReserved = 124;
// Inside lfFont (LOGFONTA).
constexpr int lfHeight = lfFont + 0, lfWidth = lfFont + 4, lfWeight = lfFont + 16, lfItalic = lfFont + 20,
              lfUnderline = lfFont + 21, lfStrikeOut = lfFont + 22, lfCharSet = lfFont + 23, lfFaceName = lfFont + 28;
constexpr int kSize = 164;
}  // namespace oian

// One imaging annotation mark.
class TIEImagingObject {
public:
  // OIAN_MARK_ATTRIBUTES as stored in the annotation block (164 bytes, little-endian).
  std::array<uint8_t, 164> attrib{};
  struct TPoint32 {
    int32_t x = 0, y = 0;
    bool operator==(const TPoint32&) const = default;
  };
  std::vector<TPoint32> points;  // relative to the mark's bounds
  std::vector<uint8_t> text;     // bytes without the terminating zero
  std::unique_ptr<TIEBitmap> image;

  uint32_t uType() const { return GetUInt(oian::uType); }
  void SetUType(uint32_t v) { SetUInt(oian::uType, v); }
  // Little-endian fields of attrib by byte offset (see oian).
  uint32_t GetUInt(int offset) const;
  int32_t GetInt(int offset) const { return int32_t(GetUInt(offset)); }
  void SetUInt(int offset, uint32_t v);
  void SetInt(int offset, int32_t v) { SetUInt(offset, uint32_t(v)); }
  int pointsLen() const { return int(points.size()); }

  TIEImagingObject() = default;
  TIEImagingObject(const TIEImagingObject& o);
  TIEImagingObject& operator=(const TIEImagingObject& o);
};

class TIEImagingAnnot {
public:
  explicit TIEImagingAnnot(TIOParamsVals* parent = nullptr) : fParent(parent) {}
  TIEImagingAnnot(const TIEImagingAnnot&) = delete;
  TIEImagingAnnot& operator=(const TIEImagingAnnot&) = delete;

  TIOParamsVals* Parent() const { return fParent; }
  bool UserChanged = false;

  int ObjectsCount() const { return int(fObjects.size()); }
  // Null outside the range.
  TIEImagingObject* Objects(int idx);
  const TIEImagingObject* Objects(int idx) const;
  TIEImagingObject& AddObject();

  void Clear() { fObjects.clear(); }
  void Assign(const TIEImagingAnnot& Source);

  // The annotation block (the bytes of TIFF tag 32932). An empty buffer changes nothing; any
  // other replaces the marks by those the block holds. Blocks or lengths that run past the
  // buffer end the reading there.
  void LoadFromStandardBuffer(const void* buffer, int64_t buflen);
  // Empty when there is no mark.
  std::vector<uint8_t> SaveToStandardBuffer() const;

  // The record's stream form carries the marks in its metadata block, so these write and read
  // nothing.
  void SaveToStream(TStream&) const {}
  void LoadFromStream(TStream&) {}

private:
  TIOParamsVals* fParent;
  std::vector<std::unique_ptr<TIEImagingObject>> fObjects;
};

class TIEImageAnnot {
public:
  explicit TIEImageAnnot(TIOParamsVals* parent = nullptr) : fParent(parent) {}
  TIEImageAnnot(const TIEImageAnnot&) = delete;
  TIEImageAnnot& operator=(const TIEImageAnnot&) = delete;

  // The 12-byte signature that starts the block in a file.
  static constexpr char kSignature[] = "BRIMOVAANNOT";
  static constexpr int kSignatureLength = 12;

  TIOParamsVals* Parent() const { return fParent; }
  void Clear() { fData.clear(); }
  bool IsEmpty() const { return fData.empty(); }
  void Assign(const TIEImageAnnot& Source) { fData = Source.fData; }
  // The object bytes (without signature).
  const std::vector<uint8_t>& Data() const { return fData; }
  void SetData(std::vector<uint8_t> d) { fData = std::move(d); }

  static bool BufferContainsImageAnnot(const void* buffer, int64_t buflen);
  // True when page ImageIndex of the TIFF at the stream's position carries the vector-object tag
  // (global ObjectsTIFFTag) with a signed block. The stream position is restored.
  static bool TIFFContainsImageAnnot(TStream& Stream, int ImageIndex);
  // The same for a file, opened for reading with writes denied (open errors pass through).
  static bool TIFFContainsImageAnnot(const std::filesystem::path& FileName, int ImageIndex);
  // Clears; when the buffer starts with the signature keeps the bytes after it.
  void LoadFromBuffer(const void* buffer, int64_t buflen);
  // Signature + data; empty when there is no data.
  std::vector<uint8_t> SaveToBuffer() const;

  // A 32-bit byte count, then the bytes.
  void SaveToStream(TStream& Stream) const;
  // False (and empty) when the count is negative or larger than what the stream holds.
  bool LoadFromStream(TStream& Stream);

private:
  TIOParamsVals* fParent;
  std::vector<uint8_t> fData;
};

// A packed device-independent bitmap (header, colour table, pixels) into a new bitmap: 1-bit
// black-and-white DIBs give ie1g, every other one ie24RGB. Null for a DIB that is damaged, that
// the buffer does not hold whole, or of a kind not handled (compressed, other bit counts).
std::unique_ptr<TIEBitmap> IEDIBToBitmap(const uint8_t* dib, int64_t length);
// The whole bitmap as a packed DIB at the given resolution: ie1g as 1 bit, ie8p and ie8g as
// 8 bits with their palette, anything else as 24 bits. Empty for an empty bitmap.
std::vector<uint8_t> IEBitmapToDIB(const TIEBitmap& bitmap, int dpiX, int dpiY);
