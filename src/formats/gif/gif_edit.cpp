// Editing existing GIFs: inserting a frame, walking (counting or deleting) frames, rewriting the
// header with the loop extension. Files are rebuilt in memory and replaced through a temporary
// file in the same folder, so a failure leaves them as they were.
#include <cstring>

#include "formats/gif/gif.h"
#include "formats/gif/gif_internal.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace fs = std::filesystem;
using namespace gifdetail;

namespace {

bool ReplaceFileContent(const fs::path& FileName, const std::vector<uint8_t>& Data) {
  return ReplaceFileWithBytes(FileName, Data.data(), Data.size());
}

// A stream's bytes from its position to its end.
std::vector<uint8_t> ReadRest(TStream& Stream) {
  const int64_t n = Stream.Remaining();
  std::vector<uint8_t> data(size_t(std::max<int64_t>(n, 0)));
  const int64_t got = data.empty() ? 0 : Stream.Read(data.data(), int64_t(data.size()));
  data.resize(size_t(std::max<int64_t>(got, 0)));
  return data;
}

// Reads the blocks of an in-memory GIF.
class TGifBlockReader {
public:
  explicit TGifBlockReader(const std::vector<uint8_t>& d) : d_(d) {}
  bool IsGif() const { return d_.size() >= 13 && std::memcmp(d_.data(), "GIF", 3) == 0; }
  // End of the header and the global table (clamped to the data).
  size_t HeaderEnd() const {
    size_t end = 13;
    if (d_[10] & 0x80) end += size_t(TableEntries(d_[10])) * 3;
    return std::min(end, d_.size());
  }
  size_t pos = 0;
  bool AtEnd() const { return pos >= d_.size(); }
  uint8_t Byte() { return d_[pos++]; }
  // Skips sub-blocks from pos; false when they run past the end.
  bool SkipSubBlocks() {
    for (;;) {
      if (pos >= d_.size()) return false;
      const uint8_t len = d_[pos++];
      if (len == 0) return true;
      if (pos + len > d_.size()) {
        pos = d_.size();
        return false;
      }
      pos += len;
    }
  }
  // Skips an image from its descriptor (after 0x2C): false when it is cut short.
  bool SkipImage() {
    if (pos + 9 > d_.size()) return false;
    const uint8_t packed = d_[pos + 8];
    pos += 9;
    if (packed & 0x80) pos += size_t(TableEntries(packed)) * 3;
    if (pos + 1 > d_.size()) return false;
    ++pos;  // LZW minimum code size
    return SkipSubBlocks();
  }
  const uint8_t* At(size_t p) const { return d_.data() + p; }

private:
  const std::vector<uint8_t>& d_;
};

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& src, size_t from, size_t to) {
  out.insert(out.end(), src.begin() + std::ptrdiff_t(from), src.begin() + std::ptrdiff_t(to));
}

// Inserts into an in-memory GIF; answers the new frame count, or -1 (Aborting set) on failure.
int InsertFrameInto(std::vector<uint8_t>& data, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TGifBlockReader r(data);
  if (!r.IsGif()) {
    Progress.Aborting = true;
    return -1;
  }
  int target = Params.GIF_ImageIndex();
  if (target < 0) {
    Progress.Aborting = true;
    return -1;
  }
  TGifFrame frame;
  if (!PrepareGifFrame(Bitmap, Params, Progress, frame)) return -1;
  ReportProgress(Progress, 30);
  if (Progress.Aborting) return -1;

  std::vector<uint8_t> out;
  out.reserve(data.size() + frame.Indexes.size() / 2 + 1024);
  r.pos = r.HeaderEnd();
  Append(out, data, 0, r.pos);
  int i = 0;
  auto writeNew = [&]() {
    if (!WriteGifImage(out, frame, Params, true, Progress, false)) return false;
    target = -1;
    ++i;
    return true;
  };
  for (;;) {
    if (r.AtEnd()) break;
    const size_t blockStart = r.pos;
    const uint8_t b = r.Byte();
    if (b == 0x3B) break;
    if (b == 0x21) {
      if (r.AtEnd()) break;
      const uint8_t label = r.Byte();
      // The new first frame goes before the first frame's control extension (or its image).
      if (label == 0xF9 && i == target && !writeNew()) return -1;
      if (!r.SkipSubBlocks()) {
        Progress.Aborting = true;
        return -1;
      }
      Append(out, data, blockStart, r.pos);
      continue;
    }
    if (b != 0x2C) continue;  // stray bytes are dropped
    if (i == target && target == 0 && !writeNew()) return -1;
    if (!r.SkipImage()) {
      Progress.Aborting = true;
      return -1;
    }
    Append(out, data, blockStart, r.pos);
    ++i;
    if (i == target) {
      ReportProgress(Progress, 70);
      if (Progress.Aborting) return -1;
      if (!writeNew()) return -1;
    }
  }
  if (i == target && !writeNew()) return -1;
  // An index past the end would silently drop the frame.
  if (target != -1) {
    Progress.Aborting = true;
    return -1;
  }
  out.push_back(0x3B);
  data.swap(out);
  return i;
}

// Builds the copy of a GIF without frame Index (none for -1). Answers the frames kept; `complete`
// tells whether the walk reached the trailer or the end without meeting a cut block.
int ScanFrames(const std::vector<uint8_t>& data, int Index, std::vector<uint8_t>& out, bool& complete) {
  TGifBlockReader r(data);
  complete = false;
  if (!r.IsGif()) return 0;
  r.pos = r.HeaderEnd();
  Append(out, data, 0, r.pos);
  std::memcpy(out.data() + 3, "89a", 3);
  int i = 0, kept = 0;
  for (;;) {
    if (r.AtEnd()) {
      complete = true;
      break;
    }
    const size_t blockStart = r.pos;
    const uint8_t b = r.Byte();
    if (b == 0x3B) {
      complete = true;
      break;
    }
    if (b == 0x21) {
      if (r.AtEnd()) break;
      const uint8_t label = r.Byte();
      if (!r.SkipSubBlocks()) break;
      if (!(label == 0xF9 && i == Index)) Append(out, data, blockStart, r.pos);
      continue;
    }
    if (b != 0x2C) continue;
    if (!r.SkipImage()) break;
    if (i != Index) {
      Append(out, data, blockStart, r.pos);
      ++kept;
    }
    ++i;
  }
  out.push_back(0x3B);
  return kept;
}

// The header update on an in-memory GIF.
bool UpdateHeaderIn(std::vector<uint8_t>& data, uint16_t LoopCount, int Width, int Height) {
  TGifBlockReader r(data);
  if (!r.IsGif()) return false;
  const size_t headerEnd = r.HeaderEnd();
  std::vector<uint8_t> out;
  out.reserve(data.size() + 19);
  Append(out, data, 0, headerEnd);
  std::memcpy(out.data() + 3, "89a", 3);
  const int w = std::max(Width, int(data[6] | (data[7] << 8)));
  const int h = std::max(Height, int(data[8] | (data[9] << 8)));
  out[6] = uint8_t(std::min(w, 65535) & 0xFF);
  out[7] = uint8_t(std::min(w, 65535) >> 8);
  out[8] = uint8_t(std::min(h, 65535) & 0xFF);
  out[9] = uint8_t(std::min(h, 65535) >> 8);
  r.pos = headerEnd;
  // A loop extension already there is replaced, whatever its sub-blocks hold.
  if (r.pos + 14 <= data.size() && data[r.pos] == 0x21 && data[r.pos + 1] == 0xFF && data[r.pos + 2] == 11 &&
      std::memcmp(r.At(r.pos + 3), "NETSCAPE2.0", 11) == 0) {
    r.pos += 2;
    if (!r.SkipSubBlocks()) r.pos = data.size();
  }
  const uint8_t loop[19] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, uint8_t(LoopCount & 0xFF), uint8_t(LoopCount >> 8), 0x00};
  out.insert(out.end(), loop, loop + 19);
  Append(out, data, r.pos, data.size());
  data.swap(out);
  return true;
}

}  // namespace

int InsertGifFrame(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress) {
  if (Progress.Aborting) return 0;
  ReportProgress(Progress, 0);
  const int64_t start = Stream.Position();
  std::vector<uint8_t> data = ReadRest(Stream);
  const int n = InsertFrameInto(data, Bitmap, IOParams, Progress);
  if (n < 0) {
    Stream.SetPosition(start);
    return 0;
  }
  Stream.SetPosition(start);
  if (!SafeStreamWrite(Stream, Progress.Aborting, data.data(), int64_t(data.size()))) return 0;
  // The GIF may start inside the stream: what lies before it stays.
  Stream.SetSize(start + int64_t(data.size()));
  ReportProgress(Progress, 100);
  return n;
}

int InsertGifFrameToFile(const fs::path& FileName, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                         TProgressRec& Progress) {
  if (Progress.Aborting) return 0;
  ReportProgress(Progress, 0);
  std::vector<uint8_t> data;
  {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    data = ReadRest(f);
  }
  const int n = InsertFrameInto(data, Bitmap, IOParams, Progress);
  if (n < 0) return 0;
  if (!ReplaceFileContent(FileName, data)) {
    Progress.Aborting = true;
    return 0;
  }
  ReportProgress(Progress, 100);
  return n;
}

int ScanGifFrames(const fs::path& FileName, int Index, bool Save) {
  std::vector<uint8_t> data;
  {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    data = ReadRest(f);
  }
  std::vector<uint8_t> out;
  bool complete = false;
  const int kept = ScanFrames(data, Index, out, complete);
  // A file whose blocks are cut short is not rewritten: the copy would lose its tail.
  // Nothing was removed when the file could not be replaced (read-only, disk full).
  if (Save && complete && kept >= 0 && !out.empty() && !ReplaceFileContent(FileName, out)) return 0;
  return kept;
}

bool UpdateGifStreamHeader(TStream& Stream, uint16_t LoopCount, int Width, int Height) {
  const int64_t start = Stream.Position();
  std::vector<uint8_t> data = ReadRest(Stream);
  Stream.SetPosition(start);
  if (!UpdateHeaderIn(data, LoopCount, Width, Height)) return false;
  Stream.WriteBuffer(data.data(), int64_t(data.size()));
  Stream.SetSize(start + int64_t(data.size()));
  return true;
}

void UpdateGifFileHeader(const fs::path& FileName, uint16_t LoopCount, int Width, int Height) {
  std::vector<uint8_t> data;
  {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    data = ReadRest(f);
  }
  if (UpdateHeaderIn(data, LoopCount, Width, Height)) ReplaceFileContent(FileName, data);
}

int gifdetail::CountGifFrames(TStream& Stream) {
  const int64_t start = Stream.Position();
  const std::vector<uint8_t> data = ReadRest(Stream);
  Stream.SetPosition(start);
  TGifBlockReader r(data);
  if (!r.IsGif()) return 0;
  r.pos = r.HeaderEnd();
  int i = 0;
  while (!r.AtEnd()) {
    const uint8_t b = r.Byte();
    if (b == 0x3B) break;
    if (b == 0x21) {
      if (r.AtEnd()) break;
      r.Byte();
      if (!r.SkipSubBlocks()) break;
    } else if (b == 0x2C) {
      if (!r.SkipImage()) break;
      ++i;
    }
  }
  return i;
}
