// Reading and writing the parameter record's fields by name, every value as text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>
#include <vector>

#include "imageio/metadata/dictionary.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/params/params_property.h"
#include "platform/streams.h"
#include "platform/textutil.h"
#include "platform/view.h"

namespace {

// The property calls take and return UTF-16, while the tests spell names, values and expected
// results as UTF-8 literals. These helpers convert on the way in and out, so a comparison covers
// the conversion as well as the property code.
std::u16string W(const std::string& utf8) { return Utf8ToUtf16(utf8); }
std::string Get(TIOParamsVals& p, const std::string& name) { return Utf16ToUtf8(GetProperty(p, W(name))); }
void Set(TIOParamsVals& p, const std::string& name, const std::string& value) { SetProperty(p, W(name), W(value)); }

// The whole record in its stream form, to show that a write changed nothing at all.
std::vector<uint8_t> Snapshot(TIOParamsVals& p) {
  // Two snapshots are equal only if every field the stream carries is equal, so one comparison
  // stands in for a check of each field. A field that SaveToStream does not write would go
  // unnoticed here.
  TMemoryStream s;
  p.SaveToStream(s);
  return s.Bytes();
}

// Control characters are dropped wherever they stand in a name, and letter case is ignored: a tab,
// 0x7F inside the word and a line end still leave JPEG_QUALITY. The value loses its line end too,
// so "55\r\n" is stored as 55.
TEST(ParamsProperty, NamesAreMatchedWithoutControlsAndCase) {
  TIOParamsVals p;
  EXPECT_EQ(Get(p, "jpeg_quality\n"), "80");
  EXPECT_EQ(Get(p, "\tJpeg_\x7fQuality\r\n"), "80");
  Set(p, "jpeg_quality\n", "55\r\n");
  EXPECT_EQ(p.JPEG_Quality, 55);

  // Blanks are not control characters, and near names are not names.
  for (const char* bad : {"", "JPEG_QUALITY ", "JPEG QUALITY", "JPEG_QUALITYX", "XMP", "EXIF_ISOSPEEDRATINGS2"})
    EXPECT_EQ(Get(p, bad), "INVALID PROPERTY") << bad;

  // An unknown name answers a read with the text INVALID PROPERTY, but a write to it gives no sign
  // at all. The snapshot is what shows that the write was dropped and did not land in some other
  // field.
  const auto before = Snapshot(p);
  Set(p, "NO_SUCH_FIELD", "1");
  Set(p, "", "1");
  EXPECT_EQ(Snapshot(p), before);
}

// Every kind of value written and read back as text.
TEST(ParamsProperty, ValuesOfEveryTypeRoundTrip) {
  struct Case {
    const char* name;
    const char* value;
    const char* read;
  };
  // Integers and colour parts may have blanks around them, but booleans may not: " true" reads
  // back as 0. True is "1", "t" or "true" in either case, and other text such as "yes" is false.
  // Doubles accept a comma or a dot and are written with 15 significant digits, so
  // 33.333333333333336 comes back as 33.3333333333333. Control characters vanish from text values,
  // which joins the two lines of EXIF_USERCOMMENT.
  const Case cases[] = {
      {"WIDTH", " 640 ", "640"},
      {"HEIGHT", "+480", "480"},
      {"TIFF_XPOS", "-12", "-12"},
      {"JPEG_DCTMETHOD", "2", "2"},
      {"JPEG_PROGRESSIVE", "true", "1"},
      {"JPEG_PROGRESSIVE", "yes", "0"},
      {"PNG_INTERLACED", "t", "1"},
      {"PNG_INTERLACED", "1", "1"},
      {"PNG_INTERLACED", "0", "0"},
      {"TGA_COMPRESSED", "TRUE", "1"},
      {"TGA_COMPRESSED", " true", "0"},
      {"RAW_GAMMA", "0,45", "0.45"},
      {"RAW_GAMMA", "1.5e2", "150"},
      {"AVI_FRAMEDELAYTIME", "33.333333333333336", "33.3333333333333"},
      {"EXIF_GPSALTITUDE", "-0.5", "-0.5"},
      {"GIF_BACKGROUND", "1,2,3", "1, 2, 3"},
      {"PNG_BACKGROUND", " 255 , 0 ,128 ", "255, 0, 128"},
      {"TIFF_PAGENAME", "Page one", "Page one"},
      {"EXIF_MAKE", "M\xC3\xBCller", "M\xC3\xBCller"},
      {"PDF_AUTHOR", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"EXIF_XPTITLE", "\xE6\x97\xA5 title \xF0\x9F\x98\x80", "\xE6\x97\xA5 title \xF0\x9F\x98\x80"},
      {"EXIF_USERCOMMENT", "line one\r\nline two", "line oneline two"},
      {"EXIF_ISOSPEEDRATINGS1", "400", "400"},
      {"EXIF_WHITEPOINT1", "0.329", "0.329"},
      {"EXIF_YCBCRCOEFFICIENTS2", "0.114", "0.114"},
  };
  for (const Case& c : cases) {
    // A new record for each row keeps rows with the same name independent, so the result for "yes"
    // cannot depend on the "true" written one row earlier.
    TIOParamsVals p;
    Set(p, c.name, c.value);
    EXPECT_EQ(Get(p, c.name), c.read) << c.name << " <- \"" << c.value << "\"";
  }
}

// Bad text does not leave the field alone; it stores a fallback that belongs to the name, not to
// the type. That is why empty text gives 1 for WIDTH, 8 for BITSPERSAMPLE and 0 for JPEG_QUALITY,
// though all three are integers.
TEST(ParamsProperty, TextThatIsNoNumberTakesTheNamesDefault) {
  struct Case {
    const char* name;
    const char* value;
    const char* read;
  };
  // The whole text has to be a number: "3x", "0x10" and "+-3" are refused instead of being read up
  // to the first bad character. 99999999999 exceeds the 32-bit maximum of 2147483647 and falls
  // back instead of wrapping. For doubles a comma is the decimal sign, so "1,000.5" has two of
  // them and is no number; infinities, NaN and the overflowing 1e999 fall back as well.
  const Case cases[] = {
      {"WIDTH", "", "1"},
      {"HEIGHT", "abc", "1"},
      {"DPIX", "3x", "1"},
      {"BITSPERSAMPLE", "", "8"},
      {"SAMPLESPERPIXEL", "", "8"},
      {"TIFF_GETTILE", "none", "-1"},
      {"TIFF_FILLORDER", "", "1"},
      {"TIFF_ORIENTATION", "", "1"},
      {"TIFF_BYTEORDER", "?", "1"},
      {"JPEG_CROMASUBSAMPLING", "", "1"},
      {"BMPRAW_ROWALIGN", "", "8"},
      {"PNG_COMPRESSION", "", "1"},
      {"PS_PAPERWIDTH", "", "595"},
      {"PDF_PAPERHEIGHT", "", "842"},
      {"EXIF_FLASH", "", "-1"},
      {"EXIF_XPRATING", "five", "-1"},
      {"EXIF_FOCALLENGTHIN35MMFILM", "", "-1"},
      {"JPEG_QUALITY", "", "0"},
      {"JPEG_QUALITY", "99999999999", "0"},  // beyond 32 bits
      {"JPEG_QUALITY", "1.5", "0"},
      {"JPEG_QUALITY", "0x10", "0"},
      {"JPEG_QUALITY", "+-3", "0"},
      {"EXIF_YCBCRPOSITIONING", "", "0"},
      {"J2000_RATE", "fast", "0"},
      {"J2000_RATE", "1,000.5", "0"},
      {"J2000_RATE", "inf", "0"},
      {"J2000_RATE", "nan", "0"},
      {"J2000_RATE", "1e999", "0"},
      {"HDP_IMAGEQUALITY", "", "0.9"},
      {"EXIF_DIGITALZOOMRATIO", "x", "-1"},
      {"GIF_TRANSPCOLOR", "a, b, c", "0, 0, 0"},
  };
  for (const Case& c : cases) {
    TIOParamsVals p;
    // With 77 in the field beforehand, the 0 expected by the JPEG_QUALITY rows can only come from
    // the write itself.
    p.JPEG_Quality = 77;
    Set(p, c.name, c.value);
    EXPECT_EQ(Get(p, c.name), c.read) << c.name << " <- \"" << c.value << "\"";
  }
}

// The channels are checked one by one because a text round trip would also pass if red and blue
// were swapped both on writing and on reading.
TEST(ParamsProperty, ColoursAreRedGreenBlue) {
  TIOParamsVals p;
  Set(p, "GIF_TRANSPCOLOR", "10, 20, 30");
  EXPECT_EQ(p.GIF_TranspColor.r, 10);
  EXPECT_EQ(p.GIF_TranspColor.g, 20);
  EXPECT_EQ(p.GIF_TranspColor.b, 30);
  EXPECT_EQ(Get(p, "GIF_TRANSPCOLOR"), "10, 20, 30");

  // Missing parts are 0; a part outside a byte is clamped, not wrapped round.
  Set(p, "TGA_BACKGROUND", "7");
  EXPECT_EQ(Get(p, "TGA_BACKGROUND"), "7, 0, 0");
  // Cutting each part to a byte would turn 256, -1, 300 into 0, 255, 44; clamping gives 255, 0,
  // 255. The fourth number has no channel and is ignored.
  Set(p, "TGA_BACKGROUND", "256, -1, 300, 9");
  EXPECT_EQ(Get(p, "TGA_BACKGROUND"), "255, 0, 255");
}

TEST(ParamsProperty, ReadOnlyNamesIgnoreWrites) {
  TIOParamsVals p;
  p.FileName = "/tmp/a.tif";
  p.FileType = ioTIFF;
  p.SetImageCount(4);
  p.AllocColorMap(2);
  EXPECT_EQ(Get(p, "FILENAME"), "/tmp/a.tif");
  EXPECT_EQ(Get(p, "FILETYPE"), std::to_string(ioTIFF));
  EXPECT_EQ(Get(p, "FILETYPESTR"), p.FileTypeStr());
  EXPECT_EQ(Get(p, "COLORMAPCOUNT"), "2");
  // The TIFF and GIF names both read the one count stored by SetImageCount, so there is no
  // separate number per format to keep in step.
  EXPECT_EQ(Get(p, "TIFF_IMAGECOUNT"), "4");
  EXPECT_EQ(Get(p, "GIF_IMAGECOUNT"), "4");
  EXPECT_EQ(Get(p, "PSD_HASPREMULTIPLIEDALPHA"), "0");

  // The snapshot has to come after the setup above, so that the comparison covers only the writes
  // in the loop. Some of these names, such as TIFF_COMPRESSIONSTR, are text derived from another
  // field and have nothing of their own to store.
  const auto before = Snapshot(p);
  for (const char* name : {"FILENAME", "FILETYPE", "FILETYPESTR", "COLORMAPCOUNT", "TIFF_IMAGECOUNT", "GIF_IMAGECOUNT",
                           "PSD_HASPREMULTIPLIEDALPHA", "TIFF_COMPRESSIONSTR", "TIFF_PHOTOMETINTEPRETSTR"})
    Set(p, name, "1");
  EXPECT_EQ(Snapshot(p), before);
}

TEST(ParamsProperty, EnumerationsAreOrdinalsAndTiffNamesFollowThem) {
  TIOParamsVals p;
  EXPECT_EQ(Get(p, "TIFF_COMPRESSIONSTR"), "UNCOMPRESSED");
  // The position in this array is the ordinal written as text, so its order must follow the
  // enumeration: index 5 is LZW, and UNKNOWN at 11 is the last value accepted.
  const char* compressions[] = {"UNCOMPRESSED", "CCITT1D", "G3FAX1D",  "G3FAX2D", "G4FAX",   "LZW",
                                "OLDJPEG",      "JPEG",    "PACKBITS", "ZIP",     "DEFLATE", "UNKNOWN"};
  for (int i = 0; i < 12; ++i) {
    Set(p, "TIFF_COMPRESSION", std::to_string(i));
    EXPECT_EQ(Get(p, "TIFF_COMPRESSION"), std::to_string(i));
    EXPECT_EQ(Get(p, "TIFF_COMPRESSIONSTR"), compressions[i]);
  }
  const char* photometric[] = {"WB", "BW", "RGB", "RGBPAL", "TRANSPMASK", "CMYK", "YCBCR", "CIELAB"};
  for (int i = 0; i < 8; ++i) {
    Set(p, "TIFF_PHOTOMETINTEPRET", std::to_string(i));
    EXPECT_EQ(p.TIFF_PhotometInterpret, i);
    EXPECT_EQ(Get(p, "TIFF_PHOTOMETINTEPRETSTR"), photometric[i]);
  }

  // Outside the type's range: left as it was, since the codecs index tables by these values.
  Set(p, "TIFF_COMPRESSION", "5");
  // The range has to be checked before the number is narrowed. Cut to a byte, 256 would become 0
  // and -1 would become 255; here the 5 stored before the loop survives all four writes.
  for (const char* v : {"12", "-1", "255", "256"}) {
    Set(p, "TIFF_COMPRESSION", v);
    EXPECT_EQ(p.TIFF_Compression, ioTIFF_LZW) << v;
  }
  // The highest filter ordinal is 5. The refused 6 leaves the value a new record starts with, and
  // the accepted 5 shows that the limit is not one too low.
  Set(p, "PNG_FILTER", "6");
  EXPECT_EQ(p.PNG_Filter, ioPNG_FILTER_NONE);
  Set(p, "PNG_FILTER", "5");
  EXPECT_EQ(p.PNG_Filter, ioPNG_FILTER_ALL);
}

TEST(ParamsProperty, WritesGoThroughTheRecordsSetters) {
  TIOParamsVals p;
  TImageView view;
  p.SetAttachedView(&view);
  // DPIX has to go through the record's setter, which also updates the attached view and the EXIF
  // resolution. Storing the number straight into the field would leave both of them stale.
  Set(p, "DPIX", "150");
  EXPECT_EQ(view.DpiX, 150);
  EXPECT_EQ(p.EXIF_XResolution(), 150);
  // The view is declared after the record and is therefore destroyed first. Detaching it here
  // keeps the record from holding a pointer to a dead object.
  p.SetAttachedView(nullptr);

  // All six names share one stored index, so writing it through the TIFF name changes what each of
  // the others reads.
  Set(p, "TIFF_IMAGEINDEX", "3");
  for (const char* name : {"IMAGEINDEX", "TIFF_IMAGEINDEX", "GIF_IMAGEINDEX", "DCX_IMAGEINDEX", "ICO_IMAGEINDEX",
                           "CUR_IMAGEINDEX"})
    EXPECT_EQ(Get(p, name), "3") << name;
  Set(p, "MEDIAFILE_FRAMECOUNT", "9");
  EXPECT_EQ(p.ImageCount(), 9);
  EXPECT_EQ(Get(p, "AVI_FRAMECOUNT"), "9");

  // The setter also keeps the mark that says whether the tag is present; 33437 is the EXIF number
  // of FNumber. A real value sets the mark, and -1, the absent value for this field, clears it.
  Set(p, "EXIF_FNUMBER", "2,8");
  EXPECT_EQ(p.EXIF_FNumber(), 2.8);
  EXPECT_TRUE(p.ExifTagMarked(33437));
  Set(p, "EXIF_FNUMBER", "-1");
  EXPECT_FALSE(p.ExifTagMarked(33437));
  // A present value read from bad text: 0 is not the absent value.
  Set(p, "EXIF_EXPOSUREPROGRAM", "2");
  EXPECT_TRUE(p.ExifTagMarked(34850));
  Set(p, "EXIF_EXPOSUREPROGRAM", "");
  EXPECT_FALSE(p.ExifTagMarked(34850));

  // The EXIF side keeps the fraction while the integer DPI is truncated, not rounded: 299.9 gives
  // 299. Reading the EXIF name afterwards must still return the full 299.9.
  Set(p, "EXIF_XRESOLUTION", "299.9");
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_EQ(Get(p, "EXIF_XRESOLUTION"), "299.9");

  Set(p, "EXIF_ORIENTATION", "6");
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  // Unlike most names, this one and GETTHUMBNAIL each set two flags, one used for JPEG and one for
  // TIFF or RAW.
  Set(p, "ENABLEADJUSTORIENTATION", "1");
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
  Set(p, "GETTHUMBNAIL", "1");
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());

  Set(p, "GIF_TRANSPARENT", "1");
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  Set(p, "EXIF_HASEXIF", "T");
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  Set(p, "JPEG_ORIGINALWIDTH", "1024");
  EXPECT_EQ(Get(p, "ORIGINALWIDTH"), "1024");
  Set(p, "ORIGINALHEIGHT", "768");
  EXPECT_EQ(Get(p, "JPEG_ORIGINALHEIGHT"), "768");

  // The decimal angle is split into parts: the sign becomes the reference letter S, 33 the
  // degrees, and the remaining 0.5 times 60 gives 30 minutes. Reading puts them together again, so
  // the sign survives only through the letter.
  Set(p, "EXIF_GPSLATITUDE", "-33.5");
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 33);
  EXPECT_EQ(p.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_EQ(Get(p, "EXIF_GPSLATITUDE"), "-33.5");
  Set(p, "EXIF_GPSLONGITUDE", "12.25");
  EXPECT_EQ(Get(p, "EXIF_GPSLONGITUDEREF"), "E");
}

TEST(ParamsProperty, XmpIsUtf8AndReparsed) {
  TIOParamsVals p;
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:format>image/jpeg \xC3\xA9</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>";
  // Writing the packet also parses it into the dictionary under the key XMP, and writing empty
  // text removes that key. The accented letter in dc:format takes two UTF-8 bytes, so the
  // comparison would expose any narrowing.
  Set(p, "XMP_INFO", packet);
  EXPECT_EQ(p.XMP_Info(), packet);  // UTF-8, not narrowed to one byte per character
  EXPECT_TRUE(p.Dict().HasKey(u"XMP"));
  EXPECT_EQ(Get(p, "XMP_INFO"), packet);
  Set(p, "XMP_INFO", "");
  EXPECT_FALSE(p.Dict().HasKey(u"XMP"));
}

TEST(ParamsProperty, ByteStringsKeepEveryCharacter) {
  TIOParamsVals p;
  // Text the code page holds is stored in it; other text stays whole as UTF-8.
  Set(p, "EXIF_ARTIST", "M\xC3\xBCller \xE2\x82\xAC");
  // In Windows-1252 the u with umlaut is byte FC and the euro sign is 80, so this text takes one
  // byte per character. The Japanese text below has no such bytes and is stored as UTF-8.
  EXPECT_EQ(p.EXIF_Artist, "M\xFCller \x80");
  Set(p, "EXIF_ARTIST", "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(p.EXIF_Artist, "\xE6\x97\xA5\xE6\x9C\xAC");
  // Text whose code-page bytes would read back as other UTF-8 text is kept as UTF-8 too.
  Set(p, "EXIF_ARTIST", "\xC3\x83\xC2\xA9");
  // The two characters here would be the code-page bytes C3 A9, which are also the valid UTF-8
  // form of one accented e. Stored that way they would read back as a different text, so the four
  // UTF-8 bytes are kept.
  EXPECT_EQ(Get(p, "EXIF_ARTIST"), "\xC3\x83\xC2\xA9");

  p.EXIF_Copyright = "\xA9 2024";  // as found in a file
  EXPECT_EQ(Get(p, "EXIF_COPYRIGHT"), "\xC2\xA9 2024");
}

TEST(ParamsProperty, ColorMapItemsByIndex) {
  TIOParamsVals p;
  EXPECT_EQ(Get(p, "COLORMAPITEM0"), "INVALID PROPERTY");
  auto before = Snapshot(p);
  Set(p, "COLORMAPITEM0", "1, 2, 3");
  EXPECT_EQ(Snapshot(p), before);

  p.AllocColorMap(3);
  // The text after COLORMAPITEM is the index, and with three entries the valid ones are 0 to 2. An
  // item can be replaced, but writing never enlarges the map.
  Set(p, "colormapitem2", "10, 20, 30");
  EXPECT_EQ(p.ColorMap()[2].r, 10);
  EXPECT_EQ(p.ColorMap()[2].b, 30);
  EXPECT_EQ(Get(p, "COLORMAPITEM2"), "10, 20, 30");
  // An index that is no number is 0.
  Set(p, "COLORMAPITEM", "4, 5, 6");
  EXPECT_EQ(Get(p, "COLORMAPITEM0"), "4, 5, 6");
  EXPECT_EQ(Get(p, "COLORMAPITEMX"), "4, 5, 6");
  // This number does not fit in 32 bits, so it counts as no number and gives index 0, unlike a
  // well-formed index past the end.
  EXPECT_EQ(Get(p, "COLORMAPITEM99999999999"), "4, 5, 6");

  before = Snapshot(p);
  // These suffixes are numbers, blanks around the 3 included, but they lie outside the map. They
  // are refused on reading and on writing instead of falling back to entry 0.
  for (const char* name : {"COLORMAPITEM3", "COLORMAPITEM-1", "COLORMAPITEM 3 "}) {
    EXPECT_EQ(Get(p, name), "INVALID PROPERTY") << name;
    Set(p, name, "1, 1, 1");
  }
  EXPECT_EQ(Snapshot(p), before);
  EXPECT_EQ(p.ColorMapCount(), 3);
}

// The flag belongs to the TImageIO that owns the record, and the property only passes through to
// it. A record created on its own has no owner, so the name is invalid there and a write has no
// effect.
TEST(ParamsProperty, AbortingNeedsAnOwner) {
  TImageIO io;
  TIOParamsVals& p = io.Params();
  EXPECT_EQ(Get(p, "ABORTING"), "0");
  Set(p, "ABORTING", "true");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(Get(p, "ABORTING"), "1");
  Set(p, "ABORTING", "0");
  EXPECT_FALSE(io.Aborting);

  TIOParamsVals free;
  EXPECT_EQ(Get(free, "ABORTING"), "INVALID PROPERTY");
  const auto before = Snapshot(free);
  Set(free, "ABORTING", "1");
  EXPECT_EQ(Snapshot(free), before);
}

TEST(ParamsProperty, TargaDateInTheLocalesShortForm) {
  TIOParamsVals p;
  p.TGA_Date = EncodeDateTime(2024, 2, 29);
  const std::string text = Get(p, "TGA_DATE");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("2024"), std::string::npos) << text;  // the century is kept

  // The date is cleared first, so that the check below proves the text was parsed and the old
  // value was not simply left in place.
  p.TGA_Date = 0;
  Set(p, "TGA_DATE", text);
  EXPECT_EQ(p.TGA_Date, EncodeDateTime(2024, 2, 29));

  // No date, or an impossible one: nothing changes.
  for (const char* bad : {"", "yesterday", "02/30/2024", "13/01/2024", "02/29/2024 junk"}) {
    Set(p, "TGA_DATE", bad);
    EXPECT_EQ(p.TGA_Date, EncodeDateTime(2024, 2, 29)) << bad;
  }
}

TEST(ParamsProperty, TargaDateTakesTwoDigitYearsInTheCLocale) {
  // With a null pointer setlocale only reports the current locale and changes nothing.
  if (std::string(std::setlocale(LC_TIME, nullptr)) != "C") GTEST_SKIP() << "needs the C locale's date form";
  TIOParamsVals p;
  p.TGA_Date = EncodeDateTime(1999, 12, 31);
  EXPECT_EQ(Get(p, "TGA_DATE"), "12/31/1999");
  Set(p, "TGA_DATE", "7/4/26");
  EXPECT_EQ(p.TGA_Date, EncodeDateTime(2026, 7, 4));
}

// A German locale (comma as decimal separator, day.month.year dates) for C and C++ formatting
// alike: an installed one, else one compiled into a temporary folder.
class GermanLocale {
public:
  // The name is copied into a string at once because a later setlocale call may overwrite the
  // buffer it returned. Both the C and the C++ locale are saved, since the two are separate
  // settings and the class changes both.
  GermanLocale() : saved_(std::setlocale(LC_ALL, nullptr)), savedCpp_(std::locale()) {
    if (const char* lp = std::getenv("LOCPATH")) savedLocPath_ = lp;
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (!active_) {
      // The process id in the folder name keeps test programs running at the same time apart.
      // LOCPATH is where glibc looks for compiled locales, so it has to be set before setlocale is
      // tried again.
      dir_ = std::filesystem::temp_directory_path() / ("propaccess-locale-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        setenv("LOCPATH", dir_.c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
      }
    }
    struct Comma : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
    };
    // The new locale takes ownership of the facet, so nothing here deletes it. A locale built with
    // an added facet has no name, and making it global therefore leaves the C locale set above
    // untouched.
    std::locale::global(std::locale(std::locale::classic(), new Comma));
  }
  ~GermanLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    std::locale::global(savedCpp_);
    if (savedLocPath_.empty())
      unsetenv("LOCPATH");
    else
      setenv("LOCPATH", savedLocPath_.c_str(), 1);
    // The overload taking an error code reports failure without throwing, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // False when neither an installed locale nor localedef was at hand.
  bool Active() const { return active_; }

private:
  std::string saved_, savedLocPath_;
  std::locale savedCpp_;
  std::filesystem::path dir_;
  bool active_ = false;
};

TEST(ParamsProperty, DoublesUseADotWhateverTheLocale) {
  GermanLocale german;
  if (!german.Active()) GTEST_SKIP() << "no German locale and no localedef";
  TIOParamsVals p;
  EXPECT_EQ(Get(p, "J2000_RATE"), "0.07");
  Set(p, "TGA_GAMMA", "1,8");
  EXPECT_EQ(p.TGA_Gamma, 1.8);
  Set(p, "TGA_GAMMA", "2.5");
  EXPECT_EQ(Get(p, "TGA_GAMMA"), "2.5");

  // Dates do follow the locale.
  p.TGA_Date = EncodeDateTime(2024, 2, 29);
  EXPECT_EQ(Get(p, "TGA_DATE"), "29.02.2024");
  // Day comes first and the two-digit year is taken as 2025, so 1.3.25 is the first of March, not
  // the third of January.
  Set(p, "TGA_DATE", "1.3.25");
  EXPECT_EQ(p.TGA_Date, EncodeDateTime(2025, 3, 1));
}

}  // namespace
