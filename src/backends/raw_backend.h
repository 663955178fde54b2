#pragma once
// Interface of the camera raw back end (module brimova_raw, see platform/backend_loader.h): LibRaw's
// identification, unpacking and processing of sensor data read through the caller's callbacks.
// Plain C types only: the module and the library share no C++ object.
#include <stdint.h>

#define BRIMOVA_RAW_BACKEND_VERSION 1

struct TIERawDecoder;

// The bytes LibRaw reads: positions count from the start of the raw data. The callbacks never
// throw; a failing read reads as the end of the data.
struct TIERawSource {
  void* User;
  int64_t Size;
  int64_t (*Read)(void* User, void* Buffer, int64_t Count);  // bytes read (0 at the end)
  int (*Seek)(void* User, int64_t Position);                 // 0 when done
  int64_t (*Tell)(void* User);
};

struct TIERawInfo {
  char Make[64], Model[64], Model2[64];  // NUL-terminated unless full
  int Width, Height;
  double PixelAspect;
  unsigned Filters;  // 0 for data that is not a colour filter mosaic
  float PreMul[4], CamMul[4];
};

struct TIERawOptions {
  int HalfSize, FourColorRgb, UserQual, UseAutoWb, UseCameraWb;
  int HasUserMul;
  float UserMul[4];
};

struct TIERawBackend {
  int Version;  // BRIMOVA_RAW_BACKEND_VERSION
  TIERawDecoder* (*Create)(void);
  void (*Destroy)(TIERawDecoder* Decoder);
  // Asked during unpacking and processing; a non-zero answer stops them.
  void (*SetCancel)(TIERawDecoder* Decoder, int (*Cancel)(void* User), void* User);
  // Identifies the data of Source (which must outlive the decoder's use of it): 1 with Info
  // filled when LibRaw knows it and states a size.
  int (*Identify)(TIERawDecoder* Decoder, TIERawSource* Source, TIERawInfo* Info);
  int (*Unpack)(TIERawDecoder* Decoder, const TIERawOptions* Options);  // 1 when done
  // Demosaics and converts to 16-bit R, G, B (and a fourth value) per pixel: 1 with *Image,
  // *Width, *Height set; the image lives until Recycle or Destroy.
  int (*Process)(TIERawDecoder* Decoder, uint16_t (**Image)[4], int* Width, int* Height);
  int (*IsFujiRotated)(TIERawDecoder* Decoder);
  void (*Recycle)(TIERawDecoder* Decoder);
};
