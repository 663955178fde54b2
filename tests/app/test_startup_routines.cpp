// The small shared routines of the viewer: words and separators of numbers, proper case, file
// names and searches, folders, window placement kept on the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLocale>
#include <cstdlib>
#include <fstream>

#include "app/folders.h"
#include "app/platform/windowplacement.h"
#include "app/routines.h"
#include "test_support.h"

namespace fs = std::filesystem;

// Checks the viewer's shared routines one by one, mostly by running a table of inputs through a
// routine and comparing the results. No window is opened, and file work stays in temporary
// folders. The default locale and XDG_DATA_HOME belong to the whole process, so a test that
// depends on one sets it before calling the routine.
TEST(Routines, NumberToWords) {
  struct Case {
    uint64_t n;
    const char* words;
  } cases[] = {
      {0, "Zero"},
      {7, "Seven"},
      {13, "Thirteen"},
      {20, "Twenty"},
      {42, "Forty-Two"},
      {60, "Sixty"},
      {77, "Seventy-Seven"},
      {90, "Ninety"},
      {88, "Eighty-Eight"},
      {100, "One Hundred"},
      {120, "One Hundred Twenty"},
      {1020, "One Thousand Twenty"},
      {7000, "Seven Thousand"},
      {1000001, "One Million One"},
      {2500000000ull, "Two Billion Five Hundred Million"},
      {999999, "Nine Hundred Ninety-Nine Thousand Nine Hundred Ninety-Nine"},
  };
  // The number is read in groups of three digits, and a group of zeros has no words: 1000001 is 1,
  // 000 and 1, hence "One Million One" without a thousand.
  for (const auto& c : cases) EXPECT_EQ(NumberToWords(c.n), c.words) << c.n;
}

TEST(Routines, NumberToWordsWrapper) {
  struct Case {
    // With amount set, the fraction is written in thousandths: 12.5 ends in 500/1000, and 0.25 has
    // no whole part, so only 250/1000 is left. With lower set, the words stay in small letters.
    bool amount, lower;
    double value;
    const char* text;
  } cases[] = {
      {false, false, 42, "Forty-two"},  // proper case: a hyphen does not start a word
      {false, true, 120, "one hundred twenty"},
      {true, false, 12.5, "Twelve and 500/1000"},
      {true, false, 0.25, "250/1000"},
      {false, false, 0, ""},  // nothing to say: empty, never stale text
      {true, false, 0, ""},
      {false, false, -3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberToWords(c.amount, c.lower, c.value), c.text) << c.value;
}

TEST(Routines, ProperCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"hELLO wORLD", "Hello World"}, {"twenty-one", "Twenty-one"}, {"a\tb\nc\rd\ve\ff", "A\tB\nC\rD\vE\fF"},
               {"(x) 1y", "(x) 1y"}, {"", ""}, {"  two  blanks", "  Two  Blanks"}};
  // A word starts at the beginning or after white space only, so the letters behind "(", "-" and a
  // digit are not raised.
  for (const auto& c : cases) EXPECT_EQ(ProperCase(c.in), c.out) << c.in;
}

TEST(Routines, ThousandSeparators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1234567", "1,234,567"}, {"123", "123"}, {"1234", "1,234"}, {"", ""},
               {"-123456", "-123,456"}, {"-12", "-12"}, {"123456", "123,456"}};
  // Groups are counted from the right and the sign is no digit: "-123456" has no separator after
  // the minus.
  for (const auto& c : cases) EXPECT_EQ(InsertThousandSeparators(c.in, ','), c.out) << c.in;

  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(FormatIntWithSeparators(1234567), "1.234.567");
  EXPECT_EQ(FormatIntWithSeparators(-1234567), "-1.234.567");
  // The first argument is the number of decimals, the second turns grouping on: 2 and 1 give
  // "1.234,50", while 1 and 0 round 1234.56 to "1234,6".
  EXPECT_EQ(FormatNumber(2, 1, 1234.5), "1.234,50");
  EXPECT_EQ(FormatNumber(1, 0, 1234.56), "1234,6");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(FormatIntWithSeparators(1000), "1,000");
  EXPECT_EQ(FormatNumber(0, 1, 1234567.0), "1,234,567");
  QLocale::setDefault(saved);
}

TEST(Routines, IsNumeric) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  struct Case {
    const char* text;
    bool decimal, trim, expect;
  } cases[] = {
      {"123", false, false, true},        {"-9223372036854775808", false, false, true},
      {"9223372036854775808", false, false, false},  // past 64 bits
      {" 12 ", false, false, false},      {" 12 ", false, true, true},
      {"1.5", false, false, false},       {"1.5", true, false, true},
      {"$1F", false, false, true},        {"abc", true, true, false},
      {"", true, true, false},
  };
  // Whole numbers must fit in signed 64 bits, "$" introduces hexadecimal digits, and empty text is
  // refused even with both options on.
  for (const auto& c : cases) EXPECT_EQ(IsNumeric(c.text, c.decimal, c.trim), c.expect) << c.text;
}

TEST(Routines, StripExtension) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b/photo.jpg", "photo"}, {"photo.tar.gz", "photo.tar"}, {"/a.b/photo", "photo"},
               {"noext", "noext"}, {"/a/b/", ""}, {".hidden", ""}};
  // Only the last dot after the last slash counts, so the dot in the folder "a.b" is ignored and
  // ".hidden" is all extension.
  for (const auto& c : cases) EXPECT_EQ(StripExtension(c.in), c.out) << c.in;
}

TEST(Routines, FindFilesRecursive) {
  testsupport::TempDir d;
  const fs::path root = d.path();
  for (const char* f : {"a.jpg", "B.JPG", "noext", ".hidden.jpg", "sub/c.jpg", "sub/deeper/d.jpg", ".dot/e.jpg"}) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
  }
  const QString base = QString::fromStdString(root.string()) + "/";
  QStringList all;
  FindFilesRecursive(false, base + "*.*", all);
  all.sort();
  // "*.*" matches names without a dot and folders too; names beginning with "." never.
  EXPECT_EQ(all, (QStringList{base + "B.JPG", base + "a.jpg", base + "noext", base + "sub"}));

  QStringList jpgs{"kept"};
  // The result is the length of the whole list: four files found plus the "kept" already in it.
  // The mask ignores case, and ".dot" is not entered.
  EXPECT_EQ(FindFilesRecursive(true, base + "*.jpg", jpgs), 5);
  jpgs.sort();
  EXPECT_EQ(jpgs, (QStringList{base + "B.JPG", base + "a.jpg", base + "sub/c.jpg", base + "sub/deeper/d.jpg", "kept"}));

  QStringList none;
  EXPECT_EQ(FindFilesRecursive(true, base + "missing/*.*", none), 0);
}

TEST(Routines, ShortenTextToWidth) {
  QFont font;
  // Text widths depend on the fonts installed, so the checks below test limits and endings, not
  // exact shortened texts.
  QFontMetrics fm(font);
  EXPECT_EQ(ShortenTextToWidth(false, "", fm, 10), "");
  const QString longText = "a rather long piece of text that will not fit";
  const QString end = ShortenTextToWidth(false, longText, fm, 60);
  EXPECT_LE(fm.horizontalAdvance(end), 60);
  EXPECT_TRUE(end.endsWith(QChar(0x2026))) << end.toStdString();
  const QString path = ShortenTextToWidth(true, "/home/user/pictures/holiday/beach.jpg", fm, 80);
  EXPECT_TRUE(path.endsWith("jpg")) << path.toStdString();
  EXPECT_EQ(ShortenTextToWidth(false, "ok", fm, 500), "ok");
}

TEST(Routines, FoldersFollowTheDataHome) {
  testsupport::TempDir d;
  setenv("XDG_DATA_HOME", (d / "share").c_str(), 1);
  const TViewerFolders f = ViewerFolders();
  const QString base = QString::fromStdString((d / "share").string()) + "/Brimova/BrimovaViewer/";
  EXPECT_EQ(f.ALocalAppDataFolder, base);
  EXPECT_EQ(f.AUserImagesFolder, base + "Images/");
  EXPECT_EQ(f.ANonBrimovaDomainFolder, base + "Images/nonbrimovadomain/");
  EXPECT_EQ(f.AIniFileName, base + "BrimovaViewer.ini");
  EXPECT_EQ(f.ACollectionsFileName, base + "Brimova.xml");
  EXPECT_TRUE(GetDesktopFolder().endsWith("/"));
  EXPECT_TRUE(ForceDirectories(f.ANonBrimovaDomainFolder));
  EXPECT_TRUE(fs::is_directory(d / "share" / "Brimova" / "BrimovaViewer" / "Images" / "nonbrimovadomain"));
  EXPECT_FALSE(ForceDirectories(""));
  // The temporary folder goes away with this test, so the variable must not keep pointing to it.
  unsetenv("XDG_DATA_HOME");
}

TEST(Routines, PlacementIsKeptOnTheScreen) {
  const QRect area(0, 0, 800, 600);
  struct Case {
    QRect in, out;
  } cases[] = {
      {{10, 10, 300, 200}, {10, 10, 300, 200}},
      {{-5000, 20, 300, 200}, {0, 20, 300, 200}},
      {{700, 550, 300, 200}, {500, 400, 300, 200}},
      {{0, 0, 4000, 3000}, {0, 0, 800, 600}},
  };
  // A window too large is cut to the area, and one that sticks out is moved with its size kept:
  // 800 - 300 = 500 and 600 - 200 = 400 in the third case.
  for (const auto& c : cases) EXPECT_EQ(TPJWdwState::KeepOnScreen(c.in, area), c.out);
}
