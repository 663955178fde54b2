// PostScript and PDF writers: the encoders against their known vectors and their decoders, the
// documents against Ghostscript, qpdf and poppler. Both formats are write only, so the shared
// format contract (save, load back, detect) does not apply to them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "formats/pdf/pdf.h"
#include "formats/ps/ps.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// Asks the shell whether it can find the command: exit status 0 means yes. Both output streams are
// discarded so that the test log stays readable. The name goes into the command unquoted, so pass
// plain tool names only.
bool HasTool(const char* t) { return std::system((std::string("command -v ") + t + " >/dev/null 2>&1").c_str()) == 0; }

// Returns stdout and stderr together. The exit status is dropped, so callers judge a tool by its
// text or by the files it leaves. An empty string can mean a silent command or a failed popen.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // temporary's c_str().
    std::string t = (fs::temp_directory_path() / "brimova_pspdf_XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A binary PPM (P6) or PBM (P4) as RGB triples.
bool ReadPnm(const fs::path& p, int& w, int& h, std::vector<uint8_t>& rgb) {
  std::ifstream f(p, std::ios::binary);
  std::string magic;
  f >> magic;
  // Reads one header number, first skipping blanks and any "#" comment lines, which Netpbm allows
  // between the fields.
  auto num = [&f] {
    int v = 0;
    f >> std::ws;
    while (f.peek() == '#') {
      std::string line;
      std::getline(f, line);
      f >> std::ws;
    }
    f >> v;
    return v;
  };
  w = num();
  h = num();
  // P6 has a third number, the maximum sample value, which P4 lacks. It must be consumed to reach
  // the pixels; samples are then taken as one byte each.
  if (magic == "P6") num();
  // Exactly one blank separates header and raster. Skipping more with std::ws would swallow pixel
  // bytes that happen to equal a blank.
  f.get();
  rgb.assign(size_t(w) * size_t(h) * 3, 0);
  if (magic == "P6") return bool(f.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size())));
  if (magic != "P4") return false;
  // P4 rows are padded to whole bytes: a width of 61 takes (61 + 7) / 8 = 8 bytes.
  const size_t rl = size_t(w + 7) / 8;
  std::vector<uint8_t> row(rl);
  for (int y = 0; y < h; ++y) {
    if (!f.read(reinterpret_cast<char*>(row.data()), std::streamsize(rl))) return false;
    for (int x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 7 - 2 = 5.
      const uint8_t v = (row[size_t(x) >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;  // PBM: 1 = black
      for (int c = 0; c < 3; ++c) rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] = v;
    }
  }
  return true;
}

// Red ramps along x, green along y, and blue follows x XOR y, wrapping at 256. Neighbouring pixels
// mostly differ, which gives run-length coding little to gain.
TIEBitmap ColorPicture(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = TRGB{uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x ^ y) * 4)};
  return b;
}

// Blocks of 5 x 3 pixels where every third one along a row or column is clear, except on the
// diagonal x == y, which is set throughout. At (5, 6) the sum 1 + 2 = 3 leaves the pixel clear.
// The diagonal makes rows within one band of blocks differ.
TIEBitmap BilevelPicture(int w, int h) {
  TIEBitmap b(w, h, ie1g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixels_ie1g(x, y, ((x / 5 + y / 3) % 3) != 0 || x == y);
  return b;
}

// PSNR of a rendering (RGB triples, top-left corner w x h of a page of pw pixels per row)
// against the bitmap.
double Psnr(const TIEBitmap& b, const std::vector<uint8_t>& rgb, int pw) {
  double se = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      // Rows are stepped by the page width pw, not the bitmap's, so a wider page works. The caller
      // must supply rows for the bitmap's full height, as nothing is checked here.
      const uint8_t* q = rgb.data() + (size_t(y) * size_t(pw) + size_t(x)) * 3;
      se += std::pow(q[0] - c.r, 2) + std::pow(q[1] - c.g, 2) + std::pow(q[2] - c.b, 2);
    }
  const double mse = se / (3.0 * b.Width() * b.Height());
  // Identical pictures would divide by zero, so they get 99. A threshold of 99 therefore demands
  // an exact match for the sizes used here: one sample off by 1 in 61 x 37 pixels already gives
  // about 86.4.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The reference decoder of RunLengthDecode.
std::vector<uint8_t> RunLengthDecode(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // 128 marks the end of data; running out of input ends the loop as well.
  while (i < in.size() && in[i] != 128) {
    const int l = in[i++];
    // Lengths 0 to 127 announce l + 1 literal bytes, so 0x02 copies three.
    if (l < 128) {
      out.insert(out.end(), in.begin() + std::ptrdiff_t(i), in.begin() + std::ptrdiff_t(i) + l + 1);
      i += size_t(l) + 1;
    } else {
      // Lengths 129 to 255 repeat the next byte 257 - l times: 0xFE gives 3, and 0x81 gives the
      // longest run, 128.
      out.insert(out.end(), size_t(257 - l), in[i++]);
    }
  }
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(PsEncoders, RunLengthVectorsAndWorstCase) {
  // 130 equal bytes exceed one run, so they split into 128 (0x81) and 2 (0xFF). In "ABCCC" the
  // first C stays in the literal of three and only the other two form a run. Empty input still
  // yields the end mark.
  const struct {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {Bytes("AAAB"), {0xFE, 'A', 0x00, 'B', 0x80}},
      {Bytes("ABCCC"), {0x02, 'A', 'B', 'C', 0xFF, 'C', 0x80}},
      {std::vector<uint8_t>(130, 'X'), {0x81, 'X', 0xFF, 'X', 0x80}},
      {{}, {0x80}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    // The returned count includes the end mark, so it equals the size of the whole output.
    EXPECT_EQ(RunLengthEncode(c.in.data(), int64_t(c.in.size()), out), int64_t(c.out.size()));
    EXPECT_EQ(out, c.out);
  }
  // A B B C C D D ... costs 3 bytes per 2 (beyond "Length + Length div 128 + 2"); random data
  // is close to that too. The output must stay within the bound and decode to the input.
  std::mt19937 rng(7);
  // 127, 128 and 129 straddle the longest length that one run or literal can hold.
  for (int len : {1, 2, 3, 127, 128, 129, 301, 4096}) {
    std::vector<uint8_t> alt(static_cast<size_t>(len)), rnd(static_cast<size_t>(len));
    // alt becomes 0, 1, 1, 2, 2, 3, 3 and so on: pairs too short to repay the switch between
    // literal and run.
    for (int i = 0; i < len; ++i) alt[size_t(i)] = uint8_t((i + 1) / 2), rnd[size_t(i)] = uint8_t(rng());
    for (const std::vector<uint8_t>* in : {&alt, &rnd}) {
      std::vector<uint8_t> out;
      const int64_t n = RunLengthEncode(in->data(), len, out);
      EXPECT_LE(n, RunLengthBound(len)) << len;
      EXPECT_EQ(RunLengthDecode(out), *in) << len;
    }
  }
}

TEST(PsEncoders, Ascii85VectorsAndLines) {
  // Four bytes form one base-85 number whose digits are offset by 33, so a value of 1 gives "!!!!"
  // and then a quote mark. Four zero bytes shorten to "z". A final group of n bytes is padded with
  // zeros and gives n + 1 characters: 0xFF becomes 0xFF000000, whose first two digits are both 81,
  // or "rr". chars leaves out the "~>" and the line ends.
  const struct {
    std::vector<uint8_t> in;
    std::string out;
    int64_t chars;
  } cases[] = {
      {{0, 0, 0, 0}, "z~>\r\n", 1},
      {{0, 0, 0, 1}, "!!!!\"~>\r\n", 5},
      {{0xFF}, "rr~>\r\n", 2},
      {{}, "~>\r\n", 0},  // no group at all: a lone "!" would not decode
  };
  for (const auto& c : cases) {
    std::string out;
    int64_t chars = 0;
    EXPECT_EQ(Ascii85Encode(c.in.data(), int64_t(c.in.size()), out, chars), int64_t(c.out.size()));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(chars, c.chars);
  }
  // 400 non-zero bytes make 100 groups of five characters, with no "z" to shorten them.
  std::vector<uint8_t> in(400, 0x41);
  std::string out;
  int64_t chars = 0;
  Ascii85Encode(in.data(), int64_t(in.size()), out, chars);
  EXPECT_EQ(chars, 500);
  size_t start = 0, longest = 0;
  for (size_t p; (p = out.find("\r\n", start)) != std::string::npos; start = p + 2) longest = std::max(longest, p - start);
  // The bound is 74 characters plus one more group of five.
  EXPECT_LE(longest, 79u);  // a line breaks once it passes 74 characters
}

// What Ghostscript's own filters make of our encoders' bytes.
TEST(PsEncoders, GhostscriptDecodesRunLengthAndAscii85) {
  if (!HasTool("gs")) GTEST_SKIP() << "gs not installed";
  TempDir d;
  std::mt19937 rng(3);
  std::vector<uint8_t> data(5000);
  // Blocks of 700 bytes alternate between random bytes and a mix of nine-byte runs of 7 with
  // stretches of pairs, so literals and runs both occur and meet.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i / 700) % 2 ? uint8_t(rng()) : uint8_t(i / 9 % 4 == 0 ? 7 : (i + 1) / 2);
  std::vector<uint8_t> rle;
  RunLengthEncode(data.data(), int64_t(data.size()), rle);
  std::string a85;
  int64_t chars = 0;
  Ascii85Encode(rle.data(), int64_t(rle.size()), a85, chars);
  const fs::path out = d.path / "out.bin";
  // Wrapping it all in "go" matters: the filters start reading the program file right behind that
  // word, where the encoded data begins. ASCII85 is undone first because it was applied last. Each
  // chunk is written before the end-of-file flag is tested, so the last partial one is kept. The
  // stream is a temporary, so the file is closed before Ghostscript starts.
  std::ofstream(d.path / "dec.ps", std::ios::binary)
      << "/o (" << out.string() << ") (w) file def\n"
      << "/s 1000 string def\n"
      << "/go { /f currentfile /ASCII85Decode filter /RunLengthDecode filter def\n"
      << "{ f s readstring exch o exch writestring not {exit} if } loop o closefile } def\n"
      << "go\n"
      << a85;
  // The program itself opens an output file for writing, which Ghostscript's safer mode would
  // refuse.
  Shell("gs -q -dNOSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + (d.path / "dec.ps").string());
  // Comparing inside EXPECT_TRUE keeps a failure from printing 5000 bytes of binary data.
  EXPECT_TRUE(ReadAll(out) == std::string(data.begin(), data.end()));
}

TEST(PsWrite, PagesRenderInGhostscript) {
  if (!HasTool("gs")) GTEST_SKIP() << "gs not installed";
  TempDir d;
  // Only colour JPEG may lose quality. A bilevel picture for which JPEG is requested must still
  // come back exactly.
  const struct {
    bool bilevel;
    TIOPSCompression comp;
    double minPsnr;
  } cases[] = {
      {false, ioPS_RLE, 99}, {false, ioPS_JPEG, 28},   {true, ioPS_RLE, 99},
      {true, ioPS_G4FAX, 99}, {true, ioPS_G3FAX2D, 99}, {true, ioPS_JPEG, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bilevel) + "/" + std::to_string(c.comp));
    TImageIO io;
    *io.IEBitmap() = c.bilevel ? BilevelPicture(61, 37) : ColorPicture(61, 37);
    // Keeps the pixels from before the save, so the rendering is measured against the input.
    const TIEBitmap src = *io.IEBitmap();
    io.Params().PS_Compression = c.comp;
    // The paper is the image's size, so the page renders the image 1:1 at 72 dpi.
    io.Params().PS_PaperWidth = 61;
    io.Params().PS_PaperHeight = 37;
    const fs::path f = d.path / "p.ps";
    io.SaveToFile(f);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ioPS);
    // The %d in the output name gives each page its own file, so a missing p2.ppm below proves
    // that there was a single page.
    const std::string r = Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -g61x37 -sOutputFile=" +
                              (d.path / "p%d.ppm").string() + " " + f.string());
    EXPECT_EQ(r.find("Error"), std::string::npos) << r;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ReadPnm(d.path / "p1.ppm", w, h, rgb));
    EXPECT_FALSE(fs::exists(d.path / "p2.ppm"));
    EXPECT_GE(Psnr(src, rgb, w), c.minPsnr);
    // Without this, a later case whose rendering failed could pass on the previous case's page.
    fs::remove(d.path / "p1.ppm");
  }
}

TEST(PsWrite, DocumentLinesAndMultiPage) {
  TempDir d;
  TImageIO io;
  *io.IEBitmap() = ColorPicture(1190, 842);
  io.Params().PS_Compression = ioPS_RLE;
  const fs::path f = d.path / "m.ps";
  io.SaveToPS();  // nothing open: refused, no crash
  EXPECT_TRUE(io.Aborting);
  io.ClosePSFile();  // nothing open: nothing happens
  io.CreatePSFile(f);
  io.CreatePSFile(f);  // closes the first document before starting again
  for (int i = 0; i < 3; ++i) {
    // The last page changes both size and pixel format, which one document must allow.
    if (i == 2) *io.IEBitmap() = BilevelPicture(40, 30);
    io.SaveToPS();
    ASSERT_FALSE(io.Aborting);
  }
  io.ClosePSFile();
  ASSERT_FALSE(io.Aborting);
  const std::string ps = ReadAll(f);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0\r\n%%Creator: BrimovaViewer\r\n", 0), 0u);
  EXPECT_NE(ps.find("%%Pages: 3     \r\n"), std::string::npos);
  EXPECT_NE(ps.find("%%BoundingBox: 0 0 594 841\r\n"), std::string::npos);
  EXPECT_NE(ps.find("%%Page: 3 3\r\n"), std::string::npos);
  // The picture fills the paper's width of 595 and keeps its proportions: 842 * 595 / 1190 = 421.
  // The negative height, with the origin moved up to 842, draws it downwards from the top edge.
  EXPECT_NE(ps.find("0 842 translate\r\n595 -421 scale\r\n1190 842 8\r\n[ 1190 0 0 842 0 0 ]\r\n"), std::string::npos);
  EXPECT_EQ(ps.substr(ps.size() - 18), "%%Trailer\r\n%%EOF\r\n");
  // The "%%BeginData:" count is the ASCII85 characters of the page, without breaks and ends.
  const size_t bd = ps.rfind("%%BeginData:      ");
  // Data starts after the seven characters of "image" and its line end. The backward search for bd
  // selected the last page.
  const size_t data = ps.find("image\r\n", bd) + 7, end = ps.find("%%EndData", data);
  int64_t chars = 0;
  for (size_t i = data; i < end; ++i) chars += ps[i] != '\r' && ps[i] != '\n';
  // The line keeps room for any count: blanks may follow.
  std::string count = ps.substr(bd + 18, ps.find("\r\n", bd) - bd - 18);
  count.erase(count.find_last_not_of(' ') + 1);
  // The loop also counted the two characters of the "~>" end mark, which the document's figure
  // leaves out.
  EXPECT_EQ(std::to_string(chars - 2) + " ASCII Bytes", count);
  if (HasTool("gs")) {
    // Only the number of pages matters here, so 10 dpi keeps the rendering small.
    Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r10 -sOutputFile=" + (d.path / "q%d.pbm").string() + " " +
        f.string());
    EXPECT_TRUE(fs::exists(d.path / "q3.pbm"));
    EXPECT_FALSE(fs::exists(d.path / "q4.pbm"));
  }
}

TEST(PdfWrite, StructureOfOnePageDocument) {
  TIEBitmap b = ColorPicture(640, 480);
  bool ab = false;
  // The record is tied to ab, which the test reads after the call to learn whether encoding
  // failed.
  TProgressRec pr(ab);
  TIOParamsVals p;
  p.PDF_Compression = ioPDF_RLE;  // colour has no RLE form: stored uncompressed
  p.PDF_Title = "a (b) c";
  TMemoryStream ms;
  ms.WriteString("JUNK");  // offsets count from the stream's start
  EncodePdfStream(ms, b, p, pr);
  ASSERT_FALSE(ab);
  const std::string s(ms.Bytes().begin(), ms.Bytes().end());
  // Skips the four junk bytes. The second line is a comment of bytes above 127, the customary sign
  // that a PDF holds binary data.
  EXPECT_EQ(s.substr(4, 15), "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
  // 480 * 595 / 640 = 446.25 is cut to 446, and the picture sits at the top of the page: 842 - 446
  // = 396.
  EXPECT_NE(s.find("q\n595 0 0 446 0 396 cm\n/lm1 Do\nQ"), std::string::npos);
  EXPECT_NE(s.find("trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\n"), std::string::npos);
  EXPECT_NE(s.find("/Title (a \\(b\\) c)"), std::string::npos);
  EXPECT_EQ(s.find("/Filter"), std::string::npos);
  // Uncompressed colour takes 640 * 480 * 3 = 921600 bytes.
  EXPECT_NE(s.find("<< /Type /XObject\n/Subtype /Image\n/Length 921600\n/ColorSpace /DeviceRGB\n"), std::string::npos);
  // Each xref entry is 20 bytes and points at its "N 0 obj" line.
  const size_t x = s.find("xref\n0 8\n0000000000 65535 f \n");
  ASSERT_NE(x, std::string::npos);
  for (int i = 1; i <= 7; ++i) {
    // The matched table head is 29 bytes long: 5 for "xref", 4 for "0 8" and 20 for the free entry
    // of object 0.
    const std::string e = s.substr(x + 29 + size_t(i - 1) * 20, 20);
    EXPECT_EQ(e.substr(10), " 00000 n \n");
    // The offset is used on s as it stands, junk included. The eight characters compared suit
    // single-digit object numbers only.
    EXPECT_EQ(s.compare(size_t(std::stoll(e.substr(0, 10))), 8, std::to_string(i) + " 0 obj\n"), 0) << i;
  }
  // Counting must give the same stream back at the position where it was found.
  ms.SetPosition(0);
  EXPECT_EQ(GetPdfPageCountStream(ms), 1);
  EXPECT_EQ(ms.Position(), 0);

  // Names escape delimiters and blanks; non-ASCII text goes as UTF-16BE.
  TMemoryStream n;
  TIEPDFNameObject("a b/#").Write(n);
  // The two UTF-8 bytes C3 A9 are one character, 00E9. FEFF is the byte order mark that tells
  // readers the text is UTF-16BE.
  TIEPDFStringObject("caf\xC3\xA9").Write(n);
  EXPECT_EQ(std::string(n.Bytes().begin(), n.Bytes().end()), "/a#20b#2F#23<FEFF00630061006600E9>");
}

TEST(PdfWrite, EveryCompressionPassesQpdfAndPoppler) {
  if (!HasTool("qpdf") || !HasTool("pdfimages")) GTEST_SKIP() << "qpdf or poppler-utils not installed";
  TempDir d;
  // comp is what the caller asks for, stored what the parameters must hold after the save, and enc
  // the encoding pdfimages reports. Bilevel JPEG turns into G3FAX2D, while colour G4FAX keeps its
  // setting although no fax data is reported.
  const struct {
    bool bilevel;
    TIOPDFCompression comp, stored;
    const char* enc;
    double minPsnr;
  } cases[] = {
      {false, ioPDF_UNCOMPRESSED, ioPDF_UNCOMPRESSED, "image", 99}, {false, ioPDF_LZW, ioPDF_LZW, "image", 99},
      {false, ioPDF_JPEG, ioPDF_JPEG, "jpeg", 28},                  {false, ioPDF_G4FAX, ioPDF_G4FAX, "image", 99},
      {true, ioPDF_UNCOMPRESSED, ioPDF_UNCOMPRESSED, "image", 99},  {true, ioPDF_RLE, ioPDF_RLE, "image", 99},
      {true, ioPDF_LZW, ioPDF_LZW, "image", 99},                      {true, ioPDF_G4FAX, ioPDF_G4FAX, "ccitt", 99},
      {true, ioPDF_G3FAX2D, ioPDF_G3FAX2D, "ccitt", 99},            {true, ioPDF_JPEG, ioPDF_G3FAX2D, "ccitt", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bilevel) + "/" + std::to_string(c.comp));
    TImageIO io;
    *io.IEBitmap() = c.bilevel ? BilevelPicture(203, 71) : ColorPicture(203, 71);
    const TIEBitmap src = *io.IEBitmap();
    io.Params().PDF_Compression = c.comp;
    const fs::path f = d.path / "o.pdf";
    io.SaveToFile(f);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().PDF_Compression, c.stored);
    const std::string check = Shell("qpdf --check " + f.string());
    EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
    const std::string list = Shell("pdfimages -list " + f.string());
    EXPECT_NE(list.find(" " + std::string(c.enc) + " "), std::string::npos) << list;
    Shell("pdfimages " + f.string() + " " + (d.path / "i").string());
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    fs::path img = d.path / (c.bilevel ? "i-000.pbm" : "i-000.ppm");
    if (c.comp == ioPDF_JPEG && !c.bilevel) img = d.path / "i-000.jpg";
    // ReadPnm understands only P4 and P6, so this case goes through PNG to PPM before it is
    // measured.
    if (img.extension() == ".jpg") {
      Shell("pdfimages -png " + f.string() + " " + (d.path / "i").string());
      Shell("convert " + (d.path / "i-000.png").string() + " " + (d.path / "i-000.ppm").string());
      img = d.path / "i-000.ppm";
    }
    ASSERT_TRUE(ReadPnm(img, w, h, rgb)) << img;
    EXPECT_EQ(w, 203);
    EXPECT_EQ(h, 71);
    EXPECT_GE(Psnr(src, rgb, w), c.minPsnr);
    // The file names repeat from case to case, so leftovers could hide a failed extraction.
    for (auto& e : fs::directory_iterator(d.path)) fs::remove(e.path());
  }
}

TEST(PdfWrite, MultiPageDocumentInfoAndPageCount) {
  if (!HasTool("pdfinfo")) GTEST_SKIP() << "poppler-utils not installed";
  TempDir d;
  TImageIO io;
  io.Params().PDF_Title = "Pages \xC3\xA9t\xC3\xA9";
  io.Params().PDF_Author = "Someone";
  io.Params().PDF_Compression = ioPDF_LZW;
  const fs::path f = d.path / "m.pdf";
  // No document is open yet, so adding a page must set Aborting. The checks in the loop below show
  // that a later CreatePDFFile recovers from it.
  io.SaveToPDF();
  EXPECT_TRUE(io.Aborting);
  io.CreatePDFFile(f);
  for (int i = 0; i < 3; ++i) {
    *io.IEBitmap() = i == 1 ? BilevelPicture(50, 90) : ColorPicture(80 + i, 60);
    io.SaveToPDF();
    ASSERT_FALSE(io.Aborting);
  }
  EXPECT_FALSE(fs::exists(f));  // the document takes its name when it is complete
  io.ClosePDFFile();
  ASSERT_FALSE(io.Aborting);
  const std::string info = Shell("pdfinfo " + f.string());
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  EXPECT_NE(info.find("Title:           Pages \xC3\xA9t\xC3\xA9"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Someone"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       595 x 842 pts"), std::string::npos) << info;
  EXPECT_EQ(GetPdfPageCount(f), 3);
  // The count must also be reachable through the format table, not just by calling the PDF
  // function directly.
  const TIEFormatModule* m = FormatModule(ioPDF);
  ASSERT_TRUE(m && m->FrameCount);
  EXPECT_EQ(m->FrameCount(f), 3);
  // A PDF from another writer.
  if (HasTool("gs")) {
    // Ghostscript rewrites the document with its own object layout, so the page count cannot
    // depend on how our writer arranges things.
    const fs::path g = d.path / "gs.pdf";
    Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -sOutputFile=" + g.string() + " " +
        f.string());
    EXPECT_EQ(GetPdfPageCount(g), 3);
  }
}

TEST(PdfWrite, GridDocumentsHoldTheirPages) {
  if (!HasTool("pdfinfo") || !HasTool("gs")) GTEST_SKIP() << "poppler-utils or gs not installed";
  TempDir d;
  // The view is owned here and lent to mio as a plain pointer. Being declared first, it is
  // destroyed after mio.
  auto grid = std::make_unique<TImageMView>();
  TImageMIO mio;
  mio.SetAttachedMView(grid.get());
  for (int i = 0; i < 4; ++i) {
    const int idx = grid->AppendImage();
    grid->GetBitmap(idx) = ColorPicture(30 + i, 20);
  }
  mio.SaveToFilePDF(d.path / "g.pdf");
  ASSERT_FALSE(mio.Aborting);
  EXPECT_NE(Shell("pdfinfo " + (d.path / "g.pdf").string()).find("Pages:           4"), std::string::npos);
  mio.SaveToFilePS(d.path / "g.ps");
  ASSERT_FALSE(mio.Aborting);
  EXPECT_NE(ReadAll(d.path / "g.ps").find("%%Pages: 4     \r\n"), std::string::npos);
}

namespace {

// A stream that takes at most `room` bytes, as a full disk does.
class TFullStream : public TMemoryStream {
public:
  explicit TFullStream(int64_t room) : room_(room) {}
  // Stores what still fits and returns that smaller count, as a short write does. With room for
  // 600 and 590 bytes held, a write of 50 stores 10 and the next one returns 0.
  int64_t Write(const void* b, int64_t n) override {
    const int64_t k = std::max<int64_t>(0, std::min(n, room_ - Size()));
    return k > 0 ? TMemoryStream::Write(b, k) : 0;
  }

private:
  int64_t room_;
};

// Zeroes the 14 digits of the creation time, since two saves compared byte by byte may fall in
// different seconds. The search text is 17 characters long, so the digits start at d + 17. Text
// without a date is returned unchanged.
std::string WithoutDate(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.begin(), bytes.end());
  const size_t d = s.find("/CreationDate (D:");
  if (d != std::string::npos) s.replace(d + 17, 14, 14, '0');
  return s;
}

}  // namespace

// A one-page document writes its rows straight from the bitmap, a document of several pages
// keeps them in a temporary file: both give the same bytes, rows in batches included (1000 x 300
// colour rows span several), and a full disk fails the save.
TEST(PdfWrite, PageWrittenFromTheBitmapMatchesAKeptPage) {
  const struct {
    TIEBitmap bitmap;
    TIOPDFCompression comp;
  } cases[] = {{ColorPicture(1000, 300), ioPDF_UNCOMPRESSED}, {ColorPicture(7, 5), ioPDF_G4FAX},
               {BilevelPicture(203, 71), ioPDF_UNCOMPRESSED},  {ColorPicture(64, 48), ioPDF_LZW},
               {BilevelPicture(203, 71), ioPDF_G4FAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitmap.Width()) + "/" + std::to_string(c.comp));
    TIEBitmap b = c.bitmap;
    bool ab = false;
    TProgressRec pr(ab);
    TIOParamsVals p;
    p.PDF_Compression = c.comp;
    TMemoryStream direct, kept;
    EncodePdfStream(direct, b, p, pr);
    ASSERT_FALSE(ab);
    // The longer route: begin, add the page, end. EndPdfDocument takes over the context and writes
    // the finished document to kept.
    auto ctx = BeginPdfDocument(p);
    AddPdfPage(ctx.get(), b, p, pr);
    EndPdfDocument(std::move(ctx), kept, p, pr);
    ASSERT_FALSE(ab);
    EXPECT_EQ(WithoutDate(direct.Bytes()), WithoutDate(kept.Bytes()));
    // One limit strikes early in the document, the other 300 bytes before its end, so a failure
    // must be noticed in late writes too.
    for (const int64_t room : {int64_t(600), int64_t(direct.Size()) - 300}) {
      TFullStream full(room);
      // A fresh flag for each limit, so that one failure cannot make the next check pass.
      bool fab = false;
      TProgressRec fpr(fab);
      EncodePdfStream(full, b, p, fpr);
      EXPECT_TRUE(fab) << room;
    }
  }
}
