/*
 * Exercises the table of image formats: its rows, the lookups by type and extension, the filter
 * texts, and the detection of a type from a stream's content or a file. The fixture brackets each
 * of its tests with a counted start-up and shut-down, while the lifecycle test winds that count
 * down by itself. Detection cases go through one helper that also checks that the stream position
 * comes back. Table rows, format modules and LZW hooks outlive a single test, so a test that
 * plants or clears one puts the former state back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "imageio/format_module.h"
#include "imageio/registry.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

// Start-up and shut-down are counted, so this pair nests inside any start-up made before the
// tests; the table may therefore live on from one test to the next, along with whatever a test
// leaves in it.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override { ImageIOInitialize(); }
  void TearDown() override { ImageIOFinalize(); }
};

// Pads with spaces up to padTo but never shortens: Bytes("GIF89a", 14) is the six letters and
// eight spaces, which lets a case sit exactly on a size guard.
std::vector<uint8_t> Bytes(const std::string& s, size_t padTo = 0) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (v.size() < padTo) v.resize(padTo, 0x20);
  return v;
}

// Starts detection at pos instead of 0, and checks on every call that the probes' reads leave the
// position where it was.
TIOFileType Detect(const std::vector<uint8_t>& data, int64_t pos = 0) {
  TMemoryStream ms(data);
  ms.SetPosition(pos);
  TIOFileType t = DetectStreamType(ms);
  EXPECT_EQ(ms.Position(), pos);
  return t;
}

}  // namespace

TEST_F(RegistryTest, BuiltInTableInOrder) {
  struct Expect {
    int type;
    const char* name;
    const char* exts;
    const char* suitable;
    TPreviewParams page;
    bool r, w;
  };
  const Expect rows[] = {
      {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", "tiff", 8, true, true},
      {2, "CompuServe Bitmap", "GIF", "gif", 16, true, true},
      {3, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", "jpeg", 4, true, true},
      {4, "PaintBrush", "PCX", "pcx", 64, true, true},
      {5, "Windows Bitmap", "BMP;DIB;RLE", "bmp", 32, true, true},
      {21, "Raw Bitmap", "", "", 0, true, true},
      {6, "Windows Icon", "ICO", "ico", 0, true, true},
      {7, "Windows Cursor", "CUR", "cur", 0, true, false},
      {8, "Portable Network Graphics", "PNG", "png", 128, true, true},
      {28, "DICOM Bitmap", "DCM;DIC;DICOM;V2", "dicom", 0, true, true},
      {9, "Windows Metafile", "WMF", "wmf", 0, true, false},
      {10, "Enhanced Windows Metafile", "EMF", "emf", 0, true, false},
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", "targa", 256, true, true},
      {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", "pxm", 0, true, true},
      {16, "Wireless Bitmap", "WBMP", "wbmp", 0, true, true},
      {13, "JPEG2000", "JP2", "jp2", 512, true, true},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", "j2k", 512, true, true},
      {17, "PostScript Level 2", "PS;EPS", "eps", 0, false, true},
      {18, "Adobe PDF", "PDF", "pdf", 0, false, true},
      {19, "Multipage PCX", "DCX", "dcx", 0, true, true},
      {20, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", "raw", 0, true, false},
      {24, "Photoshop PSD", "PSD;PSB", "psd", 0, true, true},
      {25, "Vectorial objects", "IEV", "iev", 0, true, true},
      {26, "Layers", "LYR", "lyr", 0, true, true},
      {27, "Layers and objects", "ALL", "all", 0, true, true},
      {29, "Microsoft HD Photo", "WDP;HDP;JXR", "hdp", 0, true, true},
  };
  TIEFileFormatList* list = FileFormats();
  ASSERT_NE(list, nullptr);
  // The HD Photo row comes last and exists only with WIC, so without it the first 25 rows still
  // match by index and the 26th is left out of the loop.
  const size_t expected = IsWicAvailable() ? 26 : 25;
  ASSERT_EQ(list->size(), expected);
  for (size_t i = 0; i < expected; ++i) {
    const TIEFileFormatInfo& row = *(*list)[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(row.FileType, rows[i].type);
    EXPECT_EQ(row.FullName, rows[i].name);
    EXPECT_EQ(row.Extensions, rows[i].exts);
    EXPECT_EQ(row.SuitableExtension, rows[i].suitable);
    EXPECT_EQ(row.DialogPage, rows[i].page);
    EXPECT_EQ(row.ReadFunction != nullptr, rows[i].r);
    EXPECT_EQ(row.WriteFunction != nullptr, rows[i].w);
    EXPECT_TRUE(row.InternalFormat);
    // An assertion that stops the test, because the pointer is called two lines further on.
    ASSERT_NE(row.TryFunction, nullptr);
    // Plain text that no row's own content test may claim; a test that answered true here would
    // take over every unknown stream.
    TMemoryStream ms(Bytes("anything at all"));
    EXPECT_FALSE(row.TryFunction(ms, row.FileType));
  }
  // The hdp lookup must follow the same condition as the row count above.
  EXPECT_EQ(FormatInfoByExtension("hdp") != nullptr, IsWicAvailable());
}

TEST_F(RegistryTest, LookupsByTypeAndExtension) {
  // Lookup ignores case and one leading dot, and finds any extension of a row, not just its first.
  for (const char* e : {".JPG", "jpg", "Jpg", "jpeg", ".jif"}) {
    ASSERT_NE(FormatInfoByExtension(e), nullptr) << e;
    EXPECT_EQ(FormatInfoByExtension(e)->FileType, ioJPEG) << e;
  }
  // The raw-bitmap row has no extension: an empty one must not find it.
  EXPECT_EQ(FormatInfoByExtension(""), nullptr);
  // With its dot taken off this is an empty extension, which must not match the raw-bitmap row
  // either.
  EXPECT_EQ(FormatInfoByExtension("."), nullptr);
  // One dot is dropped at most; the second stays part of the name and matches nothing.
  EXPECT_EQ(FormatInfoByExtension("..jpg"), nullptr);
  EXPECT_EQ(FormatInfoByExtension("win"), nullptr);
  EXPECT_EQ(FormatInfoByExtension("pix")->FileType, ioTGA);
  EXPECT_EQ(FormatInfoByExtension("XIF")->FileType, ioTIFF);

  // 15, 22 and 23 are video types: other calls in this test accept them, but they have no row in
  // the table.
  for (int t : {0, 15, 22, 23, 4096, -1}) EXPECT_EQ(FormatInfoByType(t), nullptr) << t;
  EXPECT_EQ(FormatInfoByType(21)->FullName, "Raw Bitmap");

  // The index counts from 0, so 5 is the sixth and last TIFF extension. An index past the end, a
  // negative one or an unknown type gives an empty string.
  EXPECT_EQ(FormatExtensionAt(1, 5), "XIF");
  EXPECT_EQ(FormatExtensionAt(1, 6), "");
  EXPECT_EQ(FormatExtensionAt(1, -1), "");
  EXPECT_EQ(FormatExtensionAt(4096, 0), "");
  EXPECT_EQ(FormatExtensionCount(21), 0);
  EXPECT_EQ(FormatExtensionCount(1), 6);
  EXPECT_EQ(FormatExtensionCount(20), 13);
  // The mask is in lower case although the row stores its extensions in capitals.
  EXPECT_EQ(FormatExtensionMask(1), "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
  EXPECT_EQ(FormatExtensionMask(21), "");
  EXPECT_EQ(FormatExtensionMask(15), "");

  // The type is 0 when no extension matches. The MPEG and WMV extensions give 23 and 22 without a
  // table row, while avi gives 0 here and yet matches type 15 in the check further down.
  const std::map<std::string, int> byExt = {
      {".avi", 0}, {"avi", 0}, {".mpe", 23}, {"mpg", 23}, {".MPEG", 23}, {".wmv", 22}, {"WMV", 22},
      {".tif", 1}, {"dcm", 28}, {".nef", 20}, {".psb", 24}, {"", 0},   {".xyz", 0},  {".win", 0}};
  for (const auto& [ext, type] : byExt) EXPECT_EQ(FileTypeByExtension(ext), type) << ext;

  EXPECT_TRUE(ExtensionMatchesType("a/b/pic.TIFF", 1));
  EXPECT_TRUE(ExtensionMatchesType("clip.avi", 15));
  EXPECT_TRUE(ExtensionMatchesType("clip.mpeg", 23));
  EXPECT_FALSE(ExtensionMatchesType("clip.wmv", 23));
  EXPECT_TRUE(ExtensionMatchesType("clip.wmv", 22));
  EXPECT_FALSE(ExtensionMatchesType("pic.jpg", 1));
  // A name without extension must not match type 21, whose extension list is empty too.
  EXPECT_FALSE(ExtensionMatchesType("noext", 21));
  // For a type that has no row the answer is false whatever the name looks like.
  for (const char* n : {"x.tif", "x", "x.jpg", "x."}) EXPECT_FALSE(ExtensionMatchesType(n, 4096)) << n;

  // The second argument admits video: x.MPG counts only because it is true. It does not help
  // x.pdf, whose row has no reader.
  EXPECT_TRUE(HasRegisteredReader("x.png", false));
  EXPECT_FALSE(HasRegisteredReader("x.pdf", true));  // written only
  EXPECT_FALSE(HasRegisteredReader("x.avi", false));
  EXPECT_TRUE(HasRegisteredReader("x.MPG", true));
  EXPECT_FALSE(HasRegisteredReader("x", true));
}

TEST_F(RegistryTest, FilterTexts) {
  // The three flags are reading, writing and video. Rows appear in table order, which is why the
  // text starts with the TIFF extensions.
  std::string rd = FormatFilterText(true, false, false);
  EXPECT_EQ(rd.rfind("*.tif;*.tiff;", 0), 0u) << rd;
  EXPECT_EQ(rd.find("*.eps"), std::string::npos);
  // The semicolon is part of the search: without it "*.ps" would also be found inside "*.psd",
  // which can be read.
  EXPECT_EQ(rd.find("*.ps;"), std::string::npos);
  EXPECT_NE(rd.find("*.cur;"), std::string::npos);
  // The raw-bitmap row has no extensions and must add nothing, not even a separator, so neither a
  // trailing nor a doubled semicolon may appear.
  EXPECT_NE(rd.back(), ';');
  EXPECT_EQ(rd.find(";;"), std::string::npos);

  std::string wr = FormatFilterText(false, true, false);
  // Formats that can only be read; for Camera RAW its first extension is enough to show that the
  // row was left out.
  for (const char* no : {"*.cur", "*.wmf", "*.emf", "*.crw"}) EXPECT_EQ(wr.find(no), std::string::npos) << no;
  EXPECT_NE(wr.find("*.pdf"), std::string::npos);

  // Reading or writing: the union of both.
  std::string both = FormatFilterText(true, true, false);
  EXPECT_NE(both.find("*.cur"), std::string::npos);
  EXPECT_NE(both.find("*.pdf"), std::string::npos);

  // Video extensions follow the table's own. For reading there are five of them, for writing only
  // avi.
  EXPECT_EQ(FormatFilterText(true, false, true), rd + ";*.avi;*.mpe;*.mpg;*.mpeg;*.wmv");
  EXPECT_EQ(FormatFilterText(false, true, true), wr + ";*.avi");
  EXPECT_EQ(FormatFilterText(false, false, false), "");
  // With neither reading nor writing asked for, the video flag still gives the avi mask, and
  // without a leading semicolon.
  EXPECT_EQ(FormatFilterText(false, false, true), "*.avi");
}

TEST_F(RegistryTest, AddRemoveAndGifCapability) {
  size_t n = FileFormats()->size();
  // Removing a type that has no row is a no-op.
  RemoveFileFormat(4096);
  EXPECT_EQ(FileFormats()->size(), n);

  // The fourth argument, the suitable extension, is empty, so the row takes the first of its list,
  // ABC, as checked below. The table takes ownership of the row.
  auto row = std::make_unique<TIEFileFormatInfo>(4096, "Test", "ABC;DEF", "", false, 0, IEPlaceholderRead,
                                                 nullptr, nullptr);
  AddFileFormat(std::move(row));
  ASSERT_EQ(FileFormats()->size(), n + 1);
  EXPECT_EQ(FormatInfoByType(4096)->SuitableExtension, "ABC");
  EXPECT_EQ(FormatInfoByExtension(".def")->FileType, 4096);
  RemoveFileFormat(4096);
  EXPECT_EQ(FormatInfoByType(4096), nullptr);
  EXPECT_EQ(FileFormats()->size(), n);

  TIEImageGlobalSettings& g = IEGlobalSettings();
  // The hooks are global settings; they are kept here and put back below, or later GIF tests would
  // find them cleared.
  auto keepD = g.DefGIF_LZWDECOMPFUNC;
  auto keepC = g.DefGIF_LZWCOMPFUNC;
  g.DefGIF_LZWDECOMPFUNC = nullptr;
  g.DefGIF_LZWCOMPFUNC = nullptr;
  // The GIF row does not follow the hooks by itself. This call derives its reader from the
  // decompressor and its writer from the compressor, each on its own.
  UpdateGifCapability();
  EXPECT_EQ(FormatInfoByType(ioGIF)->ReadFunction, nullptr);
  EXPECT_EQ(FormatInfoByType(ioGIF)->WriteFunction, nullptr);
  EXPECT_FALSE(HasRegisteredReader("a.gif", false));
  // Only the decompressor is back, so the row must read but still not write.
  g.DefGIF_LZWDECOMPFUNC = [](TStream&, int, int, bool, uint8_t*) { return true; };
  UpdateGifCapability();
  EXPECT_NE(FormatInfoByType(ioGIF)->ReadFunction, nullptr);
  EXPECT_EQ(FormatInfoByType(ioGIF)->WriteFunction, nullptr);
  g.DefGIF_LZWDECOMPFUNC = keepD;
  g.DefGIF_LZWCOMPFUNC = keepC;
  // Restore the row as set-up made it, for the other tests.
  FormatInfoByType(ioGIF)->ReadFunction = IEPlaceholderRead;
  FormatInfoByType(ioGIF)->WriteFunction = IEPlaceholderWrite;
}

TEST(RegistryLifecycle, CountedStartUpAndShutDown) {
  // The area's global environments started the core: count from zero here, and put the count
  // back at the end.
  int started = 0;
  // Shuts down until the table is gone and remembers how many calls that took. The bound of 100
  // ends the loop should the table never go away.
  for (; started < 100 && FileFormats(); ++started) ImageIOFinalize();
  EXPECT_EQ(FileFormats(), nullptr);
  ImageIOInitialize();
  ImageIOInitialize();
  ASSERT_NE(FileFormats(), nullptr);
  EXPECT_NE(IEGlobalSettings().DefTIFF_LZWDECOMPFUNC, nullptr);
  EXPECT_NE(IEGlobalSettings().DefTIFF_LZWCOMPFUNC, nullptr);
  EXPECT_NE(IEGlobalSettings().ConvertColorFunction, nullptr);
  // Comparing the pointer after the first shut-down shows that the table was kept, not torn down
  // and built again.
  TIEFileFormatList* first = FileFormats();
  ImageIOFinalize();
  EXPECT_EQ(FileFormats(), first);  // only the last shut-down acts
  EXPECT_NE(IEGlobalSettings().DefGIF_LZWDECOMPFUNC, nullptr);
  ImageIOFinalize();
  EXPECT_EQ(FileFormats(), nullptr);
  EXPECT_EQ(IEGlobalSettings().DefTIFF_LZWDECOMPFUNC, nullptr);
  EXPECT_EQ(IEGlobalSettings().DefGIF_LZWDECOMPFUNC, nullptr);
  // The count must not drop below zero here, or the start-ups in the last line would leave it
  // short.
  ImageIOFinalize();  // one too many is harmless
  EXPECT_EQ(FormatInfoByType(1), nullptr);
  // Without a table only the video extensions remain, and the text must not begin with a
  // semicolon.
  EXPECT_EQ(FormatFilterText(true, true, true), "*.avi;*.mpe;*.mpg;*.mpeg;*.wmv");
  // Gives back exactly the start-ups taken off by the first loop, so that later tests find the
  // library running.
  for (int i = 0; i < started; ++i) ImageIOInitialize();
}

// A planted descriptor is the registry's own copy (the caller's may go away), and planting
// again over it keeps a descriptor handed out before readable; the built-in one comes back.
TEST_F(RegistryTest, PlantedModulesAreCopiesThatStayReadable) {
  const TIEFormatModule* builtIn = FormatModule(ioPCX);
  ASSERT_NE(builtIn, nullptr);
  // A copy by value: the pointer above leads into the registry, whose slot the plants below
  // overwrite.
  const TIEFormatModule keep = *builtIn;
  const TIEFormatModule* planted = nullptr;
  {
    TIEFormatModule fake;
    fake.FileType = ioPCX;
    fake.IsStream = [](TStream&) { return false; };
    // Installing returns the descriptor that was there before, which is how the icon test further
    // down restores its modules.
    const TIEFormatModule old = InstallFormatModule(fake);
    EXPECT_EQ(old.Read, keep.Read);
    planted = FormatModule(ioPCX);
    ASSERT_NE(planted, nullptr);
    // The registry must hand out its own storage, since fake dies at the end of this block.
    EXPECT_NE(planted, &fake);
  }
  // Read after fake is gone. Its Read was never set, so null shows that the whole descriptor was
  // replaced and not merged with the built-in one.
  EXPECT_EQ(planted->Read, nullptr);
  TIEFormatModule second;
  second.FileType = ioPCX;
  second.Read = keep.Read;
  InstallFormatModule(second);
  EXPECT_EQ(planted->Read, keep.Read);  // the same slot, now holding the second plant
  EXPECT_EQ(FormatModule(ioPCX), planted);
  RemoveFormatModule(ioPCX);
  EXPECT_EQ(FormatModule(ioPCX), nullptr);
  // PCX must have its module again before the test ends, because modules are shared with the tests
  // that follow.
  InstallFormatModule(keep);
  ASSERT_NE(FormatModule(ioPCX), nullptr);
  EXPECT_EQ(FormatModule(ioPCX)->IsStream, keep.IsStream);
}

// Each fixed-header probe, with the size guards counted from the start position.
TEST_F(RegistryTest, HeaderProbesAndTheirGuards) {
  // The length is given because the text holds NUL bytes; built from the bare literal, the string
  // would end after four letters.
  std::string jfifHdr("JFIF\0\0\0\0\x05\0\0\0", 12);
  std::string tiffHdr("TIFF\0\0\0\0\x05\0\0\0", 12);
  std::string pcx2Hdr("PCX2\0\0\0\0\x05\0\0\0", 12);
  std::string pcxOld("PCX\0", 4);
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    int type;
  };
  // Many cases come in pairs around a guard: 14 bytes pass for GIF and 13 do not, 15 and 14 for
  // BM, 129 and 128 for the PCX magic, 13 and 12 for the JFIF header.
  std::vector<Case> cases = {
      {"jfif header", Bytes(jfifHdr + "x"), 3},
      {"jfif header, 12 bytes", Bytes(jfifHdr), 0},
      {"JFIF without NUL", Bytes("JFIFx0000000000"), 0},
      {"gif 14", Bytes("GIF89a", 14), 2},
      {"gif 13", Bytes("GIF89a", 13), 0},
      {"pcx2", Bytes(pcx2Hdr + "x"), 4},
      {"old pcx 5", Bytes(pcxOld + "x"), 4},
      {"old pcx 4", Bytes(pcxOld), 0},
      {"bm 15", Bytes("BM", 15), 5},
      {"bm 14", Bytes("BM", 14), 0},
      {"pcx magic 129", Bytes("\x0a\x05", 129), 4},
      {"pcx magic 128", Bytes("\x0a\x05", 128), 0},
      {"pcx magic version 6", Bytes("\x0a\x06", 200), 0},
      {"tiff header", Bytes(tiffHdr + "x"), 1},
      {"avi", Bytes(std::string("RIFF\x10\0\0\0AVI LIST", 16)), 15},
      {"riff wave", Bytes(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), 0},
      {"iev 1", Bytes("IEV1"), 25},
      {"iev U", Bytes("IEVU...."), 25},
      {"iev V", Bytes("IEVV...."), 0},
      {"iev short", Bytes("IEV"), 0},
      {"empty", {}, 0},
      {"text", Bytes("\n\x01hello, this is not an image", 300), 4},  // the weak PCX probe
      {"plain text", Bytes("hello, this is not an image", 300), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(c.data), c.type);
    // The same bytes after 7 bytes of something else, detected from there.
    std::vector<uint8_t> shifted(7, 0xEE);
    shifted.insert(shifted.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(Detect(shifted, 7), c.type);
  }
  // A short tail after a long stream: only the bytes from the position count.
  std::vector<uint8_t> tail(1000, 0);
  // From 990 only 10 of the 1000 bytes are left, too few for GIF's 14. From 986 exactly 14 are
  // left, so the same signature is accepted.
  std::memcpy(tail.data() + 990, "GIF89a", 6);
  EXPECT_EQ(Detect(tail, 990), 0);
  std::memcpy(tail.data() + 986, "GIF89a", 6);
  EXPECT_EQ(Detect(tail, 986), 2);
  // Four bytes remain from 996, fewer than the 15 that BM needs.
  std::memcpy(tail.data() + 996, "BM", 2);
  EXPECT_EQ(Detect(tail, 996), 0);
}

namespace {
// Records of the last TryAlways call, read by the row test below; the call counter has to be
// cleared before use.
int gTryCalls = 0;
int64_t gTryPos = -1;
int gTryFormat = 0;
bool TryAlways(TStream& s, int fmt) {
  ++gTryCalls;
  gTryPos = s.Position();
  gTryFormat = fmt;
  uint8_t b[64];
  s.Read(b, sizeof b);  // detection must put the position back
  return true;
}
// Accepts 0 0 1 0 and 0 0 2 0, the starts of an icon and of a cursor file. A stream of fewer than
// four bytes fails on the read count.
bool TryIconMagic(TStream& s, int) {
  uint8_t b[4] = {};
  return s.Read(b, 4) == 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0;
}
// Holds valid bytes but fails on each read, to show that detection answers 0 and lets no exception
// out.
class ThrowingStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
  int64_t Read(void*, int64_t) override { throw EReadError("broken device"); }
};
// A stream of 4 GiB + 13 bytes that starts "GIF89a" (nothing is stored).
class HugeStream : public TStream {
public:
  int64_t Read(void* buffer, int64_t count) override {
    static const char head[] = "GIF89a";
    // Clamped to what is left, and to 0 when the position was moved past the end, since Seek
    // bounds only the lower side.
    int64_t n = std::max<int64_t>(0, std::min(count, kSize - pos_));
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) out[i] = pos_ + i < 6 ? uint8_t(head[pos_ + i]) : 0;
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos_ : kSize;
    pos_ = std::max<int64_t>(0, base + offset);
    return pos_;
  }
  int64_t Size() override { return kSize; }
  // Cut to 32 bits this size would be 13, one byte less than the GIF guard wants, so a narrowed
  // size makes detection fail.
  static constexpr int64_t kSize = (int64_t(1) << 32) + 13;

private:
  int64_t pos_ = 0;
};
}  // namespace

// Sizes above 4 GiB must not wrap into a small one that fails the guards.
TEST_F(RegistryTest, HugeStreamsKeepTheirSize) {
  HugeStream s;
  EXPECT_EQ(DetectStreamType(s), ioGIF);
  EXPECT_EQ(s.Position(), 0);
}

// Row tests run after every built-in probe, in list order, from the start position.
TEST_F(RegistryTest, RowTestsRunLastAndPositionIsRestored) {
  // TryAlways accepts anything, so each stream that gets as far as the row tests ends up as type
  // 4096.
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(4096, "Any", "ANY", "any", true, 0, IEPlaceholderRead,
                                                    nullptr, TryAlways));
  gTryCalls = 0;
  EXPECT_EQ(Detect(Bytes("BM", 40)), ioBMP);  // decided before the row tests
  EXPECT_EQ(gTryCalls, 0);
  std::vector<uint8_t> other(7, 0x11);
  auto junk = Bytes("nothing known here", 100);
  other.insert(other.end(), junk.begin(), junk.end());
  EXPECT_EQ(Detect(other, 7), 4096);
  EXPECT_EQ(gTryCalls, 1);
  // The row test must see the stream at the start position, 7, even though the built-in probes
  // have read from it before.
  EXPECT_EQ(gTryPos, 7);
  EXPECT_EQ(gTryFormat, 4096);
  RemoveFileFormat(4096);

  // The content is a proper GIF start of enough bytes, so the 0 comes from the failing read alone.
  ThrowingStream ts(Bytes("GIF89a", 50));
  EXPECT_EQ(DetectStreamType(ts), 0);
}

// Real JPEGs must pass every earlier probe; until the JPEG module lands they are not recognised.
TEST_F(RegistryTest, RealJpegsAreNotTakenByWeakProbes) {
  auto files = testsupport::CorpusFiles({".jpg", ".jpeg"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  size_t n = 0;
  for (const auto& f : files) {
    // Looks at no more than 60 files, which keeps the run short on a large corpus.
    if (++n > 60) break;
    auto bytes = testsupport::ReadFileBytes(f);
    // Skips files that carry the extension but do not start with FF D8, the JPEG start marker.
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8) continue;
    TIOFileType t = Detect(bytes);
    EXPECT_TRUE(t == 0 || t == ioJPEG) << f << " -> " << t;
  }
}

TEST_F(RegistryTest, DetectFileTypeCombinesContentAndExtension) {
  TempDir dir;
  // The same GIF bytes go under three names, so the differing answers below come from the name and
  // the second argument alone.
  auto gif = Bytes("GIF89a", 64);
  testsupport::WriteFileBytes(dir / "a.gif", gif);
  testsupport::WriteFileBytes(dir / "photo.jpg", gif);
  testsupport::WriteFileBytes(dir / "noext", gif);
  testsupport::WriteFileBytes(dir / "junk.jpg", Bytes("not an image", 64));
  std::filesystem::create_directory(dir / "folder.gif");

  EXPECT_EQ(DetectFileType("", false), 0);
  EXPECT_EQ(DetectFileType(dir / "missing.gif", false), 0);
  // A folder is refused even though its name ends in a known extension.
  EXPECT_EQ(DetectFileType(dir / "folder.gif", false), 0);
  EXPECT_EQ(DetectFileType(dir / "a.gif", true), ioGIF);
  EXPECT_EQ(DetectFileType(dir / "photo.jpg", false), ioGIF);
  // With the second argument true the extension has to agree with the content; GIF bytes under
  // .jpg then give 0 instead of either type.
  EXPECT_EQ(DetectFileType(dir / "photo.jpg", true), 0);
  EXPECT_EQ(DetectFileType(dir / "noext", false), ioGIF);
  EXPECT_EQ(DetectFileType(dir / "noext", true), 0);
  // The extension alone never names a built-in type.
  EXPECT_EQ(DetectFileType(dir / "junk.jpg", false), 0);
  EXPECT_EQ(DetectFileType(dir / "junk.jpg", true), 0);

  // An external row decides by extension whatever the content says.
  AddFileFormat(std::make_unique<TIEFileFormatInfo>(4096, "Ext", "XYZ", "xyz", false, 0, IEPlaceholderRead,
                                                    nullptr, nullptr));
  testsupport::WriteFileBytes(dir / "g.xyz", gif);
  EXPECT_EQ(DetectFileType(dir / "g.xyz", true), 4096);
  RemoveFileFormat(4096);

  // None of these files was written, so the count cannot come from content: 1 for an image
  // extension, 0 for an unknown one and for video.
  EXPECT_EQ(FileFrameCount(dir / "a.bmp"), 1);  // by extension only
  EXPECT_EQ(FileFrameCount(dir / "a.xyz"), 0);
  EXPECT_EQ(FileFrameCount(dir / "a.avi"), 0);
}

// Icons and cursors may carry each other's extension, but no other one.
TEST_F(RegistryTest, IconCursorExtensionSwapOnlyBetweenThem) {
  // Stand-in content tests so that the rule can be seen before the icon module lands, planted
  // as modules so that detection asks them in their place: ahead of the Targa test, whose
  // header check these bytes pass as well.
  TIEFormatModule fakeIco, fakeCur;
  fakeIco.FileType = ioICO;
  fakeIco.IsStream = [](TStream& s) {
    uint8_t b[4] = {};
    return s.Read(b, 4) == 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0;
  };
  fakeCur.FileType = ioCUR;
  // This test takes both magics, so it would accept the icon bytes below as well; the ico test
  // takes only the first.
  fakeCur.IsStream = [](TStream& s) { return TryIconMagic(s, ioCUR); };
  const TIEFormatModule keepIco = InstallFormatModule(fakeIco), keepCur = InstallFormatModule(fakeCur);
  TempDir dir;
  // The start of an icon: 0 0, then 1 0 for the kind and 1 0 for one image, padded to 64 bytes.
  auto icon = Bytes(std::string("\0\0\1\0\1\0", 6), 64);
  for (const char* n : {"icon.ico", "icon.cur", "photo.png", "photo.jpg"})
    testsupport::WriteFileBytes(dir / n, icon);
  EXPECT_EQ(DetectFileType(dir / "icon.ico", true), ioICO);
  // Icon content under .cur is reported as a cursor: within this pair the extension decides.
  EXPECT_EQ(DetectFileType(dir / "icon.cur", true), ioCUR);
  EXPECT_EQ(DetectFileType(dir / "photo.png", true), 0);
  EXPECT_EQ(DetectFileType(dir / "photo.jpg", true), 0);
  EXPECT_EQ(DetectFileType(dir / "photo.png", false), ioICO);
  // A returned descriptor of another type means that nothing was planted before, so the module is
  // removed instead of being reinstalled.
  if (keepIco.FileType == ioICO)
    InstallFormatModule(keepIco);
  else
    RemoveFormatModule(ioICO);
  if (keepCur.FileType == ioCUR)
    InstallFormatModule(keepCur);
  else
    RemoveFormatModule(ioCUR);
}

// Files made by ImageMagick: every format we recognise must agree with identify; the others
// are not recognised yet (they join as their modules land).
TEST_F(RegistryTest, AgreesWithIdentify) {
  if (!testsupport::HaveTool("convert") || !testsupport::HaveTool("identify")) GTEST_SKIP();
  TempDir dir;
  // Maps the names printed by identify to type numbers; several names can share one type, as PPM,
  // PGM and PBM do.
  const std::map<std::string, int> byMagick = {
      {"GIF", 2}, {"PNG", 8}, {"BMP", 5}, {"BMP3", 5}, {"PCX", 4},  {"TGA", 11}, {"PPM", 12}, {"PGM", 12},
      {"PBM", 12}, {"TIFF", 1}, {"JPEG", 3}, {"PSD", 24}, {"JP2", 13}, {"ICO", 6}, {"DCX", 19}};
  const char* exts[] = {"gif", "png", "bmp", "pcx", "tga", "ppm", "pgm", "pbm", "tif", "jpg", "psd", "ico"};
  int recognised = 0;
  for (const char* e : exts) {
    auto f = dir / (std::string("rose.") + e);
    std::string extra = std::string(e) == "ico" ? " -resize 32x32" : "";
    auto r = testsupport::Run("convert rose:" + extra + " " + testsupport::Quote(f.string()));
    // A format that this ImageMagick cannot write is passed over, not counted as a failure.
    if (r.exitCode != 0) continue;
    // The [0] limits identify to the first image, and the line below keeps only the first line of
    // its output.
    auto id = testsupport::Run("identify -format '%m\\n' " + testsupport::Quote(f.string() + "[0]"));
    std::string m = id.output.substr(0, id.output.find('\n'));
    TIOFileType t = DetectFileType(f, false);
    SCOPED_TRACE(f.string() + " identify=" + m);
    if (t != 0) {
      ++recognised;
      ASSERT_TRUE(byMagick.count(m));
      EXPECT_EQ(t, byMagick.at(m));
      // The file has its proper extension, so asking for agreement with it must not change the
      // answer.
      EXPECT_EQ(DetectFileType(f, true), t);
    }
  }
  EXPECT_GE(recognised, 3);  // GIF, BMP and PCX have no module-owned test
}
