// EXIF injection into an existing TIFF: the EXIF block of a TImageIO's record is built as a small
// TIFF and its tags are copied into a page of the target through the TIFF file editor; the image
// data is not touched.
#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "imageio/tiff/tiff_exif_write.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/tiff/tiff_write.h"
#include "imageio/tiff/tiffhandler.h"
#include "platform/byteorder.h"
#include "platform/streams.h"

namespace {

// Turns the little-endian TIFF structure of an EXIF block into the same structure big-endian:
// header, directories (sub-directories and the next chain included) and the values of each
// entry by its type. Undefined and text values (a maker note among them) keep their bytes.
class TBigEndianTiff {
public:
  explicit TBigEndianTiff(std::vector<uint8_t>& t) : t_(t) {}

  bool Convert() {
    if (t_.size() < 8 || t_[0] != 'I' || t_[1] != 'I') return false;
    const uint32_t ifd0 = LoadLE32(&t_[4]);
    t_[0] = t_[1] = 'M';
    Swap(2, 2);
    Swap(4, 4);
    return Ifd(ifd0, 0);
  }

private:
  bool Fits(uint64_t at, uint64_t n) const { return at <= t_.size() && n <= t_.size() - at; }
  void Swap(size_t at, size_t unit) { std::reverse(t_.begin() + ptrdiff_t(at), t_.begin() + ptrdiff_t(at + unit)); }
  // n values of a type at `at` (already known to fit).
  void SwapValues(size_t at, uint16_t type, uint64_t n) {
    size_t unit = 0;
    switch (type) {
      case TIFF_SHORT: case TIFF_SSHORT: unit = 2; break;
      case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: unit = 4; break;
      case TIFF_RATIONAL: case TIFF_SRATIONAL: unit = 4; n *= 2; break;
      case TIFF_DOUBLE: unit = 8; break;
      default: return;
    }
    for (uint64_t i = 0; i < n; ++i) Swap(at + size_t(i) * unit, unit);
  }
  bool Ifd(uint32_t at, int depth) {
    if (at == 0) return true;
    if (depth > 8 || !Fits(at, 2)) return false;
    if (!ifds_.insert(at).second) return true;
    const uint16_t n = LoadLE16(&t_[at]);
    if (!Fits(uint64_t(at) + 2, 12ull * n + 4)) return false;
    Swap(at, 2);
    for (uint16_t i = 0; i < n; ++i) {
      const size_t e = at + 2 + 12 * size_t(i);
      const uint16_t tag = LoadLE16(&t_[e]), type = LoadLE16(&t_[e + 2]);
      const uint32_t count = LoadLE32(&t_[e + 4]), value = LoadLE32(&t_[e + 8]);
      Swap(e, 2);
      Swap(e + 2, 2);
      Swap(e + 4, 4);
      const int ts = TiffTypeSize(type);
      const uint64_t bytes = ts > 0 ? uint64_t(ts) * count : 0;
      const bool pointer = (tag == 34665 || tag == 34853 || tag == 40965) && count == 1 &&
                           (type == TIFF_LONG || type == TIFF_IFD);
      if (pointer) {
        Swap(e + 8, 4);
        if (!Ifd(value, depth + 1)) return false;
      } else if (bytes <= 4) {
        SwapValues(e + 8, type, count);
      } else {
        Swap(e + 8, 4);
        if (!Fits(value, bytes)) return false;
        if (values_.insert(value).second) SwapValues(value, type, count);
      }
    }
    const size_t next = at + 2 + 12 * size_t(n);
    const uint32_t nextIfd = LoadLE32(&t_[next]);
    Swap(next, 4);
    return Ifd(nextIfd, depth + 1);
  }

  std::vector<uint8_t>& t_;
  std::set<uint32_t> ifds_, values_;
};

}  // namespace

bool InjectExifIntoTiff(TStream* In, TStream* Out, const std::filesystem::path& InputFileName,
                        TIOParamsVals& Params, int PageIndex, const std::filesystem::path& OutputFileName,
                        const TTiffInjectFinish& Finish) {
  TIETIFFHandler target;
  int64_t pos = 0;
  if (In) {
    pos = In->Position();
    if (!target.ReadStream(*In)) return false;
  } else if (!target.ReadFile(InputFileName)) {
    return false;
  }
  if (PageIndex < 0 || PageIndex >= target.GetPagesCount()) return false;
  // The block is made little-endian; a big-endian file takes it in its own order.
  TMemoryStream block(SaveExifToBuffer(Params, false));
  if (!target.LittleEndian() && !TBigEndianTiff(block.Bytes()).Convert()) return false;
  TIETIFFHandler exif;
  if (!exif.ReadStream(block)) return false;
  if (!CopyTiffExifTags(exif, target, PageIndex)) return false;
  if (Finish) Finish(target, PageIndex);
  if (Out) {
    if (Out == In) Out->SetPosition(pos);
    const bool ok = target.WriteStream(*Out);
    // The rewritten TIFF may be shorter than the old one: drop what is left of it.
    if (ok && Out == In) Out->SetSize(Out->Position());
    return ok;
  }
  return target.WriteFile(OutputFileName);
}

bool InjectTIFFEXIF(TImageIO& IO, const std::filesystem::path& FileName, int PageIndex) {
  return InjectExifIntoTiff(nullptr, nullptr, FileName, IO.Params(), PageIndex, FileName);
}

bool InjectTIFFEXIF(TImageIO& IO, const std::filesystem::path& InputFileName,
                    const std::filesystem::path& OutputFileName, int PageIndex) {
  return InjectExifIntoTiff(nullptr, nullptr, InputFileName, IO.Params(), PageIndex, OutputFileName);
}

bool InjectTIFFEXIF(TImageIO& IO, TStream& InputStream, TStream& OutputStream, int PageIndex) {
  return InjectExifIntoTiff(&InputStream, &OutputStream, {}, IO.Params(), PageIndex, {});
}
