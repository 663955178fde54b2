#pragma once
// TIEDicomTags: the DICOM data elements of one image, sorted by (group, element); sequences
// hold one nested list per item.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/dicom/dicom_dict.h"
#include "platform/streams.h"

class TIEDicomTags;

// Whether elements of this VR hold text (padded with spaces, printed as it stands).
bool IEDicomIsTextType(TIEDicomTagType t);
using TIEDicomTagsList = std::vector<std::unique_ptr<TIEDicomTags>>;

struct TIEDicomTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  TIEDicomTagType DataType = dvUnknown;
  // The value bytes; one zero byte always follows them, so text values are zero-terminated.
  std::vector<uint8_t> Data;
  int32_t DataLen() const { return Data.empty() ? 0 : int32_t(Data.size() - 1); }
  const uint8_t* DataPtr() const { return Data.empty() ? nullptr : Data.data(); }
  // For a sequence: one nested list per item (empty otherwise).
  TIEDicomTagsList Children;
};
using PIEDicomTag = TIEDicomTag*;

class TIEBitmap;

// The stored grey values of the frame a load decoded, kept beside its elements: the bitmap holds
// them mapped for display (rescale, window, stretch, MONOCHROME1 inversion), which cannot be
// undone. A save writes them again, with the source's value attributes, while the bitmap is
// still the one the load delivered (Fingerprint of its grey values).
struct TDicomStoredFrame {
  int Width = 0, Height = 0;
  int BitsStored = 8;          // of the source; the values are masked to it
  bool Signed = false;         // Pixel Representation 1
  bool Monochrome1 = false;
  int DeliveredDepth = 8;      // 8 or 16: the grey depth the load delivered
  uint64_t Fingerprint = 0;    // DicomGreyFingerprint of the delivered bitmap
  std::vector<uint16_t> Values;  // row by row, one per pixel
};
// A hash of a grey bitmap's values (ie8g, ie16g, or ie24RGB whose pixels are all grey) at the
// given depth; false when the bitmap is not grey at that depth.
bool DicomGreyFingerprint(const TIEBitmap& Bitmap, int Depth, uint64_t& Out);

class TIEDicomTags {
public:
  TIEDicomTags() = default;
  ~TIEDicomTags();
  TIEDicomTags(const TIEDicomTags&) = delete;
  TIEDicomTags& operator=(const TIEDicomTags&) = delete;

  int Count() const { return int(fTags.size()); }
  void Clear() {
    fTags.clear();
    StoredFrame.reset();
  }
  // Takes a copy of DataLen bytes (none when DataLen <= 0) and the children; inserts after
  // all elements with equal numbers. Returns the index.
  int AddTag(uint16_t Group, uint16_t Element, TIEDicomTagType DataType, const void* Data, int32_t DataLen,
             TIEDicomTagsList Children = {});
  // First index of the element, or -1.
  int IndexOf(uint16_t Group, uint16_t Element) const;
  PIEDicomTag GetTag(int Index) const;
  PIEDicomTag GetTag(uint16_t Group, uint16_t Element) const;
  // The element's item lists; nullptr when it has none or does not exist.
  const TIEDicomTagsList* GetTagChildren(int Index) const;
  const TIEDicomTagsList* GetTagChildren(uint16_t Group, uint16_t Element) const;
  // Binary values as decimal text (FL/FD with 6 decimals), everything else as the bytes up to
  // the first zero. Empty when there is no such element, no data, or fewer bytes than the
  // type's width.
  std::string GetTagString(int Index) const;
  std::string GetTagString(uint16_t Group, uint16_t Element) const;
  // FD, FL, SL, SS, UL, US (and SV, UV) values; Default for anything else (DS and IS too).
  double GetTagNumeric(int Index, double Default) const;
  double GetTagNumeric(uint16_t Group, uint16_t Element, double Default) const;

  // The set operations take the type from the dictionary and replace every element with the
  // same numbers by one. They raise std::runtime_error "Tag GGGG,EEEE cannot be a number /
  // a string / a byte string" when the type does not fit, leaving the list unchanged.
  void SetTagNumeric(uint16_t Group, uint16_t Element, double Value);
  void SetTagString(uint16_t Group, uint16_t Element, const std::string& Value);
  void SetTagByteBuffer(uint16_t Group, uint16_t Element, const void* Buffer, int32_t Length);

  void DeleteTag(int Index);
  void DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances);
  void DeleteGroup(uint16_t Group);

  // The dictionary name; "" and dsProprietary when the element is not in the dictionary.
  std::string GetTagDescription(int Index) const;
  std::string GetTagDescription(int Index, TIEDicomTagSource& TagSource) const;
  static std::string GetTagDescription(uint16_t Group, uint16_t Element);
  static std::string GetTagDescription(uint16_t Group, uint16_t Element, TIEDicomTagSource& TagSource);

  // Depth-first search (each element, then its item lists in order) from StartFrom, or from
  // this list when StartFrom is null. Returns the list holding the first match and its index
  // there; nullptr and -1 when nothing matches.
  TIEDicomTags* FindNestedTag(uint16_t Group, uint16_t Element, TIEDicomTags* StartFrom, int& Index);

  // Copies the elements and the stored frame.
  void Assign(const TIEDicomTags& Source);

  // Set by a full read of a grey frame; cleared with the elements.
  std::shared_ptr<const TDicomStoredFrame> StoredFrame;

  // u8 version (3), i32 count, per element a 20-byte record (group u16, element u16, type u8,
  // 3 + 4 spare bytes, length i32, 4 spare bytes), the data, the i32 children count and each
  // child list.
  void SaveToStream(TStream& Stream) const;
  // Clears, then loads versions 1 to 3. False on a truncated or damaged form (counts and lengths
  // are checked against what the stream holds; nesting is limited).
  bool LoadFromStream(TStream& Stream);

private:
  bool LoadLevel(TStream& Stream, int depth);
  // First index whose (group, element) is not smaller than the given one; Count() when none.
  int LowerBound(uint16_t Group, uint16_t Element) const;
  // Puts t in place of the first element with its numbers and deletes the others, or inserts it.
  void Replace(std::unique_ptr<TIEDicomTag> t);
  std::vector<std::unique_ptr<TIEDicomTag>> fTags;
};
