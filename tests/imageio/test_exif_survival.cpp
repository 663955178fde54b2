// What a camera wrote survives a load and a save: exiftool reads the same EXIF, GPS, Interop and
// maker-note tags from our copy of each camera file of the corpus; carried entries, zero values and
// absent GPS data; damaged JPEG-in-TIFF pages; read-only targets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/metadata/makernote.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::Quote;

namespace {

// The output lines of one exiftool run over many files, by file (one process for them all).
std::map<std::string, std::vector<std::string>> ExiftoolLines(const std::string& options,
                                                              const std::vector<fs::path>& files) {
  std::map<std::string, std::vector<std::string>> out;
  if (files.empty()) return out;
  std::string cmd = "exiftool " + options;
  for (const fs::path& f : files) cmd += " " + Quote(f.string());
  const auto r = testsupport::Run(cmd + " 2>&1");
  std::istringstream in(r.output);
  // With one file exiftool prints no "======== name" line before its output.
  std::string current = files.size() == 1 ? files[0].string() : "";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("======== ", 0) == 0) {
      current = line.substr(9);
      continue;
    }
    if (!current.empty()) out[current].push_back(line);
  }
  return out;
}

// exiftool's `-a -G1 -s -n` lines of the metadata groups we carry: "Group:Tag" -> value.
std::map<std::string, std::string> CarriedTags(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  static const std::set<std::string> skip = {"File",  "System", "Composite", "ExifTool", "JFIF",
                                             "IFD1",  "XMP-x",  "ICC_Profile", "ICC-header", "Photoshop",
                                             "IPTC",  "GeoTiff", "IFD2", "SubIFD", "APP14", "Adobe", "FlashPix"};
  for (const std::string& line : lines) {
    if (line.size() < 3 || line[0] != '[') continue;
    const size_t close = line.find(']');
    const size_t colon = line.find(" : ");
    if (close == std::string::npos || colon == std::string::npos) continue;
    const std::string group = line.substr(1, close - 1);
    // Other segments (multi-picture, FlashPix) are not part of the EXIF set.
    if (skip.count(group) || group.rfind("XMP", 0) == 0 || group.rfind("ICC", 0) == 0 || group.rfind("MP", 0) == 0)
      continue;
    std::string tag = line.substr(close + 1, colon - close - 1);
    tag.erase(0, tag.find_first_not_of(' '));
    tag.erase(tag.find_last_not_of(' ') + 1);
    out[group + ":" + tag] = line.substr(colon + 3);
  }
  return out;
}
std::map<std::string, std::string> CarriedTags(const fs::path& f) {
  return CarriedTags(ExiftoolLines("-a -G1 -s -n", {f})[f.string()]);
}

// exiftool's warnings about a file; its summary line ("Validate : OK", "N Warnings") is none.
std::set<std::string> Warnings(const std::vector<std::string>& lines) {
  std::set<std::string> w;
  for (const std::string& line : lines)
    if (line.find("Warning") != std::string::npos && line.rfind("Validate", 0) != 0)
      w.insert(line.substr(line.find(':') + 1));
  return w;
}

// Tags a save changes on purpose: the new image's size, layout and encoding, and the thumbnail.
// A TIFF page also leaves out what only describes a JPEG's compressed data or its DCF rule set.
bool DeliberatelyUpdated(const std::string& key, bool toTiff) {
  if (toTiff && (key == "ExifIFD:CompressedBitsPerPixel" || key == "InteropIFD:InteropIndex")) return true;
  static const std::set<std::string> exact = {
      "ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight", "ExifIFD:ComponentsConfiguration",
      "IFD0:Orientation",       "IFD0:ImageWidth",         "IFD0:ImageHeight",
      "IFD0:BitsPerSample",     "IFD0:Compression",        "IFD0:PhotometricInterpretation",
      "IFD0:StripOffsets",      "IFD0:StripByteCounts",    "IFD0:RowsPerStrip",
      "IFD0:SamplesPerPixel",   "IFD0:PlanarConfiguration", "IFD0:ExtraSamples",
      "IFD0:SampleFormat",      "IFD0:Predictor",          "IFD0:Padding",
      "IFD0:XResolution",       "IFD0:YResolution",        "IFD0:ResolutionUnit",
      "IFD0:ThumbnailOffset",   "IFD0:ThumbnailLength",    "IFD0:SubfileType"};
  return exact.count(key) > 0;
}

// The EXIF, GPS and Interop directories and the maker note's own groups (not IFD0, which in a
// TIFF describes the page, nor other JPEG segments).
bool InExifDirectories(const std::string& key) {
  static const std::set<std::string> groups = {
      "ExifIFD", "GPS",       "InteropIFD", "Canon",         "CanonCustom", "Nikon",          "NikonCustom",
      "Olympus", "Equipment", "CameraSettings", "ImageProcessing", "FocusInfo", "RawDevelopment", "FujiFilm",
      "Sony",    "Panasonic", "Pentax",     "Casio",         "Sanyo",       "Ricoh",          "Sigma",
      "Kodak",   "Minolta",   "JVC",        "Apple",         "Google",      "Reconyx",
      "Samsung", "PreviewIFD", "Leica",     "GE",            "Motorola"};
  return groups.count(key.substr(0, key.find(':'))) > 0;
}

// "Missing required ... tag 0x001b GPSProcessingMethod" about a tag the input never held: the save
// invents no value for it (exiftool asks more of a TIFF, and of an EXIF directory the save must
// write, than of the JPEG it came from).
bool RequiredButNeverThere(const std::string& warning, const std::map<std::string, std::string>& in) {
  if (warning.find("Missing required") == std::string::npos) return false;
  const std::string name = warning.substr(warning.find_last_of(' ') + 1);
  return std::none_of(in.begin(), in.end(), [&](const auto& kv) {
    return kv.first.size() > name.size() && kv.first.compare(kv.first.size() - name.size() - 1, std::string::npos,
                                                             ":" + name) == 0;
  });
}

// The maker note's own groups (exiftool names one for each maker and sub-directory).
bool InMakerNote(const std::string& key) {
  const std::string g = key.substr(0, key.find(':'));
  return g != "ExifIFD" && g != "GPS" && g != "InteropIFD" && InExifDirectories(key);
}

struct Figures {
  int kept = 0, total = 0;
  int noteKept = 0, noteTotal = 0;  // of them, the maker notes' tags
  std::map<std::string, int> lost;
  std::vector<std::string> newWarnings;
};

// exifOnly: IFD0 is the page's own directory in a TIFF (its tags describe the new page). exiftool
// runs four times in all: tags and warnings of the sources, then of our copies.
void RoundTrip(const std::vector<fs::path>& files, const std::string& ext, Figures& fig, bool exifOnly = false) {
  testsupport::TempDir dir;
  auto sourceLines = ExiftoolLines("-a -G1 -s -n", files);
  std::vector<fs::path> sources, copies;
  std::vector<std::map<std::string, std::string>> ins;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto in = CarriedTags(sourceLines[f.string()]);
    bool hasExif = false;
    for (const auto& [k, v] : in)
      if (k.rfind("ExifIFD:", 0) == 0 || k.rfind("IFD0:", 0) == 0) hasExif = true;
    if (!hasExif) continue;
    TImageIO io;
    if (!io.LoadFromFile(f)) continue;  // damaged samples: another test's matter
    const fs::path out = dir / (f.stem().string() + ext);
    io.SaveToFile(out);
    ASSERT_FALSE(io.Aborting);
    sources.push_back(f);
    copies.push_back(out);
    ins.push_back(std::move(in));
  }
  auto copyLines = ExiftoolLines("-a -G1 -s -n", copies);
  auto sourceWarnings = ExiftoolLines("-validate -warning -a -s", sources);
  auto copyWarnings = ExiftoolLines("-validate -warning -a -s", copies);
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& in = ins[i];
    const auto back = CarriedTags(copyLines[copies[i].string()]);
    for (const auto& [k, v] : in) {
      if (DeliberatelyUpdated(k, exifOnly) || (exifOnly && !InExifDirectories(k))) continue;
      ++fig.total;
      const bool note = InMakerNote(k);
      fig.noteTotal += note;
      auto it = back.find(k);
      if (it != back.end() && it->second == v) {
        ++fig.kept;
        fig.noteKept += note;
      } else {
        ++fig.lost[k];
      }
    }
    const std::set<std::string> before = Warnings(sourceWarnings[sources[i].string()]);
    for (const std::string& w : Warnings(copyWarnings[copies[i].string()]))
      if (!before.count(w) && !RequiredButNeverThere(w, in))
        fig.newWarnings.push_back(sources[i].filename().string() + ":" + w);
  }
}

std::vector<fs::path> CameraFiles(const std::vector<std::string>& exts) {
  std::vector<fs::path> out;
  for (const char* sub : {"exif-samples", "exiftool-samples"}) {
    const fs::path d = testsupport::CorpusDir() / sub;
    if (!fs::is_directory(d)) continue;
    for (const auto& e : fs::directory_iterator(d))
      for (const std::string& x : exts)
        if (e.path().extension() == x) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every maker-note tag reads the same from the copy, but those that say where data sit in the file
// (a preview's start, which moves with the file) and one value a camera's note points at past its
// own end (the DiMAGE Z3's offsets are 76 bytes off, as exiftool notes): no copy of the note holds
// those bytes.
void ExpectMakerNotesKept(const Figures& fig) {
  for (const auto& [k, n] : fig.lost) {
    const bool position =
        k.size() > 5 && (k.compare(k.size() - 5, 5, "Start") == 0 || k.find("Offset") != std::string::npos);
    if (InMakerNote(k) && !position && k != "Minolta:FlashExposureComp") ADD_FAILURE() << "maker-note tag lost: " << k;
  }
}

void Report(const char* what, const Figures& fig) {
  std::printf("%s: %d of %d tags unchanged (%.2f%%)\n", what, fig.kept, fig.total,
              fig.total ? 100.0 * fig.kept / fig.total : 100.0);
  std::printf("  of them maker-note tags: %d of %d unchanged (%.2f%%)\n", fig.noteKept, fig.noteTotal,
              fig.noteTotal ? 100.0 * fig.noteKept / fig.noteTotal : 100.0);
  for (const auto& [k, n] : fig.lost) std::printf("  changed or lost: %s (%d)\n", k.c_str(), n);
  for (const std::string& w : fig.newWarnings) std::printf("  new warning: %s\n", w.c_str());
}

}  // namespace

TEST(ExifSurvival, CameraJpegsKeepTheirTagsOverASave) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const auto files = CameraFiles({".jpg", ".jpeg"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  Figures fig;
  RoundTrip(files, ".jpg", fig);
  Report("camera JPEGs", fig);
  ExpectMakerNotesKept(fig);
  ASSERT_GT(fig.total, 1000);
  EXPECT_GE(100.0 * fig.kept / fig.total, 99.5);
  EXPECT_TRUE(fig.newWarnings.empty());
}

TEST(ExifSurvival, CameraJpegsSavedAsTiffKeepTheirExif) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const auto files = CameraFiles({".jpg", ".jpeg"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  Figures fig;
  RoundTrip(files, ".tif", fig, true);
  Report("camera JPEGs saved as TIFF", fig);
  ExpectMakerNotesKept(fig);
  ASSERT_GT(fig.total, 0);
  EXPECT_GE(100.0 * fig.kept / fig.total, 99.0);
  EXPECT_TRUE(fig.newWarnings.empty());
}

TEST(ExifSurvival, UnmodelledAndZeroValuesComeBackAndNothingIsInvented) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  testsupport::TempDir dir;
  const fs::path src = dir / "src.jpg";
  {
    TImageIO io;
    io.IEBitmap()->Allocate(16, 16, ie24RGB);
    io.SaveToFile(src);
    ASSERT_FALSE(io.Aborting);
  }
  // Tags the record has no field for, zero values it models, and a GPS directory with a time
  // of 00:00:00 and no altitude or position.
  auto r = testsupport::Run("exiftool -q -n -overwrite_original -ExifIFD:CustomRendered=1 -ExifIFD:ISO=0 "
                            "-GPS:GPSProcessingMethod=GPS "
                            "-GPS:GPSTimeStamp=00:00:00 -GPS:GPSDOP=0 -InteropIFD:RelatedImageWidth=640 "
                            "-InteropIFD:InteropIndex=R98 " + Quote(src.string()) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto in = CarriedTags(src);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(src));
  // The record's field wins over the carried entry of the same tag.
  io.Params().EXIF_Artist = "someone";
  const fs::path out = dir / "out.jpg";
  io.SaveToFile(out);
  ASSERT_FALSE(io.Aborting);
  const auto back = CarriedTags(out);
  for (const char* k : {"ExifIFD:CustomRendered", "ExifIFD:ISO", "GPS:GPSProcessingMethod",
                        "GPS:GPSTimeStamp", "GPS:GPSDOP", "InteropIFD:RelatedImageWidth"}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(in.count(k));
    EXPECT_EQ(back.count(k) ? back.at(k) : "(absent)", in.at(k));
  }
  for (const char* k : {"GPS:GPSAltitude", "GPS:GPSAltitudeRef", "GPS:GPSLatitude", "GPS:GPSLongitude"})
    EXPECT_EQ(back.count(k), 0u) << k << " was invented";
  EXPECT_EQ(back.count("IFD0:Artist") ? back.at("IFD0:Artist") : "", "someone");
}

namespace {

// The 8 bytes of a rational of the EXIF directory in a JPEG's EXIF block (little- or big-endian),
// as numerator and denominator; `set` replaces them first. {0, 0} when the tag is not there.
std::pair<uint32_t, uint32_t> ExifRational(std::vector<uint8_t>& b, uint16_t tag,
                                           const std::pair<uint32_t, uint32_t>* set = nullptr) {
  size_t p = 2;
  while (p + 10 < b.size() && b[p] == 0xFF && !(b[p + 1] == 0xE1 && std::memcmp(&b[p + 4], "Exif\0\0", 6) == 0))
    p += 2 + (size_t(b[p + 2]) << 8 | b[p + 3]);
  if (p + 10 >= b.size()) return {0, 0};
  uint8_t* t = b.data() + p + 10;
  const size_t n = b.size() - p - 10;
  const bool le = t[0] == 'I';
  auto u16 = [&](size_t o) { return o + 2 <= n ? uint32_t(le ? t[o] | t[o + 1] << 8 : t[o] << 8 | t[o + 1]) : 0u; };
  auto u32 = [&](size_t o) {
    return o + 4 <= n ? (le ? u16(o) | u16(o + 2) << 16 : u16(o) << 16 | u16(o + 2)) : 0u;
  };
  auto put32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[o + size_t(le ? i : 3 - i)] = uint8_t(v >> (8 * i));
  };
  auto find = [&](size_t ifd, uint16_t id) -> size_t {
    for (uint32_t i = 0, c = u16(ifd); i < c; ++i)
      if (u16(ifd + 2 + 12 * i) == id) return ifd + 2 + 12 * i;
    return 0;
  };
  const size_t exif = find(u32(4), 34665);
  const size_t e = exif ? find(u32(exif + 8), tag) : 0;
  if (!e || u32(e + 8) + 8 > n) return {0, 0};
  const size_t at = u32(e + 8);
  if (set) put32(at, set->first), put32(at + 4, set->second);
  return {u32(at), u32(at + 4)};
}

}  // namespace

// A rational read from a file goes back with the numerator and denominator it was stored with,
// however the writer would approximate its value; one the caller changed is written anew.
TEST(ExifSurvival, RationalsKeepTheirStoredTermsUnlessChanged) {
  testsupport::TempDir dir;
  const fs::path src = dir / "src.jpg";
  {
    TImageIO io;
    io.IEBitmap()->Allocate(16, 16, ie24RGB);
    io.Params().EXIF_HasEXIFData = true;
    io.Params().SetEXIF_ExposureTime(0.5);
    io.Params().SetEXIF_FNumber(2.8);
    io.SaveToFile(src);
    ASSERT_FALSE(io.Aborting);
  }
  std::vector<uint8_t> b = testsupport::ReadFileBytes(src);
  const std::pair<uint32_t, uint32_t> exposure{560852, 100000000}, fnumber{33333333, 10000000};
  ASSERT_NE(ExifRational(b, 33434, &exposure).second, 0u);
  ASSERT_NE(ExifRational(b, 33437, &fnumber).second, 0u);
  testsupport::WriteFileBytes(src, b);

  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(src));
  const fs::path same = dir / "same.jpg", changed = dir / "changed.jpg";
  io.SaveToFile(same);
  ASSERT_FALSE(io.Aborting);
  std::vector<uint8_t> s = testsupport::ReadFileBytes(same);
  EXPECT_EQ(ExifRational(s, 33434), exposure);
  EXPECT_EQ(ExifRational(s, 33437), fnumber);

  io.Params().SetEXIF_ExposureTime(0.004);
  io.SaveToFile(changed);
  ASSERT_FALSE(io.Aborting);
  std::vector<uint8_t> c = testsupport::ReadFileBytes(changed);
  const auto r = ExifRational(c, 33434);
  ASSERT_NE(r.second, 0u);
  EXPECT_DOUBLE_EQ(double(r.first) / r.second, 0.004);
  EXPECT_EQ(ExifRational(c, 33437), fnumber);
}

// The camera's thumbnail stream comes back byte for byte from an EXIF edit of the file and from a
// load and save of the picture, in every camera JPEG of the corpus that has one; a thumbnail the
// caller replaced is encoded anew.
TEST(ExifSurvival, CameraThumbnailsKeepTheirBytes) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const auto files = CameraFiles({".jpg", ".jpeg"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  testsupport::TempDir dir;
  auto thumb = [](const fs::path& f) {
    return testsupport::Run("exiftool -q -q -b -ThumbnailImage " + Quote(f.string()) + " 2>/dev/null").output;
  };
  int compared = 0;
  for (const fs::path& f : files) {
    const std::string want = thumb(f);
    if (want.size() < 4) continue;
    SCOPED_TRACE(f.filename().string());
    TImageIO io;
    if (!io.LoadFromFile(f) || !io.Params().EXIF_Bitmap || io.Params().EXIF_Bitmap->IsEmpty()) continue;
    ++compared;
    const fs::path saved = dir / "saved.jpg", edited = dir / "edited.jpg";
    io.SaveToFile(saved);
    ASSERT_FALSE(io.Aborting);
    EXPECT_TRUE(thumb(saved) == want) << "load + save";
    testsupport::WriteFileBytes(edited, testsupport::ReadFileBytes(f));
    io.Params().EXIF_Artist = "someone";
    ASSERT_TRUE(io.InjectJpegEXIF(edited));
    EXPECT_TRUE(thumb(edited) == want) << "EXIF edit";
    if (compared == 1) {  // the edit took; a new thumbnail is a new stream
      EXPECT_EQ(CarriedTags(edited)["IFD0:Artist"], "someone");
      io.Params().EXIF_Bitmap->Allocate(40, 30, ie24RGB);
      io.SaveToFile(saved);
      const std::string fresh = thumb(saved);
      EXPECT_GT(fresh.size(), 4u);
      EXPECT_NE(fresh, want);
    }
  }
  std::printf("camera thumbnails compared: %d\n", compared);
  EXPECT_GT(compared, 10);
}

TEST(ExifSurvival, AnUnreadableMakerNoteIsCarriedByteForByte) {
  // Text and binary notes have no IFD: they are kept and written back as they are.
  const std::string text = "Rev0103;Rr0001;Rg0001;Rb0001;Ps0;Sh0;";
  std::vector<uint8_t> note(text.begin(), text.end());
  TMemoryStream s(note);
  TIETagsHandler h;
  h.ReadFromStream(s, int64_t(note.size()), true, 0);
  ASSERT_FALSE(h.IsEmpty());
  EXPECT_FALSE(h.TagExists(0));
  TMemoryStream out;
  out.WriteBuffer("pad.", 4);
  ASSERT_EQ(h.WriteToStream(out, 0), int64_t(note.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.Bytes().begin() + 4, out.Bytes().end()), note);
}

TEST(ExifSurvival, DamagedJpegInTiffPagesFail) {
  // Their JPEG strips or tiles lie outside the file: a page with holes is no page.
  for (const char* name : {"pillow/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif",
                           "pillow/crash-1185209cf7655b5aed8ae5e77784dfdd18ab59e9.tif",
                           "pillow/crash-86214e58da443d2b80820cff9677a38a33dcbbca.tif",
                           "pillow/crash-2020-10-test.tif"}) {
    const fs::path f = testsupport::CorpusFile(name);
    if (!fs::exists(f)) GTEST_SKIP() << "no corpus";
    SCOPED_TRACE(name);
    TImageIO io;
    EXPECT_FALSE(io.LoadFromFile(f));
    EXPECT_TRUE(io.Aborting);
  }
}

TEST(ExifSurvival, ASmallTiffDeclaringAHugePageIsRefusedBeforeAllocating) {
  // 30000 x 30000 grey (900 MB, under every size cap) from 100 bytes of deflate data: no codec
  // turns that into the page.
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  struct E { uint16_t tag, type; uint32_t count, value; };
  const std::vector<E> entries = {{256, 4, 1, 30000}, {257, 4, 1, 30000}, {258, 3, 1, 8},   {259, 3, 1, 8},
                                  {262, 3, 1, 1},     {273, 4, 1, 200},   {277, 3, 1, 1},   {278, 4, 1, 30000},
                                  {279, 4, 1, 100}};
  t.push_back(uint8_t(entries.size()));
  t.push_back(0);
  for (const E& e : entries) {
    const uint8_t b[12] = {uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.type), 0, uint8_t(e.count), 0, 0, 0,
                           uint8_t(e.value), uint8_t(e.value >> 8), uint8_t(e.value >> 16), uint8_t(e.value >> 24)};
    t.insert(t.end(), b, b + 12);
  }
  t.resize(300, 0x78);
  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir / "bomb.tif", t);
  TImageIO io;
  EXPECT_FALSE(io.LoadFromFile(dir / "bomb.tif"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
}

TEST(ExifSurvival, ReadOnlyFilesAreLeftAlone) {
  // Every way of replacing or editing a file in place: each refuses a file the user made
  // read-only (root could write it anyway), and the file keeps its bytes and its mode.
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> edit;  // true when the edit was refused
  };
  // An image to add or save.
  auto withPicture = [](TImageIO& io) -> TImageIO& {
    io.IEBitmap()->Allocate(4, 4, ie24RGB);
    return io;
  };
  const std::vector<Case> cases = {
      {"a.jpg",
       [&](const fs::path& f) {
         TImageIO io;
         try {
           withPicture(io).SaveToFile(f);
         } catch (const EFCreateError& e) {  // a save names why it cannot replace the file
           EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
         }
         return io.Aborting;
       }},
      {"b.jpg",
       [](const fs::path& f) {
         TImageIO io;
         io.Params().EXIF_HasEXIFData = true;
         io.Params().EXIF_Artist = "x";
         return !io.InjectJpegEXIF(f) && io.Aborting;
       }},
      {"c.tif",
       [&](const fs::path& f) {
         TImageIO io;
         return withPicture(io).InsertToFileTIFF(f) == 0 && io.Aborting;
       }},
      {"d.gif",
       [&](const fs::path& f) {
         TImageIO io;
         return withPicture(io).InsertToFileGIF(f) == 0 && io.Aborting;
       }},
      {"e.gif", [](const fs::path& f) { return DeleteGifFrameInFile(f, 0) == 0; }},
      {"f.dcx",
       [&](const fs::path& f) {
         TImageIO io;
         withPicture(io).InsertToFileDCX(f);
         return io.Aborting;
       }},
      {"h.pdf",
       [&](const fs::path& f) {
         TImageIO io;
         io.CreatePDFFile(f);
         withPicture(io).SaveToPDF();
         io.ClosePDFFile();
         return io.Aborting;
       }},
      {"g.txt",
       [&](const fs::path& f) {
         TImageIO io;
         withPicture(io).SaveToText(f, ioBMP, ietfBase64);
         return io.Aborting;
       }},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir / c.name;
    {
      TImageIO io;
      io.IEBitmap()->Allocate(8, 8, ie24RGB);
      if (f.extension() == ".txt")
        testsupport::WriteFileBytes(f, {'x', '\n'});
      else
        io.SaveToFile(f);
      ASSERT_FALSE(io.Aborting);
    }
    if (f.extension() == ".gif") {  // two frames, so that a deletion has one to remove
      TImageIO io;
      io.IEBitmap()->Allocate(8, 8, ie24RGB);
      ASSERT_EQ(io.InsertToFileGIF(f), 2);
    }
    const std::vector<uint8_t> before = testsupport::ReadFileBytes(f);
    ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
    EXPECT_TRUE(c.edit(f));
    EXPECT_EQ(testsupport::ReadFileBytes(f), before);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // The same edit goes through once the user allows it.
    ::chmod(f.c_str(), 0644);
    EXPECT_FALSE(c.edit(f));
    EXPECT_NE(testsupport::ReadFileBytes(f), before);
  }
  // Nothing but the files themselves is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), ptrdiff_t(cases.size()));
}
