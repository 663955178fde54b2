// The DICOM data dictionary (against the standard's examples and dcmtk's dictionary) and the
// tag list's typed access, replacement rules, nested search and stream form.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "formats/dicom/dicom_dict.h"
#include "formats/dicom/dicom_tags.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;

namespace {

std::string VrText(TIEDicomTagType t) {
  uint16_t w = IEDicomTagTypeToWord(t);
  return {char(w & 0xFF), char(w >> 8)};
}

// dcmtk's dictionary: exact (gggg,eeee) rows only (ranges and private creators left out).
std::map<uint32_t, std::string> DcmtkDictionary() {
  // Stays empty when the file cannot be opened, because the first getline then fails. The caller
  // takes an empty map as the sign to skip its test.
  std::map<uint32_t, std::string> out;
  std::ifstream in("/usr/share/libdcmtk17/dicom.dic");
  const std::regex row(R"(^\(([0-9A-F]{4}),([0-9A-F]{4})\)\t(\S+)\t)");
  std::string line;
  std::smatch m;
  // Group and element are packed into one key with the group on top: (0028,0010) becomes
  // 0x00280010. A later row for the same tag replaces the earlier one.
  while (std::getline(in, line))
    if (std::regex_search(line, m, row))
      out[uint32_t(std::stoul(m[1], nullptr, 16) << 16 | std::stoul(m[2], nullptr, 16))] = m[3];
  return out;
}

// Reduces a name to lower-case letters and digits, so that "Transfer Syntax UID" and
// "TransferSyntaxUID" both become "transfersyntaxuid". The casts are needed because the ctype
// functions are undefined for negative char values.
std::string Alnum(const std::string& s) {
  std::string r;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) r += char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Element-by-element equality, nested lists included.
void ExpectSameTags(const TIEDicomTags& a, const TIEDicomTags& b) {
  // The counts must match before b is indexed by a's positions. A failed ASSERT leaves only the
  // current call, so after a mismatch in a nested list the outer lists are still compared.
  ASSERT_EQ(a.Count(), b.Count());
  for (int i = 0; i < a.Count(); ++i) {
    const TIEDicomTag& x = *a.GetTag(i);
    const TIEDicomTag& y = *b.GetTag(i);
    EXPECT_EQ(x.Group, y.Group);
    EXPECT_EQ(x.Element, y.Element);
    EXPECT_EQ(x.DataType, y.DataType);
    EXPECT_EQ(x.Data, y.Data);
    ASSERT_EQ(x.Children.size(), y.Children.size());
    for (size_t c = 0; c < x.Children.size(); ++c) ExpectSameTags(*x.Children[c], *y.Children[c]);
  }
}

}  // namespace

TEST(DicomDictionary, SortedWithSentinelAndStandardExamples) {
  const auto table = DicomDataDictionary();
  ASSERT_GT(table.size(), 4000u);
  // Strictly ascending keys prove two things at once: the rows are in order, and no tag is listed
  // twice.
  for (size_t i = 1; i < table.size(); ++i) {
    const uint32_t a = uint32_t(table[i - 1].Group) << 16 | table[i - 1].Element;
    const uint32_t b = uint32_t(table[i].Group) << 16 | table[i].Element;
    ASSERT_LT(a, b) << "row " << i;
  }
  // The closing row is found by its own number, and the addresses are compared, so the lookup must
  // return the table's row and not a copy. A tag that is not listed gives null, never this row.
  const DicomDictionaryEntry& last = table.back();
  EXPECT_EQ(LookupDicomTag(0xFFFF, 0xFFFF), &last);
  EXPECT_STREQ(last.Description(), "");
  EXPECT_EQ(last.DataType, dvUSorSS);
  EXPECT_EQ(last.Source, dsProprietary);
  EXPECT_EQ(LookupDicomTag(0x0028, 0x0011), LookupDicomTag(0x0028, 0x0011));
  EXPECT_EQ(LookupDicomTag(0x0028, 0x0009 + 0x1000), nullptr);
  EXPECT_EQ(LookupDicomTag(0x0011, 0x0001), nullptr);

  // The source cannot be worked out from the group number: both group length rows have even groups
  // and still count as proprietary. Item and delimiter tags carry no value representation, hence
  // dvUnknown.
  struct Case {
    uint16_t g, e;
    const char* name;
    TIEDicomTagType type;
    TIEDicomTagSource source;
  } cases[] = {
      {0x0028, 0x0010, "Rows", dvUS, dsStandard},
      {0x0002, 0x0010, "Transfer Syntax UID", dvUI, dsStandard},
      {0x0009, 0x1002, "Suite ID", dvSH, dsProprietary},
      {0x0028, 0x0040, "Image Format", dvCS, dsDeprecated},
      {0x0028, 0x0106, "Smallest Image Pixel Value", dvUSorSS, dsStandard},
      {0x7FE0, 0x0010, "Pixel Data", dvOW, dsStandard},
      {0x0028, 0x0000, "Group Length", dvUL, dsProprietary},
      {0x0000, 0x0000, "Command Group Length", dvUL, dsProprietary},
      {0xFFFE, 0xE000, "Item", dvUnknown, dsStandard},
      {0xFFFE, 0xE0DD, "Sequence Delimitation Item", dvUnknown, dsStandard},
      {0x6000, 0x3000, "Overlay Data", dvOW, dsStandard},  // repeating group, listed once
      {0x0040, 0xA043, "Concept Name Code Sequence", dvSQ, dsStandard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DicomDictionaryEntry* e = LookupDicomTag(c.g, c.e);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Description(), c.name);
    EXPECT_EQ(e->DataType, c.type);
    EXPECT_EQ(e->Source, c.source);
  }
}

// Private elements by their creator: each vendor's block as that vendor defines it, whatever the
// main table says of the same numbers (one vendor's entries, placed at block 0x10).
TEST(DicomDictionary, PrivateElementsByCreator) {
  const auto table = DicomPrivateDictionary();
  ASSERT_GT(table.size(), 5000u);
  // Rows are ordered by creator as strcmp sees it, then by group, then by element byte. Equal
  // neighbours fail as well, so one creator cannot define the same element twice.
  for (size_t i = 1; i < table.size(); ++i) {
    const int c = std::strcmp(table[i - 1].Creator(), table[i].Creator());
    ASSERT_TRUE(c < 0 || (c == 0 && (table[i - 1].Group < table[i].Group ||
                                     (table[i - 1].Group == table[i].Group &&
                                      table[i - 1].ElementByte < table[i].ElementByte))))
        << "row " << i;
  }
  // The length is passed along with the pointer, so a creator padded with a NUL arrives with that
  // byte counted.
  auto lookup = [](const std::string& creator, uint16_t g, uint16_t e) {
    return LookupDicomPrivateTag(creator.data(), creator.size(), g, e);
  };
  // In 0x1160 the high byte 0x11 is the block that the creator reserved and the low byte 0x60 is
  // its own element number. Blocks 0x10, 0x11 and 0x12 must therefore all lead to the same row.
  const DicomPrivateDictionaryEntry* e = lookup("GEMS_ACQU_01", 0x0019, 0x1160);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->DataType, dvSL);
  // Any block the creator reserved, padded with a blank or a NUL.
  EXPECT_EQ(lookup("GEMS_ACQU_01 ", 0x0019, 0x1260), e);
  // The name has 12 characters. The explicit 13 keeps the NUL, which a string built from the plain
  // literal would drop.
  EXPECT_EQ(lookup(std::string("GEMS_ACQU_01\0", 13), 0x0019, 0x1060), e);
  EXPECT_EQ(lookup("GEMS_IDEN_01", 0x0009, 0x1001)->DataType, dvLO);
  // Another creator, another group, creator elements and the first block numbers define nothing.
  EXPECT_EQ(lookup("ACME_MR_XML", 0x0019, 0x1060), nullptr);
  EXPECT_EQ(lookup("GEMS_ACQU_01", 0x0021, 0x1060), nullptr);
  // Element 0x0010 has a high byte of 0. It is where a creator writes its name to reserve block
  // 0x10, so it is not one of the creator's own elements.
  EXPECT_EQ(lookup("GEMS_ACQU_01", 0x0019, 0x0010), nullptr);
  EXPECT_EQ(lookup("", 0x0019, 0x1060), nullptr);
  // The main table still types the numbers as its one vendor does.
  EXPECT_EQ(LookupDicomTag(0x0019, 0x1060)->DataType, dvSL);
  EXPECT_EQ(LookupDicomTag(0x0019, 0x1001)->DataType, dvLT);
}

TEST(DicomDictionary, ValueRepresentationLetters) {
  const char* letters[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "OB", "OF",
                           "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM", "UI", "UL", "UN", "UR", "US", "UT"};
  // The array follows the order of the enum, and the index itself is cast to the type. A value
  // inserted among these 28, or moved, shifts the ordinals and fails here.
  for (int i = 0; i < 28; ++i) {
    EXPECT_EQ(IEDicomTagTypeFromText(letters[i]), TIEDicomTagType(i)) << letters[i];
    EXPECT_EQ(VrText(TIEDicomTagType(i)), letters[i]);
  }
  // Later representations come after the stored ordinals.
  for (const char* vr : {"OD", "OL", "OV", "SV", "UC", "UV"}) {
    // Text that is not recognised gives dvUnknown itself, so being greater than it shows both that
    // the letters are known and that they come after the older values.
    EXPECT_GT(IEDicomTagTypeFromText(vr), dvUnknown) << vr;
    EXPECT_EQ(VrText(IEDicomTagTypeFromText(vr)), vr);
  }
  // Only two capital letters of a known representation are accepted: there is no case folding, and
  // a single letter is not completed.
  for (const char* bad : {"??", "xs", "", "A", "ae"}) EXPECT_EQ(IEDicomTagTypeFromText(bad), dvUnknown) << bad;
  EXPECT_EQ(IEDicomTagTypeToWord(dvUSorSS), 0x3F3F);
  EXPECT_EQ(IEDicomTagTypeToWord(dvUnknown), 0x3F3F);
  EXPECT_EQ(IEDicomTagTypeToWord(dvAE), uint16_t('A' | 'E' << 8));
}

// dcmtk's dictionary is an independent transcription of the same standard: every element both
// know must have the same value representation (dcmtk's lower-case "xs", "ox", "lt" are its
// multi-representation codes).
TEST(DicomDictionary, AgreesWithDcmtkDictionary) {
  const auto dcmtk = DcmtkDictionary();
  if (dcmtk.empty()) GTEST_SKIP() << "dcmtk's dicom.dic is not installed";
  int compared = 0;
  std::vector<std::string> differ;
  for (const auto& [tag, vr] : dcmtk) {
    const DicomDictionaryEntry* e = LookupDicomTag(uint16_t(tag >> 16), uint16_t(tag));
    // Left out are tags that our table does not list, the item and delimiter group, which has no
    // representation, and group lengths (element 0).
    if (!e || e->Group == 0xFFFE || e->Element == 0) continue;
    ++compared;
    std::string ours = VrText(e->DataType);
    // A code that stands for a choice matches only the types listed for it here. For example "xs"
    // agrees with dvUSorSS but not with plain dvUS.
    bool same = ours == vr || (vr == "xs" && e->DataType == dvUSorSS) ||
                ((vr == "ox" || vr == "lt" || vr == "px") && (e->DataType == dvOW || e->DataType == dvOB)) ||
                (vr == "up" && e->DataType == dvUL);
    if (!same) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "(%04X,%04X) %s vs %s", tag >> 16, tag & 0xFFFF, ours.c_str(), vr.c_str());
      differ.push_back(buf);
    }
  }
  // The floor keeps the test from passing merely because hardly any rows were parsed or found.
  EXPECT_GT(compared, 3000);
  // The message is evaluated only when the check fails, and then the list has at least one entry,
  // so front() is not called on an empty vector.
  EXPECT_TRUE(differ.empty()) << differ.size() << " differ, first: " << differ.front();
}

// Every standard element that dcmdump meets in the corpus files is in our dictionary, with the
// representation dcmdump shows and a name; the names read as dcmtk's keywords except for the
// few that editions of the standard renamed.
TEST(DicomDictionary, KnowsEveryStandardElementOfTheCorpus) {
  if (!HaveTool("dcmdump")) GTEST_SKIP() << "dcmdump not installed";
  const auto files = CorpusFiles({".dcm"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  // Leading blanks are allowed so that indented elements inside sequences are matched too. The
  // captures are group, element, representation and the keyword after the length and multiplicity.
  // Lines without a two-capital representation do not match.
  const std::regex row(R"(^\s*\(([0-9a-f]{4}),([0-9a-f]{4})\) ([A-Z][A-Z]) .*# +\d+, [0-9n-]+ (\w+))");
  int seen = 0, sameName = 0;
  for (const auto& f : files) {
    auto r = testsupport::Run("dcmdump -q -M " + Quote(f.string()) + " 2>/dev/null");
    std::istringstream lines(r.output);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
      if (!std::regex_search(line, m, row)) continue;
      const uint16_t g = uint16_t(std::stoul(m[1], nullptr, 16)), e = uint16_t(std::stoul(m[2], nullptr, 16));
      const std::string vr = m[3], keyword = m[4];
      if (g % 2 || e == 0 || keyword == "Unknown" || keyword.rfind("Private", 0) == 0) continue;
      const DicomDictionaryEntry* d = LookupDicomTag(g, e);
      ASSERT_NE(d, nullptr) << f << ": " << line;
      ++seen;
      // A file may store any element as UN, and where the dictionary allows a choice it shows the
      // one taken, such as SS for dvUSorSS or OB for dvOW. Those cases prove no disagreement.
      if (vr != "UN" && d->DataType != dvUSorSS && d->DataType != dvOW) {
        EXPECT_EQ(VrText(d->DataType), vr) << f << ": " << line;
      }
      EXPECT_STRNE(d->Description(), "") << f << ": " << line;
      sameName += Alnum(d->Description()) == Alnum(keyword);
    }
  }
  EXPECT_GT(seen, 500);
  // Integer arithmetic: with 501 elements seen, 501 * 9 / 10 is 450, so at least 451 names must
  // agree.
  EXPECT_GT(sameName, seen * 9 / 10);
}

TEST(DicomTagList, SetOperationsFollowTheDictionaryType) {
  TIEDicomTags t;
  t.SetTagString(0x0010, 0x0010, "Doe");  // PN: odd length padded with a blank
  // The length 4 is given because the value is not zero-terminated: three letters and the blank
  // that makes the length even.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.GetTag(0x0010, 0x0010)->DataPtr()), 4), "Doe ");
  t.SetTagString(0x0008, 0x0018, "1.2.3");  // UI: padded with a zero byte
  const TIEDicomTag* uid = t.GetTag(0x0008, 0x0018);
  // Five characters and one padding byte make 6.
  ASSERT_EQ(uid->DataLen(), 6);
  EXPECT_EQ(uid->Data[5], 0);
  EXPECT_EQ(uid->DataType, dvUI);

  t.SetTagNumeric(0x0011, 0x0001, 2.5);  // not in the dictionary: a double
  EXPECT_EQ(t.GetTag(0x0011, 0x0001)->DataType, dvFD);
  EXPECT_EQ(t.GetTag(0x0011, 0x0001)->DataLen(), 8);
  EXPECT_DOUBLE_EQ(t.GetTagNumeric(0x0011, 0x0001, 0), 2.5);
  EXPECT_EQ(t.GetTagString(0x0011, 0x0001), "2.500000");

  t.SetTagNumeric(0x0028, 0x0106, -5);  // US or SS takes the sign
  EXPECT_EQ(t.GetTag(0x0028, 0x0106)->DataType, dvSS);
  EXPECT_EQ(t.GetTagString(0x0028, 0x0106), "-5");
  t.SetTagNumeric(0x0028, 0x0106, 5);
  EXPECT_EQ(t.GetTag(0x0028, 0x0106)->DataType, dvUS);
  // This tag sorts behind the others set so far, so it must be the last element. The type changed
  // from SS to US with the value, which shows that a replacement takes the new type too.
  EXPECT_EQ(t.IndexOf(0x0028, 0x0106), t.Count() - 1);  // replaced, not added

  t.SetTagNumeric(0x0028, 0x0010, 512.9);  // US: truncated
  EXPECT_EQ(t.GetTagString(0x0028, 0x0010), "512");
  t.SetTagNumeric(0x0028, 0x0010, 1e9);  // out of range saturates instead of wrapping
  EXPECT_EQ(t.GetTagString(0x0028, 0x0010), "65535");

  const uint8_t bytes[] = {1, 2, 3};
  t.SetTagByteBuffer(0x0011, 0x0002, bytes, 3);  // unknown: OB, padded to even
  EXPECT_EQ(t.GetTag(0x0011, 0x0002)->DataType, dvOB);
  EXPECT_EQ(t.GetTag(0x0011, 0x0002)->DataLen(), 4);

  // Each refusal comes from the dictionary's type: OW takes no text, PN no number and US no raw
  // bytes. The count is compared afterwards, because a refused call must not leave a new element
  // behind.
  const int before = t.Count();
  struct Refusal {
    std::function<void()> set;
    const char* text;
  } refusals[] = {
      {[&] { t.SetTagString(0x7FE0, 0x0010, "pixels"); }, "Tag 7FE0,0010 cannot be a string"},
      {[&] { t.SetTagNumeric(0x0010, 0x0010, 1); }, "Tag 0010,0010 cannot be a number"},
      {[&] { t.SetTagByteBuffer(0x0028, 0x0010, bytes, 2); }, "Tag 0028,0010 cannot be a byte string"},
  };
  for (const auto& r : refusals) {
    try {
      r.set();
      ADD_FAILURE() << "no exception for " << r.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
  EXPECT_EQ(t.Count(), before);
}

TEST(DicomTagList, ReadsNeverPastTheValue) {
  TIEDicomTags t;
  const uint8_t two[] = {0x34, 0x12};
  const uint8_t four[] = {0xFF, 0xFF, 0xFF, 0xFF};
  t.AddTag(0x0001, 0x0001, dvUSorSS, two, 2);  // needs 4 bytes
  t.AddTag(0x0001, 0x0002, dvFD, four, 4);     // needs 8
  t.AddTag(0x0001, 0x0003, dvUL, four, 4);
  // The same 0xFF bytes read by type: four of them as UL give 4294967295, two of them as SS give
  // -1.
  t.AddTag(0x0001, 0x0004, dvSS, four, 2);
  t.AddTag(0x0001, 0x0005, dvDS, "3.5 ", 4);   // text numbers are not numbers here
  t.AddTag(0x0001, 0x0006, dvUS, four, -1);    // negative length stores nothing
  EXPECT_EQ(t.GetTagString(0x0001, 0x0001), "");
  EXPECT_EQ(t.GetTagString(0x0001, 0x0002), "");
  // The last argument is returned when there is no number to give: here the value is too short for
  // its type, further down it is text (9) or the tag is absent (4).
  EXPECT_DOUBLE_EQ(t.GetTagNumeric(0x0001, 0x0002, -7), -7);
  EXPECT_EQ(t.GetTagString(0x0001, 0x0003), "4294967295");
  EXPECT_EQ(t.GetTagString(0x0001, 0x0004), "-1");
  EXPECT_DOUBLE_EQ(t.GetTagNumeric(0x0001, 0x0004, 0), -1);
  EXPECT_DOUBLE_EQ(t.GetTagNumeric(0x0001, 0x0005, 9), 9);
  EXPECT_EQ(t.GetTagString(0x0001, 0x0005), "3.5 ");
  EXPECT_EQ(t.GetTag(0x0001, 0x0006)->DataPtr(), nullptr);
  EXPECT_EQ(t.GetTagString(0x0001, 0x0006), "");
  EXPECT_EQ(t.GetTagString(99), "");
  EXPECT_DOUBLE_EQ(t.GetTagNumeric(0x0009, 0x0009, 4), 4);
}

TEST(DicomTagList, OrderDeletionDescriptionsAndNestedSearch) {
  TIEDicomTags t;
  // AddTag keeps the list in tag order and puts an equal tag behind those already there, whereas
  // the Set calls replace. So "CT", added fourth, lands at index 0 and A, B, C follow in the order
  // they were added.
  t.AddTag(0x0010, 0x0020, dvLO, "A", 1);
  t.AddTag(0x0010, 0x0020, dvLO, "B", 1);
  t.AddTag(0x0010, 0x0020, dvLO, "C", 1);  // after all its equals
  t.AddTag(0x0008, 0x0060, dvCS, "CT", 2);
  t.AddTag(0x0028, 0x0010, dvUS, "\x00\x02", 2);
  EXPECT_EQ(t.GetTagString(1), "A");
  EXPECT_EQ(t.GetTagString(2), "B");
  EXPECT_EQ(t.GetTagString(3), "C");
  EXPECT_EQ(t.GetTagString(0), "CT");

  TIEDicomTagSource src;
  EXPECT_EQ(t.GetTagDescription(4, src), "Rows");
  EXPECT_EQ(src, dsStandard);
  EXPECT_EQ(TIEDicomTags::GetTagDescription(0x0009, 0x1002, src), "Suite ID");
  EXPECT_EQ(src, dsProprietary);
  // A tag without a dictionary row has an empty name and counts as proprietary.
  EXPECT_EQ(TIEDicomTags::GetTagDescription(0x0011, 0x0001, src), "");
  EXPECT_EQ(src, dsProprietary);
  EXPECT_EQ(t.GetTagDescription(77), "");

  // Two items, the second holding a nested sequence with the element we look for.
  TIEDicomTagsList inner;
  inner.push_back(std::make_unique<TIEDicomTags>());
  inner.back()->AddTag(0x0008, 0x0100, dvSH, "deep", 4);
  TIEDicomTagsList items;
  items.push_back(std::make_unique<TIEDicomTags>());
  items.back()->AddTag(0x0008, 0x0104, dvLO, "x", 1);
  items.push_back(std::make_unique<TIEDicomTags>());
  items.back()->AddTag(0x0008, 0x0102, dvSH, "y", 1);
  items.back()->AddTag(0x0040, 0xA168, dvSQ, nullptr, 0, std::move(inner));
  t.AddTag(0x0008, 0x1140, dvSQ, nullptr, 0, std::move(items));
  ASSERT_NE(t.GetTagChildren(0x0008, 0x1140), nullptr);
  EXPECT_EQ(t.GetTagChildren(0x0008, 0x1140)->size(), 2u);
  EXPECT_EQ(t.GetTagChildren(0x0008, 0x0060), nullptr);

  // Starts at a value that is not the answer, so the 0 below must have been written by the search.
  int index = 99;
  // The result is the list that holds the element, and index is a position in that list, not in t.
  // The match lies two levels down, so t.GetTagString(index) would read a different element.
  TIEDicomTags* where = t.FindNestedTag(0x0008, 0x0100, nullptr, index);
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(where->GetTagString(index), "deep");
  // A match at the top level returns t itself, with the first of the equal tags. A failed search
  // returns null and sets index to -1.
  EXPECT_EQ(t.FindNestedTag(0x0010, 0x0020, nullptr, index), &t);
  EXPECT_EQ(index, t.IndexOf(0x0010, 0x0020));
  EXPECT_EQ(t.FindNestedTag(0x0020, 0x0020, nullptr, index), nullptr);
  EXPECT_EQ(index, -1);

  TIEDicomTags copy;
  copy.Assign(t);
  ExpectSameTags(copy, t);

  // With false only the first equal tag goes, so "A" is removed and "B" is found next. With true
  // all the remaining ones go.
  t.DeleteTag(0x0010, 0x0020, false);
  EXPECT_EQ(t.GetTagString(0x0010, 0x0020), "B");
  t.DeleteTag(0x0010, 0x0020, true);
  EXPECT_EQ(t.IndexOf(0x0010, 0x0020), -1);
  t.DeleteGroup(0x0008);
  // Group 0008 held "CT" and the sequence with its nested items, so only Rows is left.
  EXPECT_EQ(t.Count(), 1);
  t.DeleteTag(5);  // out of range: nothing
  EXPECT_EQ(t.Count(), 1);
  // Six elements: "CT", the sequence, A, B, C and Rows. Deleting from t must not reach them.
  EXPECT_EQ(copy.Count(), 6);  // the copy is deep
}

TEST(DicomTagList, StreamFormRoundTripAndDamage) {
  TIEDicomTags t;
  t.SetTagString(0x0010, 0x0010, "Doe^John");
  t.SetTagNumeric(0x0018, 0x9087, 1.5);  // FD
  const uint8_t od[] = {1, 2, 3, 4, 5, 6, 7, 8};
  t.AddTag(0x0011, 0x0010, dvOD, od, 8);  // a later representation survives the stream
  TIEDicomTagsList items;
  items.push_back(std::make_unique<TIEDicomTags>());
  items.back()->SetTagString(0x0008, 0x0060, "MR");
  // An item without elements, so that an empty nested list is also written and read back.
  items.push_back(std::make_unique<TIEDicomTags>());
  t.AddTag(0x0008, 0x1140, dvSQ, nullptr, 0, std::move(items));

  TMemoryStream s;
  t.SaveToStream(s);
  // Saving leaves the position at the end, so the stream must be rewound before it is read.
  s.SetPosition(0);
  TIEDicomTags u;
  ASSERT_TRUE(u.LoadFromStream(s));
  ExpectSameTags(u, t);
  // Loading must stop exactly where saving did, or data stored behind the list in the same stream
  // would be read from the wrong place.
  EXPECT_EQ(s.Position(), s.Size());

  // A version byte 0 is an empty list.
  TMemoryStream empty;
  empty.WriteByte(0);
  empty.SetPosition(0);
  // u still holds the tags of the round trip, so the zero count shows that loading discards the
  // old content.
  EXPECT_TRUE(u.LoadFromStream(empty));
  EXPECT_EQ(u.Count(), 0);

  // Counts and lengths beyond what the stream holds fail cleanly, leaving the list empty.
  const std::vector<uint8_t> good = s.Bytes();
  // Byte 0 is the version and bytes 1 to 4 are the count, low byte first: FF FF FF 7F is
  // 2147483647 and 00 00 00 80 is -2147483648. The first element starts at 5 and its length field
  // lies 12 bytes further, at 17. A change to the stream layout must move these offsets.
  struct Damage {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  } damages[] = {
      {"huge count", 1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"negative count", 1, {0x00, 0x00, 0x00, 0x80}},
      {"huge length", 5 + 12, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"bad version", 0, {9}},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = good;
    std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + long(d.offset));
    TIEMemStream m(bad.data(), int64_t(bad.size()));
    TIEDicomTags v;
    // Something has to be in the list beforehand, otherwise a count of 0 after the failure would
    // not show that it was cleared.
    v.AddTag(1, 1, dvUS, "ab", 2);
    EXPECT_FALSE(v.LoadFromStream(m));
    EXPECT_EQ(v.Count(), 0);
  }
  // Tries cuts at 1, 8, 15 and so on, always short of the full size. A stream that ends early must
  // be reported as a failure wherever the cut falls, not accepted as a shorter list.
  for (size_t cut = 1; cut < good.size(); cut += 7) {
    TIEMemStream m(good.data(), int64_t(cut));
    TIEDicomTags v;
    EXPECT_FALSE(v.LoadFromStream(m)) << cut;
  }
}
