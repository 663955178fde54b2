#pragma once
// PostScript Level 2 documents holding one raster image per page (write only), and the
// ASCII85 and run-length encoders that the PDF writer shares.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/format_module.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TProgressRec;

// Where the "%%Pages: " comment begins and where the next page (or the trailer) goes.
struct TPSWriterContext {
  int64_t PagesPos = 0;
  int64_t NextPagePos = 0;
};

// Writes the document header (the page count 0 until pages follow). A short write sets
// Progress.Aborting; the context is returned anyway so that End can free it.
std::unique_ptr<TPSWriterContext> BeginPsDocument(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress);
// Appends one page of Bitmap (any pixel format: ie1g stays bilevel, the rest goes as 24-bit
// colour) and raises the header's page count. Sets BitsPerSample/SamplesPerPixel of Params.
void AddPsPage(TPSWriterContext* Context, TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress,
               TIOParamsVals& Params);
// Writes the trailer; a null context does nothing.
void EndPsDocument(std::unique_ptr<TPSWriterContext> Context, TStream& Stream, TProgressRec& Progress);
// A one-page document.
void EncodePsStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// A one-page Encapsulated PostScript file: the EPSF header line and the image's own bounding box.
void EncodeEpsStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// The text and CR LF.
void WritePsLine(TStream& Stream, const std::string& Text, bool& Aborting);

// One group of Count (1-4) bytes as ASCII85 characters into Dest (room for 5); returns how many.
int Ascii85Group(const uint8_t* Source, int Count, char* Dest);
// ASCII85 of Length bytes appended to Dest, CR LF after a line passes 74 characters, ending
// with "~>" CR LF (empty input gives just that). Returns the bytes appended; CharCount grows by
// the characters of the groups alone.
int64_t Ascii85Encode(const uint8_t* Source, int64_t Length, std::string& Dest, int64_t& CharCount);
// Run-length encoding of the RunLengthDecode filter, appended to Dest, ending with 128.
// Returns the bytes appended. Worst case: RunLengthBound(Length) bytes.
int64_t RunLengthEncode(const uint8_t* Source, int64_t Length, std::vector<uint8_t>& Dest);
constexpr int64_t RunLengthBound(int64_t Length) { return Length + (Length + 1) / 2 + 1; }

// The page bitmap that the PostScript and PDF writers take: bilevel and 24-bit rows as they are,
// anything else as 24-bit colour (converted in Scratch). Sets BitsPerSample and SamplesPerPixel
// of Params to match.
TIEBitmap& PreparePageBitmap(TIEBitmap& Bitmap, TIEBitmap& Scratch, TIOParamsVals& Params);

// The image scaled to fit the paper keeping its aspect ratio, each side at least 1.
void ScaleToFit(int Width, int Height, int PaperWidth, int PaperHeight, int& W, int& H);

const TIEFormatModule& PsFormatModule();
