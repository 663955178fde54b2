#pragma once
// The state of one DICOM read: the element parser fills it from the data set, the frame decoder
// uses it to find and decode one frame. The multi-image front end runs the steps one by one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/dicom/dicom_tags.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;

// The value of an unset window centre or width.
constexpr double kDicomUnsetWindow = 10000000.0;

// A palette colour table as its descriptor gives it.
struct TDicomLut {
  std::vector<uint16_t> Entries;
  int32_t FirstMapped = 0;
  int Bits = 16;  // 8: entries are 8-bit values; 16: full 16-bit values
  bool Empty() const { return Entries.empty(); }
  uint16_t At(int32_t index) const;
  // The entry as an 8-bit or a 16-bit intensity.
  uint8_t At8(int32_t index) const;
  uint16_t At16(int32_t index) const;
};

class TDicomReadContext {
public:
  TDicomReadContext(TStream& Stream, TProgressRec& Progress);
  ~TDicomReadContext();
  TDicomReadContext(const TDicomReadContext&) = delete;
  TDicomReadContext& operator=(const TDicomReadContext&) = delete;

  // Preamble and "DICM"; without them the data set starts at byte 0.
  void ReadHeader();
  // Every element up to the top-level pixel data into Params.DICOM_Tags, and the record's
  // fields. Damaged structure sets Aborting.
  void ReadTags(TIOParamsVals& Params);
  // Frame Params.ImageIndex into DstBitmap (nothing with Preview).
  void GetImage(TIEBitmap& DstBitmap, TIOParamsVals& Params, bool Preview);

  TProgressRec& Progress;
  TStream* Stream = nullptr;  // the buffered source, or the inflated data set
  int64_t StreamSize = 0;
  bool HasMeta = false;
  bool LittleEndian = true;
  std::string TransferSyntax;
  int64_t ThumbPos = -1;
  int64_t ImagePos = -1;
  int64_t ImageLength = -1;  // the pixel data element's length (0xFFFFFFFF: encapsulated)
  TIEDicomTagType ImageVr = dvOB;  // big-endian OW data holds bytes swapped within each word
  int SamplesPerPixel = 1;
  std::string PhotometricInterpretation;
  int PlanarConfiguration = 0;
  int FrameCount = 1;
  int PixelRepresentation = 0;
  int Width = 0, Height = 0;
  int BitsAllocated = 0, BitsStored = 0, BytesPerChannel = 0;
  TDicomLut RMap, GMap, BMap;
  double WindowCenter = kDicomUnsetWindow, WindowWidth = kDicomUnsetWindow;
  double RescaleIntercept = 0, RescaleSlope = 1;

private:
  friend struct TDicomElementReader;
  std::unique_ptr<TStream> fBuffered;
  std::unique_ptr<TStream> fInflated;
  std::vector<uint8_t> fInflatedBytes;  // what fInflated reads
  // Replaces the rest of the stream by its inflated form (deflated transfer syntax).
  bool InflateRest();
  void ApplyTopLevel(const TIEDicomTags& Tags);
};

// The frame decoders' shared helpers (dicom_read_map.cpp).
struct TDicomMapping {
  int BitsStored = 16;
  bool Signed = false;
  bool Monochrome1 = false;
  double WindowCenter = kDicomUnsetWindow, WindowWidth = kDicomUnsetWindow;
  double RescaleIntercept = 0, RescaleSlope = 1;
};
// Value mapping and MONOCHROME1 inversion of a grey bitmap (ie8g or ie16g) by Params.DICOM_Range;
// sets Params.DICOM_WindowCenterOffset for the black-and-white rule.
void ApplyDicomValueMapping(TIEBitmap& Bitmap, TIOParamsVals& Params, const TDicomMapping& Map);
// Full-range YCbCr (as JPEG stores it) to R, G, B.
void DicomYCbCrToRgb(int Y, int Cb, int Cr, uint8_t& R, uint8_t& G, uint8_t& B);
// One PackBits-coded RLE segment: at most Expected bytes out of the In bytes; returns the bytes
// written (short when the segment ends early).
size_t DecodeDicomRleSegment(const uint8_t* In, size_t InLen, uint8_t* Out, size_t Expected);
