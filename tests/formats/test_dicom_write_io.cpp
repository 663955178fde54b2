// DICOM saves through the front end: the shared format contract, every transfer syntax loaded back
// by our reader, multi-image saves of the thumbnail grid, and the corpus written back with its tags
// unchanged (dcmtk and our reader compare them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "format_contract.h"
#include "formats/dicom/dicom_tags.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "platform/view.h"
#include "test_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A picture whose samples reach both ends of their range, so that the reader's min-max stretch
// leaves them as they are.
TIEBitmap FullRangePicture(TIEPixelFormat pf, int w, int h, int seed) {
  TIEBitmap b(w, h, pf);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const int v = std::min(255, x * 8 + y * 3 + seed * 5);
      switch (pf) {
        case ie8g: row[x] = uint8_t(v); break;
        case ie16g: StoreLE16(row + 2 * x, uint16_t(v * 251 + x)); break;
        default:
          row[3 * x] = uint8_t(v);
          row[3 * x + 1] = uint8_t(255 - v);
          row[3 * x + 2] = uint8_t(x * 4);
          break;
      }
    }
  }
  if (pf == ie8g) b.ScanLine(0)[0] = 0, b.ScanLine(0)[1] = 255;
  if (pf == ie16g) StoreLE16(b.ScanLine(0), 0), StoreLE16(b.ScanLine(0) + 2, 65535);
  return b;
}

bool SameSamples(const TIEBitmap& a, const TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const size_t n = size_t(IEBitsPerPixel(a.PixelFormat()) * a.Width() + 7) / 8;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), n) != 0) return false;
  return true;
}

// 8-bit PSNR of two pictures of the same layout.
double PicturePsnr(const TIEBitmap& a, const TIEBitmap& b) {
  std::vector<uint8_t> x, y;
  const bool wide = a.PixelFormat() == ie16g;
  const size_t n = size_t(IEBitsPerPixel(a.PixelFormat()) * a.Width()) / 8;
  for (int r = 0; r < a.Height(); ++r)
    for (size_t i = wide ? 1 : 0; i < n; i += wide ? 2 : 1) {
      x.push_back(a.ScanLine(r)[i]);
      y.push_back(b.ScanLine(r)[i]);
    }
  return Psnr(x.data(), y.data(), x.size());
}

}  // namespace

TEST(DicomWriteIo, Contract) { formatcontract::CheckFormatContract({ioDICOM, ".dcm", {ie24RGB, ie8g}, 0}); }

// Every syntax through SaveToFile, loaded back by our reader: the same samples where the syntax is
// lossless, close ones for JPEG.
TEST(DicomWriteIo, EverySyntaxLoadsBack) {
  ImageIOInitialize();
  TempDir dir;
  for (TIEDicomCompression ts : {iedcUncompressed, iedcUncompressed_BE, iedcRLE, iedcJPEG, iedcJPEG2000}) {
    for (TIEPixelFormat pf : {ie8g, ie16g, ie24RGB}) {
      if (ts == iedcJPEG && pf == ie16g) continue;
      SCOPED_TRACE(std::string(IEDicomTransferSyntax(ts)) + " " + std::to_string(int(pf)));
      const TIEBitmap picture = FullRangePicture(pf, 31, 13, 1);
      const fs::path f = dir / "x.dcm";
      TImageIO io;
      io.IEBitmap()->Assign(picture);
      io.Params().SetDICOM_Compression(ts);
      io.Params().DICOM_J2000Rate = 1;
      io.SaveToFile(f);
      ASSERT_FALSE(io.Aborting);
      TImageIO back;
      back.Params().IsNativePixelFormat = true;
      ASSERT_TRUE(back.LoadFromFile(f));
      EXPECT_EQ(back.Params().DICOM_Compression(), ts);
      if (ts == iedcJPEG)
        EXPECT_GE(PicturePsnr(picture, *back.IEBitmap()), 30);
      else
        EXPECT_TRUE(SameSamples(picture, *back.IEBitmap()));
    }
  }
}

// The thumbnail grid saved as one multi-frame file: it announces exactly its frames, and each frame
// loads back (by us and by dcmtk).
TEST(DicomWriteIo, GridSavesOneFramePerImage) {
  ImageIOInitialize();
  TempDir dir;
  for (TIEDicomCompression ts : {iedcUncompressed, iedcRLE}) {
    TImageMView v;
    for (int i = 0; i < 3; ++i) {
      const int idx = v.AppendImage();
      v.GetBitmap(idx).Assign(FullRangePicture(ie24RGB, 20, 11, i));
    }
    TImageMIO mio(&v);
    for (int i = 0; i < 3; ++i) mio.Params(i)->SetDICOM_Compression(ts);
    const fs::path f = dir / "grid.dcm";
    mio.SaveToFile(f);
    ASSERT_FALSE(mio.Aborting);
    EXPECT_EQ(FileFrameCount(f), 3);
    for (int i = 0; i < 3; ++i) {
      TImageIO io;
      io.Params().SetImageIndex(i);
      ASSERT_TRUE(io.LoadFromFile(f));
      EXPECT_TRUE(SameSamples(*io.IEBitmap(), v.GetBitmap(i))) << i;
    }
    if (HaveTool("dcmj2pnm")) {
      const auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && dcmj2pnm +Fa +op grid.dcm fr");
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_TRUE(fs::exists(dir / "fr.2.ppm"));
      EXPECT_FALSE(fs::exists(dir / "fr.3.ppm"));
    }
  }
}

namespace {

// Elements the writer describes anew (the meta group, the image attributes of group 0028, the pixel
// data) or drops (group lengths).
bool Rewritten(uint16_t g, uint16_t e) { return g == 0x0002 || g == 0x0028 || (g == 0x7FE0 && e == 0x0010) || e == 0; }

// Every element of Source (outside the rewritten ones) is in Written with the same value bytes and
// the same items; reports the first difference.
std::string MissingTags(const TIEDicomTags& Source, const TIEDicomTags& Written, bool top) {
  for (int i = 0; i < Source.Count(); ++i) {
    const TIEDicomTag& s = *Source.GetTag(i);
    if (s.Group == 0xFFFE || (top && Rewritten(s.Group, s.Element)) || (!top && s.Element == 0)) continue;
    char name[16];
    std::snprintf(name, sizeof name, "(%04X,%04X)", s.Group, s.Element);
    const TIEDicomTag* w = Written.GetTag(s.Group, s.Element);
    if (!w) return std::string(name) + " missing";
    std::vector<uint8_t> a(s.Data.begin(), s.Data.begin() + s.DataLen()),
        b(w->Data.begin(), w->Data.begin() + w->DataLen());
    if (a.size() % 2) a.push_back(b.size() > a.size() ? b.back() : 0);  // odd values are padded
    if (a != b) return std::string(name) + " value differs";
    if (s.Children.size() != w->Children.size()) return std::string(name) + " items differ";
    for (size_t k = 0; k < s.Children.size(); ++k) {
      const std::string m = MissingTags(*s.Children[k], *w->Children[k], false);
      if (!m.empty()) return std::string(name) + " item " + std::to_string(k) + ": " + m;
    }
  }
  return {};
}

// dcmdump's lines of the elements outside the rewritten ones, private ones included, without the
// length column and the words on how lengths were encoded (the writer makes every length
// explicit). A private VR dcmtk cannot tell in an implicit file ("??") is UN, as we write it.
std::vector<std::string> DumpLines(const fs::path& f) {
  std::istringstream in(testsupport::Run("dcmdump -Un " + Quote(f.string())).output);
  std::vector<std::string> out;
  bool dataSet = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("# Dicom-Data-Set") != std::string::npos) dataSet = true;
    const size_t p = line.find('(');
    if (!dataSet || p == std::string::npos || line.size() < p + 11 || line[p + 5] != ',') continue;
    const uint16_t g = uint16_t(std::stoul(line.substr(p + 1, 4), nullptr, 16));
    const uint16_t e = uint16_t(std::stoul(line.substr(p + 6, 4), nullptr, 16));
    // FFFC is trailing padding.
    if (g == 0xFFFE || g == 0xFFFC || Rewritten(g, e)) continue;
    line = line.substr(0, line.rfind(" #"));
    if (line.size() >= p + 14 && line.compare(p + 12, 2, "??") == 0) line.replace(p + 12, 2, "UN");
    for (const char* w : {"explicit length ", "undefined length ", " for re-encoding", " for re-encod."})
      for (size_t at; (at = line.find(w)) != std::string::npos;) line.erase(at, std::strlen(w));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Every corpus file we load, saved again: dcmtk reads it without a warning and shows its elements
// (private ones too) as in the source; our reader finds every element with the same bytes, and the frame it
// decodes matches the one loaded from the source (exactly unless the syntax is lossy).
TEST(DicomWriteIo, CorpusWrittenBackUnchanged) {
  ImageIOInitialize();
  const auto files = CorpusFiles({".dcm"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  const bool dcmtk = HaveTool("dcmdump");
  TempDir dir;
  int written = 0, refused = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    TImageIO src;
    src.Params().IsNativePixelFormat = true;
    if (!src.LoadFromFile(f)) {
      ++refused;
      continue;
    }
    TIOParamsVals before(nullptr);
    before.Assign(src.Params());
    const fs::path out = dir / "out.dcm";
    try {
      src.SaveToFile(out);
    } catch (const EIEException& e) {
      // Only layouts DICOM files cannot take from us (e.g. a JPEG syntax for a 16-bit frame).
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_FALSE(src.Aborting);
    ++written;

    TImageIO back;
    back.Params().IsNativePixelFormat = true;
    ASSERT_TRUE(back.LoadFromFile(out));
    EXPECT_EQ(MissingTags(before.DICOM_Tags(), back.Params().DICOM_Tags(), true), "");
    const TIEDicomCompression ts = back.Params().DICOM_Compression();
    // Lossy again over sharp synthetic colour bars: a fair margin, far above a wrong decode.
    if (ts == iedcJPEG || ts == iedcJPEG2000)
      EXPECT_GE(PicturePsnr(*src.IEBitmap(), *back.IEBitmap()), 25);
    else
      EXPECT_TRUE(SameSamples(*src.IEBitmap(), *back.IEBitmap()));

    if (dcmtk) {
      const std::string warn = testsupport::Run("dcmdump -ll warn " + Quote(out.string())).output;
      EXPECT_EQ(warn.find("W: "), std::string::npos) << warn;
      EXPECT_EQ(warn.find("E: "), std::string::npos) << warn;
      const auto a = DumpLines(f), b = DumpLines(out);
      // The writer may add identity elements the source lacked: the source's lines come in order.
      size_t j = 0;
      for (const auto& line : a) {
        while (j < b.size() && b[j] != line) ++j;
        if (j == b.size()) {
          ADD_FAILURE() << "not written back: " << line;
          break;
        }
      }
    }
  }
  std::cout << "corpus: " << written << " written back, " << refused << " not loaded\n";
  EXPECT_GT(written, 20);
}

namespace {

// A DICOM file made by dcmtk's dump2dcm from element lines and raw little-endian samples.
fs::path MakeDicom(const TempDir& dir, const std::string& name, const std::string& elements,
                   const std::vector<uint8_t>& samples, const char* vr) {
  const fs::path dump = dir / (name + ".txt"), raw = dir / (name + ".raw"), out = dir / name;
  WriteFileBytes(raw, samples);
  const std::string text = elements + "(7fe0,0010) " + vr + " =" + raw.string() + "\n";
  WriteFileBytes(dump, std::vector<uint8_t>(text.begin(), text.end()));
  const auto r = testsupport::Run("dump2dcm -q +l 1000000 " + Quote(dump.string()) + " " + Quote(out.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

// dcmdump's data-set lines (not the meta header), without the length column.
std::vector<std::string> DataSetLines(const fs::path& f) {
  std::istringstream in(testsupport::Run("dcmdump +L " + Quote(f.string())).output);
  std::vector<std::string> out;
  bool dataSet = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("# Dicom-Data-Set") != std::string::npos) dataSet = true;
    if (!dataSet || line.empty() || line[0] != '(') continue;
    line = line.substr(0, line.rfind(" #"));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

}  // namespace

// A signed 16-bit CT image loaded (and mapped for display) and saved again holds its stored values
// and the elements that give them meaning; once its pixels change, the file no longer claims them.
TEST(DicomWriteIo, StoredValuesAndTheirElementsSurviveALoadAndSave) {
  if (!HaveTool("dump2dcm") || !HaveTool("dcmdump")) GTEST_SKIP() << "dcmtk not installed";
  ImageIOInitialize();
  TempDir dir;
  const int16_t values[12] = {-1000, -500, 0, 127, 2145, -32768, 32767, 1, 2, 3, 4, 5};
  std::vector<uint8_t> raw(24);
  for (int i = 0; i < 12; ++i) StoreLE16(&raw[size_t(2 * i)], uint16_t(values[i]));
  const fs::path src = MakeDicom(dir, "ct.dcm",
                                 "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =CTImageStorage\n"
                                 "(0008,0018) UI [1.2.3.4.5.6]\n(0008,0060) CS [CT]\n(0010,0010) PN [Test^Patient]\n"
                                 "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 3\n(0028,0011) US 4\n"
                                 "(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 1\n"
                                 "(0028,0106) SS -32768\n(0028,0107) SS 32767\n(0028,1050) DS [40\\400]\n"
                                 "(0028,1051) DS [400\\2000]\n(0028,1052) DS [-1024]\n(0028,1053) DS [1]\n"
                                 "(0028,1054) LO [HU]\n",
                                 raw, "OW");
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "default");
    TImageIO io;
    io.Params().IsNativePixelFormat = native;
    ASSERT_TRUE(io.LoadFromFile(src));
    const fs::path out = dir / "out.dcm";
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting);

    // Every element of the source, pixel data included, as dcmtk reads it from our file.
    const auto a = DataSetLines(src), b = DataSetLines(out);
    for (const auto& line : a) EXPECT_NE(std::find(b.begin(), b.end(), line), b.end()) << "not kept: " << line;
    const std::string warn = testsupport::Run("dcmdump -ll warn " + Quote(out.string())).output;
    EXPECT_EQ(warn.find("W: "), std::string::npos) << warn;

    // Loaded again, the same display samples.
    TImageIO back;
    back.Params().IsNativePixelFormat = native;
    ASSERT_TRUE(back.LoadFromFile(out));
    EXPECT_TRUE(SameSamples(*io.IEBitmap(), *back.IEBitmap()));

    // Changed pixels are display values: unsigned, no rescale, no window.
    TIEBitmap& bmp = *io.IEBitmap();
    if (bmp.PixelFormat() == ie16g)
      StoreLE16(bmp.ScanLine(1), 1234);
    else
      bmp.ScanLine(1)[0] = bmp.ScanLine(1)[1] = bmp.ScanLine(1)[2] = 77;
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting);
    const auto c = DataSetLines(out);
    EXPECT_TRUE(HasLine(c, "(0028,0103) US 0"));
    for (const char* gone : {"(0028,1050)", "(0028,1051)", "(0028,1052)", "(0028,1053)", "(0028,1054)", "(0028,0106)"})
      EXPECT_FALSE(HasLine(c, gone)) << gone;
  }
}

// A grey image is written as one grey sample even where the bitmap holds it as RGB: from a grey
// DICOM file whose pixels were edited, and from a grey picture of another format.
TEST(DicomWriteIo, GreySourcesAreWrittenAsOneSample) {
  if (!HaveTool("dump2dcm") || !HaveTool("dcmdump")) GTEST_SKIP() << "dcmtk not installed";
  ImageIOInitialize();
  TempDir dir;
  std::vector<uint8_t> raw(12);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(20 * i);
  const fs::path src = MakeDicom(dir, "mr.dcm",
                                 "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =MRImageStorage\n"
                                 "(0008,0018) UI [1.2.3.4.5.7]\n(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                                 "(0028,0010) US 3\n(0028,0011) US 4\n(0028,0100) US 8\n(0028,0101) US 8\n"
                                 "(0028,0102) US 7\n(0028,0103) US 0\n",
                                 raw, "OB");
  {
    TImageIO png;
    png.IEBitmap()->Allocate(4, 3, ie8g);
    png.IEBitmap()->ScanLine(2)[3] = 200;
    png.Params().SamplesPerPixel = 1;
    png.Params().BitsPerSample = 8;
    png.SaveToFile(dir / "grey.png");
    ASSERT_FALSE(png.Aborting);
  }
  for (const fs::path& f : {src, dir / "grey.png"}) {
    SCOPED_TRACE(f.filename().string());
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(f));
    // As the viewer's edits leave it (a grey PNG loads so already).
    if (io.IEBitmap()->PixelFormat() != ie24RGB) io.IEBitmap()->ConvertToPixelFormat(ie24RGB);
    io.IEBitmap()->Pixels_ie24RGB(0, 0) = TRGB{99, 99, 99};
    const fs::path out = dir / "out.dcm";
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting);
    const auto lines = DataSetLines(out);
    EXPECT_TRUE(HasLine(lines, "(0028,0002) US 1"));
    EXPECT_TRUE(HasLine(lines, "(0028,0004) CS [MONOCHROME2]"));
    TImageIO back;
    ASSERT_TRUE(back.LoadFromFile(out));
    EXPECT_EQ(back.IEBitmap()->PixelFormat(), ie8g);

    // Coloured since: three samples.
    io.IEBitmap()->Pixels_ie24RGB(1, 0) = TRGB{1, 2, 3};
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting);
    EXPECT_TRUE(HasLine(DataSetLines(out), "(0028,0002) US 3"));
  }
}

namespace {

// dcmdump's lines of the private elements (odd groups) as "(gggg,eeee) VR value", long values in
// full. A VR dcmtk cannot tell in an implicit file ("??") is UN, as we write it.
std::vector<std::string> PrivateLines(const fs::path& f) {
  std::istringstream in(testsupport::Run("dcmdump +L " + Quote(f.string())).output);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 14 || line[0] != '(' || !(std::stoul(line.substr(1, 4), nullptr, 16) & 1)) continue;
    line = line.substr(0, line.rfind(" #"));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.compare(12, 2, "??") == 0) line.replace(12, 2, "UN");
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Private elements keep what their file says they are. The data set holds one vendor's block whose
// element numbers another vendor's dictionary types differently (a UN that is LT there, a long XML
// text that is IS and SL there) beside blocks that a private dictionary knows. Read from explicit,
// implicit and big-endian files and written little- and big-endian, dcmtk shows every private
// element of our file as in the source, and the text comes back byte for byte.
TEST(DicomWriteIo, PrivateElementsKeepTheirTypes) {
  if (!HaveTool("dump2dcm") || !HaveTool("dcmconv") || !HaveTool("dcmdump")) GTEST_SKIP() << "dcmtk not installed";
  ImageIOInitialize();
  TempDir dir;
  std::string xml = "<?xml version=\"1.0\"?><protocol>";
  for (int i = 0; i < 1200; ++i) xml += "<p n=\"" + std::to_string(i) + "\">" + std::to_string(i * 7) + "</p>";
  xml += "</protocol>";
  if (xml.size() % 2) xml += ' ';
  const fs::path explicitLe =
      MakeDicom(dir, "el.dcm",
                "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =MRImageStorage\n(0008,0018) UI [1.2.3.4.9]\n"
                "(0009,0010) LO [GEMS_IDEN_01]\n(0009,1001) LO [GE_GENESIS_FF]\n"
                "(0019,0010) LO [ACME_MR_XML]\n(0019,0011) LO [GEMS_ACQU_01]\n(0019,1001) UN 01\\02\\03\\04\\05\\06\n"
                "(0019,1050) UT [" + xml + "]\n(0019,1060) UT [<b>short</b>]\n(0019,1062) SL 123456\\-7\n"
                "(0019,1160) SL 4\n(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 2\n"
                "(0028,0011) US 2\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n",
                {0, 64, 128, 255}, "OB");
  ASSERT_GT(fs::file_size(explicitLe), xml.size());
  const fs::path implicitLe = dir / "il.dcm", explicitBe = dir / "eb.dcm";
  ASSERT_EQ(testsupport::Run("dcmconv +ti " + Quote(explicitLe.string()) + " " + Quote(implicitLe.string())).exitCode, 0);
  ASSERT_EQ(testsupport::Run("dcmconv +tb " + Quote(explicitLe.string()) + " " + Quote(explicitBe.string())).exitCode, 0);

  for (const fs::path& src : {explicitLe, implicitLe, explicitBe}) {
    const auto expected = PrivateLines(src);
    ASSERT_EQ(expected.size(), 9u) << src.filename();
    for (TIEDicomCompression ts : {iedcUncompressed, iedcUncompressed_BE}) {
      SCOPED_TRACE(src.filename().string() + " to " + IEDicomTransferSyntax(ts));
      TImageIO io;
      ASSERT_TRUE(io.LoadFromFile(src));
      const TIEDicomTag* text = io.Params().DICOM_Tags().GetTag(0x0019, 0x1050);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->DataType, src == implicitLe ? dvUN : dvUT);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(text->DataPtr()), size_t(text->DataLen())), xml);
      io.Params().SetDICOM_Compression(ts);
      const fs::path out = dir / "out.dcm";
      io.SaveToFile(out);
      ASSERT_FALSE(io.Aborting);
      EXPECT_EQ(PrivateLines(out), expected);
      const std::string warn = testsupport::Run("dcmdump -ll warn " + Quote(out.string()) + " 2>&1").output;
      EXPECT_EQ(warn.find("W: "), std::string::npos) << warn;
      EXPECT_EQ(warn.find("E: "), std::string::npos) << warn;
    }
  }
}

// An image with alpha saved as DICOM JPEG 2000: the code stream holds the three colour components
// the header announces (gdcm refuses a fourth), and the frame loads back.
TEST(DicomWriteIo, Jpeg2000OfAnImageWithAlpha) {
  ImageIOInitialize();
  TempDir dir;
  TImageIO io;
  io.IEBitmap()->Assign(FullRangePicture(ie24RGB, 24, 16, 2));
  TIEBitmap& alpha = io.IEBitmap()->AlphaChannel();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) alpha.ScanLine(y)[x] = uint8_t(x * 10);
  io.Params().SetDICOM_Compression(iedcJPEG2000);
  io.Params().DICOM_J2000Rate = 1;
  const fs::path out = dir / "alpha.dcm";
  io.SaveToFile(out);
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());  // the caller's image keeps its alpha

  // The first code stream's SIZ marker: its component count.
  const std::vector<uint8_t> bytes = ReadFileBytes(out);
  const uint8_t siz[] = {0xFF, 0x4F, 0xFF, 0x51};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(siz), std::end(siz));
  ASSERT_NE(at, bytes.end());
  const size_t csiz = size_t(at - bytes.begin()) + 4 + 2 + 2 + 32;
  ASSERT_LT(csiz + 1, bytes.size());
  EXPECT_EQ(LoadBE16(&bytes[csiz]), 3);

  if (HaveTool("gdcmconv")) {
    const auto r = testsupport::Run("gdcmconv --raw " + Quote(out.string()) + " " + Quote((dir / "raw.dcm").string()) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  TImageIO back;
  ASSERT_TRUE(back.LoadFromFile(out));
  EXPECT_EQ(back.IEBitmap()->Width(), 24);
  EXPECT_EQ(back.Params().SamplesPerPixel, 3);
  EXPECT_GE(PicturePsnr(*io.IEBitmap(), *back.IEBitmap()), 30);
}
