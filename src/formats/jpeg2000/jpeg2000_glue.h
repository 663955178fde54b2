#pragma once
// What the JPEG 2000 reader and writer share: OpenJPEG streams over our streams, the codec's
// message handlers, the YCbCr tables and the encoder's parameter mapping.
#include <openjpeg.h>

#include <cstdint>
#include <memory>

class TStream;
class TIOParamsVals;

// One-time set-up of the glue (the YCbCr tables); safe from any thread. The codec library
// itself keeps no global state.
void InitJasPer();

// YCbCr to RGB, indexed by the 8-bit chroma value (r = i - 128).
extern int CrToR[256], CbToB[256], CrToG[256], CbToG[256];

// Owners of the codec's objects (its stream and codec handles have the same type).
struct TOpjStreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TOpjCodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TOpjImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TOpjStream = std::unique_ptr<opj_stream_t, TOpjStreamDeleter>;
using TOpjCodec = std::unique_ptr<opj_codec_t, TOpjCodecDeleter>;
using TOpjImage = std::unique_ptr<opj_image_t, TOpjImageDeleter>;

// An OpenJPEG stream over Stream, from its current position (positions are relative to it).
// For input, the length is what the stream holds from there.
TOpjStream OpenJpeg2000Stream(TStream& Stream, bool Input);

// Routes the codec's messages to stderr when BRIMOVA_OPJ_VERBOSE is set; silent otherwise.
void SetJpeg2000Handlers(opj_codec_t* Codec);

// The encoder settings for an image of W x H pixels with NumComps components.
void Jpeg2000EncoderParameters(const TIOParamsVals& IOParams, int W, int H, int NumComps,
                               opj_cparameters_t& Parameters);
