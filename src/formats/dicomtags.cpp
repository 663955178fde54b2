/*
 * Keeps a list of DICOM elements in (group, element) order, looks them up, reads and replaces
 * their values as text, and stores the list in a private binary form. Insertion goes through
 * LowerBound and lookup by number through IndexOf, which yields the first of several equal
 * elements. Values carry one extra zero byte that DataLen leaves out, so each place that fills
 * Data has to append it. Sequences nest further lists, and copying, saving and loading recurse
 * through them.
 */
#include "formats/dicomtags.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

struct TKnownTag {
  uint16_t group, element;
  TIEDicomTagType type;
};

// The elements the rest of the library sets or reads by number.
constexpr TKnownTag kKnownTags[] = {
    {0x0002, 0x0002, dvUI}, {0x0002, 0x0003, dvUI}, {0x0002, 0x0010, dvUI}, {0x0002, 0x0012, dvUI},
    {0x0002, 0x0013, dvSH}, {0x0008, 0x0016, dvUI}, {0x0008, 0x0018, dvUI}, {0x0008, 0x0060, dvCS},
    {0x0008, 0x2144, dvIS}, {0x0010, 0x0010, dvPN}, {0x0018, 0x0040, dvIS}, {0x0018, 0x1063, dvDS},
    {0x0028, 0x0002, dvUS}, {0x0028, 0x0004, dvCS}, {0x0028, 0x0008, dvIS}, {0x0028, 0x0010, dvUS},
    {0x0028, 0x0011, dvUS}, {0x0028, 0x0100, dvUS}, {0x0028, 0x0101, dvUS}, {0x0028, 0x0102, dvUS},
    {0x0028, 0x0103, dvUS}, {0x0028, 0x1050, dvDS}, {0x0028, 0x1051, dvDS}, {0x0028, 0x1052, dvDS},
    {0x0028, 0x1053, dvDS}, {0x7FE0, 0x0010, dvOW},
};

// Bounds the recursion of LoadLevel, so a damaged stream cannot exhaust the stack. The outermost
// list is depth 0, and a list at depth 33 makes the load fail.
constexpr int kMaxDepth = 32;

bool IsTextType(TIEDicomTagType t) {
  switch (t) {
    case dvAE: case dvAS: case dvCS: case dvDA: case dvDS: case dvDT: case dvIS: case dvLO: case dvLT:
    case dvPN: case dvSH: case dvST: case dvTM: case dvUI: case dvUT:
      return true;
    default:
      return false;
  }
}

// Reads the first value in the machine's byte order; memcpy avoids an unaligned access. Data
// shorter than T gives 0 instead of reading past the end.
template <typename T>
T Get(const TIEDicomTag& t) {
  T v{};
  if (t.DataLen() >= int32_t(sizeof(T))) std::memcpy(&v, t.Data.data(), sizeof(T));
  return v;
}

}  // namespace

TIEDicomTagType IEDicomTagType(uint16_t Group, uint16_t Element) {
  for (const auto& k : kKnownTags)
    if (k.group == Group && k.element == Element) return k.type;
  return dvUnknown;
}

TIEDicomTags::~TIEDicomTags() = default;

// Compares group and element as one 32-bit key, so (0028,0010) becomes 0x00280010 and sorts before
// (0028,0100), 0x00280100.
int TIEDicomTags::LowerBound(uint16_t Group, uint16_t Element) const {
  const uint32_t key = (uint32_t(Group) << 16) | Element;
  int i = 0;
  for (; i < Count(); ++i) {
    const auto& t = *fTags[size_t(i)];
    if (((uint32_t(t.Group) << 16) | t.Element) >= key) break;
  }
  return i;
}

int TIEDicomTags::AddTag(uint16_t Group, uint16_t Element, TIEDicomTagType DataType, const void* Data,
                         int32_t DataLen, std::vector<std::unique_ptr<TIEDicomTags>> Children) {
  auto t = std::make_unique<TIEDicomTag>();
  t->Group = Group;
  t->Element = Element;
  t->DataType = DataType;
  if (Data && DataLen > 0) {
    const auto* p = static_cast<const uint8_t*>(Data);
    t->Data.assign(p, p + DataLen);
    t->Data.push_back(0);
  }
  t->Children = std::move(Children);
  // Stepping past equal numbers keeps repeated elements in the order they were added.
  int i = LowerBound(Group, Element);
  while (i < Count() && fTags[size_t(i)]->Group == Group && fTags[size_t(i)]->Element == Element) ++i;
  fTags.insert(fTags.begin() + i, std::move(t));
  return i;
}

int TIEDicomTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (int i = 0; i < Count(); ++i)
    if (fTags[size_t(i)]->Group == Group && fTags[size_t(i)]->Element == Element) return i;
  return -1;
}

// The list still owns the element. The pointer survives insertions, since elements are allocated
// separately, but not the deletion or replacement of that element. An index of -1 from IndexOf
// gives null.
PIEDicomTag TIEDicomTags::GetTag(int Index) const {
  return Index >= 0 && Index < Count() ? fTags[size_t(Index)].get() : nullptr;
}

PIEDicomTag TIEDicomTags::GetTag(uint16_t Group, uint16_t Element) const { return GetTag(IndexOf(Group, Element)); }

// A missing or empty element gives an empty string. For the numeric types below only the first
// value is converted, even if the data holds several.
std::string TIEDicomTags::GetTagString(int Index) const {
  const TIEDicomTag* t = GetTag(Index);
  if (!t || t->DataLen() == 0) return {};
  char buf[64];
  switch (t->DataType) {
    case dvAT: case dvSL: case dvUSorSS:
      return std::to_string(Get<int32_t>(*t));
    case dvSS:
      return std::to_string(Get<int16_t>(*t));
    case dvUS:
      return std::to_string(Get<uint16_t>(*t));
    case dvUL:
      return std::to_string(Get<uint32_t>(*t));
    case dvFL:
      std::snprintf(buf, sizeof buf, "%.6f", double(Get<float>(*t)));
      return buf;
    case dvFD:
      std::snprintf(buf, sizeof buf, "%.6f", Get<double>(*t));
      return buf;
    default:
      return std::string(reinterpret_cast<const char*>(t->Data.data()));  // stops at the first zero
  }
}

std::string TIEDicomTags::GetTagString(uint16_t Group, uint16_t Element) const {
  return GetTagString(IndexOf(Group, Element));
}

// Replaces the first element with these numbers and removes its duplicates, or inserts a new one.
// The type comes from the known table, not from the element being replaced, and the type check
// throws before the list is touched. An empty Value leaves an element without data.
void TIEDicomTags::SetTagString(uint16_t Group, uint16_t Element, const std::string& Value) {
  TIEDicomTagType type = IEDicomTagType(Group, Element);
  if (type == dvUnknown) type = dvCS;
  if (!IsTextType(type)) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "Tag %04X,%04X cannot be a string", Group, Element);
    throw std::runtime_error(msg);
  }
  std::string v = Value;
  // DICOM values have even length: a UI value "1.2" is stored as four bytes with a zero, other
  // text gets a space. This padding counts in DataLen, unlike the terminator appended below.
  if (v.size() % 2) v.push_back(type == dvUI || type == dvOB ? '\0' : ' ');
  auto t = std::make_unique<TIEDicomTag>();
  t->Group = Group;
  t->Element = Element;
  t->DataType = type;
  if (!v.empty()) {
    t->Data.assign(v.begin(), v.end());
    t->Data.push_back(0);
  }
  int i = LowerBound(Group, Element);
  if (i < Count() && fTags[size_t(i)]->Group == Group && fTags[size_t(i)]->Element == Element) {
    fTags[size_t(i)] = std::move(t);
    // Goes from the end down to i + 1, so an erase never shifts an element still to be checked,
    // and the new one at i stays.
    for (int j = Count() - 1; j > i; --j)
      if (fTags[size_t(j)]->Group == Group && fTags[size_t(j)]->Element == Element) fTags.erase(fTags.begin() + j);
  } else {
    fTags.insert(fTags.begin() + i, std::move(t));
  }
}

void TIEDicomTags::DeleteTag(int Index) {
  if (Index >= 0 && Index < Count()) fTags.erase(fTags.begin() + Index);
}

void TIEDicomTags::DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances) {
  do {
    int i = IndexOf(Group, Element);
    if (i < 0) return;
    DeleteTag(i);
  } while (DeleteAllInstances);
}

// Builds a deep copy first and swaps it in at the end. An exception leaves this list unchanged,
// and Source may even be a list nested inside this one.
void TIEDicomTags::Assign(const TIEDicomTags& Source) {
  if (&Source == this) return;
  std::vector<std::unique_ptr<TIEDicomTag>> copy;
  copy.reserve(Source.fTags.size());
  for (const auto& s : Source.fTags) {
    auto t = std::make_unique<TIEDicomTag>();
    t->Group = s->Group;
    t->Element = s->Element;
    t->DataType = s->DataType;
    t->Data = s->Data;
    for (const auto& c : s->Children) {
      auto cc = std::make_unique<TIEDicomTags>();
      cc->Assign(*c);
      t->Children.push_back(std::move(cc));
    }
    copy.push_back(std::move(t));
  }
  fTags = std::move(copy);
}

void TIEDicomTags::SaveToStream(TStream& Stream) const {
  Stream.WriteByte(3);
  int32_t n = Count();
  Stream.WriteBuffer(&n, 4);
  for (const auto& t : fTags) {
    // Zeroed so that the spare bytes of the record are written as zeros.
    uint8_t rec[20] = {};
    std::memcpy(rec, &t->Group, 2);
    std::memcpy(rec + 2, &t->Element, 2);
    rec[4] = t->DataType;
    int32_t len = t->DataLen();
    std::memcpy(rec + 12, &len, 4);
    Stream.WriteBuffer(rec, 20);
    if (len > 0) Stream.WriteBuffer(t->Data.data(), len);
    int32_t nc = int32_t(t->Children.size());
    Stream.WriteBuffer(&nc, 4);
    for (const auto& c : t->Children) c->SaveToStream(Stream);
  }
}

bool TIEDicomTags::LoadFromStream(TStream& Stream) {
  Clear();
  bool ok = LoadLevel(Stream, 0);
  if (!ok) Clear();
  return ok;
}

// Appends to fTags as it reads, so a failure leaves a partial list; LoadFromStream clears it, and
// a failed child is dropped with its parent element.
bool TIEDicomTags::LoadLevel(TStream& Stream, int depth) {
  if (depth > kMaxDepth) return false;
  uint8_t version = 0;
  if (Stream.Read(&version, 1) != 1) return false;
  // Version 0 is an empty list made of this single byte, with no count after it.
  if (version == 0) return true;
  if (version > 3) return false;
  int32_t n = 0;
  if (Stream.Read(&n, 4) != 4 || n < 0) return false;
  // Every element takes at least its 20-byte record.
  if (int64_t(n) * 20 > Stream.Remaining()) return false;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t rec[20];
    if (Stream.Read(rec, 20) != 20) return false;
    auto t = std::make_unique<TIEDicomTag>();
    std::memcpy(&t->Group, rec, 2);
    std::memcpy(&t->Element, rec + 2, 2);
    // The enum's numeric values are part of the stored form, so reordering it would change the
    // meaning of saved lists. A byte above dvUnknown, such as 40, loads as dvUnknown.
    t->DataType = rec[4] <= dvUnknown ? TIEDicomTagType(rec[4]) : dvUnknown;
    int32_t len;
    std::memcpy(&len, rec + 12, 4);
    // Checked before the resize, so a damaged length cannot cause a huge allocation.
    if (len < 0 || len > Stream.Remaining()) return false;
    if (len > 0) {
      t->Data.resize(size_t(len) + 1);
      if (Stream.Read(t->Data.data(), len) != len) return false;
      t->Data[size_t(len)] = 0;
    }
    // Version 1 stores no children count and keeps this 0; version 2 has one byte, at most 255
    // children; version 3 has four.
    int32_t nc = 0;
    if (version == 3) {
      if (Stream.Read(&nc, 4) != 4) return false;
    } else if (version == 2) {
      uint8_t b;
      if (Stream.Read(&b, 1) != 1) return false;
      nc = b;
    }
    // Every child list takes at least its version byte.
    if (nc < 0 || nc > Stream.Remaining()) return false;
    for (int32_t c = 0; c < nc; ++c) {
      auto child = std::make_unique<TIEDicomTags>();
      if (!child->LoadLevel(Stream, depth + 1)) return false;
      t->Children.push_back(std::move(child));
    }
    fTags.push_back(std::move(t));
  }
  return true;
}
