// XMP APP1 segment routines that read or fill the parameter record.
#include "imageio/metadata/dictionary.h"
#include "imageio/params.h"

bool LoadXmpFromApp1(const uint8_t* data, size_t length, TIOParamsVals& params) {
  const uint8_t* p = FindXmpPacket(data, length);
  if (!p) return false;
  params.SetXMP_Info(AnsiString(reinterpret_cast<const char*>(p), size_t(data + length - p)));
  return true;
}

bool BuildXmpApp1(const TIOParamsVals& params, std::vector<uint8_t>& buffer) {
  return BuildXmpApp1(params.XMP_Info(), buffer);
}
