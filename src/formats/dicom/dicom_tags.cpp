/*
 * Keeps the elements of a DICOM data set in a list sorted by group and element number, where an
 * element can own nested lists of the same class. Lookups turn the number pair into an index and
 * the index into an element, and a missing element comes out as -1, null, an empty string or the
 * caller's default. The setters choose a type from the dictionary, encode the value and pass it to
 * Replace, which leaves one element per number, while AddTag keeps duplicates. AddTag and Replace
 * place elements by binary search, so the sorted order must hold. Saving and loading walk the
 * nested lists recursively, and a separate function hashes the pixels of grey bitmaps.
 */
#include "formats/dicom/dicom_tags.h"

#include "platform/bitmap.h"
#include "platform/byteorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Bounds the recursion of LoadLevel. The outermost list has depth 0, so depths 0 to 32 are read
// and a stream nested deeper is refused.
constexpr int kMaxDepth = 32;

// The value's first sizeof(T) bytes; false when the value is shorter.
template <typename T>
bool Get(const TIEDicomTag& t, T& v) {
  // Bytes past the first sizeof(T) are ignored, so an element holding several numbers yields its
  // first one. The copy avoids an unaligned read from the byte buffer.
  if (t.DataLen() < int32_t(sizeof(T))) return false;
  std::memcpy(&v, t.Data.data(), sizeof(T));
  return true;
}

template <typename T>
std::string Decimal(const TIEDicomTag& t) {
  T v;
  return Get(t, v) ? std::to_string(v) : std::string();
}

template <typename T>
double Number(const TIEDicomTag& t, double Default) {
  T v;
  return Get(t, v) ? double(v) : Default;
}

// Missing is the type for numbers the dictionary lacks. Each setter passes a type it can encode
// itself, so an unlisted element is accepted by all three of them.
TIEDicomTagType DictionaryType(uint16_t Group, uint16_t Element, TIEDicomTagType Missing) {
  const DicomDictionaryEntry* e = LookupDicomTag(Group, Element);
  return e ? e->DataType : Missing;
}

// Throws instead of returning, so a setter that calls it leaves the list as it was. The longest
// text used here, "a byte string", makes a message of 37 characters, which fits the buffer.
[[noreturn]] void Refuse(uint16_t Group, uint16_t Element, const char* what) {
  char msg[64];
  std::snprintf(msg, sizeof msg, "Tag %04X,%04X cannot be %s", Group, Element, what);
  throw std::runtime_error(msg);
}

// A non-empty value gets one zero byte behind it, so that GetTagString can read text up to a
// terminator. With len 0 the buffer stays empty and data is not touched, so it may be null.
std::unique_ptr<TIEDicomTag> MakeTag(uint16_t Group, uint16_t Element, TIEDicomTagType type, const void* data,
                                     size_t len) {
  auto t = std::make_unique<TIEDicomTag>();
  t->Group = Group;
  t->Element = Element;
  t->DataType = type;
  if (len > 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    t->Data.assign(p, p + len);
    t->Data.push_back(0);
  }
  return t;
}

// Converts a double to an integer type the way a truncating cast does, but defined for values
// out of range (they saturate) and NaN (0).
template <typename T>
T Truncate(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The test must be >= because the largest 64-bit integers round up when converted to double:
  // INT64_MAX becomes 2^63, which no longer fits, and casting it would be undefined.
  if (v >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(v);
}

}  // namespace

bool IEDicomIsTextType(TIEDicomTagType t) {
  switch (t) {
    case dvAE: case dvAS: case dvCS: case dvDA: case dvDS: case dvDT: case dvIS: case dvLO: case dvLT:
    case dvPN: case dvSH: case dvST: case dvTM: case dvUI: case dvUT: case dvUC: case dvUR:
      return true;
    default:
      return false;
  }
}

TIEDicomTags::~TIEDicomTags() = default;

// Gives the first position whose number is not below the one asked for, or Count() if there is
// none. It is an insertion point, so callers must still check whether the element there matches.
// Group 0028, element 0010 compares as 0x00280010.
int TIEDicomTags::LowerBound(uint16_t Group, uint16_t Element) const {
  // The list is sorted: a binary search keeps reading a data set of many elements linear.
  const uint32_t key = (uint32_t(Group) << 16) | Element;
  const auto it = std::lower_bound(fTags.begin(), fTags.end(), key, [](const std::unique_ptr<TIEDicomTag>& t, uint32_t k) {
    return ((uint32_t(t->Group) << 16) | t->Element) < k;
  });
  return int(it - fTags.begin());
}

// Steps past elements with the same number, so duplicates stay in the order they were added. A
// null Data or a DataLen of zero or less stores an empty value. Returns the index of the new
// element; those behind it move up by one.
int TIEDicomTags::AddTag(uint16_t Group, uint16_t Element, TIEDicomTagType DataType, const void* Data,
                         int32_t DataLen, TIEDicomTagsList Children) {
  auto t = MakeTag(Group, Element, DataType, Data, Data && DataLen > 0 ? size_t(DataLen) : 0);
  t->Children = std::move(Children);
  int i = LowerBound(Group, Element);
  while (i < Count() && fTags[size_t(i)]->Group == Group && fTags[size_t(i)]->Element == Element) ++i;
  fTags.insert(fTags.begin() + i, std::move(t));
  return i;
}

// A linear scan that finds the first of several duplicates and does not depend on the sort order.
int TIEDicomTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (int i = 0; i < Count(); ++i)
    if (fTags[size_t(i)]->Group == Group && fTags[size_t(i)]->Element == Element) return i;
  return -1;
}

// The list keeps ownership of the element. An index out of range gives null, so the -1 of a failed
// IndexOf can be passed straight in.
PIEDicomTag TIEDicomTags::GetTag(int Index) const {
  return Index >= 0 && Index < Count() ? fTags[size_t(Index)].get() : nullptr;
}

PIEDicomTag TIEDicomTags::GetTag(uint16_t Group, uint16_t Element) const { return GetTag(IndexOf(Group, Element)); }

std::string TIEDicomTags::GetTagString(int Index) const {
  const TIEDicomTag* t = GetTag(Index);
  if (!t || t->DataLen() == 0) return {};
  // The largest double prints 309 digits before the point; with sign, point and six decimals that
  // is 317 characters.
  char buf[400];
  switch (t->DataType) {
    case dvAT: case dvSL: case dvUSorSS:
      return Decimal<int32_t>(*t);
    case dvSS:
      return Decimal<int16_t>(*t);
    case dvUS:
      return Decimal<uint16_t>(*t);
    case dvUL:
      return Decimal<uint32_t>(*t);
    case dvSV:
      return Decimal<int64_t>(*t);
    case dvUV:
      return Decimal<uint64_t>(*t);
    case dvFL: {
      float f;
      if (!Get(*t, f)) return {};
      std::snprintf(buf, sizeof buf, "%.6f", double(f));
      return buf;
    }
    case dvFD: {
      double d;
      if (!Get(*t, d)) return {};
      std::snprintf(buf, sizeof buf, "%.6f", d);
      return buf;
    }
    default:
      return std::string(reinterpret_cast<const char*>(t->Data.data()));  // stops at the first zero
  }
}

std::string TIEDicomTags::GetTagString(uint16_t Group, uint16_t Element) const {
  return GetTagString(IndexOf(Group, Element));
}

// Only binary number types are converted. Numbers stored as text, such as dvDS and dvIS, give
// Default, as does a value too short for its type. 64-bit integers beyond 2^53 can lose their low
// digits in the double.
double TIEDicomTags::GetTagNumeric(int Index, double Default) const {
  const TIEDicomTag* t = GetTag(Index);
  if (!t) return Default;
  switch (t->DataType) {
    case dvFD: return Number<double>(*t, Default);
    case dvFL: return Number<float>(*t, Default);
    case dvSL: return Number<int32_t>(*t, Default);
    case dvSS: return Number<int16_t>(*t, Default);
    case dvUL: return Number<uint32_t>(*t, Default);
    case dvUS: return Number<uint16_t>(*t, Default);
    case dvSV: return Number<int64_t>(*t, Default);
    case dvUV: return Number<uint64_t>(*t, Default);
    default: return Default;
  }
}

double TIEDicomTags::GetTagNumeric(uint16_t Group, uint16_t Element, double Default) const {
  return GetTagNumeric(IndexOf(Group, Element), Default);
}

// Null means either that the element is missing or that it has no nested lists.
const TIEDicomTagsList* TIEDicomTags::GetTagChildren(int Index) const {
  const TIEDicomTag* t = GetTag(Index);
  return t && !t->Children.empty() ? &t->Children : nullptr;
}

const TIEDicomTagsList* TIEDicomTags::GetTagChildren(uint16_t Group, uint16_t Element) const {
  return GetTagChildren(IndexOf(Group, Element));
}

// Puts the new element in place of the first match and removes the other duplicates. The old
// element is destroyed together with its children, so pointers to it from GetTag become invalid.
void TIEDicomTags::Replace(std::unique_ptr<TIEDicomTag> t) {
  const uint16_t g = t->Group, e = t->Element;
  int i = LowerBound(g, e);
  if (i < Count() && fTags[size_t(i)]->Group == g && fTags[size_t(i)]->Element == e) {
    fTags[size_t(i)] = std::move(t);
    // Runs from the back so that an erase does not shift the positions still to be visited.
    for (int j = Count() - 1; j > i; --j)
      if (fTags[size_t(j)]->Group == g && fTags[size_t(j)]->Element == e) fTags.erase(fTags.begin() + j);
  } else {
    fTags.insert(fTags.begin() + i, std::move(t));
  }
}

// Fractions are cut off and values out of range saturate: 70000 written to a dvUS element is
// stored as 65535. The element is built after the type check, so a refused type changes nothing.
void TIEDicomTags::SetTagNumeric(uint16_t Group, uint16_t Element, double Value) {
  TIEDicomTagType type = DictionaryType(Group, Element, dvFD);
  // The dictionary leaves the sign open here, so the value decides: -5 is stored as dvSS, 40000 as
  // dvUS.
  if (type == dvUSorSS) type = Value < 0 ? dvSS : dvUS;
  uint8_t buf[8];
  size_t len;
  auto put = [&](auto v) {
    std::memcpy(buf, &v, sizeof v);
    len = sizeof v;
  };
  switch (type) {
    case dvFD: put(Value); break;
    case dvFL: put(float(Value)); break;
    case dvSL: put(Truncate<int32_t>(Value)); break;
    case dvSS: put(Truncate<int16_t>(Value)); break;
    case dvUL: put(Truncate<uint32_t>(Value)); break;
    case dvUS: put(Truncate<uint16_t>(Value)); break;
    case dvSV: put(Truncate<int64_t>(Value)); break;
    case dvUV: put(Truncate<uint64_t>(Value)); break;
    default: Refuse(Group, Element, "a number");
  }
  Replace(MakeTag(Group, Element, type, buf, len));
}

void TIEDicomTags::SetTagString(uint16_t Group, uint16_t Element, const std::string& Value) {
  const TIEDicomTagType type = DictionaryType(Group, Element, dvCS);
  if (!IEDicomIsTextType(type)) Refuse(Group, Element, "a string");
  std::string v = Value;
  // DICOM values have an even length, so "ABC" is stored as four bytes. UIDs are padded with a
  // zero, other text with a space.
  if (v.size() % 2) v.push_back(type == dvUI ? '\0' : ' ');
  Replace(MakeTag(Group, Element, type, v.data(), v.size()));
}

// A null Buffer or a Length of zero or less still sets the element, with an empty value.
void TIEDicomTags::SetTagByteBuffer(uint16_t Group, uint16_t Element, const void* Buffer, int32_t Length) {
  const TIEDicomTagType type = DictionaryType(Group, Element, dvOB);
  if (type != dvOB) Refuse(Group, Element, "a byte string");
  std::vector<uint8_t> v;
  if (Buffer && Length > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    v.assign(p, p + Length);
    if (v.size() % 2) v.push_back(0);
  }
  Replace(MakeTag(Group, Element, type, v.data(), v.size()));
}

void TIEDicomTags::DeleteTag(int Index) {
  if (Index >= 0 && Index < Count()) fTags.erase(fTags.begin() + Index);
}

// With DeleteAllInstances the loop ends through the return, once no match is left; otherwise it
// runs once.
void TIEDicomTags::DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances) {
  do {
    int i = IndexOf(Group, Element);
    if (i < 0) return;
    DeleteTag(i);
  } while (DeleteAllInstances);
}

void TIEDicomTags::DeleteGroup(uint16_t Group) {
  std::erase_if(fTags, [Group](const std::unique_ptr<TIEDicomTag>& t) { return t->Group == Group; });
}

// Numbers the dictionary lacks are reported as dsProprietary with an empty description.
std::string TIEDicomTags::GetTagDescription(uint16_t Group, uint16_t Element, TIEDicomTagSource& TagSource) {
  const DicomDictionaryEntry* e = LookupDicomTag(Group, Element);
  TagSource = e ? e->Source : dsProprietary;
  return e ? e->Description() : "";
}

std::string TIEDicomTags::GetTagDescription(uint16_t Group, uint16_t Element) {
  TIEDicomTagSource s;
  return GetTagDescription(Group, Element, s);
}

std::string TIEDicomTags::GetTagDescription(int Index, TIEDicomTagSource& TagSource) const {
  const TIEDicomTag* t = GetTag(Index);
  if (!t) {
    TagSource = dsProprietary;
    return {};
  }
  return GetTagDescription(t->Group, t->Element, TagSource);
}

std::string TIEDicomTags::GetTagDescription(int Index) const {
  TIEDicomTagSource s;
  return GetTagDescription(Index, s);
}

// Searches depth first: an element is compared before its children, and its children before the
// next element. Index refers to the returned list, which may be a nested one, and is -1 when
// nothing is found. A null StartFrom starts at this list.
TIEDicomTags* TIEDicomTags::FindNestedTag(uint16_t Group, uint16_t Element, TIEDicomTags* StartFrom, int& Index) {
  TIEDicomTags* list = StartFrom ? StartFrom : this;
  for (int i = 0; i < list->Count(); ++i) {
    TIEDicomTag& t = *list->fTags[size_t(i)];
    if (t.Group == Group && t.Element == Element) {
      Index = i;
      return list;
    }
    for (auto& child : t.Children) {
      if (TIEDicomTags* found = FindNestedTag(Group, Element, child.get(), Index)) return found;
    }
  }
  Index = -1;
  return nullptr;
}

// Copies the whole tree, nested lists included, so the two objects share no elements. The copy is
// completed before the old list is replaced, so an exception while copying leaves the old elements
// in place.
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
  StoredFrame = Source.StoredFrame;
}

// Any Depth other than 16 takes 8-bit grey, or 24-bit RGB whose three channels are equal in every
// pixel; both forms of the same image give the same result. One coloured pixel makes it fail, and
// Out is then left unset.
bool DicomGreyFingerprint(const TIEBitmap& Bitmap, int Depth, uint64_t& Out) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (Depth == 16 ? pf != ie16g : (pf != ie8g && pf != ie24RGB)) return false;
  // FNV-1a over the values, with the size in front.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(uint32_t(Bitmap.Width()));
  mix(uint32_t(Bitmap.Height()));
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const uint8_t* r = Bitmap.ScanLine(y);
    for (int x = 0; x < Bitmap.Width(); ++x) {
      uint32_t v;
      if (pf == ie16g) {
        v = LoadLE16(r + 2 * x);
      } else if (pf == ie8g) {
        v = r[x];
      } else {
        const uint8_t* p = r + 3 * x;
        if (p[0] != p[1] || p[1] != p[2]) return false;
        v = p[0];
      }
      // A pixel is mixed in as one step, even a 16-bit one, unlike the width and height, which go
      // in byte by byte.
      h ^= v;
      h *= 1099511628211ull;
    }
  }
  Out = h;
  return true;
}

// Writes version 3: a version byte, the element count, then for each element a 20-byte record, the
// value, a child count and the child lists. In the record the group is at 0, the element at 2, the
// type at 4 and the length at 12; the rest is zero. An empty list takes five bytes.
void TIEDicomTags::SaveToStream(TStream& Stream) const {
  Stream.WriteByte(3);
  int32_t n = Count();
  Stream.WriteBuffer(&n, 4);
  for (const auto& t : fTags) {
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

// The result is all or nothing: elements read before a failure are dropped again.
bool TIEDicomTags::LoadFromStream(TStream& Stream) {
  Clear();
  bool ok = LoadLevel(Stream, 0);
  if (!ok) Clear();
  return ok;
}

bool TIEDicomTags::LoadLevel(TStream& Stream, int depth) {
  if (depth > kMaxDepth) return false;
  uint8_t version = 0;
  if (Stream.Read(&version, 1) != 1) return false;
  // Version 0 stands for an empty list and has no count behind it.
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
    // An unknown type code does not fail the load; the element keeps its bytes as dvUnknown.
    t->DataType = rec[4] < kIEDicomTagTypeCount ? TIEDicomTagType(rec[4]) : dvUnknown;
    int32_t len;
    std::memcpy(&len, rec + 12, 4);
    // Checked before the buffer is sized, so a damaged length cannot ask for more memory than the
    // stream has bytes left, plus the terminator.
    if (len < 0 || len > Stream.Remaining()) return false;
    if (len > 0) {
      t->Data.resize(size_t(len) + 1);
      if (Stream.Read(t->Data.data(), len) != len) return false;
      t->Data[size_t(len)] = 0;
    }
    // The child count depends on the version: four bytes in version 3, one byte in version 2, and
    // none in version 1, whose elements have no children.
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
    // Appended in stream order, which is the list order SaveToStream wrote, so duplicates keep
    // their sequence.
    fTags.push_back(std::move(t));
  }
  return true;
}
