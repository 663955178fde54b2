#pragma once
// TIEDicomTags: the DICOM data elements of one image, sorted by (group, element); sequences
// hold one nested list per item.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/streams.h"

enum TIEDicomTagType : uint8_t {
  dvAE, dvAS, dvAT, dvCS, dvDA, dvDS, dvDT, dvFD, dvFL, dvIS, dvLO, dvLT, dvOB, dvOF, dvOW,
  dvPN, dvSH, dvSL, dvSQ, dvSS, dvST, dvTM, dvUI, dvUL, dvUN, dvUR, dvUS, dvUT, dvUSorSS, dvUnknown
};

class TIEDicomTags;

struct TIEDicomTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  TIEDicomTagType DataType = dvUnknown;
  // The value bytes; one zero byte always follows them, so text values are zero-terminated.
  std::vector<uint8_t> Data;
  int32_t DataLen() const { return Data.empty() ? 0 : int32_t(Data.size() - 1); }
  const uint8_t* DataPtr() const { return Data.empty() ? nullptr : Data.data(); }
  // For a sequence: one nested list per item (empty otherwise).
  std::vector<std::unique_ptr<TIEDicomTags>> Children;
};
using PIEDicomTag = TIEDicomTag*;

class TIEDicomTags {
public:
  TIEDicomTags() = default;
  ~TIEDicomTags();
  TIEDicomTags(const TIEDicomTags&) = delete;
  TIEDicomTags& operator=(const TIEDicomTags&) = delete;

  int Count() const { return int(fTags.size()); }
  void Clear() { fTags.clear(); }
  // Takes a copy of DataLen bytes (none when DataLen <= 0) and the children; inserts after
  // elements with equal numbers. Returns the index.
  int AddTag(uint16_t Group, uint16_t Element, TIEDicomTagType DataType, const void* Data, int32_t DataLen,
             std::vector<std::unique_ptr<TIEDicomTags>> Children = {});
  int IndexOf(uint16_t Group, uint16_t Element) const;
  PIEDicomTag GetTag(int Index) const;
  PIEDicomTag GetTag(uint16_t Group, uint16_t Element) const;
  std::string GetTagString(int Index) const;
  std::string GetTagString(uint16_t Group, uint16_t Element) const;
  // Raises std::runtime_error "Tag %s,%s cannot be a string" for element types that are not text.
  void SetTagString(uint16_t Group, uint16_t Element, const std::string& Value);
  void DeleteTag(int Index);
  void DeleteTag(uint16_t Group, uint16_t Element, bool DeleteAllInstances);
  void Assign(const TIEDicomTags& Source);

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
  std::vector<std::unique_ptr<TIEDicomTag>> fTags;
};

// The value representation of a known element (dvUnknown when not known).
TIEDicomTagType IEDicomTagType(uint16_t Group, uint16_t Element);
