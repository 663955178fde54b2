/*
 * Resolves element numbers to dictionary entries and converts value representations between enum
 * and two-letter text. Both lookups binary-search tables that must already be sorted by the same
 * key the search compares. The two conversions share one letter table indexed by enum ordinal.
 */
#include "formats/dicom/dicom_dict.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// Indexed by TIEDicomTagType, so the order must follow the enum; the assertion below catches a
// wrong count but not swapped entries.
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
  // The search stops at the first entry not below the key, which may be a neighbour or the end, so
  // equality is checked here.
  if (it == table.end() || it->Group != Group || it->Element != Element) return nullptr;
  return &*it;
}

const DicomPrivateDictionaryEntry* LookupDicomPrivateTag(const char* Creator, size_t CreatorLen, uint16_t Group,
                                                         uint16_t Element) {
  if (!Creator || !DicomPrivateCreatorElement(Group, Element)) return nullptr;
  // Values are padded to even length with a blank (some writers use a NUL).
  while (CreatorLen > 0 && (Creator[CreatorLen - 1] == ' ' || Creator[CreatorLen - 1] == '\0')) --CreatorLen;
  while (CreatorLen > 0 && Creator[0] == ' ') ++Creator, --CreatorLen;
  if (CreatorLen == 0) return nullptr;
  const std::string_view key(Creator, CreatorLen);
  // The high byte only says which block the creator reserved, so 0x1023 and 0x1123 both search for
  // 0x23.
  const uint8_t low = uint8_t(Element & 0xFF);
  auto less = [](const DicomPrivateDictionaryEntry& e, std::string_view c, uint16_t g, uint8_t b) {
    // Unsigned byte order, as the generator sorts.
    const std::string_view ec(e.Creator());
    const int cmp = std::char_traits<char>::compare(ec.data(), c.data(), std::min(ec.size(), c.size()));
    if (cmp != 0) return cmp < 0;
    // With equal leading bytes the shorter creator sorts first.
    if (ec.size() != c.size()) return ec.size() < c.size();
    if (e.Group != g) return e.Group < g;
    return e.ElementByte < b;
  };
  const auto table = DicomPrivateDictionary();
  auto it = std::partition_point(table.begin(), table.end(), [&](const DicomPrivateDictionaryEntry& e) {
    return less(e, key, Group, low);
  });
  if (it == table.end() || key != it->Creator() || it->Group != Group || it->ElementByte != low) return nullptr;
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
  // "AE" gives 0x4541: 'A' (0x41) is the low byte.
  return uint16_t(uint8_t(s[0]) | (uint8_t(s[1]) << 8));
}
