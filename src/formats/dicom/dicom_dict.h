#pragma once
// The DICOM data dictionary: name, value representation and kind of every known data element.
#include <cstdint>
#include <span>

// Value representations. Ordinals 0..29 are stored in parameter streams and must not move;
// representations added to the standard later follow dvUnknown.
enum TIEDicomTagType : uint8_t {
  dvAE, dvAS, dvAT, dvCS, dvDA, dvDS, dvDT, dvFD, dvFL, dvIS, dvLO, dvLT, dvOB, dvOF, dvOW,
  dvPN, dvSH, dvSL, dvSQ, dvSS, dvST, dvTM, dvUI, dvUL, dvUN, dvUR, dvUS, dvUT, dvUSorSS, dvUnknown,
  dvOD, dvOL, dvOV, dvSV, dvUC, dvUV
};
constexpr int kIEDicomTagTypeCount = int(dvUV) + 1;

enum TIEDicomTagSource : uint8_t { dsStandard, dsDeprecated, dsProprietary };

struct DicomDictionaryEntry {
  uint16_t Group;
  uint16_t Element;
  // Where the name lies in the table's pool of names: an offset needs no relocation at load
  // time, a pointer per entry would cost every process thousands at start-up.
  uint32_t NameOffset;
  TIEDicomTagType DataType;
  TIEDicomTagSource Source;
  // "" for unnamed private elements and the sentinel.
  const char* Description() const;
};

// The whole table, sorted by (group, element); its last entry is the (FFFF,FFFF) sentinel.
std::span<const DicomDictionaryEntry> DicomDataDictionary();

// A private element as the creator that reserved its block defines it: (gggg,xxEE) where
// (gggg,00xx) holds Creator. The main table's private entries are one vendor's, placed at block
// 0x10; they say nothing of an element whose block another creator reserved.
struct DicomPrivateDictionaryEntry {
  uint32_t CreatorOffset;
  uint16_t Group;
  uint8_t ElementByte;  // the element number's low byte
  TIEDicomTagType DataType;
  uint32_t NameOffset;
  const char* Creator() const;
  const char* Description() const;
};
// Sorted by creator (bytes, unsigned), group, element byte.
std::span<const DicomPrivateDictionaryEntry> DicomPrivateDictionary();

// Private elements: odd groups. Their creator elements are (gggg,0010)..(gggg,00FF); a data
// element (gggg,xxEE) with xx >= 0x10 belongs to the block of creator (gggg,00xx).
inline bool IsDicomPrivateGroup(uint16_t Group) { return (Group & 1) != 0; }
inline bool IsDicomPrivateCreator(uint16_t Group, uint16_t Element) {
  return IsDicomPrivateGroup(Group) && Element >= 0x0010 && Element <= 0x00FF;
}
// The creator element of a private data element's block; 0 when it has none.
inline uint16_t DicomPrivateCreatorElement(uint16_t Group, uint16_t Element) {
  return IsDicomPrivateGroup(Group) && (Element >> 8) >= 0x10 ? uint16_t(Element >> 8) : 0;
}
// The entry of the creator's block for a private data element; nullptr when the creator (its
// value, trailing blanks and NULs ignored) does not define it.
const DicomPrivateDictionaryEntry* LookupDicomPrivateTag(const char* Creator, size_t CreatorLen, uint16_t Group,
                                                         uint16_t Element);

// Binary search; nullptr when the element is not in the dictionary.
const DicomDictionaryEntry* LookupDicomTag(uint16_t Group, uint16_t Element);

// "AE".."UT" (and the later OD, OL, OV, SV, UC, UV) to their type; anything else dvUnknown.
TIEDicomTagType IEDicomTagTypeFromText(const char* vr);
// The two letters as a 16-bit value whose low byte is the first letter (as they lie in a file);
// dvUSorSS and dvUnknown give "??" (0x3F3F).
uint16_t IEDicomTagTypeToWord(TIEDicomTagType t);
