/*
 * Checks the UTF-8, UTF-16 and Windows-1252 conversions, the small string helpers, the day-number
 * dates and the starting values of the global settings. The text tests feed in broken input as
 * well as good, because the conversions must substitute or pass bytes through rather than fail.
 * The date tests work in both directions, with 30 December 1899 as day zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/settings.h"
#include "platform/textutil.h"

TEST(TextEdges, Utf8AndWindows1252) {
  EXPECT_TRUE(IsValidUtf8("abc \xC3\xA9"));
  EXPECT_FALSE(IsValidUtf8("\xE9t\xE9"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));      // cut short
  // Valid UTF-8 stays; anything else is read as Windows-1252 (0x80 is the euro sign there).
  EXPECT_EQ(BytesToUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(BytesToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  // The last character has no Windows-1252 code, so its three UTF-8 bytes become one question
  // mark, not three.
  EXPECT_EQ(Utf8ToCp1252("caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"), "caf\xE9 \x80 ?");
  // Undefined Windows-1252 bytes survive as the control characters of the same value.
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8("\x81\x9D")), "\x81\x9D");
}

TEST(TextEdges, Utf16) {
  const std::string s = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € U+1F600
  const std::u16string u = Utf8ToUtf16(s);
  // U+1F600 less 0x10000 is 0xF600: its high ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
  // give 0xDE00.
  EXPECT_EQ(u, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(u), s);
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");  // lone surrogate
  EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string{0xFFFD});
  const std::string le = Utf16ToLEBytes(u);
  ASSERT_EQ(le.size(), 10u);
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(le.substr(0, 2), std::string("A\0", 2));
  EXPECT_EQ(Utf16LEBytesToString(le.data(), le.size()), u);
  EXPECT_EQ(Utf16LEBytesToString(le.data(), 3), std::u16string{u'A'});  // odd byte dropped
}

TEST(TextEdges, SmallHelpers) {
  EXPECT_EQ(TrimRight("ab \t\0\n"), "ab");
  EXPECT_EQ(UpperCase("ab\xE9z"), "AB\xE9Z");
  EXPECT_EQ(LowerCase("AB\xC9Z"), "ab\xC9z");
  EXPECT_EQ(FloatToDotStr(2.5), "2.5");
  EXPECT_EQ(FloatToDotStr(-0.125), "-0.125");
}

TEST(DateTime, DayNumbers) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1970, 1, 1), 25569.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2015, 3, 11, 12, 0, 0), 42074.5);
  TDateTime t;
  EXPECT_FALSE(TryEncodeDateTime(2015, 2, 29, 0, 0, 0, 0, t));
  EXPECT_TRUE(TryEncodeDateTime(2016, 2, 29, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2015, 13, 1, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2015, 1, 1, 24, 0, 0, 0, t));

  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(EncodeDateTime(2015, 3, 11, 12, 34, 56, 789), y, mo, d, h, mi, s, ms);
  // The time of day travels as a fraction in a double, so getting exactly 789 ms back checks the
  // rounding too.
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}), (std::vector<int>{2015, 3, 11, 12, 34, 56, 789}));
  DecodeDateTime(EncodeDateTime(1800, 6, 1, 6, 0, 0), y, mo, d, h, mi, s, ms);  // before the epoch
  EXPECT_EQ((std::vector<int>{y, mo, d, h}), (std::vector<int>{1800, 6, 1, 6}));
  // Nonsense day numbers decode to the zero day instead of overflowing.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300}) {
    // The variables still hold the 1800 date on the first pass, so a decoder that left them alone
    // would fail.
    DecodeDateTime(bad, y, mo, d, h, mi, s, ms);
    EXPECT_EQ((std::vector<int>{y, mo, d}), (std::vector<int>{1899, 12, 30}));
  }
  EXPECT_GT(NowDateTime(), EncodeDateTime(2020, 1, 1));
}

TEST(GlobalSettings, InitialValues) {
  const TIEImageGlobalSettings& s = IEGlobalSettings();
  // Comparing addresses shows that both calls return the same object, not equal copies.
  EXPECT_EQ(&s, &IEGlobalSettings());
  EXPECT_EQ(s.DefaultDPIX, 300);
  EXPECT_EQ(s.DefaultDPIY, 300);
  EXPECT_EQ(s.DefaultResampleFilter, rfFastLinear);
  EXPECT_EQ(s.MaxImageEMFSize, 8000);
  EXPECT_FALSE(s.UseRelativeStreams);
  EXPECT_EQ(s.RedToGrayCoef, 21);
  EXPECT_EQ(s.GreenToGrayCoef, 71);
  EXPECT_EQ(s.BlueToGrayCoef, 8);
  EXPECT_EQ(s.ObjectsTIFFTag, 40101);
  EXPECT_EQ(s.RedToGrayCoef + s.GreenToGrayCoef + s.BlueToGrayCoef, 100);
}
