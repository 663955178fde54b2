/*
 * Moves bytes between memory, files and other streams, and replaces whole files on disk. The base
 * class builds sizes, copies and all-or-exception transfers out of Read, Write and Seek, which the
 * memory, file and buffered classes supply with short counts in place of errors. Each class but
 * the file one, whose offset the kernel keeps, tracks its own position, and their seeks share one
 * clamping rule. File replacement goes through a temporary that is written, synced and then
 * renamed over the target.
 */
#include "platform/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/failure.h"
#include "platform/memory.h"
#include "platform/savetemp.h"

// --- TStream ---------------------------------------------------------------------------

int64_t TStream::Size() {
  // The position is saved and put back, so asking for the size leaves the stream where it was.
  int64_t pos = Seek(0, soCurrent);
  int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("stream size cannot be changed"); }

// Seeking past the end is allowed, so the difference can be negative; that counts as nothing left.
int64_t TStream::Remaining() {
  int64_t r = Size() - Position();
  return r > 0 ? r : 0;
}

// Turns a short read into an exception; the bytes that did arrive are already consumed by then.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// A count of 0 means the whole source from its start, not an empty copy.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // At most 1 MiB is held at once: 2.5 MiB goes over as 1, 1 and 0.5.
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(count, 1 << 20)));
  int64_t done = 0;
  while (done < count) {
    int64_t n = std::min<int64_t>(count - done, int64_t(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

// The flag is set on failure but not cleared on success, so a run of writes can share it and be
// checked once at the end.
bool SafeStreamWrite(TStream& s, bool& aborting, const void* buffer, int64_t count) {
  if (count <= 0) return true;
  if (s.Write(buffer, count) != count) {
    aborting = true;
    return false;
  }
  return true;
}

std::error_code IEReplaceFileBytes(const std::filesystem::path& FileName, const void* Data, size_t Size) {
  namespace fs = std::filesystem;
  fs::path tmp;
  try {
    tmp = IECreateSaveTemp(FileName);
  } catch (const EFCreateError&) {
    // errno still carries the reason left by IECreateSaveTemp. EIO replaces a zero, which the
    // caller would read as success.
    return std::error_code(errno ? errno : EIO, std::generic_category());
  }
  // The name just made: a link put in its place meanwhile is refused, not followed.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  int err = fd >= 0 ? 0 : errno;
  const auto* p = static_cast<const uint8_t*>(Data);
  size_t done = 0;
  while (err == 0 && done < Size) {
    const ssize_t n = ::write(fd, p + done, Size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing must end the loop as an error, or it would repeat forever.
    if (n <= 0) err = n < 0 ? errno : ENOSPC;
    else done += size_t(n);
  }
  // The data must reach the disk before the rename: otherwise a crash could leave the final name
  // on a file whose content was not yet stored.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  std::error_code ec;
  if (err == 0) ec = IECommitSaveTemp(tmp, FileName);
  else ec = std::error_code(err, std::generic_category());
  // Whether writing or committing failed, the temporary is removed here, as IECommitSaveTemp
  // leaves that to its caller.
  if (ec) {
    std::error_code rm;
    fs::remove(tmp, rm);
    return ec;
  }
  // The rename itself made durable.
  const fs::path dir = tmp.parent_path();
  // Failures from here on are ignored, because the new file is already in place.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool ReplaceFileWithBytes(const std::filesystem::path& FileName, const void* Data, size_t Size) {
  if (IEIsReadOnlyFile(FileName)) {  // the user protected it: the rename would replace it anyway
    IEReportFailure(TIEFailure::NoPermission, "the file is read-only");
    return false;
  }
  if (const std::error_code ec = IEReplaceFileBytes(FileName, Data, Size)) {
    IEReportErrno(ec.value());
    return false;
  }
  return true;
}

// Clamps a seek target to be non-negative.
static int64_t SeekTarget(int64_t offset, TSeekOrigin origin, int64_t pos, int64_t size) {
  // Only the base chosen by origin counts, so callers may pass 0 for a size they did not look up.
  // From position 10, an offset of -25 gives -15 and becomes 0; a sum too large for 64 bits
  // becomes INT64_MAX instead of wrapping.
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? pos : size;
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : INT64_MAX;
  return target < 0 ? 0 : target;
}

// --- TMemoryStream ---------------------------------------------------------------------

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= int64_t(data_.size())) return 0;
  int64_t n = std::min<int64_t>(count, int64_t(data_.size()) - pos_);
  std::memcpy(buffer, data_.data() + pos_, size_t(n));
  pos_ += n;
  return n;
}

// Takes all of count or returns 0, which WriteBuffer turns into EWriteError. pos_ moves only after
// everything has been stored.
int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end;
  if (__builtin_add_overflow(pos_, count, &end) || end > int64_t(data_.max_size())) return 0;
  const auto* src = static_cast<const uint8_t*>(buffer);
  try {
    // Reserving here first keeps the resize and insert below from reallocating by the vector's own
    // growth rule.
    if (end > int64_t(data_.capacity())) Grow(size_t(end));
    if (pos_ > int64_t(data_.size())) data_.resize(size_t(pos_));  // a gap after a seek reads as zero
    // Bytes over the current content are overwritten, the rest appended: nothing is zero-filled
    // just to be copied over.
    const int64_t inside = std::clamp<int64_t>(int64_t(data_.size()) - pos_, 0, count);
    // With 10 bytes held, pos_ 8 and count 5, inside is 2: two bytes are overwritten and three
    // appended, giving 13.
    if (inside > 0) std::memcpy(data_.data() + pos_, src, size_t(inside));
    if (inside < count) data_.insert(data_.end(), src + inside, src + count);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }
  pos_ = end;
  return count;
}

void TMemoryStream::Grow(size_t needed) {
  // Geometric growth keeps a long run of writes linear. Large blocks grow fourfold: what costs
  // is the first write to each page (the copy at each step included), and pages never written
  // cost nothing, so the larger step touches a third of the stream's size again instead of all
  // of it. The new block is asked for huge pages before anything is written to it.
  const size_t cap = data_.capacity();
  // The sizes to try, from generous to exact. A full 2 MiB block that needs one byte more asks for
  // 8 MiB, then 4 MiB, then just the bytes needed; a 1 MiB block starts at 2 MiB.
  const size_t steps[] = {std::max({needed, cap >= kIELargeBlock / 2 ? cap * 4 : cap * 2, size_t(4096)}),
                          std::max(needed, cap * 2), needed};
  std::vector<uint8_t> n;
  for (size_t step : steps) {
    try {
      n.reserve(step);
      break;
    } catch (const std::bad_alloc&) {
      if (step == needed) throw;  // no smaller step left
    }
  }
  if (n.capacity() >= kIELargeBlock) IEAdviseHugePages(n.data(), n.capacity());
  n.insert(n.end(), data_.begin(), data_.end());
  // Until this swap data_ is untouched, so a failed allocation loses no content. The old block is
  // freed on return.
  data_.swap(n);
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = SeekTarget(offset, origin, pos_, int64_t(data_.size()));
  return pos_;
}

// Growing fills with zeros; shrinking pulls the position back to the new end.
void TMemoryStream::SetSize(int64_t newSize) {
  data_.resize(size_t(std::max<int64_t>(newSize, 0)));
  if (pos_ > newSize) pos_ = std::max<int64_t>(newSize, 0);
}

void TMemoryStream::LoadFromFile(const std::filesystem::path& p) {
  TIEWideFileStream f(p, fmOpenRead | fmShareDenyWrite);
  int64_t n = f.Size();
  data_.resize(size_t(n));
  f.ReadBuffer(data_.data(), n);
  pos_ = 0;
}

// Writes the whole content whatever the position is, and leaves the position alone.
void TMemoryStream::SaveToFile(const std::filesystem::path& p) {
  TIEWideFileStream f(p, fmCreate);
  f.WriteBuffer(data_.data(), int64_t(data_.size()));
}

// --- TIEMemStream ----------------------------------------------------------------------

int64_t TIEMemStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  int64_t n = std::min(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, size_t(n));
  pos_ += n;
  return n;
}

// The block has a fixed size: a write across its end is cut short and one at the end returns 0.
int64_t TIEMemStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  int64_t n = std::min(count, size_ - pos_);
  std::memcpy(data_ + pos_, buffer, size_t(n));
  pos_ += n;
  return n;
}

int64_t TIEMemStream::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = SeekTarget(offset, origin, pos_, size_);
  return pos_;
}

// --- TIEWideFileStream -----------------------------------------------------------------

TIEWideFileStream::TIEWideFileStream(const std::filesystem::path& fileName, unsigned mode) : name_(fileName) {
  if ((mode & 0xFF00) == fmCreate) {
    fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int err = errno;  // before anything else can change it
      IEReportErrno(err);
      throw EFCreateError("Cannot create file \"" + fileName.string() + "\". " + std::strerror(err));
    }
    return;
  }
  // The low two bits pick the access; a value other than the two tested opens for reading only.
  int flags = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  fd_ = ::open(fileName.c_str(), flags | O_CLOEXEC);
  if (fd_ >= 0) {
    struct stat st {};
    // Linux opens a directory for reading without complaint and fails only at the first read.
    // Setting errno after the close lets the check below report it like a failed open.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
    }
  }
  if (fd_ < 0) {
    const int err = errno;
    IEReportErrno(err);  // the operation that opens it fails for this reason, not for its data
    throw EFOpenError("Cannot open file \"" + fileName.string() + "\". " + std::strerror(err));
  }
}

TIEWideFileStream::~TIEWideFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TIEWideFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    // One call may return less than asked, so the loop goes on until end of file or an error; both
    // show up only as a smaller count.
    ssize_t n = ::read(fd_, p + done, size_t(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// Returns the bytes written before a failure, and keeps the reason in lastWriteError_ since the
// count cannot tell it.
int64_t TIEWideFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::write(fd_, p + done, size_t(std::min<int64_t>(count - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastWriteError_ = n < 0 ? errno : ENOSPC;  // a write that takes nothing has no room
      break;
    }
    done += n;
  }
  return done;
}

int64_t TIEWideFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = SeekTarget(offset, origin, ::lseek(fd_, 0, SEEK_CUR), origin == soEnd ? Size() : 0);
  off_t r = ::lseek(fd_, off_t(target), SEEK_SET);
  // If the kernel refuses the target, the offset has not moved, and the true position is returned.
  return r < 0 ? ::lseek(fd_, 0, SEEK_CUR) : int64_t(r);
}

int64_t TIEWideFileStream::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return int64_t(st.st_size);
}

void TIEWideFileStream::SetSize(int64_t newSize) {
  if (::ftruncate(fd_, off_t(std::max<int64_t>(newSize, 0))) != 0)
    throw EWriteError("Cannot set the size of \"" + name_.string() + "\". " + std::strerror(errno));
}

// --- TIEBufferedReadStream -------------------------------------------------------------

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, int bufferSize, bool relativePositions)
    : src_(source), buf_(size_t(std::max(bufferSize, 512))) {
  // base_ + pos_ is the source's offset in both modes. With the source at 100, relative positions
  // give base_ 100 and pos_ 0, absolute ones 0 and 100.
  base_ = relativePositions ? source.Position() : 0;
  pos_ = relativePositions ? 0 : source.Position();
}

TIEBufferedReadStream::~TIEBufferedReadStream() {
  // Leave the source where a caller reading it directly would expect it.
  src_.SetPosition(base_ + pos_);
}

int64_t TIEBufferedReadStream::Size() {
  // A negative size_ means not asked yet. The answer is kept, so later growth of the source goes
  // unnoticed.
  if (size_ < 0) size_ = std::max<int64_t>(src_.Size() - base_, 0);
  return size_;
}

// Each round copies from the buffer, reads straight into the caller's memory, or refills the
// buffer and loops to copy from it. With a 512-byte buffer holding 100 unread bytes, a read of 700
// copies 100 and fetches the other 600 directly.
int64_t TIEBufferedReadStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) {
      int64_t n = std::min(count - done, bufStart_ + bufLen_ - pos_);
      std::memcpy(out + done, buf_.data() + (pos_ - bufStart_), size_t(n));
      done += n;
      pos_ += n;
      continue;
    }
    if (count - done >= int64_t(buf_.size())) {  // large reads bypass the buffer
      src_.SetPosition(base_ + pos_);
      int64_t n = src_.Read(out + done, count - done);
      if (n <= 0) break;
      done += n;
      pos_ += n;
      continue;
    }
    // The source is positioned before each read, since other code may have moved it in between.
    src_.SetPosition(base_ + pos_);
    bufStart_ = pos_;
    bufLen_ = std::max<int64_t>(src_.Read(buf_.data(), int64_t(buf_.size())), 0);
    if (bufLen_ == 0) break;
  }
  return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) { return 0; }

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Only pos_ changes; the buffer stays valid, so a short step back inside it needs no new read.
  pos_ = SeekTarget(offset, origin, pos_, origin == soEnd ? Size() : 0);
  return pos_;
}

// Goes by the permission bits, not by what this process may do: 0444 is read-only, 0464 is not,
// even for root. A missing file gives false, so a new one can be created.
bool IEIsReadOnlyFile(const std::filesystem::path& FileName) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(FileName, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return (st.permissions() & writable) == fs::perms::none;
}
