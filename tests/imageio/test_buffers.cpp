// Loading from memory, moving through the pages of a file, and the image as text.
#include <gtest/gtest.h>

#include <sstream>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// GoogleTest calls SetUp before the first test and TearDown after the last one, so the tests here
// use the library without setting it up themselves.
class Env : public ::testing::Environment {
  void SetUp() override { ImageIOInitialize(); }
  void TearDown() override { ImageIOFinalize(); }
};
// The variable exists so that registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the Env object, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

void Fill(TIEBitmap& b, int w, int h, TRGB c) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = c;
}

// Splits at CR LF and drops the terminators, so "a\r\nb\r\n" gives "a" and "b", and empty text
// gives no lines. An unterminated tail is reported as a failure and left out of the result.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find("\r\n", p);
    EXPECT_NE(e, std::string::npos) << "line without CR LF";
    // EXPECT_NE does not leave the function. Without this break, e + 2 would wrap round to 1 and
    // the loop would scan the text again without end.
    if (e == std::string::npos) break;
    out.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  return out;
}

// Takes the whole buffer whatever the stream position is, so it can be called straight after a
// save.
std::string Text(TMemoryStream& ms) { return std::string(ms.Bytes().begin(), ms.Bytes().end()); }

}  // namespace

TEST(Buffers, LoadFromBuffer) {
  TempDir dir;
  TImageIO maker;
  Fill(*maker.IEBitmap(), 7, 3, {10, 20, 30});
  TMemoryStream jpg, tif;
  maker.SaveToStream(jpg, ioJPEG);
  maker.SaveToStream(tif, ioTIFF);
  struct Case {
    TMemoryStream* data;
    int format, type;
  } cases[] = {{&jpg, 0, ioJPEG}, {&jpg, ioJPEG, ioJPEG}, {&tif, 0, ioTIFF}, {&tif, ioTIFF, ioTIFF}};
  // Format 0 leaves the type to be detected from the bytes, otherwise the given format is used.
  // Each case gets a new object, so type and width cannot be left over from the case before.
  for (const Case& c : cases) {
    TImageIO io;
    EXPECT_TRUE(io.LoadFromBuffer(c.data->Memory(), c.data->Size(), c.format));
    EXPECT_EQ(io.Params().FileType, c.type);
    EXPECT_EQ(io.IEBitmap()->Width(), 7);
  }
  // Wrong type, and no data at all (Aborting, no finish step).
  TImageIO io;
  // An explicit format is not replaced by detection: JPEG bytes declared as TIFF are refused.
  EXPECT_FALSE(io.LoadFromBuffer(jpg.Memory(), jpg.Size(), ioTIFF));
  EXPECT_TRUE(io.Aborting);
  int finishes = 0;
  io.OnFinishWork = [&](void*) { ++finishes; };
  // Cleared before each call, so that a true value afterwards comes from that call. The two calls
  // cover a null pointer with a size and a valid pointer with size 0.
  io.Aborting = false;
  EXPECT_FALSE(io.LoadFromBuffer(nullptr, 100));
  EXPECT_TRUE(io.Aborting);
  io.Aborting = false;
  EXPECT_FALSE(io.LoadFromBuffer(jpg.Memory(), 0));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(finishes, 0);
}

TEST(Buffers, SeekThroughPages) {
  TempDir dir;
  const fs::path f = dir / "three.tif";
  // The pages are 4, 5 and 6 pixels wide, so the width tells which page was really decoded: index
  // i has width 4 + i.
  ASSERT_EQ(testsupport::Run("convert -size 4x4 xc:red -size 5x5 xc:green -size 6x6 xc:blue " + Quote(f.string()))
                .exitCode,
            0);
  TImageIO io;
  int finishes = 0;
  io.OnFinishWork = [&](void*) { ++finishes; };
  ASSERT_TRUE(io.LoadFromFile(f));
  EXPECT_EQ(io.Params().ImageCount(), 3);
  // Seek returns the zero-based index it ends on. With no name passed it goes on with the file
  // loaded before.
  EXPECT_EQ(io.Seek(ieioSeekNext), 1);
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  EXPECT_EQ(io.Seek(ieioSeekLast), 2);
  EXPECT_EQ(io.IEBitmap()->Width(), 6);
  // On the last page Next stays, and without a name nothing is reloaded.
  finishes = 0;
  EXPECT_EQ(io.Seek(ieioSeekNext), 2);
  EXPECT_EQ(finishes, 0);
  // A name given reloads even the same index.
  EXPECT_EQ(io.Seek(ieioSeekNext, f), 2);
  // The index was 2 before and after, so only the finish count shows that the page was loaded
  // again.
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(io.Seek(ieioSeekPrior), 1);
  EXPECT_EQ(io.Seek(ieioSeekFirst), 0);
  EXPECT_EQ(io.IEBitmap()->Width(), 4);
  EXPECT_EQ(io.Seek(ieioSeekPrior), 0);

  // Nothing counted yet: never an index below 0.
  TImageIO fresh;
  // With an image count of 0, the last index would come out as 0 - 1 = -1; the result has to stay
  // at 0.
  EXPECT_EQ(fresh.Seek(ieioSeekLast), 0);
  EXPECT_EQ(fresh.Seek(ieioSeekNext), 0);
  EXPECT_EQ(fresh.Params().ImageIndex(), 0);
}

TEST(TextExport, Base64RoundTripAndPeer) {
  TempDir dir;
  TImageIO io;
  Fill(*io.IEBitmap(), 40, 30, {200, 100, 50});
  TMemoryStream image;
  io.SaveToStream(image, ioTIFF);
  const fs::path txt = dir / "img.txt";
  io.SaveToText(txt, ioTIFF, ietfBase64);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params().FileName, txt.string());

  const auto text = testsupport::ReadFileBytes(txt);
  std::vector<std::string> lines = Lines(std::string(text.begin(), text.end()));
  ASSERT_GT(lines.size(), 2u);
  // Only the last line may be shorter. A full line of 76 characters carries 57 bytes, since 4
  // characters encode 3 bytes.
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u);
  EXPECT_LE(lines.back().size(), 76u);
  testsupport::WriteFileBytes(dir / "ref.tif", image.Bytes());
  // An outside decoder checks the text, so a mistake shared by the library's own writer and reader
  // cannot hide. The CRs are removed first because base64 -d accepts line feeds but not CRs. The
  // comparison relies on two saves of the same image giving identical bytes.
  EXPECT_EQ(testsupport::Run("tr -d '\\r' < " + Quote(txt.string()) + " | base64 -d | cmp - " +
                             Quote((dir / "ref.tif").string()))
                .exitCode,
            0);

  TImageIO back;
  EXPECT_TRUE(back.LoadFromText(txt, ietfBase64));
  EXPECT_EQ(back.Params().FileType, ioTIFF);
  EXPECT_EQ(back.IEBitmap()->Width(), 40);

  // The two failures are reported differently: this call throws, while the undecodable Base64
  // below returns false and sets Aborting.
  EXPECT_THROW(back.LoadFromText(txt, ietfHex), EIEException);
  TMemoryStream junk;
  junk.WriteString("not base64 at all!");
  // Writing leaves the position at the end, so the stream is rewound to let the load see the text.
  junk.SetPosition(0);
  EXPECT_FALSE(back.LoadFromText(junk, ietfBase64));
  EXPECT_TRUE(back.Aborting);
}

// Pascal source that compiles, and a hex list whose bytes are the image's.
TEST(TextExport, PascalAndHex) {
  TempDir dir;
  TImageIO io;
  Fill(*io.IEBitmap(), 5, 5, {0, 0, 0});
  TMemoryStream image;
  io.SaveToStream(image, ioJPEG);
  // The size comes from a separate binary save, and both text forms must state the same number.
  const size_t n = image.Bytes().size();

  io.Params().FileName = "/some/folder/a.b.jpg";  // the identifier comes from the base name
  TMemoryStream pas;
  io.SaveToText(pas, ioJPEG, ietfPascal);
  ASSERT_FALSE(io.Aborting);
  std::vector<std::string> lines = Lines(Text(pas));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "const");
  EXPECT_EQ(lines[1], "  a_b_jpg_Size = " + std::to_string(n) + ";");
  EXPECT_EQ(lines[2], "  a_b_jpg : array [0..a_b_jpg_Size - 1] of byte = (");
  EXPECT_EQ(lines.back().substr(lines.back().size() - 2), ");");
  // The first three lines are the header, so the data starts at index 3.
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 5), "    $");
  if (testsupport::HaveTool("fpc")) {
    // The export is only a const section, so it is wrapped in a unit, whose name must match the
    // file name imgdata.pas. Compiling also proves the element count, as the array bounds are
    // fixed by the size constant.
    const std::string unit = "unit imgdata;\ninterface\n" + Text(pas) + "implementation\nend.\n";
    testsupport::WriteFileBytes(dir / "imgdata.pas", std::vector<uint8_t>(unit.begin(), unit.end()));
    auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && fpc -v0 imgdata.pas");
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }

  TMemoryStream hex;
  io.SaveToText(hex, ioJPEG, ietfHex);
  lines = Lines(Text(hex));
  EXPECT_EQ(lines[0], "// Size=" + std::to_string(n));
  std::string bytes;
  for (size_t i = 1; i < lines.size(); ++i) bytes += lines[i];
  EXPECT_NE(bytes.back(), ',');
  testsupport::WriteFileBytes(dir / "hex.txt", std::vector<uint8_t>(bytes.begin(), bytes.end()));
  testsupport::WriteFileBytes(dir / "ref.jpg", image.Bytes());
  // Turns the list into plain hex for xxd, for example "0xFF,0xD8" into "FFD8", and compares the
  // resulting bytes with the binary save.
  EXPECT_EQ(testsupport::Run("sed -e 's/0x//g' -e 's/,//g' " + Quote((dir / "hex.txt").string()) +
                             " | xxd -r -p | cmp - " + Quote((dir / "ref.jpg").string()))
                .exitCode,
            0);
}

TEST(TextExport, AsciiArtAndEmptyImage) {
  TImageIO io;
  io.IEBitmap()->Allocate(4, 2, ie24RGB);
  // The members are in the order blue, green, red, so {0, 0, 255} is the red pixel: 255 * 21 / 100
  // = 53.
  const TRGB row0[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 255, 0}};
  for (int x = 0; x < 4; ++x) {
    io.IEBitmap()->Pixels_ie24RGB(x, 0) = row0[x];
    io.IEBitmap()->Pixels_ie24RGB(x, 1) = {128, 128, 128};
  }
  TMemoryStream art;
  // The characters are picked from the pixels and no image file is encoded, so no file format has
  // to be named.
  io.SaveToText(art, ioUnknown, ietfASCIIArt);
  // Grey (R*21 + G*71 + B*8) / 100 picks from "W@#*+:.,  " (dark to light): red 53 -> "@",
  // green 181 -> ".", grey 128 -> "+".
  EXPECT_EQ(Text(art), "W @.\r\n++++\r\n");

  // Nothing to export: no text, Aborting.
  TImageIO empty;
  for (TIETextFormat f : {ietfPascal, ietfHex, ietfBase64, ietfASCIIArt}) {
    TMemoryStream out;
    empty.SaveToText(out, ioJPEG, f);
    EXPECT_TRUE(empty.Aborting);
    EXPECT_EQ(out.Size(), 0);
  }
}
