#pragma once
// The TIFF tag engine: header probe, reader of one image file directory (classic or BigTIFF,
// either byte order) and collector of the entries of one classic little-endian directory.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/streams.h"

// TIFF field types.
enum : uint16_t {
  TIFF_BYTE = 1,
  TIFF_ASCII = 2,
  TIFF_SHORT = 3,
  TIFF_LONG = 4,
  TIFF_RATIONAL = 5,
  TIFF_SBYTE = 6,
  TIFF_UNDEFINED = 7,
  TIFF_SSHORT = 8,
  TIFF_SLONG = 9,
  TIFF_SRATIONAL = 10,
  TIFF_FLOAT = 11,
  TIFF_DOUBLE = 12,
  TIFF_IFD = 13,
  TIFF_LONG8 = 16,
  TIFF_SLONG8 = 17,
  TIFF_IFD8 = 18,
};

// Size in bytes of one value of a field type; 0 for types outside 1..18.
int TiffTypeSize(int type);

#pragma pack(push, 1)
// Classic header: byte order ("II" 0x4949 / "MM" 0x4D4D), version (42), first IFD offset.
struct TTIFFHeader {
  uint16_t Id;
  uint16_t Ver;
  uint32_t PosIFD;
};
// Classic entry: DataPos holds the value itself when it fits in 4 bytes, else its offset.
struct TTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint32_t DataNum;
  uint32_t DataPos;
};
// BigTIFF entry: inline when the value fits in 8 bytes.
struct TBigTIFFTAG {
  uint16_t IdTag;
  uint16_t DataType;
  uint64_t DataNum;
  uint64_t DataPos;
};
#pragma pack(pop)
static_assert(sizeof(TTIFFHeader) == 8 && sizeof(TTIFFTAG) == 12 && sizeof(TBigTIFFTAG) == 20);

constexpr uint16_t kTiffII = 0x4949;
constexpr uint16_t kTiffMM = 0x4D4D;

// No chain is followed further than this many directories.
constexpr int kMaxIFDChain = 65536;

class TIETIFFIFDReader;

// Probes a TIFF header. With `header` given (8 bytes the caller has read) only its byte order and
// first offset are used; otherwise the header is read from the stream's position (classic or
// BigTIFF). False for an unknown byte order, a bad BigTIFF header, a zero offset read from the
// stream or an offset at or past the stream's end. The stream is left where the reads ended.
bool ReadTiffHeader(TStream& Stream, const TTIFFHeader* header, bool& LittleEndian, int64_t& IFDOffset,
                    int& OffsetSize, bool& BigTIFF);

// Reads a classic header at the stream's position (which becomes the reader's StreamBase) and
// opens directory number IFDNumber; IFDCount receives the length of the chain.
bool ReadTiffIfd(TStream& Stream, int& IFDCount, int IFDNumber, TIETIFFIFDReader& reader);

class TIETIFFIFDReader {
public:
  bool LittleEndian = true;
  TStream* Stream = nullptr;  // not owned
  // Entries of the directory read: IFD for classic, BigIFD for BigTIFF (only one is filled). Tag,
  // type and count are in machine order; DataPos is in machine order where it is an offset,
  // while inline values keep the file's byte order.
  std::vector<TTIFFTAG> IFD;
  std::vector<TBigTIFFTAG> BigIFD;
  int NumTags = 0;
  int64_t StreamBase = 0;  // stream position of the TIFF header; offsets are relative to it
  bool IsBigTIFF = false;
  int DataPosSize = 4;  // 4 classic, 8 BigTIFF

  TIETIFFIFDReader() = default;
  void Clear();
  void Assign(const TIETIFFIFDReader& Source);

  // Walks the chain from Offset (relative to StreamBase) and keeps the entries of directory
  // ImageIndex (0-based). ImageCount receives the number of directories in the chain up to the
  // first damaged link or repeated directory. False when ImageIndex lies beyond the chain.
  bool ReadIFD(int ImageIndex, int& ImageCount, int64_t Offset);

  int FindTAG(uint16_t tagID) const;  // -1 when absent
  uint16_t GetTagID(int tagIndex) const;
  int64_t GetDataNum(int tagIndex) const;
  int GetDataType(int tagIndex) const;
  int64_t GetDataPos(int tagIndex) const;  // raw value-or-offset field
  int64_t GetDataLengthInBytes(int tagIndex) const;
  // Value dataIndex zero-extended to 64 bits (RATIONAL: numerator low, denominator high); 0 when
  // the index is beyond the count or the value is not in the stream.
  int64_t GetItem(int tagIndex, int64_t dataIndex);

  int64_t ReadInteger(uint16_t tagID, int64_t idx, int64_t def);
  // RATIONAL is unsigned, SRATIONAL signed; a zero denominator counts as 1.
  double ReadRational(uint16_t tagID, int64_t idx, double defaultValue);
  // Every value of the tag; returns the count (0 when absent or when the values are not all in
  // the stream).
  int64_t ReadArrayIntegers(std::vector<int64_t>& values, uint16_t tagID);
  // The bytes of the tag's values (count x type size); empty when absent or not in the stream.
  void ReadRawDataAsArrayOfByte(uint16_t tagID, std::vector<uint8_t>& data);
  std::vector<uint8_t> ReadRawData(uint16_t tagID, int64_t& Size);
  // The values as bytes; with truncToEZ cut before the first zero byte.
  std::string ReadString(uint16_t tagID, bool truncToEZ);
  // UTF-16LE text (Windows XP tags) without its trailing zero units.
  std::u16string ReadWideString(uint16_t tagID);

private:
  // Where values [firstValue, firstValue + nValues) of an entry are: `at` = -1 inline, else their
  // stream position. False when they are not all in the stream.
  bool LocateValues(int tagIndex, int64_t firstValue, int64_t nValues, int64_t& at);
  bool FetchValues(int tagIndex, int64_t firstValue, int64_t nValues, int64_t at, uint8_t* dst);
  bool ReadValueBytes(int tagIndex, int64_t firstValue, int64_t nValues, std::vector<uint8_t>& out);
  int64_t StreamSize();
};

// Collects the entries of one classic little-endian directory; out-of-line values are written to
// the data stream at even positions and the entry holds that absolute position. The caller writes
// the directory itself: u16 count, the entries after ReorderTags, the next-IFD offset.
class TIETIFFIFDWriter {
public:
  std::vector<TTIFFTAG> Items;

  int Count() const { return int(Items.size()); }
  const TTIFFTAG& GetTag(int Index) const { return Items.at(size_t(Index)); }

  void AddTag(uint16_t IdTag, uint16_t DataType, uint32_t DataPos, uint32_t DataNum);
  // When writeIfInList is given and does not hold the tag, nothing is added or written.
  void WriteSingleLong(uint16_t tag, uint32_t val);
  void WriteSingleShort(uint16_t tag, uint16_t val, const std::vector<int>* writeIfInList = nullptr);
  void WriteSingleByte(uint16_t tag, uint8_t val);
  void WriteSingleUndefined(uint16_t tag, uint8_t val, const std::vector<int>* writeIfInList = nullptr);
  // One or two values inline, three or more out of line.
  void WriteMultiShort(TStream& Stream, uint16_t tag, bool& Aborting, std::span<const uint16_t> values);
  // Always out of line, even for one value.
  void WriteMultiLongEx(TStream& Stream, uint16_t tag, bool& Aborting, std::span<const uint32_t> values);
  void WriteSingleRational(TStream& Stream, uint16_t tag, double value, bool& Aborting,
                           const std::vector<int>* writeIfInList = nullptr);
  void WriteMultiRational(TStream& Stream, uint16_t tag, std::span<const double> values, bool& Aborting);
  // ASCII with its terminating zero counted: up to 3 characters inline, longer out of line.
  void WriteString(TStream& Stream, uint16_t tag, bool& Aborting, const std::string& value);
  // Inline ASCII: the zero is counted when it fits (up to 3 characters); 4 characters fill the
  // field without it. Longer text is cut to 4 bytes.
  void WriteMiniString(uint16_t tag, const std::string& value);
  // Inline BYTE values, count = length (up to 4).
  void WriteMiniByteString(uint16_t tag, const std::string& value);
  // BYTE, UTF-16LE with a zero character, count 2 x length + 2.
  void WriteWideString(TStream& Stream, uint16_t tag, bool& Aborting, const std::u16string& value);
  // Always out of line; nothing for an empty array.
  void WriteArrayOfByte(TStream& Stream, uint16_t Tag, bool& Aborting, std::span<const uint8_t> data,
                        uint16_t DataType);
  void ReorderTags();  // ascending tag codes, stable
};
