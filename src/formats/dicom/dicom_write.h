#pragma once
// DICOM writing: a file of one or more frames, in three steps. BeginDicomWrite completes the
// image attributes of the record's tag list and writes the preamble, "DICM" and every element;
// WriteDicomImage stores one frame in the pixel data; EndDicomWrite closes the pixel data.
// The transfer syntax comes from (0002,0010) (DICOM_Compression): explicit little-endian or
// big-endian, JPEG baseline, JPEG 2000 or RLE; any other syntax is written as explicit
// little-endian.
//
// Binary values of the tag list are taken to be little-endian (the order of its typed
// operations); they are swapped for a big-endian data set.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;
class TMIODocumentWriter;
class TDicomWriteBuffer;

struct TIEDicomWriteContext {
  TIEDicomWriteContext(TProgressRec& progress);
  ~TIEDicomWriteContext();

  std::unique_ptr<TDicomWriteBuffer> Stream;  // buffered (8 KB) over the caller's stream
  TProgressRec Progress;                      // a copy: its Aborting is the caller's flag
  int LProgress = -1;
  TIOParamsVals* Params = nullptr;
  int ImagesCount = 0;
  int AddedImages = 0;
  bool LittleEndian = true;
  std::string TransferSyntax;
  bool IsCompressed = false;
  int64_t ImageTagLengthPos = 0;
  int64_t FrameIndexPos = 0;
  int64_t FirstImagePos = 0;
  int64_t GroupLengthPos = -1;

  // What every frame must be (announced in the header).
  int Width = 0, Height = 0, BitsPerSample = 0, SamplesPerPixel = 0;
  // 1-bit native frames are packed contiguously across rows and frames: the bits not yet
  // written out.
  uint8_t PendingBits = 0;
  int PendingBitCount = 0;
  // Top-level elements numbered after the pixel data, written once it is closed.
  int TrailingFrom = -1;
  // Samples are signed (the source's stored values are written again): "US or SS" elements
  // such as the smallest and largest pixel values go out as SS.
  bool SignedPixels = false;
};

// Completes the tag list of Params and writes everything up to the pixel data. Raises
// EIEException ("DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample", "DICOM saving:
// unsupported pixel format", "DICOM_Range = iedrSetBlackWhite not supported for saving") before
// anything is written or changed. Returns null with Progress.Aborting set when there is nothing
// to write (no frames, an empty image).
std::unique_ptr<TIEDicomWriteContext> BeginDicomWrite(TStream& Stream, TIOParamsVals& Params, int ImagesCount,
                                                      TProgressRec& Progress);
// The same for frames that hold the source's stored values again (Stored, as the load kept them):
// bits stored, signedness, photometric interpretation, rescale, window and lookup elements of
// the source are kept rather than replaced by those of a display image.
struct TDicomStoredFrame;
std::unique_ptr<TIEDicomWriteContext> BeginDicomWrite(TStream& Stream, TIOParamsVals& Params, int ImagesCount,
                                                      TProgressRec& Progress, const TDicomStoredFrame* Stored);
// Writes the next frame; calls beyond ImagesCount (or with a null context) are ignored. A
// bitmap whose format or size differs from the announced one raises "DICOM saving: different
// images"; an unsupported pixel format raises "DICOM saving: unsupported pixel format".
void WriteDicomImage(TIEDicomWriteContext* Context, TIEBitmap& Bitmap);
// Closes the pixel data and frees the context (null is ignored). Fewer frames than announced
// set Aborting: the file would claim frames it does not hold.
void EndDicomWrite(std::unique_ptr<TIEDicomWriteContext> Context);

// The descriptor's members: a single-image save and a multi-image document writer. The single
// save writes the stored values the load kept when Bitmap is still the image the load delivered
// (see TDicomStoredFrame), and a grey picture in RGB form as one grey sample when the record
// says its source was grey (SamplesPerPixel 1, or the source elements say so).
void WriteDicomStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
std::unique_ptr<TMIODocumentWriter> NewDicomDocumentWriter();

// One row PackBits-encoded (runs of 3 to 128 equal bytes, literals of up to 128), appended to Out.
void DicomPackBitsRow(const uint8_t* Row, int Count, std::vector<uint8_t>& Out);

// A fresh UID under the "2.25" root (a random 128-bit number).
std::string NewDicomUid();
