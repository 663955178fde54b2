#pragma once
// Writing EXIF: the EXIF set of IFD0 with its EXIF, GPS and Interop directories, the UserComment
// and maker note, and the APP1 EXIF block of JPEG files.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ie_types.h"

class TIOParamsVals;
class TIETIFFIFDWriter;
class TIETagsHandler;
class TStream;

// Largest payload of one JPEG segment (the 16-bit length counts its own two bytes).
constexpr int64_t kMaxJpegSegmentPayload = 65533;

// The EXIF set: IFD0 tags go to Writer, their out-of-line data and the sub-IFDs to Stream
// (positions in Stream are TIFF offsets). A short write sets Aborting. ForJpeg adds what EXIF
// requires of a JPEG's block and the record cannot hold (YCbCrPositioning 1 when absent,
// ComponentsConfiguration).
void WriteExifTags(TIETIFFIFDWriter& Writer, TStream& Stream, TIOParamsVals& Params, bool& Aborting,
                   bool ForJpeg = false);
// Tag 37510 (UNDEFINED). An empty code counts as "UNICODE\0"; nothing for an empty text or a code
// that is not 8 bytes. "UNICODE": UTF-16LE, no terminator; "ASCII": the text in the ANSI code
// page, no terminator; "JIS" and other codes: the text's bytes as they were read (each character
// one byte when it fits, else UTF-16LE).
void WriteUserComment(TIETIFFIFDWriter& Writer, TStream& Stream, const AnsiString& Code, bool& Aborting,
                      const WideString& Text);
// Tag 37500: the repacked note (when it holds at least one entry) with its offsets made TIFF
// offsets.
void WriteMakerNote(TIETIFFIFDWriter& Writer, TStream& Stream, const TIETagsHandler& Note, bool& Aborting);
// The Interop IFD into Stream and tag 40965 into the EXIF writer.
// ForJpeg false (a TIFF page): the interoperability index, a JPEG/DCF rule name, is left out.
void WriteInteropIfd(TIETIFFIFDWriter& ExifWriter, TStream& Stream, TIOParamsVals& Params, bool& Aborting,
                     bool ForJpeg = true);
// The GPS IFD (only the values that are present) into Stream and tag 34853 into IFD0's writer.
void WriteGpsIfd(TIETIFFIFDWriter& Ifd0Writer, TStream& Stream, TIOParamsVals& Params, bool& Aborting);

// Writes the IFD collected in Writer at an even position of Stream (entry count, sorted entries,
// next-IFD 0), followed by Side (whose positions count from its own start), whose offsets are
// moved to their final place. Returns the IFD's position.
int64_t EmitIfdBlock(TStream& Stream, TIETIFFIFDWriter& Writer, TStream& Side, bool& Aborting);

// The EXIF block: "Exif\0\0" (WithHeader) and a little-endian TIFF whose IFD0 carries the EXIF
// set and whose IFD1 is EXIF_Bitmap as old-style JPEG. With WithHeader the block is made to fit
// one JPEG segment (kMaxJpegSegmentPayload): the thumbnail is left out when it would not fit, and
// an empty buffer is returned when even the tags do not fit. Empty on failure. TiffFilePos: where
// the TIFF structure starts in its file, for the maker note's offsets that count from the file's
// start (0: they count from the TIFF structure, as in a TIFF file).
std::vector<uint8_t> SaveExifToBuffer(TIOParamsVals& Params, bool WithHeader, int64_t TiffFilePos = 0);
