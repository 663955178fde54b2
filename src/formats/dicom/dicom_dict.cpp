#include "formats/dicom/dicom_dict.h"

#include <algorithm>

namespace {

constexpr char kVrLetters[][3] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                  "OB", "OF", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM", "UI", "UL",
                                  "UN", "UR", "US", "UT", "??", "??", "OD", "OL", "OV", "SV", "UC", "UV"};
static_assert(std::size(kVrLetters) == kIEDicomTagTypeCount);

}  // namespace

const DicomDictionaryEntry* LookupDicomTag(uint16_t Group, uint16_t Element) {
  const auto table = DicomDataDictionary();
  const uint32_t key = (uint32_t(Group) << 16) | Element;
  auto it = std::lower_bound(table.begin(), table.end(), key, [](const DicomDictionaryEntry& e, uint32_t k) {
    return ((uint32_t(e.Group) << 16) | e.Element) < k;
  });
  if (it == table.end() || it->Group != Group || it->Element != Element) return nullptr;
  return &*it;
}

TIEDicomTagType IEDicomTagTypeFromText(const char* vr) {
  if (!vr || !vr[0] || !vr[1]) return dvUnknown;
  for (int i = 0; i < kIEDicomTagTypeCount; ++i) {
    if (i == dvUSorSS || i == dvUnknown) continue;
    if (kVrLetters[i][0] == vr[0] && kVrLetters[i][1] == vr[1]) return TIEDicomTagType(i);
  }
  return dvUnknown;
}

uint16_t IEDicomTagTypeToWord(TIEDicomTagType t) {
  const char* s = int(t) < kIEDicomTagTypeCount ? kVrLetters[t] : "??";
  return uint16_t(uint8_t(s[0]) | (uint8_t(s[1]) << 8));
}
