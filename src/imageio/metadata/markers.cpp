/*
 * Keeps JPEG segments and IPTC datasets as editable lists in memory and converts them to and from
 * bytes. The segment list holds payloads and codes in two parallel vectors that share one index,
 * so whatever adds, removes or reorders a segment has to change both. The dataset list is a single
 * vector plus the UserChanged flag, which edits raise and parsing a standard buffer lowers at its
 * end. Both lists have a private stream form built on the same little-endian helpers, and the
 * dataset list also reads and writes IIM bytes.
 */
#include "imageio/metadata/markers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/exceptions.h"
#include "platform/textutil.h"
#include "platform/byteorder.h"

namespace {

// Declared noreturn, so code after a failed range test in a caller runs only with a valid index.
[[noreturn]] void ListIndexError(int idx) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(idx) + ")");
}

// Callers run this before they touch the list, so a refused length leaves both vectors as they
// were. 65533 passes; 65534 and -1 throw.
void CheckPayloadLength(int64_t datalen) {
  if (datalen < 0 || datalen > kMaxMarkerPayload)
    throw EIEException("Marker payload of " + std::to_string(datalen) + " bytes is too long for a JPEG segment");
}

// Copies the bytes, so the caller keeps ownership of data. A null pointer gives an empty payload
// even when datalen is positive.
std::unique_ptr<TMemoryStream> MakePayload(const void* data, int64_t datalen) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> bytes;
  if (p && datalen > 0) bytes.assign(p, p + datalen);
  return std::make_unique<TMemoryStream>(std::move(bytes));
}

// The size test comes first so that memcmp stays inside a short payload. n is passed explicitly
// because the identifiers contain a zero byte, where strlen would stop.
bool StartsWith(const std::vector<uint8_t>& b, const char* text, size_t n) {
  return b.size() >= n && std::memcmp(b.data(), text, n) == 0;
}

// An APP1 payload that starts with the EXIF identifier "Exif\0".
bool IsExifPayload(const std::vector<uint8_t>& b) { return StartsWith(b, "Exif\0", 5); }

// An APP2 ICC_PROFILE chunk: identifier, sequence number, chunk count, data.
bool IsIccChunk(const std::vector<uint8_t>& b) { return b.size() > 13 && StartsWith(b, "ICC_PROFILE\0", 12); }

// Shifts make the byte order independent of the host: 0x01020304 is written as 04 03 02 01.
void PutLE32(TStream& s, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  s.WriteBuffer(b, 4);
}

// On a short read v is left unset, so callers must test the result before they use it.
bool GetLE32(TStream& s, uint32_t& v) {
  uint8_t b[4];
  if (s.Read(b, 4) != 4) return false;
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIEMarkerList

TIEMarkerList::TIEMarkerList() = default;
TIEMarkerList::~TIEMarkerList() = default;

void TIEMarkerList::CheckIndex(int idx) const {
  if (idx < 0 || idx >= Count()) ListIndexError(idx);
}

uint8_t TIEMarkerList::MarkerType(int idx) const {
  CheckIndex(idx);
  return fType[size_t(idx)];
}

int64_t TIEMarkerList::MarkerLength(int idx) const {
  CheckIndex(idx);
  return fData[size_t(idx)]->Size();
}

uint8_t* TIEMarkerList::MarkerData(int idx) {
  CheckIndex(idx);
  return fData[size_t(idx)]->Memory();
}

TMemoryStream& TIEMarkerList::MarkerStream(int idx) {
  CheckIndex(idx);
  TMemoryStream& s = *fData[size_t(idx)];
  s.SetPosition(0);
  return s;
}

void TIEMarkerList::AddMarker(uint8_t marker, const void* data, int64_t datalen) {
  CheckPayloadLength(datalen);
  auto payload = MakePayload(data, datalen);
  fData.push_back(std::move(payload));
  fType.push_back(marker);
}

void TIEMarkerList::InsertMarker(int idx, const void* data, uint8_t marker, int64_t datalen) {
  // idx may equal Count(), which appends; the methods that use CheckIndex stop one lower.
  if (idx < 0 || idx > Count()) ListIndexError(idx);
  CheckPayloadLength(datalen);
  auto payload = MakePayload(data, datalen);
  fData.insert(fData.begin() + idx, std::move(payload));
  fType.insert(fType.begin() + idx, marker);
}

void TIEMarkerList::SetMarker(int idx, uint8_t marker, const void* data, int64_t datalen) {
  CheckIndex(idx);
  CheckPayloadLength(datalen);
  // The new payload is complete before the old one is released, so data may point into the segment
  // being replaced.
  fData[size_t(idx)] = MakePayload(data, datalen);
  fType[size_t(idx)] = marker;
}

int TIEMarkerList::IndexOf(uint8_t marker) const {
  auto it = std::find(fType.begin(), fType.end(), marker);
  return it == fType.end() ? -1 : int(it - fType.begin());
}

void TIEMarkerList::DeleteMarker(int idx) {
  CheckIndex(idx);
  fData.erase(fData.begin() + idx);
  fType.erase(fType.begin() + idx);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t markerType) {
  // Runs downwards, because an erase shifts the later entries, and those have already been
  // examined. Running upwards would skip the entry that slides into the freed place.
  for (int i = Count() - 1; i >= 0; --i)
    if (fType[size_t(i)] == markerType) DeleteMarker(i);
}

void TIEMarkerList::Clear() {
  fData.clear();
  fType.clear();
}

void TIEMarkerList::Assign(const TIEMarkerList* Source) {
  // Without the self test, Clear would empty the source before it is copied.
  if (!Source || Source == this) return;
  Clear();
  for (int i = 0; i < Source->Count(); ++i) {
    fData.push_back(std::make_unique<TMemoryStream>(Source->fData[size_t(i)]->Bytes()));
    fType.push_back(Source->fType[size_t(i)]);
  }
}

// Works on a permutation: order[k] is the old index of the segment that ends up in slot k. For
// codes E2, E1, FE the first pass gives 1, 0, 2. All three passes change only order, and the
// segments move once at the end, so payloads and codes stay paired.
void TIEMarkerList::Sort() {
  const size_t n = fType.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Stable by code: segments of one code (multi-segment Photoshop resources, extended XMP) must
  // keep their file order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fType[a] < fType[b]; });

  // ICC chunks go in sequence order, in the slots the chunks occupy; other APP2 stay put.
  std::vector<size_t> iccSlots;
  // Collects slots, not segments. If slots 3, 4 and 5 hold chunk 2, another APP2 and chunk 1,
  // iccSlots is 3 and 5; afterwards slot 3 has chunk 1, slot 5 has chunk 2 and slot 4 is
  // unchanged.
  for (size_t k = 0; k < n; ++k)
    if (fType[order[k]] == 0xE2 && IsIccChunk(fData[order[k]]->Bytes())) iccSlots.push_back(k);
  if (iccSlots.size() > 1) {
    std::vector<size_t> chunks;
    for (size_t k : iccSlots) chunks.push_back(order[k]);
    // Byte 12 is the sequence number, right behind the 12-byte identifier. IsIccChunk asks for
    // more than 13 bytes, so the index exists. Chunks with equal numbers keep their file order.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [&](size_t a, size_t b) { return fData[a]->Bytes()[12] < fData[b]->Bytes()[12]; });
    for (size_t j = 0; j < iccSlots.size(); ++j) order[iccSlots[j]] = chunks[j];
  }

  // The EXIF segment leads the APP1 segments; the others keep their order behind it.
  auto firstApp1 = std::find_if(order.begin(), order.end(), [&](size_t i) { return fType[i] == 0xE1; });
  auto firstExif = std::find_if(firstApp1, order.end(),
                                [&](size_t i) { return fType[i] == 0xE1 && IsExifPayload(fData[i]->Bytes()); });
  // Rotating just this range lifts the EXIF entry to the front and moves the ones before it back
  // by one: A, B, Exif becomes Exif, A, B. Without any APP1 segment both searches give end() and
  // nothing moves.
  if (firstExif != order.end()) std::rotate(firstApp1, firstExif, firstExif + 1);

  // Built apart from the members because order refers to old indexes; writing in place would
  // overwrite entries that are still to be read.
  std::vector<std::unique_ptr<TMemoryStream>> data(n);
  std::vector<uint8_t> type(n);
  for (size_t k = 0; k < n; ++k) {
    data[k] = std::move(fData[order[k]]);
    type[k] = fType[order[k]];
  }
  fData = std::move(data);
  fType = std::move(type);
}

// An empty payload is stored as its code and a zero length. One FE segment holding "Hi" takes 12
// bytes: 00, 01 00 00 00, FE, 02 00 00 00, 48 69.
void TIEMarkerList::SaveToStream(TStream& Stream) const {
  Stream.WriteByte(0);
  PutLE32(Stream, uint32_t(Count()));
  for (size_t i = 0; i < fType.size(); ++i) {
    const auto& bytes = fData[i]->Bytes();
    Stream.WriteByte(fType[i]);
    PutLE32(Stream, uint32_t(bytes.size()));
    if (!bytes.empty()) Stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  }
}

bool TIEMarkerList::LoadFromStream(TStream& Stream) {
  Clear();
  uint8_t version;
  uint32_t count;
  if (Stream.Read(&version, 1) != 1 || !GetLE32(Stream, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t code;
    uint32_t len;
    if (Stream.Read(&code, 1) != 1 || !GetLE32(Stream, len)) return false;
    // Both limits are tested before the vector is sized, so a damaged length cannot cause a large
    // allocation. A segment is appended only once its payload is complete, which keeps the two
    // vectors equally long when loading fails.
    if (len > kMaxMarkerPayload || int64_t(len) > Stream.Remaining()) return false;
    std::vector<uint8_t> bytes(len);
    if (len && Stream.Read(bytes.data(), len) != int64_t(len)) return false;
    fData.push_back(std::make_unique<TMemoryStream>(std::move(bytes)));
    fType.push_back(code);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TIEIPTCInfoList

void TIEIPTCInfoList::CheckIndex(int idx) const {
  if (idx < 0 || idx >= Count()) ListIndexError(idx);
}

int TIEIPTCInfoList::AddStringItem(int ARecordNumber, int ADataSet, const std::string& Value) {
  return AddBufferItem(ARecordNumber, ADataSet, Value.data(), int(Value.size()));
}

// A null Buffer or a length of zero or less still adds an item, with no data. Such an item counts
// in the list and in the private stream form, but SaveToStandardBuffer leaves it out.
int TIEIPTCInfoList::AddBufferItem(int ARecordNumber, int ADataSet, const void* Buffer, int BufferLength) {
  Item it;
  it.Record = ARecordNumber;
  it.DataSet = ADataSet;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  if (p && BufferLength > 0) it.Data.assign(p, p + BufferLength);
  fInfo.push_back(std::move(it));
  UserChanged = true;
  return Count() - 1;
}

void TIEIPTCInfoList::InsertStringItem(int idx, int ARecordNumber, int ADataSet, const std::string& Value) {
  if (idx < 0 || idx > Count()) ListIndexError(idx);
  Item it;
  it.Record = ARecordNumber;
  it.DataSet = ADataSet;
  it.Data.assign(Value.begin(), Value.end());
  fInfo.insert(fInfo.begin() + idx, std::move(it));
  UserChanged = true;
}

int TIEIPTCInfoList::IndexOf(int ARecordNumber, int ADataSet) const {
  for (size_t i = 0; i < fInfo.size(); ++i)
    if (fInfo[i].Record == ARecordNumber && fInfo[i].DataSet == ADataSet) return int(i);
  return -1;
}

void TIEIPTCInfoList::DeleteItem(int idx) {
  CheckIndex(idx);
  fInfo.erase(fInfo.begin() + idx);
  UserChanged = true;
}

void TIEIPTCInfoList::Clear() {
  fInfo.clear();
  UserChanged = true;
}

// The pointer leads into the item's own vector, so changing the item's data or erasing items can
// invalidate it.
const uint8_t* TIEIPTCInfoList::GetItemData(int idx) const {
  if (idx < 0 || idx >= Count()) return nullptr;
  return fInfo[size_t(idx)].Data.data();
}

int TIEIPTCInfoList::GetItemLength(int idx) const {
  if (idx < 0 || idx >= Count()) return 0;
  return int(fInfo[size_t(idx)].Data.size());
}

std::string TIEIPTCInfoList::GetStrings(int idx) const {
  if (idx < 0 || idx >= Count()) return {};
  const auto& d = fInfo[size_t(idx)].Data;
  return BytesToUtf8(std::string(d.begin(), d.end()));
}

void TIEIPTCInfoList::SetStrings(int idx, const std::string& Value) {
  CheckIndex(idx);
  // Windows-1252 is what IPTC readers assume without a 1:90 declaration; text it cannot hold
  // stays UTF-8 rather than turning into question marks.
  std::string bytes = Utf8ToCp1252(Value);
  // The round trip detects loss: if any character has no Windows-1252 code, the text that comes
  // back differs from Value and the UTF-8 bytes are stored instead.
  if (Cp1252ToUtf8(bytes) != Value) bytes = Value;
  fInfo[size_t(idx)].Data.assign(bytes.begin(), bytes.end());
  UserChanged = true;
}

int TIEIPTCInfoList::RecordNumber(int idx) const {
  CheckIndex(idx);
  return fInfo[size_t(idx)].Record;
}

void TIEIPTCInfoList::SetRecordNumber(int idx, int v) {
  CheckIndex(idx);
  fInfo[size_t(idx)].Record = v;
  UserChanged = true;
}

int TIEIPTCInfoList::DataSet(int idx) const {
  CheckIndex(idx);
  return fInfo[size_t(idx)].DataSet;
}

void TIEIPTCInfoList::SetDataSet(int idx, int v) {
  CheckIndex(idx);
  fInfo[size_t(idx)].DataSet = v;
  UserChanged = true;
}

// A null source leaves UserChanged alone, while assigning the list to itself copies nothing but
// still raises it.
void TIEIPTCInfoList::Assign(const TIEIPTCInfoList* Source) {
  if (!Source) return;
  if (Source != this) fInfo = Source->fInfo;
  UserChanged = true;
}

// Unlike the IIM form, this keeps empty datasets, 2:0 items and full 32-bit record and dataset
// numbers.
void TIEIPTCInfoList::SaveToStream(TStream& Stream) const {
  PutLE32(Stream, 0);
  PutLE32(Stream, uint32_t(Count()));
  for (const Item& it : fInfo) {
    PutLE32(Stream, uint32_t(it.Record));
    PutLE32(Stream, uint32_t(it.DataSet));
    PutLE32(Stream, uint32_t(it.Data.size()));
    if (!it.Data.empty()) Stream.WriteBuffer(it.Data.data(), int64_t(it.Data.size()));
  }
}

bool TIEIPTCInfoList::LoadFromStream(TStream& Stream) {
  fInfo.clear();
  UserChanged = true;
  uint32_t version, count;
  if (!GetLE32(Stream, version) || !GetLE32(Stream, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rec, ds, len;
    if (!GetLE32(Stream, rec) || !GetLE32(Stream, ds) || !GetLE32(Stream, len)) return false;
    // The upper limit keeps the length within the int that GetItemLength returns, and the
    // comparison with the remaining bytes comes before the resize.
    if (len > uint32_t(INT32_MAX) || int64_t(len) > Stream.Remaining()) return false;
    Item it;
    it.Record = int32_t(rec);
    it.DataSet = int32_t(ds);
    it.Data.resize(len);
    if (len && Stream.Read(it.Data.data(), len) != int64_t(len)) return false;
    fInfo.push_back(std::move(it));
  }
  return true;
}

// Writes the items in list order, each as 1C, record, dataset, length and data. A 2:5 item "AB"
// becomes 1C 02 05 00 02 41 42. With the header, total is 7 and the 26 + 7 = 33 bytes get one
// padding byte, 34 in all.
std::vector<uint8_t> TIEIPTCInfoList::SaveToStandardBuffer(bool WriteHeader) const {
  std::vector<uint8_t> out;
  if (fInfo.empty()) return out;
  if (WriteHeader) {
    static const uint8_t head[26] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0',
                                     0,   '8', 'B', 'I', 'M', 4,   4,   0,   0,   0,   0,   0,   0};
    out.assign(head, head + sizeof head);
  }
  // Without the resource header the record version 2:0 leads record 2; records stay in
  // ascending order (envelope datasets of record 1 come first).
  bool versionDue = !WriteHeader;
  auto putVersion = [&] {
    static const uint8_t version[7] = {0x1C, 2, 0, 0, 2, 0, 2};
    out.insert(out.end(), version, version + sizeof version);
    versionDue = false;
  };
  uint64_t total = 0;
  for (const Item& it : fInfo) {
    // Stored 2:0 items are dropped; in the form without header putVersion supplies that dataset,
    // and keeping them would repeat it.
    if ((it.Record == 2 && it.DataSet == 0) || it.Data.empty()) continue;
    // Fires at most once, ahead of the first written item of record 2 or higher: 1:90, 2:5 comes
    // out as 1:90, 2:0, 2:5.
    if (versionDue && it.Record >= 2) putVersion();
    const uint32_t len = uint32_t(it.Data.size());
    out.push_back(0x1C);
    out.push_back(uint8_t(it.Record));
    out.push_back(uint8_t(it.DataSet));
    // Up to 32767 the top bit of the 16-bit length is clear. From 32768 on, that bit marks the
    // extended form, here with four length bytes: 40000 is written as 80 04 00 00 9C 40.
    if (len < 32768) {
      out.push_back(uint8_t(len >> 8));
      out.push_back(uint8_t(len));
      total += 5;
    } else {
      const uint8_t ext[6] = {0x80, 0x04, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
      out.insert(out.end(), ext, ext + 6);
      total += 9;
    }
    out.insert(out.end(), it.Data.begin(), it.Data.end());
    total += len;
  }
  // Still due when no item of record 2 or higher was written, for example in a list of record 1
  // items only.
  if (versionDue) putVersion();
  if (out.size() & 1) out.push_back(0);
  if (WriteHeader) {
    // Bytes 22 to 25 end the head and hold the big-endian resource size. total leaves out the
    // padding byte, as the resource format expects.
    out[22] = uint8_t(total >> 24);
    out[23] = uint8_t(total >> 16);
    out[24] = uint8_t(total >> 8);
    out[25] = uint8_t(total);
  }
  return out;
}

// Parses IIM datasets in p[0..len): from the first tag marker 0x1C (the last one of a leading
// run) until a byte that is not a tag marker or a dataset that does not fit.
bool TIEIPTCInfoList::ParseDatasets(const uint8_t* p, int64_t len) {
  // For 00 1C 1C 02 05 00 01 41 the first loop stops at 1 and the second moves on to 2. The
  // dataset there is 2:5 with the single byte 41, and pos becomes 8, the end.
  int64_t pos = 0;
  while (pos < len && p[pos] != 0x1C) ++pos;
  while (pos + 1 < len && p[pos + 1] == 0x1C) ++pos;
  bool ok = false;
  while (pos + 5 <= len && p[pos] == 0x1C) {
    const int rec = p[pos + 1], ds = p[pos + 2];
    const unsigned l16 = unsigned(p[pos + 3]) << 8 | p[pos + 4];
    int64_t start = pos + 5;
    uint64_t dlen = l16;
    if (l16 & 0x8000) {
      // Extended dataset: the low 15 bits give the number of length bytes that follow.
      const unsigned nbytes = l16 & 0x7FFF;
      // The length bytes must lie in the buffer before they are read. 80 02 followed by 01 00
      // gives nbytes 2 and dlen 256.
      if (nbytes == 0 || nbytes > 4 || start + int64_t(nbytes) > len) break;
      dlen = 0;
      for (unsigned k = 0; k < nbytes; ++k) dlen = dlen << 8 | p[start + k];
      start += nbytes;
    }
    // start cannot be beyond len here, so the difference is not negative when it is cast to
    // unsigned.
    if (dlen > uint64_t(len - start) || dlen > uint64_t(INT32_MAX)) break;
    AddBufferItem(rec, ds, p + start, int(dlen));
    ok = true;
    pos = start + int64_t(dlen);
  }
  return ok;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, int64_t BufferLength) {
  fInfo.clear();
  const auto* p = static_cast<const uint8_t*>(Buffer);
  bool ok = false;
  if (p && BufferLength > 0) {
    static const char kPhotoshop[] = "Photoshop 3.0";
    if (BufferLength >= 13 && std::memcmp(p, kPhotoshop, 13) == 0) {
      // Image resource blocks: "8BIM", u16 id, even-padded Pascal name, u32 size, data padded to
      // even. Only the IPTC-NAA resource (0x0404) is parsed, exactly over its size.
      int64_t pos = 13;
      // The comparison above covers 13 characters without the terminating zero, which is stepped
      // over here if present.
      if (pos < BufferLength && p[pos] == 0) ++pos;
      // 12 bytes is the smallest block: signature 4, id 2, empty padded name 2, size 4.
      while (pos + 12 <= BufferLength) {
        if (std::memcmp(p + pos, "8BIM", 4) != 0) break;
        const unsigned id = unsigned(p[pos + 4]) << 8 | p[pos + 5];
        int64_t q = pos + 6;
        const int64_t nameLen = p[q];
        // Adds the length byte and the name, rounded up to even: a name of 0 takes 2 bytes, 3
        // takes 4 and 4 takes 6.
        q += (nameLen + 2) & ~int64_t(1);
        if (q + 4 > BufferLength) break;
        const int64_t size = LoadBE32(p + q);
        q += 4;
        const int64_t avail = BufferLength - q;
        if (id == 0x0404) {
          // The size is capped at what is left, so a truncated IPTC resource still yields its
          // leading datasets. Any other resource that runs past the end stops the walk, since the
          // next block cannot be found.
          ok = ParseDatasets(p + q, std::min(size, avail));
          break;
        }
        if (size > avail) break;
        pos = q + size + (size & 1);
      }
    } else {
      ok = ParseDatasets(p, BufferLength);
    }
  }
  // Has to follow the parsing, because AddBufferItem raises the flag for each dataset it stores.
  UserChanged = false;
  return ok;
}
