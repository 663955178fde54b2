// The stream form of the parameter record: round trip, older versions, damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "formats/dicom/dicom_tags.h"
#include "imageio/metadata/annotations.h"
#include "imageio/metadata/dictionary.h"
#include "imageio/metadata/icc.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> Save(TIOParamsVals& p) {
  TMemoryStream s;
  p.SaveToStream(s);
  return s.Bytes();
}

// The stream starts at the first byte of the buffer. The result is false when the record rejects
// the data, so damaged input shows up as a return value and not as an exception.
bool Load(TIOParamsVals& p, const std::vector<uint8_t>& bytes) {
  TMemoryStream s(bytes);
  return p.LoadFromStream(s);
}

// Every carried field away from its default.
void FillAll(TIOParamsVals& p) {
  p.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><d>v</d></rdf:RDF></x:xmpmeta>");
  p.FileName = "/tmp/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.tif";  // not in any ANSI code page
  p.FileType = 1;
  p.BitsPerSample = 16;
  p.SamplesPerPixel = 4;
  p.Width = 640;
  p.Height = 480;
  p.SetDpiX(72);
  p.SetDpiY(96);
  // Entry i is (i, 2i, 3i), so a swapped channel or a shifted entry changes the result. The last
  // of the 17 entries is (16, 32, 48), which the round-trip test checks.
  std::vector<TRGB> pal(17);
  for (size_t i = 0; i < pal.size(); ++i) pal[i] = TRGB{uint8_t(i), uint8_t(i * 2), uint8_t(i * 3)};
  p.SetColorMap(pal.data(), int32_t(pal.size()));
  p.SetImageIndex(2);
  p.SetImageCount(5);
  p.SetGetThumbnail(true);
  p.SetEnableAdjustOrientation(true);
  p.IsResource = true;
  p.TIFF_Compression = ioTIFF_DEFLATE;
  p.TIFF_PhotometInterpret = ioTIFF_CMYK;
  p.TIFF_PlanarConf = 2;
  p.TIFF_NewSubfileType = 1;
  p.TIFF_XPos = 3;
  p.TIFF_YPos = 4;
  p.TIFF_DocumentName = "doc";
  p.TIFF_ImageDescription = "desc";
  p.TIFF_PageName = "page";
  p.TIFF_PageNumber = 1;
  p.TIFF_PageCount = 7;
  p.SetTIFF_Orientation(6);
  p.TIFF_JPEGQuality = 91;
  p.TIFF_JPEGColorSpace = ioJPEG_CMYK;
  p.TIFF_FillOrder = 2;
  p.TIFF_ZIPCompression = 2;
  p.TIFF_SubIndex = 1;
  p.TIFF_ByteOrder = ioBigEndian;
  p.TIFF_GetTile = 3;
  p.TIFF_StripCount = 9;
  p.TIFF_PhotoshopImageResources = {1, 2, 3, 4};
  p.TIFF_PhotoshopImageSourceData = {5, 6};
  p.TIFF_BigTIFF = true;
  p.GIF_Version = "GIF87a";
  p.GIF_XPos = 1;
  p.GIF_YPos = 2;
  p.GIF_DelayTime = 7;
  p.GIF_FlagTranspColor = true;
  p.GIF_TranspColor = TRGB{1, 2, 3};
  p.GIF_Interlaced = true;
  p.GIF_WinWidth = 10;
  p.GIF_WinHeight = 11;
  p.GIF_Background = TRGB{4, 5, 6};
  p.GIF_Ratio = 49;
  // The empty comment in the middle has to survive as an item of its own; a reader that skipped
  // empty texts would return two comments instead of three.
  p.GIF_Comments = {"one", "", "three"};
  p.GIF_Action = ioGIF_RestorePrev;
  p.GIF_RAWLoad = true;
  p.JPEG_ColorSpace = ioJPEG_GRAYLEV;
  p.JPEG_Quality = 42;
  p.JPEG_DCTMethod = ioJPEG_FLOAT;
  p.JPEG_OptimalHuffman = true;
  p.JPEG_Smooth = 12;
  p.JPEG_Progressive = true;
  p.JPEG_Scale = ioJPEG_QUARTER;
  p.JPEG_MarkerList().AddMarker(0xFE, "comment", 7);
  p.OriginalWidth = 1280;
  p.OriginalHeight = 960;
  p.JPEG_EnableAdjustOrientation = false;
  // The order of these three calls counts. SetGetThumbnail turns on the JPEG and the RAW flag
  // together, undoing the false set here, and the next call then clears RAW alone. RAW is switched
  // on again further down, so all of them end up true.
  p.SetJPEG_GetExifThumbnail(false);
  p.SetGetThumbnail(true);
  p.SetRAW_GetExifThumbnail(false);
  p.JPEG_CromaSubsampling = ioJPEG_NONE;
  p.J2000_ColorSpace = ioJ2000_YCbCr;
  p.J2000_Rate = 0.5;
  p.J2000_ScalableBy = ioJ2000_Resolution;
  p.PCX_Version = 3;
  p.PCX_Compression = ioPCX_UNCOMPRESSED;
  p.BMP_Version = ioBMP_BMOS2V2;
  p.BMP_Compression = ioBMP_RLE;
  p.BMP_HandleTransparency = true;
  p.ICO_Background = TRGB{9, 8, 7};
  // Only slot 1 of the icon tables is changed. Size and bit count are parallel arrays, so both are
  // set at the same index.
  p.ICO_Sizes[1] = TSize{32, 32};
  p.ICO_BitCount[1] = 32;
  p.CUR_XHotSpot = 5;
  p.CUR_YHotSpot = 6;
  p.CUR_Background = TRGB{1, 1, 1};
  p.PNG_Interlaced = true;
  p.PNG_Background = TRGB{2, 2, 2};
  p.PNG_Filter = ioPNG_FILTER_ALL;
  p.PNG_Compression = 9;
  p.PNG_TextKeys = {"Title"};
  p.PNG_TextValues = {"Value"};
  // Eight characters are already an even length, so no padding blank is added and the round-trip
  // test can expect exactly this text.
  p.DICOM_Tags().SetTagString(0x0010, 0x0010, "Doe^John");
  p.SetDICOM_Compression(iedcLSJPEG2);
  p.DICOM_WindowCenterOffset = 1.25;
  p.DICOM_Range = iedrSetBlackWhite;
  p.DICOM_JPEGQuality = 70;
  p.DICOM_J2000Rate = 0.2;
  p.DICOM_RescaleIntercept = -1024;
  p.DICOM_RescaleSlope = 2;
  p.PSD_LoadLayers = true;
  p.PSD_ReplaceLayers = false;
  p.PSD_HasPremultipliedAlpha = true;
  p.PSD_LargeDocumentFormat = true;
  p.PSD_SelectLayer = "layer";
  p.HDP_ImageQuality = 0.5;
  p.HDP_Lossless = true;
  p.TGA_XPos = 1;
  p.TGA_YPos = 2;
  p.TGA_Compressed = false;
  p.TGA_Descriptor = "id";
  p.TGA_Author = "author";
  p.TGA_Date = 42000.5;
  p.TGA_ImageName = "job";
  p.TGA_Background = TRGB{3, 3, 3};
  p.TGA_AspectRatio = 1.5;
  p.TGA_Gamma = 1.8;
  p.TGA_GrayLevel = true;
  p.IPTC_Info().AddStringItem(2, 120, "caption");
  p.PXM_Comments = {"# made"};
  p.AVI_FrameDelayTime = 40.5;
  p.PS_PaperWidth = 612;
  p.PS_PaperHeight = 792;
  p.PS_Compression = ioPS_JPEG;
  p.PS_Title = "ps";
  p.PDF_PaperWidth = 1;
  p.PDF_PaperHeight = 2;
  p.PDF_Compression = ioPDF_LZW;
  p.PDF_Title = "t";
  p.PDF_Author = "a";
  p.PDF_Subject = "s";
  p.PDF_Keywords = "k";
  p.PDF_Creator = "c";
  p.PDF_Producer = "p";
  p.ImageAnnot().SetData({1, 2, 3});
  p.InputICCProfile().LoadFromBuffer("in-profile", 10);
  p.DefaultICCProfile().LoadFromBuffer("default", 7);
  p.RAW_HalfSize = true;
  p.RAW_Gamma = 1;
  p.RAW_Bright = 2;
  p.RAW_RedScale = 3;
  p.RAW_BlueScale = 4;
  p.RAW_QuickInterpolate = false;
  p.RAW_UseAutoWB = true;
  p.RAW_UseCameraWB = true;
  p.RAW_FourColorRGB = true;
  p.RAW_Camera = "cam";
  p.SetRAW_GetExifThumbnail(true);
  p.RAW_AutoAdjustColors = true;
  p.RAW_ExtraParams = "-x";
  p.MEDIAFILE_FrameDelayTime = 33.25;
  // The frame count and the image count are one stored value. This repeats the 5 given to
  // SetImageCount above; another number here would replace it.
  p.SetMEDIAFILE_FrameCount(5);
  p.BMPRAW_ChannelOrder = coBGR;
  p.BMPRAW_Planes = plPlanar;
  p.BMPRAW_RowAlign = 32;
  p.BMPRAW_HeaderSize = 10;
  p.BMPRAW_DataFormat = dfTextHex;
}

TEST(ParamsStream, RoundTripRestoresEveryCarriedField) {
  TIOParamsVals a;
  FillAll(a);
  a.EXIF_HasEXIFData = true;
  a.EXIF_Make = "Maker";
  const std::vector<uint8_t> first = Save(a);

  TIOParamsVals b;
  // The old maker name must give way to the one in the stream, which shows that loading replaces
  // EXIF fields that are already filled.
  b.EXIF_Make = "stale";
  ASSERT_TRUE(Load(b, first));
  // Saving the loaded copy gives the same bytes: every written field came back.
  EXPECT_EQ(Save(b), first);

  // Equal bytes cannot reveal a field that the writer leaves out, because it would be missing from
  // both streams. The checks from here on therefore look at the loaded values themselves.
  EXPECT_EQ(b.FileName, a.FileName);
  EXPECT_EQ(b.DpiX(), 72);
  EXPECT_EQ(b.DpiY(), 96);
  ASSERT_EQ(b.ColorMapCount(), 17);
  EXPECT_EQ(b.ColorMap()[16], (TRGB{16, 32, 48}));
  EXPECT_EQ(b.TIFF_PhotoshopImageResources, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(b.TIFF_PhotoshopImageSourceData, (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(b.DICOM_Compression(), iedcLSJPEG2);
  EXPECT_EQ(b.DICOM_Tags().GetTagString(0x0010, 0x0010), "Doe^John");
  EXPECT_EQ(b.ReadIPTCField(2, 120), "caption");
  EXPECT_EQ(b.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(b.InputICCProfile().RawLength(), 10);
  EXPECT_EQ(b.DefaultICCProfile().RawLength(), 7);
  EXPECT_EQ(b.ImageAnnot().Data(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(b.Dict().HasKey(u"XMP"));
  EXPECT_TRUE(b.HasImagingAnnot());
  EXPECT_EQ(b.MEDIAFILE_FrameDelayTime, 33.25);
  EXPECT_TRUE(b.GetThumbnail());
  EXPECT_TRUE(b.JPEG_GetExifThumbnail());
  EXPECT_TRUE(b.RAW_GetExifThumbnail());
  // EXIF and XMP travel in the metadata block (a tags-only TIFF).
  EXPECT_EQ(b.EXIF_Make, "Maker");
  EXPECT_EQ(b.XMP_Info(), a.XMP_Info());
}

TEST(ParamsStream, FileRoundTripAndMissingFile) {
  testsupport::TempDir dir;
  TIOParamsVals a;
  FillAll(a);
  a.SaveToFile(dir / "p.bin");
  TIOParamsVals b;
  ASSERT_TRUE(b.LoadFromFile(dir / "p.bin"));
  EXPECT_EQ(Save(b), Save(a));
  // A file that cannot be opened raises an exception, whereas damaged content makes loading return
  // false. Callers have to handle both.
  EXPECT_THROW(b.LoadFromFile(dir / "missing.bin"), EFOpenError);
}

TEST(ParamsStream, DicomTagsWithSequencesTravelWholly) {
  TIOParamsVals a;
  TIEDicomTags& t = a.DICOM_Tags();
  // DICOM values have an even length, so the three characters are stored as four. The blank stays
  // part of the value, which is why the loaded copy is compared with "Doe " below.
  t.SetTagString(0x0010, 0x0010, "Doe");      // padded with a blank
  EXPECT_EQ(t.GetTag(0x0010, 0x0010)->DataLen(), 4);
  t.SetTagString(0x0002, 0x0013, "12345");    // SH: blank
  t.AddTag(0x0009, 0x0001, dvLO, "x", 1);
  t.AddTag(0x0009, 0x0001, dvLO, "y", 1);     // equal numbers are kept, in order
  // IndexOf finds the first of the equal tags, and the second one follows directly after it.
  EXPECT_EQ(t.GetTagString(t.IndexOf(0x0009, 0x0001) + 1), "y");
  std::vector<std::unique_ptr<TIEDicomTags>> items;
  items.push_back(std::make_unique<TIEDicomTags>());
  items.back()->SetTagString(0x0008, 0x0060, "CT");
  items.push_back(std::make_unique<TIEDicomTags>());
  // Moving the list hands the nested tag sets over to the new tag, so items must not be used
  // afterwards. The second set is empty on purpose: a sequence item without tags still has to come
  // back as an item.
  t.AddTag(0x0008, 0x1140, dvSQ, nullptr, 0, std::move(items));
  // The value is passed as two raw bytes and read back as the decimal text 512, so the conversion
  // depends on the type stored with the tag.
  uint16_t rows = 512;
  t.AddTag(0x0028, 0x0010, dvUS, &rows, 2);

  TIOParamsVals b;
  ASSERT_TRUE(Load(b, Save(a)));
  const TIEDicomTags& u = b.DICOM_Tags();
  EXPECT_EQ(u.Count(), t.Count());
  EXPECT_EQ(u.GetTagString(0x0010, 0x0010), "Doe ");
  EXPECT_EQ(u.GetTagString(0x0028, 0x0010), "512");
  const TIEDicomTag* sq = u.GetTag(0x0008, 0x1140);
  ASSERT_NE(sq, nullptr);
  ASSERT_EQ(sq->Children.size(), 2u);
  EXPECT_EQ(sq->Children[0]->GetTagString(0x0008, 0x0060), "CT");
  EXPECT_EQ(sq->Children[1]->Count(), 0);

  // SetTagString leaves a single tag for the number, in contrast to AddTag, which puts another one
  // beside those already there.
  t.SetTagString(0x0009, 0x0001, "z");  // replaces both
  int same = 0;
  for (int i = 0; i < t.Count(); ++i) same += t.GetTag(i)->Group == 0x0009 && t.GetTag(i)->Element == 0x0001;
  EXPECT_EQ(same, 1);
  EXPECT_EQ(t.GetTagString(0x0009, 0x0001), "z ");
  // Pixel data, tag 7FE0,0010, is refused as text with an exception.
  EXPECT_THROW(t.SetTagString(0x7FE0, 0x0010, "pixels"), std::runtime_error);
}

// ---- streams of older writers ----

class OldWriter {
public:
  // The writer is bound to one stream version. A field introduced in version n is written under
  // at(n), so one function can produce the layout of every version it is asked for.
  explicit OldWriter(int v) : v_(v) {}
  bool at(int since) const { return v_ >= since; }
  void I(int32_t x) { s.WriteBuffer(&x, 4); }
  void D(double x) { s.WriteBuffer(&x, 8); }
  void B(uint8_t x) { s.WriteByte(x); }
  // Text is a 32-bit byte count followed by the bytes, without a terminator; empty text is
  // therefore just four zero bytes.
  void T(const std::string& t) {
    I(int32_t(t.size()));
    s.WriteString(t);
  }
  void Rgb() { B(0), B(0), B(0); }
  TMemoryStream s;

private:
  int v_;
};

// The stream an older writer produced for a record with a few distinctive values.
std::vector<uint8_t> OldStream(int v) {
  // The sequence of writes below is the format itself: there are no field tags, so one value too
  // many or too few shifts everything after it. The comma operator evaluates from left to right,
  // which keeps several writes on one line in order.
  OldWriter w(v);
  w.I(v);
  if (w.at(51)) w.I(0);  // empty dictionary text
  if (w.at(43)) w.I(0);  // no metadata block
  w.T("old.tif");
  // The file type is a single byte up to version 1 and a 32-bit integer from version 2. The test
  // reads 1 from both forms.
  if (v <= 1) w.B(1); else w.I(1);
  // In order these are bits per sample, samples per pixel, width, height and the two resolutions.
  for (int x : {8, 3, 20, 10, 150, 150}) w.I(x);
  w.I(1);  // one palette entry
  w.B(9), w.B(8), w.B(7);
  if (w.at(25)) w.I(0), w.I(0), w.B(0);
  if (w.at(38)) w.B(0);
  if (w.at(44)) w.B(0);
  w.B(ioTIFF_LZW), w.I(0), w.B(ioTIFF_RGB), w.I(1);
  if (w.at(47)) w.I(0);
  w.I(0), w.I(0), w.T("doc"), w.T(""), w.T(""), w.I(-1), w.I(-1);
  if (w.at(4)) w.I(0);
  if (w.at(6)) w.I(1);
  if (w.at(10)) w.I(80);
  if (w.at(16)) w.B(ioJPEG_YCbCr);
  if (w.at(26)) w.I(1);
  if (w.at(30)) w.I(1);
  if (w.at(31)) w.I(-1);
  if (w.at(32)) w.B(ioLittleEndian);
  if (w.at(40)) w.I(-1);
  if (w.at(46)) w.I(0);
  if (w.at(50)) w.I(0), w.I(0);
  if (w.at(51)) w.B(0);
  w.T("GIF89a"), w.I(0), w.I(0), w.I(0), w.I(9), w.B(0), w.Rgb(), w.B(0), w.I(0), w.I(0), w.Rgb(), w.I(0);
  if (w.at(4)) w.I(0);
  if (w.at(9)) w.I(0);
  if (w.at(12)) w.B(ioGIF_DrawBackground);
  if (w.at(49)) w.B(0);
  w.B(ioJPEG_YCbCr), w.I(77), w.B(0), w.B(0), w.I(0), w.B(0);
  if (w.at(1)) w.B(ioJPEG_FULLSIZE);
  if (w.at(4)) TIEMarkerList().SaveToStream(w.s);
  if (w.at(7)) w.I(0), w.I(0);
  if (w.at(20)) w.B(0), w.B(0);
  if (w.at(39)) w.B(ioJPEG_HIGH);
  if (w.at(8)) w.B(ioJ2000_RGB), w.D(0.07), w.B(0);
  w.I(5), w.B(ioPCX_RLE), w.B(ioBMP_BM3), w.B(0);
  if (w.at(28)) w.B(0);
  // Version 0 has two integers here where later versions have one, so this branch and the next
  // exclude each other. The same split comes again after the block of 48 integers.
  if (v == 0) w.I(0), w.I(0);
  if (w.at(1)) w.I(0);
  if (w.at(3)) w.Rgb();
  if (w.at(11))
    for (int i = 0; i < 48; ++i) w.I(0);
  if (v == 0) w.I(0), w.I(0);
  // The 5 written last is the value expected in CUR_YHotSpot from version 1 on, while a version 0
  // stream has to leave that field at 0.
  if (w.at(1)) w.I(0), w.I(4), w.I(5);
  if (w.at(3)) w.Rgb();
  w.B(0), w.Rgb(), w.B(0), w.I(5);
  if (w.at(23)) w.I(0), w.I(0);
  if (w.at(37)) TIEDicomTags().SaveToStream(w.s);
  if (w.at(48)) w.D(0), w.B(0);
  if (w.at(50)) w.B(iedcRLE), w.I(80), w.D(0.07);
  if (w.at(52)) w.D(0), w.D(1);
  if (w.at(27)) w.B(0);
  if (w.at(34)) w.B(1);
  if (w.at(36)) w.B(0);
  if (w.at(51)) w.B(0), w.T("");
  if (w.at(41)) w.D(0.9), w.B(0);
  if (w.at(3)) w.I(0), w.I(0), w.B(1), w.T(""), w.T(""), w.D(0), w.T(""), w.Rgb(), w.D(1), w.D(2.2), w.B(0);
  if (w.at(4)) TIEIPTCInfoList().SaveToStream(w.s);
  if (w.at(5)) w.I(0);
  if (w.at(6)) {
    w.I(0);
    // The frame delay grew from a 4-byte integer to an 8-byte double in version 45, and the media
    // file delay further down changed with it. Reading the wrong width would shift every later
    // field by four bytes.
    if (w.at(45)) w.D(25); else w.I(25);
  }
  if (w.at(14)) w.I(595), w.I(842), w.B(ioPS_G4FAX), w.T("No Title"), w.I(595), w.I(842), w.B(ioPDF_G4FAX);
  if (w.at(15))
    for (int i = 0; i < 6; ++i) w.T("");
  if (w.at(18)) w.I(0);
  if (w.at(51)) TIEImageAnnot().SaveToStream(w.s);
  if (w.at(17)) TIEICC().SaveToStream(w.s, false), TIEICC().SaveToStream(w.s, false);
  if (w.at(33)) TIEICC().SaveToStream(w.s, false);
  if (w.at(18)) {
    w.B(0), w.D(0.6), w.D(1), w.D(1), w.D(1), w.B(1), w.B(0), w.B(0), w.B(0), w.T(""), w.B(0);
  }
  if (w.at(22)) w.B(0);
  if (w.at(35)) w.T("");
  if (w.at(21)) {
    w.I(0);
    if (w.at(45)) w.D(0); else w.I(0);
  }
  if (w.at(23)) w.B(coRGB), w.B(plInterleaved), w.I(8), w.I(0);
  if (w.at(42)) w.B(dfBinary);
  return w.s.Bytes();
}

TEST(ParamsStream, ReadsOlderVersions) {
  // The list includes both sides of several layout changes: 44 and 45 for the wider frame delays,
  // 49 and 50 for the DICOM compression, 50 and 51 for the dictionary and the BigTIFF flag.
  for (int v : {0, 1, 3, 13, 17, 25, 43, 44, 45, 49, 50, 51, 52}) {
    SCOPED_TRACE(v);
    TIOParamsVals p;
    p.TIFF_BigTIFF = true;  // not in streams before 51
    // Before version 51 the stream holds no dictionary, so this entry has to stay. From 51 on the
    // empty dictionary text replaces what the record had, and the entry disappears.
    p.Dict().Insert(u"keep", int32_t(1));
    const std::vector<uint8_t> bytes = OldStream(v);
    TMemoryStream s(bytes);
    ASSERT_TRUE(p.LoadFromStream(s));
    // The fields checked below lie in different parts of the stream, but a misread tail could
    // still escape them. Ending exactly at the last byte shows that the lengths of all fields
    // agreed.
    EXPECT_EQ(s.Position(), s.Size());  // every byte consumed
    EXPECT_EQ(p.FileName, "old.tif");
    EXPECT_EQ(p.FileType, 1);
    EXPECT_EQ(p.DpiX(), 150);
    ASSERT_EQ(p.ColorMapCount(), 1);
    EXPECT_EQ(p.ColorMap()[0], (TRGB{9, 8, 7}));
    EXPECT_EQ(p.TIFF_Compression, ioTIFF_LZW);
    EXPECT_EQ(p.GIF_DelayTime, 9);
    EXPECT_EQ(p.JPEG_Quality, 77);
    EXPECT_EQ(p.TIFF_BigTIFF, v < 51);
    EXPECT_EQ(p.Dict().HasKey(u"keep"), v < 51);
    EXPECT_EQ(p.DICOM_Compression(), v >= 50 ? iedcRLE : iedcUncompressed);
    EXPECT_EQ(p.AVI_FrameDelayTime, v >= 6 ? 25 : 0);
    EXPECT_EQ(p.CUR_YHotSpot, v >= 1 ? 5 : 0);
  }
}

// ---- damaged and hostile input ----

TEST(ParamsStream, DamagedStreamsFailAndLeaveTheRecordAlone) {
  TIOParamsVals src;
  FillAll(src);
  const std::vector<uint8_t> good = Save(src);

  TIOParamsVals p;
  p.FileName = "mine";
  p.JPEG_Quality = 12;
  // The record gets values of its own before this snapshot. A failed load must not leave any part
  // of the damaged stream behind, although many fields were already read when the error appeared.
  const std::vector<uint8_t> before = Save(p);
  // Every truncation.
  for (size_t n = 0; n < good.size(); n += 1) {
    // The cuts run from zero bytes to one byte short of the whole, so even losing only the last
    // byte has to be noticed.
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    ASSERT_FALSE(Load(p, cut)) << n;
  }
  EXPECT_EQ(Save(p), before);
  EXPECT_EQ(p.FileName, "mine");

  // Each call patches a fresh copy of the good stream, so a case contains exactly one damaged
  // integer and the damage does not add up.
  auto patched = [&](size_t at, int32_t value) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + at, &value, 4);
    return b;
  };
  // A version from a newer writer.
  EXPECT_FALSE(Load(p, patched(0, 53)));
  // The version is a signed integer, so a negative number has to be refused as well as the 53 that
  // lies just past the newest accepted version, 52.
  EXPECT_FALSE(Load(p, patched(0, -1)));
  // The dictionary text count (item 2) huge, negative.
  EXPECT_FALSE(Load(p, patched(4, 0x7FFFFFFF)));
  // A negative count needs its own check: it passes a test against an upper limit and would become
  // a huge size once converted to an unsigned type.
  EXPECT_FALSE(Load(p, patched(4, -5)));
  EXPECT_EQ(Save(p), before);
}

TEST(ParamsStream, HostileCountsAreRefusedWithoutHugeAllocations) {
  // A minimal version-0 head followed by a huge colour map count.
  OldWriter w(0);
  w.I(0);
  w.T("x");
  w.B(1);
  for (int i = 0; i < 6; ++i) w.I(0);
  // At three bytes per entry this count asks for more than 6 GB, yet the stream ends right after
  // it. The count has to be rejected before any memory is reserved for the palette.
  w.I(0x7FFFFFFF);
  TIOParamsVals p;
  EXPECT_FALSE(Load(p, w.s.Bytes()));

  // An enumeration byte out of range.
  std::vector<uint8_t> old = OldStream(52);
  TIOParamsVals q;
  // The unchanged stream loads first, which proves that the later failure comes from the one byte
  // that is altered and not from the stream as built.
  ASSERT_TRUE(Load(q, old));
  // FileName "old.tif" is at 4+4+4+4 (version, dict, block, count); TIFF_Compression follows
  // the six integers, the palette and item 8.
  const size_t tiffCompressionAt = 4 + 4 + 4 + 4 + 7 + 4 + 24 + 4 + 3 + 9 + 1 + 1;
  // The sum gives offset 69; its last terms are the 9 bytes present since version 25 and the
  // single bytes since 38 and 44. The check stops the test if the layout in OldStream changes,
  // before a wrong byte is altered.
  ASSERT_EQ(old[tiffCompressionAt], ioTIFF_LZW);
  // The compression ordinals end at 11, so 200 is no valid value. The property interface ignores
  // such a number, but here it makes the whole load fail.
  old[tiffCompressionAt] = 200;
  EXPECT_FALSE(Load(q, old));
}

}  // namespace
