#pragma once
// The stream layer: an abstract TStream and its memory, file, buffered and no-copy forms.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
  virtual ~TStream() = default;
  // Reads up to count bytes; returns how many were read (0 at the end or on a bad count).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes up to count bytes; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; positions before 0 are clamped to 0. Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  // Bytes between the position and the end (0 when past the end).
  int64_t Remaining();

  // Read/Write exactly count bytes or raise EReadError / EWriteError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source (its whole content from the start when count is 0).
  int64_t CopyFrom(TStream& source, int64_t count);

  // Small helpers for little-endian values and text.
  void WriteByte(uint8_t v) { WriteBuffer(&v, 1); }
  void WriteString(const std::string& s) { WriteBuffer(s.data(), int64_t(s.size())); }
};

// A growable stream in memory.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return int64_t(data_.size()); }
  int64_t Size() const { return int64_t(data_.size()); }
  void SetSize(int64_t newSize) override;
  void Clear() {
    data_.clear();
    pos_ = 0;
  }
  uint8_t* Memory() { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }
  std::vector<uint8_t>& Bytes() { return data_; }
  void LoadFromFile(const std::filesystem::path& p);
  void SaveToFile(const std::filesystem::path& p);

private:
  void Grow(size_t needed);

  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// A read-only (or in-place writable) stream over a caller's buffer; no copy is made and the
// size never changes.
class TIEMemStream : public TStream {
public:
  TIEMemStream(const void* buffer, int64_t size)
      : data_(static_cast<uint8_t*>(const_cast<void*>(buffer))), size_(size < 0 ? 0 : size) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}

private:
  uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// File open modes.
constexpr unsigned fmOpenRead = 0x0000;
constexpr unsigned fmOpenWrite = 0x0001;
constexpr unsigned fmOpenReadWrite = 0x0002;
constexpr unsigned fmShareDenyWrite = 0x0020;
constexpr unsigned fmCreate = 0xFF00;

// A file stream. Open errors raise EFOpenError (read/write modes) or EFCreateError (fmCreate)
// with a message naming the file and the system's reason.
class TIEWideFileStream : public TStream {
public:
  TIEWideFileStream(const std::filesystem::path& fileName, unsigned mode);
  ~TIEWideFileStream() override;
  TIEWideFileStream(const TIEWideFileStream&) = delete;
  TIEWideFileStream& operator=(const TIEWideFileStream&) = delete;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;
  const std::filesystem::path& FileName() const { return name_; }
  // The system's error code of the last write that fell short (0 when none did).
  int LastWriteError() const { return lastWriteError_; }

private:
  std::filesystem::path name_;
  int fd_ = -1;
  int lastWriteError_ = 0;
};

// Reads ahead through a buffer from another stream (not owned). With relative positions the
// stream's position 0 is the source's position when the buffered stream was made.
class TIEBufferedReadStream : public TStream {
public:
  TIEBufferedReadStream(TStream& source, int bufferSize = 65536, bool relativePositions = false);
  ~TIEBufferedReadStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;  // not supported: writes 0 bytes
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

private:
  TStream& src_;
  std::vector<uint8_t> buf_;
  int64_t base_ = 0;      // source position of stream position 0
  int64_t pos_ = 0;       // our position (relative to base_)
  int64_t bufStart_ = 0;  // our position of buf_[0]
  int64_t bufLen_ = 0;
  int64_t size_ = -1;
};

// Writes count bytes; when the stream takes fewer, sets `aborting` and returns false.
bool SafeStreamWrite(TStream& s, bool& aborting, const void* buffer, int64_t count);

// An existing file nobody may write to (no write permission bit): a save must not replace it,
// whoever runs it. False when the file does not exist.
bool IEIsReadOnlyFile(const std::filesystem::path& FileName);

// Replaces FileName's content with Size bytes: they go to a temporary file in the same folder
// (with the old file's permissions), are flushed, and the temporary file is renamed over
// FileName. False when any step fails or FileName is read-only (IEIsReadOnlyFile); the old file is
// then untouched and no temporary is left.
bool ReplaceFileWithBytes(const std::filesystem::path& FileName, const void* Data, size_t Size);
// The same without the read-only test: the system's reason when a step fails (empty on success).
std::error_code IEReplaceFileBytes(const std::filesystem::path& FileName, const void* Data, size_t Size);
