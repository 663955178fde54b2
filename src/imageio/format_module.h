#pragma once
// A format module: what one file type brings to the front end. Every built-in format exports
// its descriptors from its folder's public header and is named once in src/formats/builtin.cpp;
// ImageIOInitialize installs them. The front end only ever calls a format through its
// descriptor: detection asks IsStream in the order of its own table of types, the load and
// save frames call Read/ReadParams/Write, the multi-image code calls Pages, the page editors
// call InsertPage/DeletePage. A null member means that this build cannot do it, and the
// operation fails with Aborting (nothing is written).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "imageio/progress.h"
#include "imageio/registry.h"
#include "platform/viewlayers.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;

// Content test at the stream's position. The caller restores the position afterwards and
// treats an exception as "no".
using TIEStreamTest = bool (*)(TStream& Stream);
// Number of images (pages, frames) of a file; 0 when it cannot tell.
using TIEFrameCounter = int (*)(const std::filesystem::path& FileName);
// Reads image Params.ImageIndex (or the format's own index field) of the stream, which starts
// at its position, into Bitmap; may hand back a transparency mask. Failure sets
// Progress.Aborting and never throws past the frame (the frame catches what it does).
using TIEFormatReader = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                                 std::unique_ptr<TIEMask>& Mask);
// Fills the record from the headers alone (palette included); allocates no pixels.
using TIEParamsReader = void (*)(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress);
// Writes Bitmap (already in a pixel format the writer takes) with the record's options.
using TIEFormatWriter = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// A GIF-style frame reader: decodes frame GIF_ImageIndex into Bitmap; FrameCount receives the
// number of frames met, Mask a transparency mask (unless NoMask). The front end composes the
// animation from these raw frames.
using TGifFrameDecoder = void (*)(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, TIOParamsVals& Params,
                                  TProgressRec& Progress, bool Preview, std::unique_ptr<TIEMask>& Mask, bool NoMask);
// Adds Bitmap as a new page of an existing file (at Params.ImageIndex, or the format's own
// index field); returns the number of pages afterwards, or -1 with Progress.Aborting set. The
// file is edited through a temporary file: a failure leaves it as it was.
using TIEPageInserter = int (*)(const std::filesystem::path& FileName, TIEBitmap& Bitmap, TIOParamsVals& Params,
                                TProgressRec& Progress);
// Removes page Index of a file; returns the pages left (0 when nothing could be done).
using TIEPageDeleter = int (*)(const std::filesystem::path& FileName, int Index);

// Writes a document of several images: Begin once (with the number of images that will follow),
// Add per image, End once (also after a failure, so the writer can free its state; it may then
// leave the stream incomplete: file saves are discarded on failure). Failure sets Aborting;
// exceptions pass to the saver's caller.
class TMIODocumentWriter {
public:
  virtual ~TMIODocumentWriter() = default;
  virtual void Begin(TStream& Stream, TIOParamsVals& FirstParams, int Count, TProgressRec& Progress) = 0;
  virtual void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Index, TProgressRec& Progress) = 0;
  // DocumentParams: the record of grid image 0 (document information of PDF files).
  virtual void End(TStream& Stream, TIOParamsVals& DocumentParams, TProgressRec& Progress) = 0;
  // File saves only, after End: final touches on the finished file (GIF header).
  virtual void FinishFile(TStream& /*Stream*/, TProgressRec& /*Progress*/) {}
};

// What a format provides for multi-image work (thumbnail grids, multi-page saves).
struct TIEFormatPages {
  // Pages of the stream from its position (the position is restored); 0 when it is not this format.
  int (*PageCount)(TStream& Stream) = nullptr;
  // Page ImageIndex of the stream (which starts at the position) into Bitmap; may return a
  // transparency mask. Failure sets Progress.Aborting.
  TIEFormatReader ReadPage = nullptr;
  // TIFF only: ReadPage that also returns the stream's page count from the same directory walk
  // (0 when not even the header could be read), for the front end's and the grid's TIFF loads.
  int (*ReadPageCounting)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                          std::unique_ptr<TIEMask>& Mask) = nullptr;
  // GIF only: one raw frame; the grid composes the animation itself.
  TGifFrameDecoder GifFrame = nullptr;
  // A writer of a document of several images.
  std::unique_ptr<TMIODocumentWriter> (*Writer)() = nullptr;
};

struct TIEFormatModule {
  TIOFileType FileType = ioUnknown;
  // False where this build cannot handle the format (a library missing); the module is then
  // not installed and its file type is not recognised. Null means always available.
  bool (*Available)() = nullptr;
  TIEStreamTest IsStream = nullptr;
  TIEFrameCounter FrameCount = nullptr;
  TIEFormatReader Read = nullptr;
  TIEParamsReader ReadParams = nullptr;
  TIEFormatWriter Write = nullptr;
  // The writer of a variant chosen by the target file's extension (lower case, with its dot;
  // ".eps" within PostScript), or null where Write serves that extension.
  TIEFormatWriter (*WriteVariant)(const std::string& Extension) = nullptr;
  TIEFormatPages Pages;
  // Layered formats (PSD, the layered-image file): every layer of the stream into Layers (the
  // merged image into Bitmap where the format stores one; otherwise Bitmap is left alone), and a
  // layer list written as one file (Merged: the flattened picture, or null).
  void (*ReadLayers)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     TIELayerList& Layers) = nullptr;
  void (*WriteLayers)(TStream& Stream, const TIEBitmap* Merged, TIOParamsVals& Params, TProgressRec& Progress,
                      const TIELayerList& Layers) = nullptr;
  // Camera raw only: the JPEG preview that some raw files embed.
  TIEFormatReader ReadEmbeddedJpeg = nullptr;
  TIEPageInserter InsertPage = nullptr;
  TIEPageDeleter DeletePage = nullptr;
  // Called once by the first ImageIOInitialize and the last ImageIOFinalize (codec hooks,
  // shared tables), after and before every module's descriptor is installed.
  void (*Startup)() = nullptr;
  void (*Shutdown)() = nullptr;
};

// The picture of an animation built frame by frame: each frame is placed on the logical screen
// after the previous frame's disposal. The GIF module provides it (its frames carry placement and
// disposal in the record); the single-image load and the thumbnail grid use it through here.
class TIEFrameCanvas {
public:
  virtual ~TIEFrameCanvas() = default;
  // Draws the frame, placed and disposed as Params (GIF_XPos, GIF_YPos, GIF_Action, GIF_WinWidth,
  // GIF_WinHeight, GIF_Background) says, and returns the whole picture. Params then describes
  // that picture: at (0, 0), background disposal.
  virtual const TIEBitmap& AddFrame(const TIEBitmap& Frame, TIOParamsVals& Params) = 0;
};
std::unique_ptr<TIEFrameCanvas> NewGifCanvas();

// The GIF load's picture in Bitmap: with GIF_RAWLoad frame GIF_ImageIndex alone at its own size,
// otherwise the animation replayed from the stream's position up to that frame at the logical
// screen size (GIF_XPos, GIF_YPos then 0, GIF_Action 2). Returns the frame count. Provided by
// the GIF module; Decoder is the installed descriptor's raw frame reader.
int ComposeGifFrames(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
                     TGifFrameDecoder Decoder);

// The installed descriptor of a file type, or null when no module handles it. Written only at
// start-up and shut-down (and by tests, which plant fakes while nothing else runs).
const TIEFormatModule* FormatModule(TIOFileType FileType);
// Installs Module for its FileType in place of what was there (tests plant fakes this way);
// returns the descriptor that was installed before (FileType ioUnknown when none).
TIEFormatModule InstallFormatModule(const TIEFormatModule& Module);
// Installs a descriptor that lives as long as the program (a built-in module's constant one)
// without copying it.
void InstallBuiltinFormatModule(const TIEFormatModule& Module);
void RemoveFormatModule(TIOFileType FileType);

// The built-in modules (src/formats/builtin.cpp), in no particular order.
void InstallBuiltinFormatModules();
void StartFormatModules();
void StopFormatModules();
void RemoveAllFormatModules();
