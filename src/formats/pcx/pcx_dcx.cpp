// DCX: a table of page offsets (from the start of the DCX) followed by PCX pages.
#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/pcx/pcx.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

constexpr uint32_t kDcxMagic = 0x3ADE68B1;
constexpr int kMaxPages = 1024;

// The page offsets of the DCX at the stream's position (the position is restored). False when
// the magic is missing.
bool ReadDcxTable(TStream& Stream, std::vector<uint32_t>& offsets) {
  const int64_t start = Stream.Position();
  offsets.clear();
  uint32_t magic = 0;
  bool ok = Stream.Read(&magic, 4) == 4 && magic == kDcxMagic;
  while (ok && int(offsets.size()) < kMaxPages) {
    uint32_t off = 0;
    if (Stream.Read(&off, 4) != 4 || off == 0) break;
    offsets.push_back(off);
  }
  Stream.SetPosition(start);
  return ok;
}

// Size of page i: up to the nearest offset beyond it, else to the end of the DCX.
int64_t PageSize(const std::vector<uint32_t>& offsets, size_t i, int64_t dcxSize) {
  int64_t best = dcxSize - int64_t(offsets[i]);
  for (uint32_t o : offsets)
    if (o > offsets[i]) best = std::min(best, int64_t(o) - int64_t(offsets[i]));
  return std::max<int64_t>(best, 0);
}

}  // namespace

bool IsDcxStream(TStream& Stream) {
  std::vector<uint32_t> offsets;
  const int64_t size = Stream.Size() - Stream.Position();
  if (!ReadDcxTable(Stream, offsets)) return false;
  return std::all_of(offsets.begin(), offsets.end(), [&](uint32_t o) { return int64_t(o) < size; });
}

int GetDcxImageCount(TStream& Stream) {
  std::vector<uint32_t> offsets;
  if (!ReadDcxTable(Stream, offsets)) return 0;
  return int(offsets.size());
}

void DecodeDcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview) {
  if (Progress.Aborting) return;
  const int64_t start = Stream.Position();
  std::vector<uint32_t> offsets;
  // A table without pages has nothing to read.
  if (!IsDcxStream(Stream) || !ReadDcxTable(Stream, offsets) || offsets.empty()) {
    Progress.Aborting = true;
    return;
  }
  const int count = int(offsets.size());
  IOParams.SetImageCount(count);
  // A page the file does not hold is a failure, not its last page.
  if (IOParams.DCX_ImageIndex() >= count) {
    Progress.Aborting = true;
    return;
  }
  const int index = std::max(IOParams.DCX_ImageIndex(), 0);
  IOParams.SetImageIndex(index);
  Stream.SetPosition(start + offsets[size_t(index)]);
  DecodePcxStream(Stream, Bitmap, IOParams, PageSize(offsets, size_t(index), Stream.Size() - start), Progress,
                  Preview);
  IOParams.SetImageCount(count);
}

void InsertDcxPage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress) {
  if (Progress.Aborting) return;
  Stream.SetPosition(0);
  const int64_t oldSize = Stream.Size();
  std::vector<uint32_t> offsets;
  if (oldSize > 0 && (!IsDcxStream(Stream) || !ReadDcxTable(Stream, offsets))) {
    Progress.Aborting = true;
    return;
  }
  const int count = int(offsets.size());
  // An empty stream (a new file) takes the page whatever index the record carries.
  const int index = count == 0 && oldSize == 0 ? 0 : IOParams.DCX_ImageIndex();
  // A page past the end, or one more than the table can list, would be lost.
  if (index < 0 || index > count || count >= kMaxPages) {
    Progress.Aborting = true;
    return;
  }
  TMemoryStream out;
  const uint32_t magic = kDcxMagic;
  out.WriteBuffer(&magic, 4);
  std::vector<uint32_t> table(size_t(count) + 2, 0);
  out.WriteBuffer(table.data(), int64_t(table.size() * 4));
  size_t t = 0;
  auto writeNew = [&]() {
    table[t++] = uint32_t(out.Position());
    EncodePcxStream(out, Bitmap, IOParams, Progress);
  };
  std::vector<uint8_t> page;
  for (int i = 0; i < count && !Progress.Aborting; ++i) {
    if (i == index) writeNew();
    const int64_t size = PageSize(offsets, size_t(i), oldSize);
    page.resize(size_t(size));
    Stream.SetPosition(offsets[size_t(i)]);
    if (Stream.Read(page.data(), size) != size) {
      Progress.Aborting = true;
      break;
    }
    table[t++] = uint32_t(out.Position());
    out.WriteBuffer(page.data(), size);
  }
  if (index == count && !Progress.Aborting) writeNew();
  if (Progress.Aborting || out.Size() > int64_t(UINT32_MAX)) {
    Progress.Aborting = true;
    Stream.SetPosition(0);
    return;
  }
  std::memcpy(out.Memory() + 4, table.data(), table.size() * 4);
  Stream.SetPosition(0);
  Stream.SetSize(0);
  SafeStreamWrite(Stream, Progress.Aborting, out.Memory(), out.Size());
}
