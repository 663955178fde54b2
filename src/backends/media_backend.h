#pragma once
// Interface of the media back end (module brimova_media, see platform/backend_loader.h): video
// frames of media files decoded to B, G, R rows, and AVI files written from such rows, through
// FFmpeg. Plain C types only: the module and the library share no C++ object.
#include <stdint.h>

#define BRIMOVA_MEDIA_BACKEND_VERSION 2

struct TIEMediaReader;
struct TIEMediaWriter;

// Asked for the place of one decoded frame of Width x Height: returns its first row (B, G, R
// pixels, top row first) and sets *Stride, or null when it cannot be stored.
typedef uint8_t* (*TIEMediaFrameTarget)(void* User, int Width, int Height, int* Stride);

enum { ieMediaOpened = 0, ieMediaCannotOpen = 1, ieMediaNoVideo = 2 };

struct TIEMediaBackend {
  int Version;  // BRIMOVA_MEDIA_BACKEND_VERSION
  // Opens FileName and its best video stream. *Status: ieMediaOpened (the reader is returned),
  // ieMediaCannotOpen (no container could read the file), ieMediaNoVideo (no video stream, no
  // decoder or no frame rate). *DelayMs: the frame time; *FrameCount: the frames the container
  // announces (0 when it does not: CountFrames counts them).
  TIEMediaReader* (*OpenReader)(const char* FileName, int* Status, int* DelayMs, int64_t* FrameCount);
  // Decodes the next frame into the target's place: 1 a frame was stored, 0 no more frames (end
  // of stream, or a decoder that gave up), -1 the frame could not be stored.
  int (*ReadFrame)(TIEMediaReader* Reader, TIEMediaFrameTarget Target, void* User);
  // The frames of the stream: those the container announces, else those it holds, counted by
  // reading to the end of the file (no further frame is decoded then, except those the decoder
  // holds already). Counted once per reader.
  int64_t (*CountFrames)(TIEMediaReader* Reader);
  void (*CloseReader)(TIEMediaReader* Reader);

  // 1 when an encoder exists for the AVI four-character code Tag ("DIB " and "RGB " mean
  // uncompressed frames).
  int (*HasAviEncoder)(const char* Tag);
  // Creates the AVI file FileName (which exists: it is overwritten) for frames of Width x Height
  // shown DelayMs each, and writes its header; null on failure.
  TIEMediaWriter* (*OpenAviWriter)(const char* FileName, const char* Tag, int Width, int Height, int DelayMs);
  // Encodes one frame of B, G, R rows, scaled to the file's frame size; 1 when done.
  int (*WriteFrame)(TIEMediaWriter* Writer, const uint8_t* Rows, int Stride, int Width, int Height);
  // Ends the file: flushes the encoder (when Flush), writes the index and closes the file; 1
  // when all of it succeeded.
  int (*FinishWriter)(TIEMediaWriter* Writer, int Flush);
  void (*CloseWriter)(TIEMediaWriter* Writer);
};
