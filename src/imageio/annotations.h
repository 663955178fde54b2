#pragma once
// Annotations that travel with an image in its parameter record:
// - TIEImagingAnnot: the imaging annotation marks of a TIFF page (tag 32932);
// - TIEImageAnnot: the vector-layer object block, carried as a JPEG APP1 segment and a TIFF tag.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bitmap.h"
#include "platform/streams.h"

class TIOParamsVals;

// One imaging annotation mark.
class TIEImagingObject {
public:
  // OIAN_MARK_ATTRIBUTES as stored in the annotation block (164 bytes, little-endian).
  std::array<uint8_t, 164> attrib{};
  struct TPoint32 {
    int32_t x = 0, y = 0;
  };
  std::vector<TPoint32> points;  // relative to the mark's bounds
  std::vector<uint8_t> text;     // bytes without the terminating zero
  std::unique_ptr<TIEBitmap> image;

  uint32_t uType() const;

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
