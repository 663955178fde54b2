// The parameter record: defaults, clearing, copying, shared setters, IPTC access, computed
// properties and tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "formats/dicom/dicom_tags.h"
#include "imageio/metadata/annotations.h"
#include "imageio/metadata/dictionary.h"
#include "imageio/metadata/icc.h"
#include "imageio/imageio.h"
#include "imageio/metadata/makernote.h"
#include "imageio/metadata/markers.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/textutil.h"
#include "platform/view.h"
#include "test_support.h"

namespace {

// Only size, resolution and owner differ between the two records. Without a TImageIO the size and
// resolution stay 0, while an owned record starts at 300 dpi.
TEST(Params, DefaultsOfAFreeRecordAndAnOwnedOne) {
  TIOParamsVals p;
  EXPECT_EQ(p.ImageIO(), nullptr);
  EXPECT_EQ(p.Width, 0);
  EXPECT_EQ(p.Height, 0);
  EXPECT_EQ(p.DpiX(), 0);
  EXPECT_EQ(p.DpiY(), 0);

  TImageIO io;
  TIOParamsVals& o = io.Params();
  EXPECT_EQ(o.ImageIO(), &io);
  EXPECT_EQ(o.DpiX(), 300);
  EXPECT_EQ(o.DpiY(), 300);
  // The EXIF resolution is reset after the resolution was set.
  EXPECT_EQ(o.EXIF_XResolution(), 0);

  // The remaining defaults must be the same with and without an owner, so both records go through
  // one list of checks.
  for (TIOParamsVals* r : {&p, &o}) {
    EXPECT_EQ(r->BitsPerSample, 8);
    EXPECT_EQ(r->SamplesPerPixel, 3);
    EXPECT_EQ(r->TIFF_SubIndex, -1);
    EXPECT_EQ(r->TIFF_PhotometInterpret, ioTIFF_RGB);
    EXPECT_EQ(r->TIFF_GetTile, -1);
    EXPECT_EQ(r->TIFF_PageNumber, -1);
    EXPECT_EQ(r->TIFF_PageCount, -1);
    EXPECT_EQ(r->TIFF_Orientation(), 1);
    EXPECT_EQ(r->EXIF_Orientation(), 0);
    EXPECT_EQ(r->TIFF_JPEGQuality, 80);
    EXPECT_EQ(r->TIFF_ByteOrder, ioLittleEndian);
    EXPECT_EQ(r->GIF_Version, "GIF89a");
    EXPECT_EQ(r->GIF_Action, ioGIF_DrawBackground);
    EXPECT_EQ(r->JPEG_Quality, 80);
    EXPECT_EQ(r->JPEG_CromaSubsampling, ioJPEG_HIGH);
    EXPECT_EQ(r->JPEG_Scale, ioJPEG_FULLSIZE);
    EXPECT_EQ(r->JPEG_Scale_Used, 1);
    EXPECT_DOUBLE_EQ(r->J2000_Rate, 0.07);
    EXPECT_EQ(r->PCX_Version, 5);
    EXPECT_EQ(r->BMP_Version, ioBMP_BM3);
    EXPECT_EQ(r->ICO_Background, (TRGB{255, 255, 255}));
    EXPECT_EQ(r->CUR_XHotSpot, 0);
    EXPECT_EQ(r->ICO_Sizes[0], (TSize{64, 64}));
    EXPECT_EQ(r->ICO_Sizes[1], (TSize{0, 0}));
    EXPECT_EQ(r->ICO_BitCount[0], 8);
    EXPECT_EQ(r->PNG_Compression, 5);
    EXPECT_EQ(r->DICOM_Compression(), iedcUncompressed);
    // The transfer syntax is stored as a DICOM tag and is there from the start. ResetInfo differs
    // here: it leaves the tag list empty.
    EXPECT_EQ(r->DICOM_Tags().GetTagString(0x0002, 0x0010), "1.2.840.10008.1.2.1");
    EXPECT_DOUBLE_EQ(r->DICOM_RescaleSlope, 1);
    EXPECT_TRUE(r->TGA_Compressed);
    EXPECT_GT(r->TGA_Date, 40000);  // today, whatever the date
    // A whole number means that the date carries no time of day.
    EXPECT_EQ(r->TGA_Date, std::floor(r->TGA_Date));
    EXPECT_DOUBLE_EQ(r->TGA_Gamma, 2.2);
    EXPECT_EQ(r->PS_PaperSize(), iepA4);
    EXPECT_EQ(r->PDF_PaperSize(), iepA4);
    EXPECT_EQ(r->PS_Title, "No Title");
    EXPECT_EQ(r->PDF_Compression, ioPDF_G4FAX);
    EXPECT_DOUBLE_EQ(r->RAW_Gamma, 0.6);
    EXPECT_TRUE(r->RAW_QuickInterpolate);
    EXPECT_EQ(r->BMPRAW_RowAlign, 8);
    EXPECT_TRUE(r->PSD_ReplaceLayers);
    EXPECT_DOUBLE_EQ(r->HDP_ImageQuality, 0.9);
    // Absent EXIF numbers hold a marker value outside their useful range. Brightness can be
    // negative, so it uses -1000 where the F-number uses -1.
    EXPECT_EQ(r->EXIF_FNumber(), -1);
    EXPECT_EQ(r->EXIF_BrightnessValue(), -1000);
    EXPECT_EQ(r->EXIF_WhitePoint(1), -1);
    EXPECT_TRUE(r->EXIF_Tags.empty());
    EXPECT_FALSE(r->HasInputICCProfile());
    EXPECT_FALSE(r->HasImagingAnnot());
  }
}

// The quality goes back from 12 to 80, which shows that the defaults were applied, while the three
// other values survive the same call.
TEST(Params, SetDefaultParamsKeepsWarningsAndMediaDelay) {
  TIOParamsVals p;
  p.JPEG_WarningTot = 3;
  p.MEDIAFILE_FrameDelayTime = 41.5;
  p.Width = 10;
  p.JPEG_Quality = 12;
  p.SetDefaultParams();
  EXPECT_EQ(p.JPEG_WarningTot, 3);
  EXPECT_EQ(p.MEDIAFILE_FrameDelayTime, 41.5);
  EXPECT_EQ(p.Width, 10);  // no owner
  EXPECT_EQ(p.JPEG_Quality, 80);
}

TEST(Params, SharedSetters) {
  TIOParamsVals p;
  using Setter = void (TIOParamsVals::*)(int32_t);
  // The per-format index setters are aliases of one value: a write through one of them must be
  // seen by all six getters.
  for (Setter s : {&TIOParamsVals::SetImageIndex, &TIOParamsVals::SetTIFF_ImageIndex, &TIOParamsVals::SetGIF_ImageIndex,
                   &TIOParamsVals::SetDCX_ImageIndex, &TIOParamsVals::SetICO_ImageIndex,
                   &TIOParamsVals::SetCUR_ImageIndex}) {
    // Being static, v keeps counting over the loop, so each setter writes a new number from 1 to 6
    // and a value left by the previous setter cannot pass for its own.
    static int v = 0;
    (p.*s)(++v);
    EXPECT_EQ(p.ImageIndex(), v);
    EXPECT_EQ(p.TIFF_ImageIndex(), v);
    EXPECT_EQ(p.GIF_ImageIndex(), v);
    EXPECT_EQ(p.DCX_ImageIndex(), v);
    EXPECT_EQ(p.ICO_ImageIndex(), v);
    EXPECT_EQ(p.CUR_ImageIndex(), v);
  }
  p.SetAVI_FrameCount(9);
  EXPECT_EQ(p.ImageCount(), 9);
  EXPECT_EQ(p.TIFF_ImageCount(), 9);
  EXPECT_EQ(p.GIF_ImageCount(), 9);
  EXPECT_EQ(p.MEDIAFILE_FrameCount(), 9);

  // SetGetThumbnail switches both flags on, but GetThumbnail reads back the JPEG one: clearing
  // that makes it false while the RAW flag is still true, and setting the RAW flag again does not
  // bring it back.
  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail() && p.RAW_GetExifThumbnail());
  p.SetJPEG_GetExifThumbnail(false);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.SetRAW_GetExifThumbnail(false);
  p.SetRAW_GetExifThumbnail(true);
  EXPECT_FALSE(p.GetThumbnail());

  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation && p.JPEG_EnableAdjustOrientation);

  // The two orientation setters write both fields, in either direction. ResetEXIF is the exception
  // and clears the EXIF one alone.
  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(3);
  EXPECT_EQ(p.TIFF_Orientation(), 3);
}

TEST(Params, ResolutionFollowsEXIFAndTheView) {
  TIOParamsVals p;
  TImageView view;
  p.SetAttachedView(&view);
  // The integer DpiX is cut off, not rounded, so 299.9 gives 299, and the attached view gets the
  // same number. The EXIF field keeps its fraction.
  p.SetEXIF_XResolution(299.9);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_EQ(p.EXIF_XResolution(), 299.9);
  EXPECT_EQ(view.DpiX, 299);
  p.SetDpi(72);
  EXPECT_EQ(p.EXIF_YResolution(), 72);
  EXPECT_EQ(view.DpiY, 72);
  // Passing a new resolution to the view must not leave its painting locked.
  EXPECT_FALSE(view.PaintLocked());
  // The view is declared after the record and so is destroyed first. Detaching it here keeps the
  // record from holding a pointer to a dead view.
  p.SetAttachedView(nullptr);
}

// The record is first filled with both kinds of data: metadata that belongs to one file, and
// settings or image properties that have to outlive the reset. The checks after ResetInfo take the
// two groups in turn.
TEST(Params, ResetInfoClearsOnlyWhatAFileFills) {
  TIOParamsVals p;
  p.FileName = "a.jpg";
  p.SetDpi(150);
  p.JPEG_Quality = 55;
  p.SetColorMap(std::vector<TRGB>(4, TRGB{1, 2, 3}).data(), 4);
  p.IPTC_Info().AddStringItem(2, 120, "caption");
  p.JPEG_MarkerList().AddMarker(0xFE, "c", 1);
  p.GIF_Comments = {"x"};
  p.PNG_TextKeys = {"k"};
  p.PNG_TextValues = {"v"};
  p.TIFF_PageName = "page";
  p.TGA_Author = "me";
  p.PXM_Comments = {"# c"};
  p.EXIF_Make = "Cam";
  p.SetEXIF_FNumber(2.8);
  p.InputICCProfile();
  p.ImagingAnnot().AddObject();
  p.ImageAnnot().SetData({1, 2});
  p.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><a>1</a></x:xmpmeta>");

  p.ResetInfo();
  EXPECT_EQ(p.IPTC_Info().Count(), 0);
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  EXPECT_TRUE(p.GIF_Comments.empty() && p.PNG_TextKeys.empty() && p.PNG_TextValues.empty() && p.PXM_Comments.empty());
  EXPECT_TRUE(p.TIFF_PageName.empty() && p.TGA_Author.empty());
  EXPECT_TRUE(p.EXIF_Make.empty());
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_FALSE(p.HasInputICCProfile());
  EXPECT_FALSE(p.HasImagingAnnot());
  EXPECT_TRUE(p.ImageAnnot().IsEmpty());
  EXPECT_TRUE(p.XMP_Info().empty());
  EXPECT_EQ(p.DICOM_Tags().Count(), 0);  // no transfer syntax put back

  // The name, resolution, quality and palette stay, so a caller that wants them cleared has to do
  // it separately.
  EXPECT_EQ(p.FileName, "a.jpg");
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.JPEG_Quality, 55);
  EXPECT_EQ(p.ColorMapCount(), 4);
}

TEST(Params, EmptyXmpPacketDropsThePreviousImagesXmp) {
  TIOParamsVals p;
  p.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><a>v</a></rdf:RDF></x:xmpmeta>");
  ASSERT_TRUE(p.Dict().HasKey(u"XMP"));
  // The dictionary is shared with other entries. An unrelated key shows that only the XMP branch
  // is removed and not the whole dictionary.
  p.Dict().Insert(u"other", int32_t(1));
  p.ResetInfo();  // the next file has no XMP
  EXPECT_FALSE(p.Dict().HasKey(u"XMP"));
  EXPECT_TRUE(p.Dict().HasKey(u"other"));
}

TEST(Params, AssignCopiesDeeplyAndKeepsTheResolution) {
  TImageIO srcIO;
  TIOParamsVals& src = srcIO.Params();
  // A fresh owned record: DpiX 300 while its EXIF resolution is 0.
  TIOParamsVals dst;
  // Resolution and EXIF resolution have to be copied as separate values. Copying through
  // SetEXIF_XResolution would carry its 0 over to DpiX and lose the 300.
  dst.Assign(src);
  EXPECT_EQ(dst.DpiX(), 300);
  EXPECT_EQ(dst.DpiY(), 300);
  EXPECT_EQ(dst.EXIF_XResolution(), 0);

  std::vector<TRGB> pal(256);
  // A different colour in each entry shows up a shifted or shortened copy: entry 200 must be {200,
  // 55, 7}.
  for (int i = 0; i < 256; ++i) pal[size_t(i)] = TRGB{uint8_t(i), uint8_t(255 - i), 7};
  src.SetColorMap(pal.data(), 256);
  src.SetEXIF_XResolution(72.5);
  src.SetTIFF_ImageIndex(4);
  src.SetImageCount(3);
  // The two thumbnail flags are given opposite values. GetThumbnail on the copy has to follow the
  // JPEG one and be true.
  src.SetJPEG_GetExifThumbnail(true);
  src.SetRAW_GetExifThumbnail(false);
  src.TIFF_PhotoshopImageResources = {1, 2, 3};
  src.IPTC_Info().AddStringItem(2, 5, "title");
  src.JPEG_MarkerList().AddMarker(0xE2, "icc", 3);
  src.SetDICOM_Compression(iedcJPEG2000);
  src.InputICCProfile().LoadFromBuffer("abcd", 4);
  src.ImagingAnnot().AddObject().text = {'h', 'i'};
  src.ImageAnnot().SetData({9});
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(4, 3, ie24RGB);
  src.EXIF_MakerNote().SetUnparsedData("mk", 2);
  src.EXIF_UserComment = u"level";
  src.SetEXIF_FNumber(4);
  src.SetXMP_Info("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><a>1</a></x:xmpmeta>");
  src.JPEG_WarningTot = 5;
  src.MEDIAFILE_FrameDelayTime = 12;
  src.SetEXIF_Orientation(8);

  dst.Assign(src);
  ASSERT_EQ(dst.ColorMapCount(), 256);
  EXPECT_EQ(dst.ColorMap()[200], pal[200]);
  // Only the X resolution was changed in the source, 72.5 giving DpiX 72. The Y pair keeps its 300
  // beside 0, so both kinds of state go through one Assign.
  EXPECT_EQ(dst.DpiX(), 72);
  EXPECT_EQ(dst.EXIF_XResolution(), 72.5);
  EXPECT_EQ(dst.DpiY(), 300);
  EXPECT_EQ(dst.EXIF_YResolution(), 0);  // out of step with DpiY, as in the source
  EXPECT_EQ(dst.CUR_ImageIndex(), 4);
  EXPECT_EQ(dst.MEDIAFILE_FrameCount(), 3);
  EXPECT_TRUE(dst.GetThumbnail());
  EXPECT_EQ(dst.TIFF_PhotoshopImageResources, src.TIFF_PhotoshopImageResources);
  EXPECT_EQ(dst.ReadIPTCField(2, 5), "title");
  EXPECT_EQ(dst.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(dst.DICOM_Compression(), iedcJPEG2000);
  ASSERT_TRUE(dst.HasInputICCProfile());
  EXPECT_EQ(dst.InputICCProfile().RawLength(), 4);
  ASSERT_TRUE(dst.HasImagingAnnot());
  EXPECT_EQ(dst.ImagingAnnot().Objects(0)->text.size(), 2u);
  EXPECT_EQ(dst.ImageAnnot().Data(), std::vector<uint8_t>{9});
  ASSERT_TRUE(dst.EXIF_Bitmap);
  // The bitmap is cloned. Sharing the pointer would leave two records owning one object.
  EXPECT_NE(dst.EXIF_Bitmap.get(), src.EXIF_Bitmap.get());
  EXPECT_EQ(dst.EXIF_MakerNote().UnparsedDataLength(), 2);
  EXPECT_EQ(dst.EXIF_UserComment, u"level");
  // 33437 is the EXIF tag of the F-number. The presence marks have to travel with the values, or
  // the copy would hold an F-number that counts as absent.
  EXPECT_TRUE(dst.ExifTagMarked(33437));
  EXPECT_EQ(dst.XMP_Info(), src.XMP_Info());
  EXPECT_TRUE(dst.Dict().HasKey(u"XMP"));
  EXPECT_EQ(dst.TIFF_Orientation(), 8);
  EXPECT_EQ(dst.EXIF_Orientation(), 8);
  // The warning count and the media delay were set to 5 and 12 in the source, so the zeros here
  // are the destination's own values. The owner is not taken over either.
  EXPECT_EQ(dst.JPEG_WarningTot, 0);           // not copied
  EXPECT_EQ(dst.MEDIAFILE_FrameDelayTime, 0);  // not copied
  EXPECT_EQ(dst.ImageIO(), nullptr);

  // The copy owns its objects.
  src.IPTC_Info().Clear();
  src.FreeColorMap();
  EXPECT_EQ(dst.IPTC_Info().Count(), 1);
  EXPECT_EQ(dst.ColorMapCount(), 256);

  // A source without palette, profile or annotations takes them away.
  TIOParamsVals plain;
  // Assigning over a filled record must also remove what the source lacks; skipping empty members
  // would leave the old palette, profile or XMP attached to the new image.
  dst.Assign(plain);
  EXPECT_EQ(dst.ColorMap(), nullptr);
  EXPECT_FALSE(dst.HasInputICCProfile());
  EXPECT_FALSE(dst.HasImagingAnnot());
  EXPECT_FALSE(dst.EXIF_Bitmap);
  EXPECT_FALSE(dst.Dict().HasKey(u"XMP"));
}

// Two groups are set in the source: options for writing, which must arrive, and the file name and
// JPEG_Scale, which must keep the destination's defaults. The orientation is written through its
// TIFF side and read through the EXIF one.
TEST(Params, AssignCompressionInfoCopiesOnlyEncodingOptions) {
  TIOParamsVals src, dst;
  src.JPEG_Quality = 33;
  src.TIFF_Compression = ioTIFF_LZW;
  src.SetTIFF_Orientation(5);
  src.SetDICOM_Compression(iedcRLE);
  src.FileName = "x";
  src.JPEG_Scale = ioJPEG_HALF;
  dst.AssignCompressionInfo(src);
  EXPECT_EQ(dst.JPEG_Quality, 33);
  EXPECT_EQ(dst.TIFF_Compression, ioTIFF_LZW);
  EXPECT_EQ(dst.EXIF_Orientation(), 5);
  EXPECT_EQ(dst.DICOM_Compression(), iedcRLE);
  EXPECT_TRUE(dst.FileName.empty());
  EXPECT_EQ(dst.JPEG_Scale, ioJPEG_FULLSIZE);
}

TEST(Params, IptcFieldAccess) {
  TIOParamsVals p;
  TIEIPTCInfoList& l = p.IPTC_Info();
  // The stored text is untidy on purpose. A trailing carriage return reads back as a space and
  // trailing NULs are dropped, so the two keywords join with ", " to "alpha , beta".
  l.AddStringItem(2, 25, "alpha\r");
  l.AddStringItem(2, 120, "cap1");
  l.AddStringItem(2, 25, std::string("beta\0\0", 6));
  l.AddStringItem(2, 120, "cap2");
  EXPECT_EQ(p.ReadIPTCField(2, 25), "alpha , beta");
  // Keywords (2:25) are joined into one string, but a repeated caption (2:120) yields just its
  // first item. The list overload returns the keywords separately.
  EXPECT_EQ(p.ReadIPTCField(2, 120), "cap1");
  EXPECT_EQ(p.IPTC_Photoshop(120), "cap1");
  EXPECT_EQ(p.ReadIPTCField(2, 80), "");
  std::vector<std::string> kw;
  p.ReadIPTCField(2, 25, kw);
  EXPECT_EQ(kw, (std::vector<std::string>{"alpha ", "beta"}));

  // The text is split at commas, empty parts are dropped and spaces trimmed, so "a,,b ,c" becomes
  // three items. They replace the two earlier keywords and are not added to them.
  p.WriteIPTCField(2, 25, "a,,b ,c");
  p.ReadIPTCField(2, 25, kw);
  EXPECT_EQ(kw, (std::vector<std::string>{"a", "b", "c"}));

  // Empty deletes the first caption only; a new value replaces; an absent field is appended.
  p.WriteIPTCField(2, 120, "");
  EXPECT_EQ(p.ReadIPTCField(2, 120), "cap2");
  p.SetIPTC_Photoshop(120, "new");
  EXPECT_EQ(p.ReadIPTCField(2, 120), "new");
  p.WriteIPTCField(2, 5, "T\xC3\xA9");  // UTF-8
  EXPECT_EQ(p.ReadIPTCField(2, 5), "T\xC3\xA9");
  // Writing an empty value to an absent field must not create an empty item.
  p.WriteIPTCField(2, 80, "");
  EXPECT_EQ(l.IndexOf(2, 80), -1);

  p.ClearIPTCField(2, 25);
  EXPECT_EQ(l.IndexOf(2, 25), -1);
  // What remains is the caption "new" and the title, so clearing the keywords removed all three of
  // them and nothing else.
  EXPECT_EQ(l.Count(), 2);
}

// The names come from the format registry, which has to be filled by ImageIOInitialize before
// FormatInfoByType can find them.
TEST(Params, FileTypeText) {
  ImageIOInitialize();
  TIOParamsVals p;
  p.FileType = ioJPEG;
  p.JPEG_ColorSpace = ioJPEG_RGB;
  const TIEFileFormatInfo* jpg = FormatInfoByType(ioJPEG);
  ASSERT_NE(jpg, nullptr);
  const std::string base = jpg->FullName + " (JPEG)";
  // RGB is not spelled out for JPEG, whereas CMYK is appended to the same base text.
  EXPECT_EQ(p.FileTypeStr(), base);
  p.JPEG_ColorSpace = ioJPEG_CMYK;
  EXPECT_EQ(p.FileTypeStr(), base + " CMYK");

  struct Case {
    int type;
    std::function<void(TIOParamsVals&)> set;
    std::string suffix;
  };
  const Case cases[] = {
      {ioTIFF, [](TIOParamsVals& r) { r.TIFF_Compression = ioTIFF_G3FAX2D; }, " Group 3 Fax 2D"},
      {ioTIFF, [](TIOParamsVals& r) { r.TIFF_Compression = ioTIFF_UNKNOWN; }, ""},
      {ioGIF, [](TIOParamsVals& r) { r.GIF_Interlaced = true; }, " Interlaced"},
      {ioBMP, [](TIOParamsVals& r) { r.BMP_Version = ioBMP_BMOS2V1; }, " OS/2 v.1"},
      {ioTGA, [](TIOParamsVals& r) { r.TGA_Compressed = false; }, " Uncompressed"},
      {ioJ2K, [](TIOParamsVals& r) { r.J2000_ColorSpace = ioJ2000_GRAYLEV; }, " Gray level"},
      {ioRAW, [](TIOParamsVals& r) { r.RAW_Camera = "Canon EOS"; }, " (Canon EOS)"},
      {ioPCX, [](TIOParamsVals& r) { r.PCX_Compression = ioPCX_UNCOMPRESSED; }, " Uncompressed"},
  };
  // A new record for each case keeps one format's settings from leaking into the next. Case.set
  // changes the one field that the suffix depends on.
  for (const Case& c : cases) {
    TIOParamsVals r;
    r.FileType = c.type;
    c.set(r);
    const TIEFileFormatInfo* fi = FormatInfoByType(c.type);
    // A format that is not registered has no name to show, and the expected text is then the
    // suffix alone.
    const std::string head = fi ? fi->FullName + " (" + UpperCase(fi->SuitableExtension) + ")" : "";
    EXPECT_EQ(r.FileTypeStr(), head + c.suffix) << c.type;
  }
  // A type that is neither registered nor known to the suffix rules gives an empty text.
  p.FileType = 999;
  EXPECT_EQ(p.FileTypeStr(), "");
}

TEST(Params, ImageDelayTime) {
  TIOParamsVals p;
  p.FileType = ioGIF;
  p.GIF_DelayTime = 7;
  // GIF counts delays in hundredths of a second and the result is in milliseconds, so 7 becomes
  // 70.
  EXPECT_EQ(p.ImageDelayTime(), 70);
  p.FileType = ioAVI;
  p.AVI_FrameDelayTime = 2.5;
  EXPECT_EQ(p.ImageDelayTime(), 2);  // halves to even
  p.AVI_FrameDelayTime = 3.5;
  EXPECT_EQ(p.ImageDelayTime(), 4);
  p.AVI_FrameDelayTime = 1e300;  // absurd, but no overflow
  EXPECT_GT(p.ImageDelayTime(), 0);
  // For this type the delay is read from MEDIAFILE_FrameDelayTime and rounded, 33.4 to 33. A PNG
  // has no delay and gives 0 although the earlier fields are still set.
  p.FileType = ioMPEG;
  p.MEDIAFILE_FrameDelayTime = 33.4;
  EXPECT_EQ(p.ImageDelayTime(), 33);
  p.FileType = ioPNG;
  EXPECT_EQ(p.ImageDelayTime(), 0);

  p.FileType = ioDICOM;
  TIEDicomTags& t = p.DICOM_Tags();
  EXPECT_EQ(p.ImageDelayTime(), 0);
  // The tags are added from the lowest priority to the highest, each new one overriding the last.
  // Frame time is already in milliseconds; "33,7" with its decimal comma must still give 33.
  t.SetTagString(0x0018, 0x1063, "33,7");
  EXPECT_EQ(p.ImageDelayTime(), 33);
  // Recommended display rate is in frames per second, so it is inverted: 1000 / 8 = 125. Cine rate
  // goes before it: 1000 / 25 = 40.
  t.SetTagString(0x0008, 0x2144, "8");
  EXPECT_EQ(p.ImageDelayTime(), 125);
  t.SetTagString(0x0018, 0x0040, "25");
  EXPECT_EQ(p.ImageDelayTime(), 40);
  // An unreadable cine rate is passed over and the next source counts again, giving 125 and not 0.
  t.SetTagString(0x0018, 0x0040, "junk");
  EXPECT_EQ(p.ImageDelayTime(), 125);
}

TEST(Params, DicomCompressionTable) {
  TIOParamsVals p;
  // The list is indexed by the enum value, so its order must follow TIEDicomCompression, and a new
  // value up to iedcMPEG needs its UID at the same position.
  const char* uids[] = {"1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",
                        "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70",
                        "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.91",
                        "1.2.840.10008.1.2.4.100"};
  for (int i = 0; i <= iedcMPEG; ++i) {
    p.SetDICOM_Compression(TIEDicomCompression(i));
    // Odd-length UIDs are padded with a NUL, which reading must ignore.
    EXPECT_STREQ(p.DICOM_Tags().GetTagString(0x0002, 0x0010).c_str(), uids[i]);
    EXPECT_EQ(p.DICOM_Compression(), TIEDicomCompression(i));
  }
  // A transfer syntax outside the table reads as uncompressed.
  p.DICOM_Tags().SetTagString(0x0002, 0x0010, "1.2.3");
  EXPECT_EQ(p.DICOM_Compression(), iedcUncompressed);
}

TEST(Params, PaperSizes) {
  TIOParamsVals p;
  // Sizes are in points, 72 to the inch: Letter is 8.5 x 11 inches, hence 612 x 792. Ledger and
  // Tabloid are the same sheet turned round, so width and height must be matched in that order.
  const struct {
    TIOPDFPaperSize v;
    int w, h;
  } rows[] = {{iepA0, 2380, 3368}, {iepA1, 1684, 2380}, {iepA2, 1190, 1684},   {iepA3, 842, 1190},
              {iepA4, 595, 842},   {iepA5, 421, 595},   {iepA6, 297, 421},     {iepB5, 501, 709},
              {iepLetter, 612, 792}, {iepLegal, 612, 1008}, {iepLedger, 1224, 792}, {iepTabloid, 792, 1224}};
  for (const auto& r : rows) {
    p.SetPS_PaperSize(r.v);
    EXPECT_EQ(p.PS_PaperWidth, r.w);
    EXPECT_EQ(p.PS_PaperHeight, r.h);
    EXPECT_EQ(p.PS_PaperSize(), r.v);
    p.SetPDF_PaperSize(r.v);
    EXPECT_EQ(p.PDF_PaperSize(), r.v);
  }
  // The paper kind is worked out from the two numbers. 842 is the A4 height, but with a width of
  // 600 no row fits. Setting iepUnknown then leaves the custom size alone.
  p.PS_PaperWidth = 600;
  p.PS_PaperHeight = 842;
  EXPECT_EQ(p.PS_PaperSize(), iepUnknown);
  p.SetPS_PaperSize(iepUnknown);
  EXPECT_EQ(p.PS_PaperWidth, 600);
  // This table too is indexed by the enum value.
  EXPECT_EQ(IEPaperSizes()[iepLedger].Name, std::string("US Ledger"));
}

// ---- EXIF group ----

TEST(ParamsExif, PresenceSetters) {
  // EXIF_Tags lists the tags that have a value. Setting one twice must not list it twice, and
  // setting its "absent" value takes it off the list.
  TIOParamsVals p;
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_FNumber(2.8);
  EXPECT_EQ(std::count(p.EXIF_Tags.begin(), p.EXIF_Tags.end(), 33437), 1);
  p.SetEXIF_FNumber(-1);
  EXPECT_FALSE(p.ExifTagMarked(33437));
  // The absent value differs by field: -1 is a real brightness and marks the tag, while the same
  // number removed the F-number above. For the image width and the compressed bits per pixel, 0
  // means absent.
  p.SetEXIF_BrightnessValue(-1);
  EXPECT_TRUE(p.ExifTagMarked(37379));
  p.SetEXIF_ExifImageWidth(640);
  EXPECT_TRUE(p.ExifTagMarked(40962));
  p.SetEXIF_ExifImageWidth(0);
  EXPECT_FALSE(p.ExifTagMarked(40962));
  p.SetEXIF_CompressedBitsPerPixel(0);
  EXPECT_FALSE(p.ExifTagMarked(37122));
  p.SetEXIF_SceneType(1);
  EXPECT_TRUE(p.ExifTagMarked(41729));
}

TEST(ParamsExif, IndexedAccessorsStayInBounds) {
  TIOParamsVals p;
  p.SetEXIF_PrimaryChromaticities(5, 0.3);
  EXPECT_EQ(p.EXIF_PrimaryChromaticities(5), 0.3);
  // Index 5 is the last of the six chromaticities. Writes to 6 and -1 are dropped silently, and
  // reads past the end return the field's absent value, -1 here and 0 for the ISO ratings.
  p.SetEXIF_PrimaryChromaticities(6, 1);
  p.SetEXIF_ISOSpeedRatings(-1, 5);
  EXPECT_EQ(p.EXIF_PrimaryChromaticities(6), -1);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(2), 0);
  p.SetEXIF_ISOSpeedRatings(1, 400);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(1), 400);
}

TEST(ParamsExif, ResetRemovesOnlyTheFirstExifSegment) {
  TIOParamsVals p;
  // The payload lengths tell the segments apart: 11 bytes for the first, 12 for the second. A
  // marker of length 12 at index 0 therefore proves that the first one went.
  p.JPEG_MarkerList().AddMarker(0xE1, "Exif\0\0first", 11);
  p.JPEG_MarkerList().AddMarker(0xE1, "Exif\0\0second", 12);
  // XMP uses the same APP1 marker, so the marker number alone is not enough to choose the segment
  // to delete; its header has to be compared.
  p.JPEG_MarkerList().AddMarker(0xE1, "http://ns.adobe.com/xap/1.0/", 28);
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(2, 2, ie24RGB);
  p.EXIF_MakerNote().SetUnparsedData("x", 1);
  p.EXIF_GPSLatitudeDegrees = 3;
  p.SetTIFF_Orientation(6);
  p.ResetEXIF();
  ASSERT_EQ(p.JPEG_MarkerList().Count(), 2);
  EXPECT_EQ(p.JPEG_MarkerList().MarkerLength(0), 12);
  EXPECT_FALSE(p.EXIF_Bitmap);
  EXPECT_TRUE(p.EXIF_MakerNote().IsEmpty());
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 0);
  // The reset does not go through the setter that keeps both orientations equal, so the TIFF value
  // survives.
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
}

TEST(ParamsExif, GpsCoordinates) {
  TIOParamsVals p;
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "");
  // The sign goes into the reference letter and the rest is split into parts: 33.5 is 33 degrees
  // and 0.5 x 60 = 30 minutes. Reading it back joins them to -33.5.
  p.SetEXIF_GPSLatitude(-33.5);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "S");
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 33);
  EXPECT_EQ(p.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, 0, 1e-9);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitude(), -33.5);

  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 48;
  // A file may store fractional minutes. The text carries the fraction over to the seconds, so 8.5
  // minutes shows as 8' 30".
  p.EXIF_GPSLatitudeMinutes = 8.5;
  p.EXIF_GPSLatitudeSeconds = 0;
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "48\u00B0 8' 30\" N");
  // The reference may be in lower case and end in a NUL, as text read from a file can. It is shown
  // as a plain "E".
  p.EXIF_GPSLongitudeRef = std::string("e\0", 2);
  p.EXIF_GPSLongitudeDegrees = 10;
  p.EXIF_GPSLongitudeMinutes = 0;
  p.EXIF_GPSLongitudeSeconds = 12.25;
  EXPECT_EQ(p.EXIF_GPSLongitude_Str(), "10\u00B0 0' 12.25\" E");
  // Seconds show the decimals they need: 12.25, 12.5 without a padding zero, and 30 above without
  // a point.
  p.EXIF_GPSLongitudeSeconds = 12.5;
  EXPECT_EQ(p.EXIF_GPSLongitude_Str(), "10\u00B0 0' 12.5\" E");

  p.EXIF_GPSDestLongitudeRef = "W";
  p.EXIF_GPSDestLatitudeRef = "S";
  p.EXIF_GPSDestLongitudeDegrees = -2;  // negative degrees with "W": east after normalising
  p.AdjustGPSCoordinates();
  EXPECT_EQ(p.EXIF_GPSDestLongitudeRef, "E");
  EXPECT_EQ(p.EXIF_GPSDestLongitudeDegrees, 2);
  EXPECT_EQ(p.EXIF_GPSDestLatitudeRef, "N");  // zero is not negative
}

TEST(ParamsExif, Dates) {
  TIOParamsVals p;
  EXPECT_EQ(p.EXIF_DateTime2(), 0);
  p.SetEXIF_DateTimeOriginal2(EncodeDateTime(2015, 3, 11, 12, 34, 56));
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2015:03:11 12:34:56");
  EXPECT_NEAR(p.EXIF_DateTimeOriginal2(), EncodeDateTime(2015, 3, 11, 12, 34, 56), 1e-8);
  // The date strings are not tracked in EXIF_Tags, unlike the numeric fields.
  EXPECT_TRUE(p.EXIF_Tags.empty());
  // Zero dates and malformed text both read as 0, the value for "no date". In the other direction,
  // writing 0 empties the string.
  p.EXIF_DateTime = "0000:00:00 00:00:00";
  EXPECT_EQ(p.EXIF_DateTime2(), 0);
  p.EXIF_DateTime = "2015:13:40 xx";
  EXPECT_EQ(p.EXIF_DateTime2(), 0);
  p.SetEXIF_DateTime2(0);
  EXPECT_EQ(p.EXIF_DateTime, "");
}

TEST(ParamsExif, ThumbnailFromABitmap) {
  TIOParamsVals p;
  TIEBitmap big(64, 48, ie24RGB);
  p.UpdateEXIFThumbnail(big, 16, 12, rfFastLinear);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 16);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 12);
}

// ---- IPTC against exiftool (the datasets carried in a JPEG APP13 segment) ----

// The payload of the first APP13 segment of a JPEG file (empty when none).
std::vector<uint8_t> App13Payload(const std::vector<uint8_t>& jpg) {
  // The scan starts after the two-byte SOI marker and needs four bytes, marker and length, for
  // each step.
  size_t i = 2;
  while (i + 4 <= jpg.size() && jpg[i] == 0xFF) {
    const uint8_t m = jpg[i + 1];
    // The length is big-endian and counts its own two bytes but not the marker. With a length of
    // 16 the payload is the 14 bytes from i + 4, and the next segment starts at i + 18.
    const size_t len = size_t(jpg[i + 2]) << 8 | jpg[i + 3];
    // Compressed image data follows the SOS marker (0xDA), so segments can no longer be walked
    // from there. A length under 2 or past the end of the file also stops the scan, with an empty
    // result.
    if (m == 0xDA || len < 2 || i + 2 + len > jpg.size()) break;
    if (m == 0xED) return std::vector<uint8_t>(jpg.begin() + long(i + 4), jpg.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  return {};
}

std::vector<uint8_t> WithApp13(std::vector<uint8_t> jpg, const std::vector<uint8_t>& payload) {
  // The length field includes itself: a payload of 300 bytes is written as 302, or 01 2E. It has
  // 16 bits, so the payload must not exceed 65533 bytes.
  std::vector<uint8_t> seg = {0xFF, 0xED, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  seg.insert(seg.end(), payload.begin(), payload.end());
  // The segment goes straight after SOI, ahead of the file's own segments. The image must hold at
  // least those two bytes.
  jpg.insert(jpg.begin() + 2, seg.begin(), seg.end());
  return jpg;
}

TEST(ParamsPeer, IptcKeywordsAgreeWithExiftool) {
  using testsupport::HaveTool;
  using testsupport::Quote;
  using testsupport::ReadFileBytes;
  using testsupport::WriteFileBytes;
  using testsupport::TempDir;
  // Both programs are needed, one to make the JPEG and the other to write and read the IPTC data,
  // so the test is skipped when either is missing.
  if (!HaveTool("exiftool") || !HaveTool("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  TempDir dir;
  const std::string base = (dir / "base.jpg").string(), kw = (dir / "kw.jpg").string();
  ASSERT_EQ(testsupport::Run("convert rose: " + Quote(base)).exitCode, 0);
  ASSERT_EQ(testsupport::Run("exiftool -q -IPTC:Keywords=alpha -IPTC:Keywords=beta -IPTC:Caption-Abstract=cap -o " + Quote(kw) +
                " " + Quote(base))
                .exitCode,
            0);
  TIOParamsVals p;
  const std::vector<uint8_t> app13 = App13Payload(ReadFileBytes(kw));
  ASSERT_TRUE(p.IPTC_Info().LoadFromStandardBuffer(app13.data(), int64_t(app13.size())));
  // The separator is chosen to match the one ReadIPTCField puts between keywords, which lets the
  // two outputs be compared as they are, apart from the newline that exiftool prints.
  const std::string expected = testsupport::Run("exiftool -s3 -sep ', ' -IPTC:Keywords " + Quote(kw)).output;
  EXPECT_EQ(p.ReadIPTCField(2, 25) + "\n", expected);
  EXPECT_EQ(p.ReadIPTCField(2, 120), "cap");

  p.WriteIPTCField(2, 25, "a,,b ,c");
  const auto out1 = dir / "out1.jpg";
  // The segment is put into the base image, which was made without IPTC data, so what exiftool
  // finds there can only come from SaveToStandardBuffer.
  WriteFileBytes(out1, WithApp13(ReadFileBytes(base), p.IPTC_Info().SaveToStandardBuffer(true)));
  EXPECT_EQ(testsupport::Run("exiftool -s3 -sep '|' -IPTC:Keywords " + Quote(out1.string())).output, "a|b|c\n");

  // There is a single caption, so the empty value removes it altogether. exiftool must then print
  // nothing for it and still find the three keywords.
  p.WriteIPTCField(2, 120, "");
  const auto out2 = dir / "out2.jpg";
  WriteFileBytes(out2, WithApp13(ReadFileBytes(base), p.IPTC_Info().SaveToStandardBuffer(true)));
  EXPECT_EQ(testsupport::Run("exiftool -s3 -IPTC:Caption-Abstract " + Quote(out2.string())).output, "");
  EXPECT_EQ(testsupport::Run("exiftool -s3 -sep '|' -IPTC:Keywords " + Quote(out2.string())).output, "a|b|c\n");
}

}  // namespace
