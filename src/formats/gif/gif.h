#pragma once
// GIF: one frame read into a bitmap, one-frame files written, frames inserted into and deleted
// from existing files, the header and loop extension of animated files rewritten, and the
// variable-length LZW codec that the image library's hooks point at.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "imageio/format_module.h"
#include "imageio/progress.h"

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;

// Reads frame GIF_ImageIndex (0-based) of the GIF that starts at the stream's position.
// FrameCount receives the number of image blocks of the whole file. A transparent frame hands
// back an 8-bit mask (0 = transparent) unless NoMask is set; a fully opaque one hands back none.
// With Preview only the record is filled. Failure (not a GIF, damaged data, a frame that does
// not exist) sets Progress.Aborting.
void DecodeGifStream(TStream& Stream, TIEBitmap& Bitmap, int& FrameCount, TIOParamsVals& IOParams,
                     TProgressRec& Progress, bool Preview, std::unique_ptr<TIEMask>& AlphaMask, bool NoMask);

// Writes a complete one-frame GIF at the stream's position.
void EncodeGifStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);

// Inserts Bitmap as frame GIF_ImageIndex into the GIF that starts at the stream's position
// (an index equal to the frame count appends) and rewrites the stream from there. Returns the
// frame count afterwards; on failure (not a GIF, an index past the end, damaged blocks) sets
// Aborting, returns 0 and leaves the stream as it was.
int InsertGifFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);
// The same on a file, which is replaced through a temporary file only when all went well.
int InsertGifFrameToFile(const std::filesystem::path& FileName, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                         TProgressRec& Progress);

// Walks a GIF file and answers the number of frames it keeps: Index -1 counts; with Save,
// frame Index (its graphic control extension and image) is removed and the file rewritten.
// Not a GIF, or a file cut short: 0 or the frames found, and the file is left alone.
int ScanGifFrames(const std::filesystem::path& FileName, int Index, bool Save);

// Rewrites the header ("GIF89a", the logical screen grown to Width x Height) and puts one
// NETSCAPE2.0 loop extension right after the global colour table, replacing one found there.
void UpdateGifFileHeader(const std::filesystem::path& FileName, uint16_t LoopCount, int Width, int Height);
// The same on the GIF that starts at the stream's position (the stream is rewritten from there).
// False when it is not a GIF (nothing is changed).
bool UpdateGifStreamHeader(TStream& Stream, uint16_t LoopCount, int Width, int Height);

// The LZW hooks: decode Width x Height indexes (rows in display order) from the minimum code
// size byte and the data sub-blocks at the stream's position; false on damaged data, with the
// stream back where it was. Encode writes the code size, the sub-blocks and the terminator.
bool DecodeGifLzw(TStream& Stream, int Height, int Width, bool Interlaced, uint8_t* FData);
void EncodeGifLzw(TStream& Stream, int Height, int Width, bool Interlaced, const uint8_t* FData, int BitsPerPixel);

const TIEFormatModule& GifFormatModule();
