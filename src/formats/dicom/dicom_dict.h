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

// Binary search; nullptr when the element is not in the dictionary.
const DicomDictionaryEntry* LookupDicomTag(uint16_t Group, uint16_t Element);

// "AE".."UT" (and the later OD, OL, OV, SV, UC, UV) to their type; anything else dvUnknown.
TIEDicomTagType IEDicomTagTypeFromText(const char* vr);
// The two letters as a 16-bit value whose low byte is the first letter (as they lie in a file);
// dvUSorSS and dvUnknown give "??" (0x3F3F).
uint16_t IEDicomTagTypeToWord(TIEDicomTagType t);
