/*
 * Exercises TIniFile and StrToIntDef on real files, checking both the values returned and the
 * exact bytes stored. In most tests raw bytes are planted or a first setting is written, a
 * TIniFile reads or changes them, and the file is then read back without its help. No flush or
 * close stands between a write and that read, so a successful write must already be in the file.
 * Tests that write do so in a temporary folder of their own and share no state.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/platform/inifile.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Binary mode keeps line ends and zero bytes as stored. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The stream closes on return, so the bytes are in place before a
// TIniFile opens the path.
void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Counts the direct entries of the folder, subfolders included, without descending into them.
size_t FileCount(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(IniFile, ReadsASettingsFileWrittenOnWindows) {
  TIniFile ini(testsupport::TestData("app/BrimovaViewer.ini"));
  // The defaults passed here differ from the expected values, so a setting that was not found
  // cannot pass by luck.
  EXPECT_TRUE(ini.ReadBool("General", "Lock", false));
  EXPECT_EQ(ini.ReadInteger("General", "Theme", 0), 2);
  EXPECT_EQ(ini.ReadInteger("General", "MaxLevelSetting", 0), 3);
  EXPECT_EQ(ini.ReadInteger("General", "Thumbnail Size", 0), 1);   // key with a blank
  EXPECT_EQ(ini.ReadInteger("general", "THUMBNAIL SIZE", 0), 1);   // names ignore case
  EXPECT_EQ(ini.ReadInteger("Collections", "Index", 0), -1);
  EXPECT_EQ(ini.ReadInteger("Window", "Width", 0), 1176);
  EXPECT_EQ(ini.ReadInteger("Window", "Missing", 77), 77);
  EXPECT_EQ(ini.ReadInteger("Nowhere", "Index", 5), 5);
  EXPECT_TRUE(ini.SectionExists("window"));
  EXPECT_FALSE(ini.SectionExists("Options"));
  EXPECT_TRUE(ini.ValueExists("Collection", "index"));
  // Lock exists under General only; a key is looked up in its own section.
  EXPECT_FALSE(ini.ValueExists("Collection", "Lock"));
  // Names come back in file order and in the file's own spelling, not sorted.
  EXPECT_EQ(ini.ReadSection("General"), (std::vector<std::string>{"Lock", "Theme", "MaxLevelSetting", "Thumbnail Size"}));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Window", "Collection", "General", "Collections"}));
}

TEST(IniFile, IntegersAndBooleansReadAsTheProfileFunctionsDo) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},           {"-7", -7},          {"+8", 8},           {"$1F", 31},
      {"0x1f", 31},         {"$FFFFFFFF", -1},   {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},                {"2147483648", 99},  {"$100000000", 99},
      {"12a", 99},          {"", 99},            {"$", 99},           {"-", 99},
      {"true", 99},         {"1.5", 99},         {" 12 ", 12},
  };
  // 99 marks refused text. Hex may fill all 32 bits, so $FFFFFFFF wraps to -1 while $100000000
  // needs a 33rd bit and is refused. Decimal must fit a signed int: 2147483648 is one too many.
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, 99), c.expected) << c.text;

  TempDir dir;
  const fs::path f = dir / "b.ini";
  WriteAll(f, "[S]\nquoted=\"5\"\nyes=true\nzero=0\nhex=$10\nspaced =  3  \n");
  TIniFile ini(f);
  EXPECT_EQ(ini.ReadString("S", "quoted", ""), "5");  // surrounding quotes dropped
  EXPECT_EQ(ini.ReadInteger("S", "quoted", 0), 5);
  EXPECT_TRUE(ini.ReadBool("S", "yes", true));    // not a number: the default
  EXPECT_FALSE(ini.ReadBool("S", "yes", false));
  EXPECT_FALSE(ini.ReadBool("S", "zero", true));
  // $10 is 16, and a number other than zero reads as true.
  EXPECT_TRUE(ini.ReadBool("S", "hex", false));
  EXPECT_EQ(ini.ReadString("S", "spaced", ""), "3");
}

TEST(IniFile, WritesCrlfSectionsWithLiteralNames) {
  TempDir dir;
  const fs::path f = dir / "BrimovaViewer.ini";
  TIniFile ini(f);
  ASSERT_TRUE(ini.WriteBool("General", "Lock", false));
  ASSERT_TRUE(ini.WriteInteger("General", "Thumbnail Size", 2));
  ASSERT_TRUE(ini.WriteInteger("Collections", "Index", -1));
  ASSERT_TRUE(ini.WriteBool("General", "Lock", true));
  // The second write of Lock replaces its line where it stands, ahead of Thumbnail Size, instead
  // of adding another. A blank line parts the sections.
  EXPECT_EQ(ReadAll(f), "[General]\r\nLock=1\r\nThumbnail Size=2\r\n\r\n[Collections]\r\nIndex=-1\r\n");

  if (testsupport::HaveTool("python3")) {
    // An independent parser has to accept the file too. Python's configparser ignores the case of
    // key names, so the lower-case name finds the value.
    const auto r = testsupport::Run("python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                                    "c.read(sys.argv[1]); print(c['General']['thumbnail size'])\" " +
                                    testsupport::Quote(f.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "2\n");
  }
}

TEST(IniFile, WritesChangeOnlyTheirLineAndEveryWriterSeesTheOthers) {
  TempDir dir;
  const fs::path f = dir / "s.ini";
  WriteAll(f, "; kept comment\n[general]\nLOCK = 0\nTheme=4\n\n[Window]\nLeft=10\n");
  // Three owners write their own sections of one file, as the windows do at shut-down.
  TIniFile options(f), main(f), grid(f);
  ASSERT_TRUE(options.WriteBool("General", "Lock", true));
  ASSERT_TRUE(main.WriteInteger("Window", "Top", 20));
  ASSERT_TRUE(grid.WriteInteger("Collection", "Left", 5));
  // This object was opened before the other two wrote. If it saved from what it read at the start,
  // Top=20 and the Collection section would be lost.
  ASSERT_TRUE(options.WriteInteger("General", "MaxLevelSetting", 1));
  // The rewrite turns every line end into CRLF. Names already in the file keep their spelling, the
  // changed line loses the blanks around its equals sign, and new keys go after the last key of
  // their section, before the blank line.
  EXPECT_EQ(ReadAll(f),
            "; kept comment\r\n[general]\r\nLOCK=1\r\nTheme=4\r\nMaxLevelSetting=1\r\n\r\n[Window]\r\nLeft=10\r\nTop=20\r\n"
            "\r\n[Collection]\r\nLeft=5\r\n");
  EXPECT_EQ(main.ReadInteger("General", "Lock", 0), 1);
}

TEST(IniFile, EraseSectionAndDeleteKey) {
  TempDir dir;
  const fs::path f = dir / "e.ini";
  WriteAll(f, "[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n[a]\r\nx=9\r\n");
  TIniFile ini(f);
  EXPECT_EQ(ini.ReadInteger("A", "x", 0), 1);  // the first of duplicate sections counts
  ASSERT_TRUE(ini.DeleteKey("a", "X"));
  // The second section still holds x=9, but lookups stop at the first one of that name.
  EXPECT_FALSE(ini.ValueExists("A", "x"));
  EXPECT_TRUE(ini.ValueExists("A", "y"));
  ASSERT_TRUE(ini.DeleteKey("A", "y"));
  EXPECT_FALSE(ini.SectionExists("A"));  // a header without keys is no section
  ASSERT_TRUE(ini.EraseSection("A"));     // every copy goes, so the later duplicate does not resurface
  // Getting -5 shows that the x=9 of the duplicate is gone as well.
  EXPECT_EQ(ini.ReadInteger("A", "x", -5), -5);
  EXPECT_EQ(ReadAll(f), "[B]\r\nz=3\r\n");
  // Removing something that is not there counts as success.
  EXPECT_TRUE(ini.EraseSection("Nothing"));
  EXPECT_TRUE(ini.DeleteKey("B", "nothing"));
}

TEST(IniFile, TextEncodings) {
  TempDir dir;
  // Windows-1252 bytes, UTF-8, and UTF-16LE with its mark all read as the same text.
  const std::string files[] = {
      "[S]\r\nName=Caf\xE9\r\n",
      "[S]\r\nName=Caf\xC3\xA9\r\n",
      std::string("\xFF\xFE[\0S\0]\0\r\0\n\0N\0a\0m\0e\0=\0C\0a\0f\0\xE9\0\r\0\n\0", 34),
  };
  // The UTF-16 text needs its explicit length because a C string would end at the first zero byte:
  // 16 characters of two bytes plus the mark make 34.
  for (const std::string& bytes : files) {
    const fs::path f = dir / "enc.ini";
    WriteAll(f, bytes);
    TIniFile ini(f);
    EXPECT_EQ(ini.ReadString("S", "Name", ""), "Caf\xC3\xA9");
    // Adding a key rewrites the file, so the next read shows whether the accented name survived
    // that in each encoding.
    ASSERT_TRUE(ini.WriteString("S", "Other", "x"));
    EXPECT_EQ(ini.ReadString("S", "Name", ""), "Caf\xC3\xA9");
  }
  // A Windows-1252 file is written back in Windows-1252; text it cannot hold switches to UTF-16LE.
  const fs::path f = dir / "w.ini";
  TIniFile ini(f);
  ASSERT_TRUE(ini.WriteString("S", "Name", "Caf\xC3\xA9"));
  EXPECT_EQ(ReadAll(f), "[S]\r\nName=Caf\xE9\r\n");
  ASSERT_TRUE(ini.WriteString("S", "Kana", "\xE3\x81\x82"));
  // The mark FF FE, then the opening bracket as two bytes. The length of 4 keeps the zero byte in
  // the comparison.
  EXPECT_EQ(ReadAll(f).substr(0, 4), std::string("\xFF\xFE[\0", 4));
  EXPECT_EQ(ini.ReadString("S", "Kana", ""), "\xE3\x81\x82");
  // The name stored earlier as the single byte E9 has to be converted along with the switch.
  EXPECT_EQ(ini.ReadString("S", "Name", ""), "Caf\xC3\xA9");
}

TEST(IniFile, DamagedFilesNeverCrashAndKeepTheirOtherLines) {
  TempDir dir;
  const std::string damaged[] = {
      std::string("\0\0\xFF[\0]=\n", 8),
      "[",
      "[]\n=\n==\n[S\nk=v",
      "no section=1\n[S]\nk",
      std::string(100000, '['),
      "\xFF\xFE\x41",  // UTF-16 mark with an odd byte
      "\xEF\xBB\xBF[S]\nk=7",
  };
  for (const std::string& bytes : damaged) {
    const fs::path f = dir / "d.ini";
    WriteAll(f, bytes);
    TIniFile ini(f);
    (void)ini.ReadSections();
    (void)ini.ReadSection("S");
    EXPECT_EQ(ini.ReadInteger("Window", "Left", 3), 3);
    // However damaged the file is, it must still accept a new section and give the value back.
    ASSERT_TRUE(ini.WriteInteger("Window", "Left", 4));
    EXPECT_EQ(ini.ReadInteger("Window", "Left", 3), 4);
  }
  // Relies on the last entry of the list: its file is still there, now with a Window section
  // added. Reading 7 shows that the UTF-8 mark did not hide [S] and that the write kept k.
  TIniFile ini(dir / "d.ini");
  EXPECT_EQ(ini.ReadInteger("S", "k", 0), 7);
  TIniFile missing(dir / "none" / "x.ini");
  EXPECT_EQ(missing.ReadString("A", "b", "def"), "def");
  EXPECT_FALSE(missing.WriteString("A", "b", "c"));  // no folder: reported, not ignored
}

TEST(IniFile, RefusesWritesThatWouldBreakTheFile) {
  TempDir dir;
  const fs::path f = dir / "r.ini";
  TIniFile ini(f);
  ASSERT_TRUE(ini.WriteString("S", "k", "v"));
  const std::string before = ReadAll(f);
  // Written as it is, this value would start a section of its own. The names below would be
  // misread in a similar way: a=b would split at its first equals sign, and [k would look like a
  // header.
  EXPECT_FALSE(ini.WriteString("S", "k", "a\r\n[Evil]\r\nx=1"));
  EXPECT_FALSE(ini.WriteString("S", "a=b", "1"));
  EXPECT_FALSE(ini.WriteString("S]x", "k", "1"));
  EXPECT_FALSE(ini.WriteString("", "k", "1"));
  EXPECT_FALSE(ini.WriteString("S", "[k", "1"));
  EXPECT_EQ(ReadAll(f), before);
}

TEST(IniFile, AFailingSaveLeavesTheOldFile) {
  TempDir dir;
  const fs::path f = dir / "a.ini";
  TIniFile ini(f);
  ASSERT_TRUE(ini.WriteString("S", "k", "old"));
  const std::string before = ReadAll(f);
  // Limit the size of written files so that writing the new text fails part-way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Ignored, it lets the write over the limit fail with
  // an error that the code can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = ini.WriteString("S", "k", std::string(200, 'n'));
  // Restored before any check, so that neither a failed check nor the test's own output runs under
  // the 8-byte limit.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadAll(f), before);
  EXPECT_EQ(FileCount(dir.path()), 1u);  // no temporary file left behind
}
