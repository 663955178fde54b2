// iotool's parameters by name: -p NAME=VALUE goes through the record's own by-name access, and
// `iotool params` lists what that access accepts. The record takes any text silently (an
// unknown name is ignored, a bad number becomes the name's default), so every value is read
// back on a scratch record first and a value the record did not take as given stops the command.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/params/params_property.h"
#include "iotool.h"
#include "platform/textutil.h"

namespace iotool {

namespace {

// The names of the by-name access, in its matching order. COLORMAPITEM takes an index
// (COLORMAPITEM0, ...). The library keeps its table private; `iotool params` marks any name
// here that the record no longer answers, and the tests check that none is marked.
const char* const kNames[] = {
    "FILENAME", "FILETYPESTR", "FILETYPE", "BITSPERSAMPLE", "SAMPLESPERPIXEL", "WIDTH", "HEIGHT", "DPIX", "DPIY",
    "COLORMAPCOUNT", "ISNATIVEPIXELFORMAT", "ENABLEADJUSTORIENTATION", "ABORTING", "TIFF_COMPRESSIONSTR",
    "TIFF_COMPRESSION", "TIFF_IMAGEINDEX", "TIFF_SUBINDEX", "TIFF_IMAGECOUNT", "TIFF_JPEGQUALITY",
    "TIFF_ZIPCOMPRESSION", "TIFF_STRIPCOUNT", "TIFF_PHOTOMETINTEPRETSTR", "TIFF_PHOTOMETINTEPRET",
    "TIFF_PLANARCONF", "TIFF_NEWSUBFILETYPE", "TIFF_XPOS", "TIFF_YPOS", "TIFF_GETTILE", "TIFF_DOCUMENTNAME",
    "TIFF_IMAGEDESCRIPTION", "TIFF_PAGENAME", "TIFF_PAGENUMBER", "TIFF_PAGECOUNT", "TIFF_JPEGCOLORSPACE",
    "TIFF_FILLORDER", "TIFF_ORIENTATION", "TIFF_ENABLEADJUSTORIENTATION", "TIFF_BYTEORDER", "DCX_IMAGEINDEX",
    "AVI_FRAMECOUNT", "AVI_FRAMEDELAYTIME", "GIF_VERSION", "GIF_IMAGEINDEX", "GIF_IMAGECOUNT", "GIF_XPOS",
    "GIF_YPOS", "GIF_DELAYTIME", "GIF_TRANSPARENT", "GIF_TRANSPCOLOR", "GIF_INTERLACED", "GIF_WINWIDTH",
    "GIF_WINHEIGHT", "GIF_BACKGROUND", "GIF_RATIO", "JPEG_COLORSPACE", "JPEG_QUALITY", "JPEG_DCTMETHOD",
    "JPEG_OPTIMALHUFFMAN", "JPEG_SMOOTH", "JPEG_PROGRESSIVE", "JPEG_SCALE_USED", "JPEG_SCALE",
    "JPEG_ENABLEADJUSTORIENTATION", "JPEG_GETEXIFTHUMBNAIL", "JPEG_WARNINGTOT", "JPEG_WARNINGCODE",
    "JPEG_ORIGINALWIDTH", "JPEG_ORIGINALHEIGHT", "ORIGINALWIDTH", "ORIGINALHEIGHT", "JPEG_CROMASUBSAMPLING",
    "PCX_VERSION", "PCX_COMPRESSION", "BMP_VERSION", "BMP_COMPRESSION", "BMP_HANDLETRANSPARENCY",
    "BMPRAW_CHANNELORDER", "BMPRAW_PLANES", "BMPRAW_ROWALIGN", "BMPRAW_HEADERSIZE", "BMPRAW_DATAFORMAT",
    "ICO_IMAGEINDEX", "ICO_BACKGROUND", "CUR_IMAGEINDEX", "CUR_XHOTSPOT", "CUR_YHOTSPOT", "CUR_BACKGROUND",
    "PNG_INTERLACED", "PNG_BACKGROUND", "PNG_FILTER", "PNG_COMPRESSION", "PSD_LOADLAYERS", "PSD_REPLACELAYERS",
    "PSD_HASPREMULTIPLIEDALPHA", "HDP_IMAGEQUALITY", "HDP_LOSSLESS", "TGA_XPOS", "TGA_YPOS", "TGA_COMPRESSED",
    "TGA_DESCRIPTOR", "TGA_AUTHOR", "TGA_DATE", "TGA_IMAGENAME", "TGA_BACKGROUND", "TGA_ASPECTRATIO",
    "TGA_GAMMA", "TGA_GRAYLEVEL", "J2000_COLORSPACE", "J2000_RATE", "J2000_SCALABLEBY", "PS_PAPERWIDTH",
    "PS_PAPERHEIGHT", "PS_COMPRESSION", "PS_TITLE", "PDF_PAPERWIDTH", "PDF_PAPERHEIGHT", "PDF_COMPRESSION",
    "PDF_TITLE", "PDF_AUTHOR", "PDF_SUBJECT", "PDF_KEYWORDS", "PDF_CREATOR", "PDF_PRODUCER", "EXIF_HASEXIF",
    "EXIF_IMAGEDESCRIPTION", "EXIF_MAKE", "EXIF_MODEL", "EXIF_ORIENTATION", "EXIF_XRESOLUTION",
    "EXIF_YRESOLUTION", "EXIF_RESOLUTIONUNIT", "EXIF_SOFTWARE", "EXIF_DATETIME", "EXIF_COPYRIGHT",
    "EXIF_EXPOSURETIME", "EXIF_FNUMBER", "EXIF_EXPOSUREPROGRAM", "EXIF_EXIFVERSION", "EXIF_DATETIMEORIGINAL",
    "EXIF_DATETIMEDIGITIZED", "EXIF_COMPRESSEDBITSPERPIXEL", "EXIF_SHUTTERSPEEDVALUE", "EXIF_APERTUREVALUE",
    "EXIF_BRIGHTNESSVALUE", "EXIF_EXPOSUREBIASVALUE", "EXIF_MAXAPERTUREVALUE", "EXIF_SUBJECTDISTANCE",
    "EXIF_METERINGMODE", "EXIF_LIGHTSOURCE", "EXIF_FLASH", "EXIF_FOCALLENGTH", "EXIF_SUBSECTIME",
    "EXIF_SUBSECTIMEORIGINAL", "EXIF_SUBSECTIMEDIGITIZED", "EXIF_FLASHPIXVERSION", "EXIF_COLORSPACE",
    "EXIF_EXIFIMAGEWIDTH", "EXIF_EXIFIMAGEHEIGHT", "EXIF_RELATEDSOUNDFILE", "EXIF_FOCALPLANEXRESOLUTION",
    "EXIF_FOCALPLANEYRESOLUTION", "EXIF_FOCALPLANERESOLUTIONUNIT", "EXIF_EXPOSUREINDEX", "EXIF_SENSINGMETHOD",
    "EXIF_FILESOURCE", "EXIF_SCENETYPE", "EXIF_USERCOMMENT", "EXIF_USERCOMMENTCODE", "EXIF_EXPOSUREMODE",
    "EXIF_WHITEBALANCE", "EXIF_DIGITALZOOMRATIO", "EXIF_FOCALLENGTHIN35MMFILM", "EXIF_SCENECAPTURETYPE",
    "EXIF_GAINCONTROL", "EXIF_CONTRAST", "EXIF_SATURATION", "EXIF_SHARPNESS", "EXIF_SUBJECTDISTANCERANGE",
    "EXIF_IMAGEUNIQUEID", "EXIF_ARTIST", "EXIF_ISOSPEEDRATINGS0", "EXIF_ISOSPEEDRATINGS1", "EXIF_XPRATING",
    "EXIF_XPTITLE", "EXIF_XPCOMMENT", "EXIF_XPAUTHOR", "EXIF_XPKEYWORDS", "EXIF_XPSUBJECT", "EXIF_WHITEPOINT0",
    "EXIF_WHITEPOINT1", "EXIF_YCBCRCOEFFICIENTS0", "EXIF_YCBCRCOEFFICIENTS1", "EXIF_YCBCRCOEFFICIENTS2",
    "EXIF_YCBCRPOSITIONING", "EXIF_GPSVERSIONID", "EXIF_GPSLATITUDE", "EXIF_GPSLATITUDEREF",
    "EXIF_GPSLATITUDEDEGREES", "EXIF_GPSLATITUDEMINUTES", "EXIF_GPSLATITUDESECONDS", "EXIF_GPSLONGITUDE",
    "EXIF_GPSLONGITUDEREF", "EXIF_GPSLONGITUDEDEGREES", "EXIF_GPSLONGITUDEMINUTES", "EXIF_GPSLONGITUDESECONDS",
    "EXIF_GPSALTITUDEREF", "EXIF_GPSALTITUDE", "EXIF_GPSTIMESTAMPHOUR", "EXIF_GPSTIMESTAMPMINUTE",
    "EXIF_GPSTIMESTAMPSECOND", "EXIF_GPSSATELLITES", "EXIF_GPSSTATUS", "EXIF_GPSMEASUREMODE", "EXIF_GPSDOP",
    "EXIF_GPSSPEEDREF", "EXIF_GPSSPEED", "EXIF_GPSTRACKREF", "EXIF_GPSTRACK", "EXIF_GPSIMGDIRECTIONREF",
    "EXIF_GPSIMGDIRECTION", "EXIF_GPSMAPDATUM", "EXIF_GPSDESTLATITUDEREF", "EXIF_GPSDESTLATITUDEDEGREES",
    "EXIF_GPSDESTLATITUDEMINUTES", "EXIF_GPSDESTLATITUDESECONDS", "EXIF_GPSDESTLONGITUDEREF",
    "EXIF_GPSDESTLONGITUDEDEGREES", "EXIF_GPSDESTLONGITUDEMINUTES", "EXIF_GPSDESTLONGITUDESECONDS",
    "EXIF_GPSDESTBEARINGREF", "EXIF_GPSDESTBEARING", "EXIF_GPSDESTDISTANCEREF", "EXIF_GPSDESTDISTANCE",
    "EXIF_GPSDATESTAMP", "RAW_HALFSIZE", "RAW_GAMMA", "RAW_BRIGHT", "RAW_REDSCALE", "RAW_BLUESCALE",
    "RAW_QUICKINTERPOLATE", "RAW_USEAUTOWB", "RAW_USECAMERAWB", "RAW_FOURCOLORRGB", "RAW_CAMERA",
    "RAW_GETEXIFTHUMBNAIL", "RAW_AUTOADJUSTCOLORS", "RAW_EXTRAPARAMS", "MEDIAFILE_FRAMECOUNT",
    "MEDIAFILE_FRAMEDELAYTIME", "IMAGEINDEX", "IMAGECOUNT", "GETTHUMBNAIL", "ISRESOURCE", "XMP_INFO",
};

std::string Get(TIOParamsVals& p, const std::string& name) {
  return Utf16ToUtf8(::GetProperty(p, Utf8ToUtf16(name)));
}
void Set(TIOParamsVals& p, const std::string& name, const std::string& value) {
  ::SetProperty(p, Utf8ToUtf16(name), Utf8ToUtf16(value));
}
bool Known(TIOParamsVals& p, const std::string& name) {
  return ::GetProperty(p, Utf8ToUtf16(name)) != kInvalidPropertyText;
}

std::string Normal(std::string s) {
  std::string r;
  for (char c : s)
    if (c != ' ' && (unsigned char)c >= 32 && c != 127) r += c;
  return UpperCase(r);
}

bool Number(const std::string& s, double& v) {
  std::string t = s;
  for (char& c : t)
    if (c == ',') c = '.';
  char* end = nullptr;
  v = std::strtod(t.c_str(), &end);
  return !t.empty() && end && !*end && std::isfinite(v);
}

// Whether the record holds the value as the user gave it: the same text, the same number, the
// same truth value ("true", "t", "false", "f", "1", "0") or the same colour.
bool Took(const std::string& given, const std::string& read) {
  const std::string g = Normal(given), r = Normal(read);
  if (g == r) return true;
  double a, b;
  if (Number(g, a) && Number(r, b)) return a == b;
  if (r == "1") return g == "TRUE" || g == "T";
  if (r == "0") return g == "FALSE" || g == "F";
  return false;
}

// The text twin of an enumeration (TIFF_COMPRESSION -> TIFF_COMPRESSIONSTR), when the record has one.
std::string TextTwin(TIOParamsVals& p, const std::string& name) {
  const std::string twin = Normal(name) + "STR";
  return Known(p, twin) ? twin : std::string();
}

// The ordinals 0..n-1 the record takes for an enumeration, with the twin's names.
std::vector<std::string> EnumNames(TIOParamsVals& p, const std::string& name, const std::string& twin) {
  std::vector<std::string> names;
  for (int k = 0; k < 64; ++k) {
    Set(p, name, std::to_string(k));
    if (Get(p, name) != std::to_string(k)) break;
    names.push_back(Get(p, twin));
  }
  return names;
}

struct Kind {
  std::string Type;     // integer, number, boolean, colour, text, date, read-only
  std::string Values;   // "0..3" or "0=NONE 1=LZW ..." for enumerations
};

// What the by-name access makes of a name, found by writing probe values into a scratch
// record and reading them back.
Kind Probe(const std::string& name) {
  TImageIO io;  // the record needs an owner for ABORTING
  TIOParamsVals& p = io.Params();
  const std::string def = Get(p, name);
  auto takes = [&](const std::string& v, const std::string& expect) {
    Set(p, name, v);
    const bool ok = Get(p, name) == expect;
    Set(p, name, def);
    return ok;
  };
  if (takes("iotool probe", "iotool probe")) return {"text", ""};
  if (takes("0.25", "0.25")) return {"number", ""};
  if (takes("3, 4, 5", "3, 4, 5")) return {"colour", ""};
  if (takes("t", "1") && takes("7", "0")) return {"boolean", ""};
  if (takes("1000", "1000") && takes("-1", "-1")) return {"integer", ""};
  if (takes("0", "0") && takes("1", "1")) {
    // An enumeration: the record leaves values past its last one alone.
    const std::string twin = TextTwin(p, name);
    int n = 0;
    while (n < 64 && takes(std::to_string(n), std::to_string(n))) ++n;
    if (n == 0) return {"integer", ""};
    std::string values;
    if (!twin.empty()) {
      std::vector<std::string> names = EnumNames(p, name, twin);
      for (size_t k = 0; k < names.size(); ++k) values += (k ? " " : "") + std::to_string(k) + "=" + names[k];
    } else {
      values = "0.." + std::to_string(n - 1);
    }
    Set(p, name, def);
    return {"enumeration", values};
  }
  Set(p, name, "01/02/2003");
  const bool date = Get(p, name) != def;
  Set(p, name, def);
  if (date) return {"date", ""};
  return {"read-only", ""};
}

}  // namespace

void CheckProps(Options& o) {
  for (auto& [name, value] : o.Props) {
    TImageIO io;
    TIOParamsVals& p = io.Params();
    const std::string what = "-p " + name + "=" + value;
    if (Normal(name).rfind("COLORMAPITEM", 0) == 0)
      throw UsageError(what + ": the colour map is the image's own and cannot be set here");
    if (!Known(p, name)) throw UsageError(what + ": unknown parameter name (iotool params lists them)");
    Set(p, name, value);
    std::string read = Get(p, name);
    if (Took(value, read)) continue;
    // An enumeration may be given by the name its text twin shows.
    const std::string twin = TextTwin(p, name);
    if (!twin.empty()) {
      std::vector<std::string> names = EnumNames(p, name, twin);
      bool found = false;
      for (size_t k = 0; k < names.size() && !found; ++k)
        if (Normal(names[k]) == Normal(value)) {
          value = std::to_string(k);
          found = true;
        }
      if (found) continue;
    }
    if (Probe(name).Type == "read-only") throw UsageError(what + ": the parameter is read-only");
    throw UsageError(what + ": bad value (the record reads it as \"" + read + "\")");
  }
}

void ApplyProps(TIOParamsVals& p, const Options& o) {
  for (const auto& [name, value] : o.Props) Set(p, name, value);
}

int ListParams(const Options& o) {
  const std::string prefix = o.Args.empty() ? "" : Normal(o.Args[0]);
  TImageIO io;
  TIOParamsVals& defaults = io.Params();
  for (const char* n : kNames) {
    const std::string name = n;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!Known(defaults, name)) {
      std::printf("%s\tmissing\n", n);
      continue;
    }
    const Kind k = Probe(name);
    std::printf("%s\t%s\t%s%s%s\n", n, k.Type.c_str(), Get(defaults, name).c_str(), k.Values.empty() ? "" : "\t",
                k.Values.c_str());
  }
  if (std::string("COLORMAPITEM").compare(0, prefix.size(), prefix) == 0)
    std::printf("COLORMAPITEM<n>\tcolour (read-only here)\n");
  return 0;
}

}  // namespace iotool
