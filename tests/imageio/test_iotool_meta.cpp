// iotool meta prints what the file holds, read without its pixels as with them: GPS fields only
// where the file has the tag, EXIF after a PNG's image data, the ICC profile's description, a
// DICOM file's elements as dcmdump lists them. iotool convert keeps a layered document's layers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "platform/byteorder.h"
#include "test_support.h"

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path IoToolPath() { return fs::path(BRIMOVA_BIN_DIR) / "bench" / "iotool"; }

testsupport::CommandResult Tool(const std::string& args) {
  return testsupport::Run(Quote(IoToolPath().string()) + " " + args + " 2>&1");
}

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos && line[0] != '(') kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

std::string Exiftool(const std::string& tag, const fs::path& f) {
  std::string v = testsupport::Run("exiftool -n -s3 -" + tag + " " + Quote(f.string())).output;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

bool Have(std::initializer_list<const char*> tools) {
  if (!fs::exists(IoToolPath())) return false;
  return std::all_of(tools.begin(), tools.end(), [](const char* t) { return testsupport::HaveTool(t); });
}

// A PNG chunk: length, type, data, CRC.
std::vector<uint8_t> Chunk(const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c(8);
  StoreBE32(c.data(), uint32_t(data.size()));
  std::copy(type, type + 4, c.begin() + 4);
  c.insert(c.end(), data.begin(), data.end());
  const uint32_t crc = uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4)));
  c.resize(c.size() + 4);
  StoreBE32(c.data() + c.size() - 4, crc);
  return c;
}

}  // namespace

// Fields for files that lack some or all of them (the record's defaults: orientation 1, a GPS
// version, a resolution): meta prints a field exactly when exiftool finds its tag, read with or
// without the pixels, and the resolution as stored.
TEST(IoToolFileMeta, PrintsOnlyTheFieldsTheFileHolds) {
  if (!Have({"convert", "exiftool"})) GTEST_SKIP() << "iotool, ImageMagick or exiftool missing";
  TempDir dir;
  struct Case {
    const char* name;
    const char* tags;
  } cases[] = {
      {"none", ""},
      {"exif", "-Make=Brim"},
      {"oriented", "-Orientation#=6 -UserComment=hello -XResolution=72 -YResolution=72 -ResolutionUnit=inches"},
      {"version", "-Make=Brim -GPSVersionID=2.2.0.0"},
      {"altitude", "-GPSAltitude=12 -GPSAltitudeRef=0"},
      {"date", "-GPSDateStamp=2020:01:02"},
      {"midnight", "-GPSTimeStamp=00:00:00 -GPSDOP=0"},
      {"full", "-GPSLatitude=12.5 -GPSLatitudeRef=N -GPSTimeStamp=10:20:30 -GPSDOP=2.5 -GPSVersionID=2.3.0.0"},
  };
  const std::pair<const char*, const char*> fields[] = {
      {"EXIF_GPSVersionID", "GPS:GPSVersionID"}, {"EXIF_GPSTimeStamp", "GPS:GPSTimeStamp"},
      {"EXIF_GPSDOP", "GPS:GPSDOP"},             {"EXIF_GPSAltitude", "GPS:GPSAltitude"},
      {"EXIF_GPSDateStamp", "GPS:GPSDateStamp"}, {"EXIF_GPSLatitude", "GPS:GPSLatitude"},
      {"EXIF_XResolution", "IFD0:XResolution"}, {"EXIF_ResolutionUnit", "IFD0:ResolutionUnit"},
      {"EXIF_Orientation", "IFD0:Orientation"},  {"EXIF_UserCommentCode", "ExifIFD:UserComment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir / (std::string(c.name) + ".jpg");
    ASSERT_EQ(testsupport::Run("convert -size 16x16 xc:gray " + Quote(f.string())).exitCode, 0);
    if (*c.tags) {
      ASSERT_EQ(testsupport::Run("exiftool -q -overwrite_original " + std::string(c.tags) + " " + Quote(f.string())).exitCode, 0);
    }
    for (const char* mode : {"", "--full "}) {
      const auto r = Tool("meta " + std::string(mode) + Quote(f.string()));
      ASSERT_EQ(r.exitCode, 0) << r.output;
      const auto ours = Fields(r.output);
      for (const auto& [field, tag] : fields) {
        const std::string theirs = Exiftool(tag, f);
        EXPECT_EQ(ours.count(field) > 0, !theirs.empty()) << mode << field << "\n" << r.output;
        if (std::string(field) == "EXIF_XResolution" && !theirs.empty()) {
          EXPECT_EQ(ours.at(field), theirs);
        }
      }
      EXPECT_EQ(r.output.find("count 0"), std::string::npos) << r.output;
    }
  }
}

// EXIF and XMP after a PNG's image data: seen without the pixels as with them, as exiftool sees
// them.
TEST(IoToolFileMeta, PngMetadataAfterTheImageData) {
  if (!Have({"convert", "exiftool"})) GTEST_SKIP() << "iotool, ImageMagick or exiftool missing";
  TempDir dir;
  const fs::path jpg = dir / "src.jpg", png = dir / "late.png";
  ASSERT_EQ(testsupport::Run("convert -size 16x16 xc:gray " + Quote(jpg.string()) +
                             " && exiftool -q -overwrite_original -Make=Brim -Model=M1 -Artist=Ann " + Quote(jpg.string()))
                .exitCode,
            0);
  const std::string exif = testsupport::Run("exiftool -b -EXIF " + Quote(jpg.string())).output;
  ASSERT_GT(exif.size(), 8u);
  ASSERT_EQ(testsupport::Run("convert -size 8x8 xc:red -strip " + Quote(png.string())).exitCode, 0);
  std::vector<uint8_t> bytes = testsupport::ReadFileBytes(png);
  ASSERT_GT(bytes.size(), 12u);
  // Before IEND (the last 12 bytes): the EXIF and an XMP packet as iTXt.
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
  std::vector<uint8_t> itxt;
  for (char ch : std::string("XML:com.adobe.xmp")) itxt.push_back(uint8_t(ch));
  itxt.insert(itxt.end(), {0, 0, 0, 0, 0});
  itxt.insert(itxt.end(), xmp.begin(), xmp.end());
  std::vector<uint8_t> tail = Chunk("eXIf", std::vector<uint8_t>(exif.begin(), exif.end()));
  const std::vector<uint8_t> x = Chunk("iTXt", itxt);
  tail.insert(tail.end(), x.begin(), x.end());
  bytes.insert(bytes.end() - 12, tail.begin(), tail.end());
  testsupport::WriteFileBytes(png, bytes);

  const auto quick = Tool("meta " + Quote(png.string()));
  const auto full = Tool("meta --full " + Quote(png.string()));
  ASSERT_EQ(quick.exitCode, 0) << quick.output;
  EXPECT_EQ(quick.output, full.output);
  auto ours = Fields(quick.output);
  EXPECT_EQ(ours["EXIF_Make"], Exiftool("Make", png));
  EXPECT_EQ(ours["EXIF_Model"], "M1");
  EXPECT_EQ(ours["EXIF_Artist"], "Ann");
  EXPECT_EQ(ours["XMP_Info"], std::to_string(xmp.size()));
}

// The ICC profile: its length, description and copyright, as exiftool reads them.
TEST(IoToolFileMeta, IccProfileDescription) {
  const fs::path profile = "/usr/share/color/icc/ghostscript/srgb.icc";
  if (!Have({"convert", "exiftool"}) || !fs::exists(profile)) GTEST_SKIP() << "tools or profile missing";
  TempDir dir;
  for (const char* ext : {".jpg", ".png", ".tif"}) {
    SCOPED_TRACE(ext);
    const fs::path f = dir / (std::string("icc") + ext);
    ASSERT_EQ(testsupport::Run("convert -size 8x8 xc:orange -profile " + Quote(profile.string()) + " " + Quote(f.string())).exitCode, 0);
    const auto r = Tool("meta " + Quote(f.string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto ours = Fields(r.output);
    EXPECT_EQ(ours["InputICCProfile"], std::to_string(fs::file_size(profile)));
    EXPECT_EQ(ours["InputICCProfile_Description"], Exiftool("ProfileDescription", f));
    EXPECT_FALSE(ours["InputICCProfile_Description"].empty());
  }
}

// A DICOM file's elements, nested ones included: tag, VR and value as dcmdump shows them.
TEST(IoToolFileMeta, DicomElementsAsDcmdumpListsThem) {
  if (!Have({"dump2dcm", "dcmdump", "dcmconv"})) GTEST_SKIP() << "iotool or dcmtk missing";
  TempDir dir;
  const fs::path dump = dir / "e.txt", raw = dir / "px.raw", dcm = dir / "e.dcm";
  testsupport::WriteFileBytes(raw, {0, 64, 128, 255});
  const std::string text =
      "(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [1.2.3.4.5]\n(0008,0060) CS [OT]\n"
      "(0010,0010) PN [Doe^Jane]\n(0018,0050) DS [1.25\\2.5]\n(0020,0013) IS [7]\n"
      "(0008,1140) SQ (Sequence with undefined length)\n  (fffe,e000) na (Item)\n"
      "    (0008,1150) UI [1.2.3]\n    (0008,1155) UI [1.2.3.9]\n  (fffe,e00d) na (ItemDelimitationItem)\n"
      "(fffe,e0dd) na (SequenceDelimitationItem)\n"
      "(0019,0010) LO [ACME 1.1]\n(0019,1001) UN 01\\02\\03\\04\n(0019,1002) SL -7\\9\n(0019,1003) UT [some text]\n"
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0009) AT (0018,2001)\n(0028,0010) US 2\n"
      "(0028,0011) US 2\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
      "(7fe0,0010) OB =" + raw.string() + "\n";
  testsupport::WriteFileBytes(dump, std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_EQ(testsupport::Run("dump2dcm -q " + Quote(dump.string()) + " " + Quote(dcm.string())).exitCode, 0);
  const fs::path implicitFile = dir / "i.dcm";
  ASSERT_EQ(testsupport::Run("dcmconv +ti " + Quote(dcm.string()) + " " + Quote(implicitFile.string())).exitCode, 0);

  for (const fs::path& f : {dcm, implicitFile}) {
    SCOPED_TRACE(f.filename().string());
    const auto r = Tool("meta " + Quote(f.string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Our lines without the name; dcmdump's without their length column (pixel data aside: the
    // element list holds no pixels).
    std::vector<std::string> ours, theirs;
    std::istringstream a(r.output), b(testsupport::Run("dcmdump +L -Un " + Quote(f.string())).output);
    for (std::string line; std::getline(a, line);)
      if (line.find('(') != std::string::npos && line.find('=') == std::string::npos)
        ours.push_back(line.substr(0, line.rfind(" # ")));
    for (std::string line; std::getline(b, line);) {
      line = line.substr(0, line.rfind(" #"));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (line.find("(7fe0,0010)") != std::string::npos || line.find("(fffe,") != std::string::npos ||
          line.find(" SQ ") != std::string::npos || line.empty() || line[line.find_first_not_of(' ')] != '(')
        continue;
      // dcmdump shows an implicit file's unknown private VR as "??": we read it as UN.
      if (const size_t q = line.find(") ?? "); q != std::string::npos) line.replace(q + 2, 2, "UN");
      theirs.push_back(line);
    }
    ASSERT_FALSE(theirs.empty());
    for (const std::string& line : theirs)
      EXPECT_NE(std::find(ours.begin(), ours.end(), line), ours.end()) << "missing: " << line << "\n" << r.output;
    EXPECT_NE(r.output.find("(0008,1140) SQ (Sequence with 1 items) # Referenced Image Sequence"), std::string::npos)
        << r.output;
  }
}

namespace {

// Pillow's layers of a PSD: "name|left,top,right,bottom" per layer.
std::string PillowLayerBoxes(const fs::path& psd) {
  const std::string py =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "for layer in im.layers:\n"
      "    print(layer[0] + '|' + ','.join(map(str, layer[2])))\n";
  const auto r = testsupport::Run("/usr/bin/python3 -c " + Quote(py) + " " + Quote(psd.string()) + " 2>&1");
  return r.exitCode == 0 ? r.output : "failed: " + r.output;
}

}  // namespace

// A layered PSD converted to PSD keeps its layers: Pillow finds the same names and boxes in both.
// To a flat format the file's own merged picture is written.
TEST(IoToolLayeredConvert, PsdToPsdKeepsItsLayers) {
  if (!Have({"convert"}) || testsupport::Run("/usr/bin/python3 -c 'import PIL.PsdImagePlugin'").exitCode != 0)
    GTEST_SKIP() << "iotool, ImageMagick or Pillow missing";
  TempDir dir;
  const fs::path src = dir / "layers.psd", out = dir / "out.psd", flat = dir / "flat.png";
  ASSERT_EQ(testsupport::Run("convert \\( -size 60x40 xc:white \\) \\( -size 60x40 xc:khaki -set label Background \\)"
                             " \\( -size 20x10 xc:red -set label 'Red box' -repage +5+7 \\)"
                             " \\( -size 15x25 xc:blue -set label Blue -repage +30+4 \\)"
                             " -colorspace sRGB -type TrueColor -depth 8 " + Quote(src.string()))
                .exitCode,
            0);
  const std::string expected = PillowLayerBoxes(src);
  ASSERT_EQ(expected, "Background|0,0,60,40\nRed box|5,7,25,17\nBlue|30,4,45,29\n");
  const auto r = Tool("convert " + Quote(src.string()) + " " + Quote(out.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(PillowLayerBoxes(out), expected);

  const auto p = Tool("convert " + Quote(src.string()) + " " + Quote(flat.string()));
  ASSERT_EQ(p.exitCode, 0) << p.output;
  EXPECT_EQ(testsupport::Run("identify -format '%wx%h' " + Quote(flat.string())).output, "60x40");
}

namespace {

// Pillow's layers of each file, "name|left,top,right,bottom;..." per file (one interpreter for
// the lot), or "failed" where Pillow cannot read the file.
std::map<std::string, std::string> PillowLayerBoxesOf(const std::vector<fs::path>& files) {
  const std::string py =
      "import sys\nfrom PIL import Image\n"
      "for f in sys.argv[1:]:\n"
      "    try:\n"
      "        print(repr(';'.join(l[0] + '|' + ','.join(map(str, l[2])) for l in Image.open(f).layers)))\n"
      "    except Exception:\n"
      "        print('failed')\n";
  std::string cmd = "/usr/bin/python3 -c " + Quote(py);
  for (const fs::path& f : files) cmd += " " + Quote(f.string());
  const auto r = testsupport::Run(cmd + " 2>/dev/null");
  std::map<std::string, std::string> out;
  std::istringstream lines(r.output);
  std::string line;
  for (const fs::path& f : files) out[f.string()] = std::getline(lines, line) ? line : "failed";
  return out;
}

}  // namespace

// Every layered PSD of the corpus converted to PSD keeps its layers as Pillow sees them: empty
// layers and group markers, offset first layers, ZIP-compressed channels included.
TEST(IoToolLayeredConvert, CorpusPsdLayersSurviveAConversion) {
  const std::vector<fs::path> all = testsupport::CorpusFiles({".psd"});
  if (all.empty() || !Have({}) || testsupport::Run("/usr/bin/python3 -c 'import PIL.PsdImagePlugin'").exitCode != 0)
    GTEST_SKIP() << "no corpus, iotool or Pillow";
  // Files whose layers cannot be compared this way.
  struct Known {
    const char* file;
    bool refused;  // the load fails with a clear error
    const char* why;
  };
  static const Known kKnown[] = {
      {"psd-tools/blend-modes__group-divider-blend-mode.psd", true,
       "the merged image is cut short: 1,606 bytes where its raw rows need 40,000"},
      {"psd-tools/mask-density-vectormask.psd", false,
       "Pillow's reader skips a layer of more than 4 channels (a layer with a mask) without reading the "
       "rest of its record; it loses its place in the input by chance and fails on the output"},
      {"psd-tools/vector-mask2.psd", false, "as above; the input's inverted box (right -1) is also written as empty"},
      {"psd-tools/vector-mask3.psd", false, "as above"},
      {"psd-tools/2layer_8ele_tblocks.psd", false,
       "as above: Pillow misses the input's layer with an empty mask, which is written back without it"},
      {"psd-tools/colorprofiles__north_america_newspaper.psd", false, "as above"},
      {"pillow/psd-oob-write-x.psd", false,
       "a layer starts left of the canvas: Pillow reads the coordinate unsigned and fails on the output's rows"},
  };
  const std::map<std::string, std::string> in = PillowLayerBoxesOf(all);
  TempDir dir;
  std::vector<fs::path> layered, outs;
  for (const fs::path& f : all) {
    const std::string& boxes = in.at(f.string());
    if (boxes == "failed" || boxes == "''") continue;  // Pillow cannot read it, or no layers
    const std::string rel = fs::relative(f, testsupport::CorpusDir()).string();
    const Known* known = nullptr;
    for (const Known& k : kKnown)
      if (rel == k.file) known = &k;
    const fs::path out = dir / (std::to_string(layered.size()) + ".psd");
    const auto r = Tool("convert " + Quote(f.string()) + " " + Quote(out.string()));
    if (known && known->refused) {
      EXPECT_NE(r.exitCode, 0) << rel << ": " << known->why;
      EXPECT_NE(r.output.find("damaged"), std::string::npos) << rel << ": " << r.output;
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << rel << ": " << r.output;
    if (known) continue;
    layered.push_back(f);
    outs.push_back(out);
  }
  ASSERT_FALSE(layered.empty());
  const std::map<std::string, std::string> back = PillowLayerBoxesOf(outs);
  for (size_t i = 0; i < layered.size(); ++i)
    EXPECT_EQ(back.at(outs[i].string()), in.at(layered[i].string())) << layered[i];
  // A document whose layers cannot be read but whose merged picture can still converts, as that
  // picture (its decode succeeds).
  const fs::path damagedLayers = testsupport::CorpusDir() / "pillow/psd-oob-write-overflow.psd";
  if (fs::exists(damagedLayers)) {
    const auto r = Tool("convert " + Quote(damagedLayers.string()) + " " + Quote((dir / "merged.psd").string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
}
