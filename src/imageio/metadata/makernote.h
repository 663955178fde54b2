#pragma once
// TIETagsHandler: one camera maker note, kept as the raw bytes read and as a repacked
// little-endian IFD (entry count, 12-byte entries, then the out-of-line values), which can be
// read through the IFD reader and written back into another EXIF block with new offsets.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imageio/metadata/tiffifd.h"
#include "platform/streams.h"

// Where a note's data offsets count from.
enum TIEMakerNoteBase { iemnAbsolute, iemnTIFFHeader, iemnEXIFSegment };
// What follows the signature: nothing, an 8-byte TIFF header, or a 32-bit IFD offset.
enum TIEMakerNoteHeader { iemnNONE, iemnTIFF, iemnIFDOFFSET };
enum TIEMakerNoteByteOrder { ieboFromEXIF, ieboFromTIFFHeader, ieboLittleEndian, ieboBigEndian };

struct TIEEXIFMakerNoteDeviceInfo {
  std::string signature;  // bytes
  TIEMakerNoteBase base = iemnAbsolute;
  TIEMakerNoteHeader headerType = iemnNONE;
  std::array<uint8_t, 8> TIFFHeader{};  // byte-order mark, version, IFD offset, as read
  TIEMakerNoteByteOrder byteOrder = ieboFromEXIF;
};

// Called for each entry while a note is read: the entry's stream position, the note's byte order
// and the 12 raw entry bytes (file order).
using TIETagsHandlerAddTagFunc = std::function<void(int64_t tagPosition, bool littleEndian, const uint8_t* tag)>;

class TIETagsHandler {
public:
  // Notes of this many bytes or more are not written back.
  static constexpr int64_t kMaxWrittenSize = 65001;
  // Notes with more entries than this are taken as damaged.
  static constexpr int kMaxEntries = 256;

  TIETagsHandler();
  TIETagsHandler(const TIETagsHandler&) = delete;
  TIETagsHandler& operator=(const TIETagsHandler&) = delete;

  void Clear();
  void Assign(const TIETagsHandler& Source);
  bool IsEmpty() const { return fUnparsedData.empty() && fData.Size() == 0; }

  // Reads a note of `size` bytes at the stream's position (which is taken as the note's offset in
  // its file, the origin of absolute offsets). Offsets of the EXIF-segment kind count from
  // exifSegmentPos. A note whose entries cannot be read keeps its raw bytes only (it is written
  // back unchanged). The stream is left after the note's bytes.
  void ReadFromStream(TStream& Stream, int64_t size, bool littleEndian, int64_t exifSegmentPos,
                      const TIETagsHandlerAddTagFunc& addTagFunc = nullptr);
  // Writes the note at the stream's position (taken as its new offset) and returns the bytes
  // written, or 0 (nothing written) when it has nothing or would be kMaxWrittenSize bytes or more.
  // A note read from a file goes out byte for byte, its absolute offsets (and those of its
  // sub-directories) moved to the new place; one built through Data() is written from its
  // repacked entries.
  int64_t WriteToStream(TStream& Stream, int64_t exifSegmentPos) const;
  // Re-reads the entry table of Data() after a caller filled it.
  void Update();

  // The note exactly as read.
  const uint8_t* UnparsedData() const { return fUnparsedData.empty() ? nullptr : fUnparsedData.data(); }
  int32_t UnparsedDataLength() const { return int32_t(fUnparsedData.size()); }
  void SetUnparsedData(const void* data, int32_t length);
  // The note's offset in the file it was read from (-1: not read from a file).
  int64_t SourceOffset() const { return fSourceOffset; }
  const TIEEXIFMakerNoteDeviceInfo& EXIFMakerInfo() const { return fEXIFMakerInfo; }
  // The repacked IFD (values little-endian; entry offsets are positions inside it).
  TMemoryStream& Data() { return fData; }
  const std::vector<uint8_t>& DataBytes() const { return fData.Bytes(); }

  // Typed access to the repacked entries.
  bool TagExists(uint16_t tag) const;
  int64_t TagLength(uint16_t tag) const;  // bytes of the values; 0 when absent
  int64_t GetInteger(uint16_t tag) const { return GetIntegerIndexed(tag, 0); }
  int64_t GetIntegerIndexed(uint16_t tag, int64_t index) const;
  double GetRational(uint16_t tag) const { return GetRationalIndexed(tag, 0); }
  double GetRationalIndexed(uint16_t tag, int64_t index) const;
  std::vector<int64_t> GetIntegerArray(uint16_t tag) const;
  std::vector<uint8_t> GetRawData(uint16_t tag) const;
  std::string GetString(uint16_t tag) const;
  std::string GetMiniString(uint16_t tag) const;

private:
  void ResetReader();

  std::vector<uint8_t> fUnparsedData;
  int64_t fSourceOffset = -1;
  bool fReadLittleEndian = true;  // the byte order of the EXIF block it was read from
  TIEEXIFMakerNoteDeviceInfo fEXIFMakerInfo;
  TMemoryStream fData;
  mutable TIETIFFIFDReader fIFD;  // reads fData; its reads move fData's position only
};

// A note written into the TIFF structure of a JPEG's EXIF block keeps its offsets that count
// from the start of the file as TIFF offsets while the block is built; this turns them into file
// offsets once the block's place is known: the TIFF structure starts FileBase bytes into the file.
// The note: Size bytes at Position of Stream, at TIFF offset Origin. False when nothing changed.
bool MakeNoteFileOffsets(TStream& Stream, int64_t Position, int64_t Size, bool LittleEndian, int64_t Origin,
                         int64_t FileBase);

// Moves the data offsets of a maker note that was written into Stream at Position with
// absolute (or EXIF-segment) offsets, after that stream was placed Offset bytes further on.
class TIETagsHandlerRelocator {
public:
  // Size_: the note's length in bytes; -1 for the rest of the stream. Origin_: the note's position
  // in the space its offsets count in (-1: Position_).
  TIETagsHandlerRelocator(TStream& Stream_, int64_t Position_, int64_t Offset_, bool LittleEndian_,
                          int64_t Size_ = -1, int64_t Origin_ = -1)
      : Stream(Stream_), Position(Position_), Offset(Offset_), LittleEndian(LittleEndian_), Size(Size_),
        Origin(Origin_ < 0 ? Position_ : Origin_) {}
  // Adds Offset to the note's absolute offsets (sub-directories included); notes whose offsets
  // count from inside themselves, and notes that are no IFD, are left alone. False when the note
  // could not be read or written.
  bool Relocate();

  TStream& Stream;
  int64_t Position;
  int64_t Offset;
  bool LittleEndian;
  int64_t Size;
  int64_t Origin;

private:
  TIETagsHandler TagsHandler;
};
