/*
 * Reads classic TIFF and BigTIFF directories, fetches tag values from them and builds classic
 * directory entries for writing. The reader needs its stream, base position, byte order and
 * BigTIFF fields set, by the caller or by ReadTiffIfd, before ReadIFD walks the chain and keeps
 * one directory for the tag lookups. Value access first goes through LocateValues for the range
 * tests, then through FetchValues for the bytes, and swapping follows where numbers are wanted.
 * Loaded entries have their fields in host order, except inline values, which stay as file bytes.
 * The writer sends value blocks to the stream as tags are added, collects the entries in Items and
 * reports failure through the caller's Aborting flag.
 */
#include "imageio/metadata/tiffifd.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "platform/byteorder.h"
#include "platform/imageproc.h"

namespace {

// Indexed by TIFF field type, giving bytes per value; the 0 at index 0 stands for a type without a
// size.
constexpr int kTypeSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};

// True when count values of `size` bytes do not fit the inline field of `fieldSize` bytes.
inline bool IsOutOfLine(uint64_t count, int size, int fieldSize) {
  // Dividing avoids the overflow that count * size could have. In a 4-byte field two SHORTs are
  // inline (4 / 2 = 2) and three are not; an 8-byte type gives 4 / 8 = 0, so even one value is out
  // of line. A type of unknown size is never out of line.
  return size > 0 && count > uint64_t(fieldSize / size);
}

// Swaps one value in place by its field type (RATIONAL as two 32-bit halves).
inline void SwapValue(uint8_t* p, int type) {
  // The values pass through memcpy because p need not be aligned. One-byte and unknown types fall
  // to the default and stay as they are.
  switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      v = SwapBytes16(v);
      std::memcpy(p, &v, 2);
      break;
    }
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      v = SwapBytes32(v);
      std::memcpy(p, &v, 4);
      break;
    }
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
      // Numerator and denominator are swapped separately; reversing all 8 bytes at once would also
      // exchange the two.
      SwapBytes32Array(p, 2);
      break;
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      v = SwapBytes64(v);
      std::memcpy(p, &v, 8);
      break;
    }
    default:
      break;
  }
}

// Decodes n values of one type from file bytes into zero-extended 64-bit integers.
void DecodeValues(const uint8_t* src, int64_t n, int type, bool swap, int64_t* dst) {
  // Goes by size, not by sign, so an SSHORT of FFFF comes out as 65535. An unknown type has size 0
  // and fills dst with zeros.
  const int size = TiffTypeSize(type);
  switch (size) {
    case 1:
      for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
      break;
    case 2:
      for (int64_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        dst[i] = SwapIf16(v, swap);
      }
      break;
    case 4:
      for (int64_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, src + 4 * i, 4);
        dst[i] = SwapIf32(v, swap);
      }
      break;
    case 8:
      if (type == TIFF_RATIONAL || type == TIFF_SRATIONAL) {
        for (int64_t i = 0; i < n; ++i) {
          uint32_t h[2];
          std::memcpy(h, src + 8 * i, 8);
          // Packs the numerator into the low half and the denominator into the high half, the same
          // layout GetItem returns: 1/2 becomes 0x0000000200000001.
          dst[i] = int64_t(uint64_t(SwapIf32(h[0], swap)) | uint64_t(SwapIf32(h[1], swap)) << 32);
        }
      } else {
        for (int64_t i = 0; i < n; ++i) {
          uint64_t v;
          std::memcpy(&v, src + 8 * i, 8);
          dst[i] = int64_t(SwapIf64(v, swap));
        }
      }
      break;
    default:
      for (int64_t i = 0; i < n; ++i) dst[i] = 0;
  }
}

// Writes an out-of-line value block at an even position; returns that position as a classic
// offset (a position beyond 4 GiB cannot be one and sets the error flag).
uint32_t WriteBlock(TStream& s, bool& Aborting, const void* data, int64_t n) {
  // Padding comes first, so that the position returned is that of the data. The position is
  // returned even after a failure, and callers add their tag with it, so the Aborting flag is what
  // tells whether the entry can be used.
  const int64_t pos = PadStreamToEven(s, Aborting);
  SafeStreamWrite(s, Aborting, data, n);
  if (pos < 0 || pos > int64_t(std::numeric_limits<uint32_t>::max())) Aborting = true;
  return uint32_t(pos);
}

inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A null list means no filter, while an empty list lets no tag through.
bool InList(const std::vector<int>* list, uint16_t tag) {
  return !list || std::find(list->begin(), list->end(), int(tag)) != list->end();
}

}  // namespace

// Types come straight from files, so the range test guards the table index. The 0 returned for
// unknown types makes LocateValues refuse them.
int TiffTypeSize(int type) { return (type >= 1 && type <= 18) ? kTypeSizes[type] : 0; }

// ---------------------------------------------------------------------------------------------
// Header probe

bool ReadTiffHeader(TStream& Stream, const TTIFFHeader* header, bool& LittleEndian, int64_t& IFDOffset,
                    int& OffsetSize, bool& BigTIFF) {
  // Set before any test, so an early failure still leaves defined values. LittleEndian keeps the
  // caller's value until the byte order mark has been recognised.
  IFDOffset = 0;
  OffsetSize = 4;
  BigTIFF = false;
  const int64_t size = Stream.Size();
  if (header) {
    if (header->Id != kTiffII && header->Id != kTiffMM) return false;
    LittleEndian = header->Id == kTiffII;
    IFDOffset = SwapIf32(header->PosIFD, !LittleEndian);
    // The header's own position is unknown here; the offset must at least lie in the stream.
    return IFDOffset < size;
  }
  const int64_t base = Stream.Position();
  uint16_t id = 0;
  if (Stream.Read(&id, 2) != 2 || (id != kTiffII && id != kTiffMM)) return false;
  LittleEndian = id == kTiffII;
  const bool swap = !LittleEndian;
  const uint16_t ver = ReadOrderedWord(Stream, swap);
  uint64_t off;
  if (ver == 43) {
    BigTIFF = true;
    OffsetSize = 8;
    // A BigTIFF header goes on with the offset size, which must be 8, and a reserved word that
    // must be 0, before its 64-bit offset.
    if (ReadOrderedWord(Stream, swap) != 8) return false;
    if (ReadOrderedWord(Stream, swap) != 0) return false;
    off = ReadOrderedQWord(Stream, swap);
  } else {
    off = ReadOrderedDWord(Stream, swap);
  }
  // The unsigned comparison with the stream size comes before the cast, so a huge 64-bit offset
  // cannot turn negative or overflow the sum below.
  if (off == 0 || off >= uint64_t(size)) return false;
  IFDOffset = int64_t(off);
  // Offsets count from the TIFF header, which need not be at the start of the stream: with the
  // header at 12 and an offset of 8, the directory is at 20.
  return base + IFDOffset < size;
}

// The stream must stand at the TIFF header when this is called, because that position becomes
// StreamBase and all later offsets are added to it. The reader keeps a pointer to the stream, so
// the stream must outlive its use there.
bool ReadTiffIfd(TStream& Stream, int& IFDCount, int IFDNumber, TIETIFFIFDReader& reader) {
  reader.Clear();
  reader.Stream = &Stream;
  reader.StreamBase = Stream.Position();
  reader.IsBigTIFF = false;
  reader.DataPosSize = 4;
  IFDCount = 0;
  TTIFFHeader h;
  if (Stream.Read(&h, 8) != 8) return false;
  if (h.Id != kTiffII && h.Id != kTiffMM) return false;
  reader.LittleEndian = h.Id == kTiffII;
  // Directories are rewritten in classic form by the editor: a BigTIFF must not be taken for one.
  if (SwapIf16(h.Ver, !reader.LittleEndian) == 43) return false;
  const uint32_t off = SwapIf32(h.PosIFD, !reader.LittleEndian);
  if (off == 0) return false;
  return reader.ReadIFD(IFDNumber, IFDCount, off);
}

// ---------------------------------------------------------------------------------------------
// TIETIFFIFDReader

void TIETIFFIFDReader::Clear() {
  IFD.clear();
  IFD.shrink_to_fit();
  BigIFD.clear();
  BigIFD.shrink_to_fit();
  NumTags = 0;
}

// Entries are copied but the stream is shared, so reading through either object moves the same
// stream position.
void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& Source) {
  if (&Source == this) return;
  LittleEndian = Source.LittleEndian;
  Stream = Source.Stream;
  IFD = Source.IFD;
  BigIFD = Source.BigIFD;
  NumTags = Source.NumTags;
  StreamBase = Source.StreamBase;
  IsBigTIFF = Source.IsBigTIFF;
  DataPosSize = Source.DataPosSize;
}

int64_t TIETIFFIFDReader::StreamSize() { return Stream ? Stream->Size() : 0; }

// Counts the directories along the chain and loads only the one numbered ImageIndex. The walk goes
// on after that load because ImageCount must cover the later ones too. An index past the end
// returns false, with ImageCount still telling how many were found.
bool TIETIFFIFDReader::ReadIFD(int ImageIndex, int& ImageCount, int64_t Offset) {
  Clear();
  ImageCount = 0;
  if (!Stream || ImageIndex < 0) return false;
  const bool swap = !LittleEndian;
  const int64_t size = StreamSize();
  // A classic entry is 2 + 2 + 4 + 4 bytes, a BigTIFF entry 2 + 2 + 8 + 8.
  const int64_t entrySize = IsBigTIFF ? 20 : 12;
  const int64_t countSize = IsBigTIFF ? 8 : 2;
  const int64_t nextSize = IsBigTIFF ? 8 : 4;
  std::unordered_set<int64_t> visited;

  while (Offset >= 0 && ImageCount < kMaxIFDChain) {
    const int64_t start = StreamBase + Offset;
    // Makes sure the count field lies wholly in the stream; the subtraction from size below can
    // then not go negative.
    if (start < 0 || start > size - countSize) break;
    Stream->Seek(start, soBeginning);
    const uint64_t count = IsBigTIFF ? ReadOrderedQWord(*Stream, swap) : ReadOrderedWord(*Stream, swap);
    if (count == 0) break;
    visited.insert(Offset);
    // Entries that are not in the stream are not read; the directory then ends the chain.
    const int64_t entriesAt = start + countSize;
    // Limits the count to whole entries that are present: a count of 10 with 50 bytes left gives
    // 50 / 12 = 4. Those four are kept, but the walk ends after them, since the link to the next
    // directory would lie beyond the missing entries.
    const uint64_t fit = uint64_t(size - entriesAt) / uint64_t(entrySize);
    const int64_t n = int64_t(std::min<uint64_t>(count, fit));
    if (n == 0) break;
    if (ImageCount == ImageIndex) {
      // The entries are read straight into the structs, so their layout must match the 12 or 20
      // bytes of the file exactly.
      bool ok;
      if (IsBigTIFF) {
        BigIFD.resize(size_t(n));
        ok = Stream->Read(BigIFD.data(), n * entrySize) == n * entrySize;
      } else {
        IFD.resize(size_t(n));
        ok = Stream->Read(IFD.data(), n * entrySize) == n * entrySize;
      }
      if (!ok) {
        Clear();
        break;
      }
      NumTags = int(n);
    }
    ++ImageCount;
    if (uint64_t(n) < count) break;
    const int64_t nextAt = entriesAt + n * entrySize;
    if (nextAt > size - nextSize) break;
    Stream->Seek(nextAt, soBeginning);
    const uint64_t next = IsBigTIFF ? ReadOrderedQWord(*Stream, swap) : ReadOrderedDWord(*Stream, swap);
    // A link into the header, past the end or back to a directory already seen ends the chain.
    if (next < 8 || next >= uint64_t(size) || StreamBase + int64_t(next) >= size) break;
    if (visited.count(int64_t(next))) break;
    Offset = int64_t(next);
  }

  if (IFD.empty() && BigIFD.empty()) return false;
  if (swap) {
    if (IsBigTIFF) {
      for (TBigTIFFTAG& e : BigIFD) {
        e.IdTag = SwapBytes16(e.IdTag);
        e.DataType = SwapBytes16(e.DataType);
        e.DataNum = SwapBytes64(e.DataNum);
        // Only a real offset is swapped here. Inline values keep their file bytes, because
        // swapping the whole field would also reverse the order of the values in it: two
        // big-endian SHORTs 00 01 00 02 in a classic entry would become 02 00 01 00. The type and
        // count must be swapped first, as the test depends on both.
        if (IsOutOfLine(e.DataNum, TiffTypeSize(e.DataType), 8)) e.DataPos = SwapBytes64(e.DataPos);
      }
    } else {
      for (TTIFFTAG& e : IFD) {
        e.IdTag = SwapBytes16(e.IdTag);
        e.DataType = SwapBytes16(e.DataType);
        e.DataNum = SwapBytes32(e.DataNum);
        if (IsOutOfLine(e.DataNum, TiffTypeSize(e.DataType), 4)) e.DataPos = SwapBytes32(e.DataPos);
      }
    }
  }
  return true;
}

// Searches linearly, so it does not rely on the directory being sorted; of duplicate tags the
// first one is found.
int TIETIFFIFDReader::FindTAG(uint16_t tagID) const {
  if (IsBigTIFF) {
    for (size_t i = 0; i < BigIFD.size(); ++i)
      if (BigIFD[i].IdTag == tagID) return int(i);
  } else {
    for (size_t i = 0; i < IFD.size(); ++i)
      if (IFD[i].IdTag == tagID) return int(i);
  }
  return -1;
}

uint16_t TIETIFFIFDReader::GetTagID(int tagIndex) const {
  if (tagIndex < 0) return 0;
  if (IsBigTIFF) return size_t(tagIndex) < BigIFD.size() ? BigIFD[size_t(tagIndex)].IdTag : 0;
  return size_t(tagIndex) < IFD.size() ? IFD[size_t(tagIndex)].IdTag : 0;
}

int64_t TIETIFFIFDReader::GetDataNum(int tagIndex) const {
  if (tagIndex < 0) return 0;
  if (IsBigTIFF) {
    if (size_t(tagIndex) >= BigIFD.size()) return 0;
    const uint64_t n = BigIFD[size_t(tagIndex)].DataNum;
    // A count with the top bit set would turn negative as int64_t. Clamped, it stays a huge
    // positive number that the later range tests can refuse.
    return n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n);
  }
  return size_t(tagIndex) < IFD.size() ? int64_t(IFD[size_t(tagIndex)].DataNum) : 0;
}

int TIETIFFIFDReader::GetDataType(int tagIndex) const {
  if (tagIndex < 0) return 0;
  if (IsBigTIFF) return size_t(tagIndex) < BigIFD.size() ? BigIFD[size_t(tagIndex)].DataType : 0;
  return size_t(tagIndex) < IFD.size() ? IFD[size_t(tagIndex)].DataType : 0;
}

// For an inline value this is the raw field content and not a position; LocateValues tells the two
// cases apart.
int64_t TIETIFFIFDReader::GetDataPos(int tagIndex) const {
  if (tagIndex < 0) return 0;
  if (IsBigTIFF) return size_t(tagIndex) < BigIFD.size() ? int64_t(BigIFD[size_t(tagIndex)].DataPos) : 0;
  return size_t(tagIndex) < IFD.size() ? int64_t(IFD[size_t(tagIndex)].DataPos) : 0;
}

int64_t TIETIFFIFDReader::GetDataLengthInBytes(int tagIndex) const {
  const int64_t n = GetDataNum(tagIndex);
  const int size = TiffTypeSize(GetDataType(tagIndex));
  // Saturates where the product would overflow. An unknown type has size 0 and gives a length of
  // 0.
  if (size > 0 && n > INT64_MAX / size) return INT64_MAX;
  return n * size;
}

// Finds where a run of values lies. True with at = -1 means inline in the entry, true with any
// other at gives an absolute stream position, and false means the run cannot be read. Zero values
// at firstValue = count are still accepted.
bool TIETIFFIFDReader::LocateValues(int tagIndex, int64_t firstValue, int64_t nValues, int64_t& at) {
  at = -1;
  const uint64_t count = uint64_t(GetDataNum(tagIndex));
  const int size = TiffTypeSize(GetDataType(tagIndex));
  // The last comparison subtracts only after firstValue is known not to exceed count, so the
  // unsigned difference cannot wrap.
  if (size == 0 || firstValue < 0 || nValues < 0 || uint64_t(firstValue) > count ||
      uint64_t(nValues) > count - uint64_t(firstValue))
    return false;
  if (!IsOutOfLine(count, size, DataPosSize)) return true;
  if (!Stream || StreamBase < 0) return false;
  const int64_t streamSize = StreamSize();
  const uint64_t pos = uint64_t(GetDataPos(tagIndex));
  // Compared as unsigned, so a position that looks negative is refused as well. Limiting
  // firstValue to the stream size keeps the product below from overflowing.
  if (pos >= uint64_t(streamSize) || firstValue > streamSize) return false;
  at = StreamBase + int64_t(pos) + firstValue * size;
  // Divides the room that is left instead of multiplying nValues: in a stream of 100 bytes with at
  // = 90, two LONGs fit (10 / 4 = 2) and three do not.
  return at <= streamSize && nValues <= (streamSize - at) / size;
}

// Does no range tests of its own: the arguments must come from a LocateValues call that returned
// true, and dst must have room for nValues values. The bytes arrive in file order.
bool TIETIFFIFDReader::FetchValues(int tagIndex, int64_t firstValue, int64_t nValues, int64_t at, uint8_t* dst) {
  const int64_t size = TiffTypeSize(GetDataType(tagIndex));
  if (nValues == 0) return true;
  if (at < 0) {
    // Inline: the value bytes in file order inside the DataPos field.
    const uint8_t* field = IsBigTIFF ? reinterpret_cast<const uint8_t*>(&BigIFD[size_t(tagIndex)].DataPos)
                                     : reinterpret_cast<const uint8_t*>(&IFD[size_t(tagIndex)].DataPos);
    // The second of two inline SHORTs is taken from byte 2 of the field.
    std::memcpy(dst, field + firstValue * size, size_t(nValues * size));
    return true;
  }
  const int64_t bytes = nValues * size;
  Stream->Seek(at, soBeginning);
  return Stream->Read(dst, bytes) == bytes;
}

bool TIETIFFIFDReader::ReadValueBytes(int tagIndex, int64_t firstValue, int64_t nValues, std::vector<uint8_t>& out) {
  out.clear();
  int64_t at;
  if (!LocateValues(tagIndex, firstValue, nValues, at)) return false;
  // Sized only after LocateValues has accepted the run, so a count from a damaged file is bounded
  // by the field or the stream before memory is taken.
  out.resize(size_t(nValues * TiffTypeSize(GetDataType(tagIndex))));
  if (!FetchValues(tagIndex, firstValue, nValues, at, out.data())) {
    out.clear();
    return false;
  }
  return true;
}

// Reads one value of any type into 64 bits. b starts out zeroed, so shorter values are
// zero-extended: a big-endian SHORT 01 02 is swapped to 02 01 and gives 258. Failure returns 0,
// which looks the same as a stored 0.
int64_t TIETIFFIFDReader::GetItem(int tagIndex, int64_t dataIndex) {
  const int type = GetDataType(tagIndex);
  int64_t at;
  uint8_t b[8] = {};
  if (TiffTypeSize(type) == 0 || !LocateValues(tagIndex, dataIndex, 1, at) ||
      !FetchValues(tagIndex, dataIndex, 1, at, b))
    return 0;
  if (!LittleEndian) SwapValue(b, type);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return int64_t(v);
}

int64_t TIETIFFIFDReader::ReadInteger(uint16_t tagID, int64_t idx, int64_t def) {
  const int i = FindTAG(tagID);
  // def is used only when the tag is absent; an index out of range in an existing tag gives 0.
  return i < 0 ? def : GetItem(i, idx);
}

double TIETIFFIFDReader::ReadRational(uint16_t tagID, int64_t idx, double defaultValue) {
  const int i = FindTAG(tagID);
  if (i < 0) return defaultValue;
  const uint64_t v = uint64_t(GetItem(i, idx));
  switch (GetDataType(i)) {
    case TIFF_SRATIONAL: {
      // The casts through 32 bits restore the sign of each half. A zero denominator counts as 1,
      // so 3/0 gives 3 and no division by zero occurs.
      const int32_t num = int32_t(uint32_t(v)), den = int32_t(uint32_t(v >> 32));
      return double(num) / double(den == 0 ? 1 : den);
    }
    case TIFF_FLOAT: {
      float f;
      // GetItem returns the bit pattern of a FLOAT in the low 32 bits; memcpy reinterprets those
      // bits where a cast would convert the number.
      const uint32_t u = uint32_t(v);
      std::memcpy(&f, &u, 4);
      return f;
    }
    case TIFF_DOUBLE: {
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    default: {
      // RATIONAL is unsigned; integer types give their value over a zero denominator.
      const uint32_t num = uint32_t(v), den = uint32_t(v >> 32);
      return double(num) / double(den == 0 ? 1u : den);
    }
  }
}

// Returns 0 with values empty both when the tag is absent and when its data cannot be read.
// RATIONAL values come packed, with the denominator in the high half.
int64_t TIETIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& values, uint16_t tagID) {
  values.clear();
  const int i = FindTAG(tagID);
  if (i < 0) return 0;
  const int64_t n = GetDataNum(i);
  std::vector<uint8_t> raw;
  if (!ReadValueBytes(i, 0, n, raw)) return 0;
  values.resize(size_t(n));
  DecodeValues(raw.data(), n, GetDataType(i), !LittleEndian, values.data());
  return n;
}

// Nothing is swapped, so wider values from a big-endian file stay big-endian. An absent or
// unreadable tag leaves data empty.
void TIETIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t tagID, std::vector<uint8_t>& data) {
  data.clear();
  const int i = FindTAG(tagID);
  if (i < 0) return;
  ReadValueBytes(i, 0, GetDataNum(i), data);
}

std::vector<uint8_t> TIETIFFIFDReader::ReadRawData(uint16_t tagID, int64_t& Size) {
  std::vector<uint8_t> data;
  ReadRawDataAsArrayOfByte(tagID, data);
  Size = int64_t(data.size());
  return data;
}

std::string TIETIFFIFDReader::ReadString(uint16_t tagID, bool truncToEZ) {
  const int i = FindTAG(tagID);
  if (i < 0) return {};
  const int64_t n = GetDataNum(i);
  const int type = GetDataType(i);
  std::vector<uint8_t> raw;
  if (!ReadValueBytes(i, 0, n, raw)) return {};
  std::string s;
  if (TiffTypeSize(type) == 1) {
    s.assign(raw.begin(), raw.end());
  } else {
    // Wider values: one character per value, its low byte.
    std::vector<int64_t> v(static_cast<size_t>(n));
    DecodeValues(raw.data(), n, type, !LittleEndian, v.data());
    s.resize(size_t(n));
    for (int64_t k = 0; k < n; ++k) s[size_t(k)] = char(uint8_t(v[size_t(k)]));
  }
  // Without truncToEZ the terminators and any text behind them are kept: "AB", zero, "CD", zero
  // gives all six characters, otherwise just "AB". ReadWideString needs the uncut form, since
  // UTF-16 text is full of zero bytes.
  if (truncToEZ) {
    const size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::u16string TIETIFFIFDReader::ReadWideString(uint16_t tagID) {
  // The Windows XP text tags: UTF-16LE bytes whatever the file's byte order.
  std::string bytes = ReadString(tagID, false);
  std::u16string s;
  // An odd last byte is dropped. 41 00 42 00 00 00 gives three units, and removing the trailing
  // zero leaves "AB".
  s.resize(bytes.size() / 2);
  for (size_t k = 0; k < s.size(); ++k)
    s[k] = char16_t(uint8_t(bytes[2 * k]) | uint16_t(uint8_t(bytes[2 * k + 1])) << 8);
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------------------------
// TIETIFFIFDWriter

void TIETIFFIFDWriter::AddTag(uint16_t IdTag, uint16_t DataType, uint32_t DataPos, uint32_t DataNum) {
  // The struct takes the count before the position, the reverse of the parameter order. DataPos
  // holds either an offset or the inline value bytes.
  Items.push_back(TTIFFTAG{IdTag, DataType, DataNum, DataPos});
}

void TIETIFFIFDWriter::WriteSingleLong(uint16_t tag, uint32_t val) { AddTag(tag, TIFF_LONG, val, 1); }

void TIETIFFIFDWriter::WriteSingleShort(uint16_t tag, uint16_t val, const std::vector<int>* writeIfInList) {
  if (InList(writeIfInList, tag)) AddTag(tag, TIFF_SHORT, val, 1);
}

void TIETIFFIFDWriter::WriteSingleByte(uint16_t tag, uint8_t val) { AddTag(tag, TIFF_BYTE, val, 1); }

void TIETIFFIFDWriter::WriteSingleUndefined(uint16_t tag, uint8_t val, const std::vector<int>* writeIfInList) {
  if (InList(writeIfInList, tag)) AddTag(tag, TIFF_UNDEFINED, val, 1);
}

void TIETIFFIFDWriter::WriteMultiShort(TStream& Stream, uint16_t tag, bool& Aborting,
                                       std::span<const uint16_t> values) {
  const size_t n = values.size();
  if (n == 0) return;
  if (n == 1) {
    AddTag(tag, TIFF_SHORT, values[0], 1);
  } else if (n == 2) {
    // The first value goes into the low half so that it comes first in little-endian bytes: 1 and
    // 2 are stored as 01 00 02 00.
    AddTag(tag, TIFF_SHORT, uint32_t(values[0]) | uint32_t(values[1]) << 16, 2);
  } else {
    std::vector<uint8_t> buf(n * 2);
    for (size_t i = 0; i < n; ++i) PutLE16(&buf[2 * i], values[i]);
    // The block is written before the tag is added, because the tag needs its position.
    const uint32_t pos = WriteBlock(Stream, Aborting, buf.data(), int64_t(buf.size()));
    AddTag(tag, TIFF_SHORT, pos, uint32_t(n));
  }
}

void TIETIFFIFDWriter::WriteMultiLongEx(TStream& Stream, uint16_t tag, bool& Aborting,
                                        std::span<const uint32_t> values) {
  const size_t n = values.size();
  if (n == 0) return;
  std::vector<uint8_t> buf(n * 4);
  for (size_t i = 0; i < n; ++i) PutLE32(&buf[4 * i], values[i]);
  const uint32_t pos = WriteBlock(Stream, Aborting, buf.data(), int64_t(buf.size()));
  AddTag(tag, TIFF_LONG, pos, uint32_t(n));
}

void TIETIFFIFDWriter::WriteSingleRational(TStream& Stream, uint16_t tag, double value, bool& Aborting,
                                           const std::vector<int>* writeIfInList) {
  if (!InList(writeIfInList, tag)) return;
  WriteMultiRational(Stream, tag, std::span<const double>(&value, 1), Aborting);
}

// A rational takes 8 bytes and cannot fit the 4-byte field, so even a single value gets a block,
// numerator first. An empty span adds no tag.
void TIETIFFIFDWriter::WriteMultiRational(TStream& Stream, uint16_t tag, std::span<const double> values,
                                          bool& Aborting) {
  const size_t n = values.size();
  if (n == 0) return;
  std::vector<uint8_t> buf(n * 8);
  for (size_t i = 0; i < n; ++i) {
    int32_t num = 0, den = 1;
    FloatToRational(values[i], num, den);
    PutLE32(&buf[8 * i], uint32_t(num));
    PutLE32(&buf[8 * i + 4], uint32_t(den));
  }
  const uint32_t pos = WriteBlock(Stream, Aborting, buf.data(), int64_t(buf.size()));
  AddTag(tag, TIFF_RATIONAL, pos, uint32_t(n));
}

void TIETIFFIFDWriter::WriteString(TStream& Stream, uint16_t tag, bool& Aborting, const std::string& value) {
  if (value.empty()) return;
  // Three characters and the terminator fill the field exactly: "ABC" is stored inline with count
  // 4, while "ABCD" needs a block of 5 bytes. An empty string adds no tag at all.
  if (value.size() <= 3) {
    WriteMiniString(tag, value);
    return;
  }
  std::vector<uint8_t> buf(value.begin(), value.end());
  buf.push_back(0);
  const uint32_t pos = WriteBlock(Stream, Aborting, buf.data(), int64_t(buf.size()));
  AddTag(tag, TIFF_ASCII, pos, uint32_t(buf.size()));
}

void TIETIFFIFDWriter::WriteMiniString(uint16_t tag, const std::string& value) {
  uint8_t field[4] = {};
  // Text beyond four characters is cut. Exactly four leave no room for a terminator, so the count
  // is then 4 without one.
  const size_t n = std::min<size_t>(value.size(), 4);
  std::memcpy(field, value.data(), n);
  uint32_t pos;
  std::memcpy(&pos, field, 4);
  // The terminating zero is part of an ASCII count whenever it fits.
  AddTag(tag, TIFF_ASCII, pos, uint32_t(n < 4 ? n + 1 : 4));
}

void TIETIFFIFDWriter::WriteMiniByteString(uint16_t tag, const std::string& value) {
  uint8_t field[4] = {};
  const size_t n = std::min<size_t>(value.size(), 4);
  std::memcpy(field, value.data(), n);
  uint32_t pos;
  std::memcpy(&pos, field, 4);
  // No terminator is counted here: "AB" has count 2, where WriteMiniString would give 3.
  AddTag(tag, TIFF_BYTE, pos, uint32_t(n));
}

void TIETIFFIFDWriter::WriteWideString(TStream& Stream, uint16_t tag, bool& Aborting, const std::u16string& value) {
  if (value.empty()) return;
  const size_t n = value.size();
  // Makes sure that the 2n + 2 bytes, terminator included, still fit the 32-bit count.
  if (n > (std::numeric_limits<uint32_t>::max() - 2) / 2) {
    Aborting = true;
    return;
  }
  std::vector<uint8_t> buf(2 * n + 2, 0);
  for (size_t i = 0; i < n; ++i) PutLE16(&buf[2 * i], value[i]);
  // One character and its two-byte terminator make 4 bytes, which belong in the field: "A" is
  // stored as 41 00 00 00. Two characters already take 6 bytes and need a block.
  if (n == 1) {
    uint32_t pos;
    std::memcpy(&pos, buf.data(), 4);
    AddTag(tag, TIFF_BYTE, pos, 4);
    return;
  }
  const uint32_t pos = WriteBlock(Stream, Aborting, buf.data(), int64_t(buf.size()));
  AddTag(tag, TIFF_BYTE, pos, uint32_t(buf.size()));
}

void TIETIFFIFDWriter::WriteArrayOfByte(TStream& Stream, uint16_t Tag, bool& Aborting, std::span<const uint8_t> data,
                                        uint16_t DataType) {
  if (data.empty()) return;
  // Data too long for the 32-bit count raises Aborting, and neither a block nor a tag is written.
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    Aborting = true;
    return;
  }
  const uint32_t pos = WriteBlock(Stream, Aborting, data.data(), int64_t(data.size()));
  AddTag(Tag, DataType, pos, uint32_t(data.size()));
}

// TIFF wants directory entries in ascending tag order, while tags can be added in any order, so
// this belongs before the directory is written. Only the entries move; the value blocks stay where
// DataPos points. Entries with the same tag keep the order in which they were added.
void TIETIFFIFDWriter::ReorderTags() {
  std::stable_sort(Items.begin(), Items.end(), [](const TTIFFTAG& a, const TTIFFTAG& b) { return a.IdTag < b.IdTag; });
}
