#pragma once
// Two metadata containers owned by TIOParamsVals: the COM/APPn segments of a JPEG file
// (TIEMarkerList) and the IPTC datasets of an image (TIEIPTCInfoList).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/streams.h"

// The largest payload a JPEG segment can carry: its 16-bit length counts itself too.
constexpr int64_t kMaxMarkerPayload = 65533;

// JPEG COM (0xFE) and APP0..APP15 (0xE0..0xEF) segments in file order. A payload is the bytes
// after the two length bytes.
class TIEMarkerList {
public:
  TIEMarkerList();
  ~TIEMarkerList();
  TIEMarkerList(const TIEMarkerList&) = delete;
  TIEMarkerList& operator=(const TIEMarkerList&) = delete;

  int Count() const { return int(fData.size()); }
  // Index errors raise std::out_of_range ("List index out of bounds (n)").
  uint8_t MarkerType(int idx) const;
  int64_t MarkerLength(int idx) const;
  // Pointer to the payload; valid until the segment is replaced or deleted. May be null for an
  // empty payload.
  uint8_t* MarkerData(int idx);
  // The payload stream, rewound to position 0 on every call.
  TMemoryStream& MarkerStream(int idx);

  // Append / insert / replace a segment with a copy of datalen bytes. A payload over
  // kMaxMarkerPayload (or a negative length) cannot be written as a JPEG segment and raises
  // EIEException; nothing is changed then.
  void AddMarker(uint8_t marker, const void* data, int64_t datalen);
  void InsertMarker(int idx, const void* data, uint8_t marker, int64_t datalen);
  void SetMarker(int idx, uint8_t marker, const void* data, int64_t datalen);

  int IndexOf(uint8_t marker) const;  // first segment with that code, -1 when none
  void DeleteMarker(int idx);
  void DeleteMarkerInstances(uint8_t markerType);
  void Clear();
  // Null: nothing. Otherwise a copy of every segment of Source, in order.
  void Assign(const TIEMarkerList* Source);

  // Ascending marker code, file order kept among equal codes; ICC_PROFILE chunks in APP2 by
  // their sequence number; then the EXIF segment first among the APP1 segments.
  void Sort();

  // Private stream form: u8 version 0, u32 count, per segment u8 code, u32 length, payload
  // (little-endian).
  void SaveToStream(TStream& Stream) const;
  // Clears, then loads. Returns false (keeping the segments read so far) when the stream form is
  // truncated or holds a segment that is too long.
  bool LoadFromStream(TStream& Stream);

private:
  std::vector<std::unique_ptr<TMemoryStream>> fData;
  std::vector<uint8_t> fType;
  void CheckIndex(int idx) const;
};

// IPTC (IIM) datasets: record number, dataset number and data bytes.
class TIEIPTCInfoList {
public:
  TIEIPTCInfoList() = default;
  TIEIPTCInfoList(const TIEIPTCInfoList&) = delete;
  TIEIPTCInfoList& operator=(const TIEIPTCInfoList&) = delete;

  // True after any change made through this list, false after LoadFromStandardBuffer.
  bool UserChanged = false;

  int Count() const { return int(fInfo.size()); }

  // Appends the bytes of Value as they are; returns the new index.
  int AddStringItem(int ARecordNumber, int ADataSet, const std::string& Value);
  int AddBufferItem(int ARecordNumber, int ADataSet, const void* Buffer, int BufferLength);
  void InsertStringItem(int idx, int ARecordNumber, int ADataSet, const std::string& Value);
  int IndexOf(int ARecordNumber, int ADataSet) const;  // first match, -1 when none
  void DeleteItem(int idx);
  void Clear();

  // Out of range: null / 0 / empty. Every other indexed operation raises std::out_of_range.
  const uint8_t* GetItemData(int idx) const;
  int GetItemLength(int idx) const;
  // The data as UTF-8 text (bytes that are not UTF-8 are read as Windows-1252).
  std::string GetStrings(int idx) const;
  // Stores UTF-8 text as Windows-1252 bytes when every character fits, else as UTF-8.
  void SetStrings(int idx, const std::string& Value);
  std::string StringItem(int idx) const { return GetStrings(idx); }
  void SetStringItem(int idx, const std::string& Value) { SetStrings(idx, Value); }

  int RecordNumber(int idx) const;
  void SetRecordNumber(int idx, int v);
  int DataSet(int idx) const;
  void SetDataSet(int idx, int v);

  // Null: nothing. Otherwise a copy of every dataset of Source.
  void Assign(const TIEIPTCInfoList* Source);

  // Private stream form: u32 version 0, u32 count, per dataset 3 x i32 (record, dataset,
  // length) and the data (little-endian).
  void SaveToStream(TStream& Stream) const;
  // Clears, then loads; false (keeping what was read) on a truncated or damaged stream form.
  bool LoadFromStream(TStream& Stream);

  // The IIM byte form. With WriteHeader it starts with a "Photoshop 3.0" 8BIM 0x0404 resource
  // head (for a JPEG APP13 segment); without, with the record-version dataset 2:0 (for TIFF tag
  // 33723 and PSD). Padded to an even length. An empty list gives an empty buffer.
  std::vector<uint8_t> SaveToStandardBuffer(bool WriteHeader) const;
  // Clears and parses an IIM buffer (with or without the Photoshop resource head). Datasets read
  // before a damaged one are kept. True when at least one dataset was read.
  bool LoadFromStandardBuffer(const void* Buffer, int64_t BufferLength);

private:
  struct Item {
    int32_t Record = 0;
    int32_t DataSet = 0;
    std::vector<uint8_t> Data;
  };
  std::vector<Item> fInfo;
  void CheckIndex(int idx) const;
  bool ParseDatasets(const uint8_t* p, int64_t len);
};
