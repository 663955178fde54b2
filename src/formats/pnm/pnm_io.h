#pragma once
// Byte-level input and output shared by the PNM, WBMP and raw bitmap code: a read-ahead buffer
// over a stream (the text forms are parsed a byte at a time), an output buffer with checked
// writes, and progress reports that call the handler only when the percentage changes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/progress.h"
#include "platform/streams.h"

namespace pnmio {

class TByteReader {
public:
  TByteReader(TStream& s, size_t bufferSize = 65536) : s_(s), buf_(bufferSize) {
    base_ = s_.Position();
    size_ = s_.Size();
  }
  // The stream is left just after the last byte taken.
  ~TByteReader() { s_.SetPosition(Position()); }
  TByteReader(const TByteReader&) = delete;
  TByteReader& operator=(const TByteReader&) = delete;

  // The next byte, or -1 at the end of the stream.
  int Get() {
    if (pos_ == len_ && !Fill()) return -1;
    return buf_[pos_++];
  }
  // The next byte without taking it, or -1.
  int Peek() {
    if (pos_ == len_ && !Fill()) return -1;
    return buf_[pos_];
  }
  // Copies up to n bytes; returns how many there were.
  int64_t Read(uint8_t* dst, int64_t n) {
    int64_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        // Large requests bypass the buffer.
        if (n - done >= int64_t(buf_.size())) {
          s_.SetPosition(base_ + int64_t(len_));
          const int64_t got = s_.Read(dst + done, n - done);
          base_ += int64_t(len_) + (got > 0 ? got : 0);
          pos_ = len_ = 0;
          if (got > 0) done += got;
          break;
        }
        if (!Fill()) break;
      }
      const size_t take = size_t(std::min<int64_t>(n - done, int64_t(len_ - pos_)));
      std::memcpy(dst + done, buf_.data() + pos_, take);
      pos_ += take;
      done += int64_t(take);
    }
    return done;
  }
  // Skips n bytes (at most to the end); returns how many were skipped.
  int64_t Skip(int64_t n) {
    const int64_t left = Remaining();
    if (n > left) n = left;
    if (n <= int64_t(len_ - pos_)) {
      pos_ += size_t(n);
    } else {
      base_ = Position() + n;
      pos_ = len_ = 0;
    }
    return n;
  }
  int64_t Position() const { return base_ + int64_t(pos_); }
  int64_t Size() const { return size_; }
  int64_t Remaining() const { return size_ > Position() ? size_ - Position() : 0; }

private:
  bool Fill() {
    base_ += int64_t(len_);
    pos_ = len_ = 0;
    s_.SetPosition(base_);
    const int64_t got = s_.Read(buf_.data(), int64_t(buf_.size()));
    if (got <= 0) return false;
    len_ = size_t(got);
    return true;
  }

  TStream& s_;
  std::vector<uint8_t> buf_;
  int64_t base_ = 0;  // stream position of buf_[0]
  size_t pos_ = 0, len_ = 0;
  int64_t size_ = 0;
};

// Collects output and hands it to the stream in large checked writes; a short write sets
// Aborting and the rest is dropped.
class TByteWriter {
public:
  TByteWriter(TStream& s, bool& aborting, size_t bufferSize = 262144) : s_(s), aborting_(aborting) {
    buf_.reserve(bufferSize);
  }
  ~TByteWriter() { Flush(); }
  TByteWriter(const TByteWriter&) = delete;
  TByteWriter& operator=(const TByteWriter&) = delete;

  void Put(uint8_t b) {
    if (buf_.size() == buf_.capacity()) Flush();
    buf_.push_back(b);
  }
  void Write(const void* p, size_t n) {
    if (buf_.size() + n > buf_.capacity()) Flush();
    if (n >= buf_.capacity()) {
      if (!aborting_) SafeStreamWrite(s_, aborting_, p, int64_t(n));
      return;
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void Write(const std::string& s) { Write(s.data(), s.size()); }
  void Zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) Put(0);
  }
  void Flush() {
    if (!buf_.empty() && !aborting_) SafeStreamWrite(s_, aborting_, buf_.data(), int64_t(buf_.size()));
    buf_.clear();
  }

private:
  TStream& s_;
  bool& aborting_;
  std::vector<uint8_t> buf_;
};

// Reports whole percentages, each value once.
class TPercent {
public:
  explicit TPercent(TProgressRec& p) : p_(p) {}
  void Report(int per) {
    if (per == last_ || !p_.fOnProgress) return;
    last_ = per;
    p_.fOnProgress(p_.Sender, per);
  }
  // Trunc(done x 100 / total).
  void Rows(int64_t done, int64_t total) { Report(total > 0 ? int(done * 100 / total) : 100); }

private:
  TProgressRec& p_;
  int last_ = -1;
};

}  // namespace pnmio
