// The PDF object model: each object writes its own syntax.
#include <charconv>
#include <cmath>
#include <cstring>

#include "formats/pdf/pdf.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "platform/textutil.h"

// Serialises PDF objects as text and raw bytes, with containers writing their children recursively
// into the same stream. Arrays and dictionaries delete their children unless a child is marked
// DontFree. A stream object keeps its data in memory, in a temporary file or as a function that
// produces them on demand, and its Write picks the form that applies. In each case the dictionary,
// with its final Length, goes out before the data, so the length must be known by then.
void WritePdfText(TStream& Stream, const std::string& Text) { Stream.WriteBuffer(Text.data(), int64_t(Text.size())); }
void WritePdfLine(TStream& Stream, const std::string& Text) { WritePdfText(Stream, Text + "\n"); }

// Writes the number of the object referred to, not its content: object 7 of generation 0 becomes
// "7 0 R".
void TIEPDFRefObject::Write(TStream& Stream) {
  WritePdfText(Stream, std::to_string(ObjectNumber) + " " + std::to_string(GenerationNumber) + " R");
}

// Decimal point whatever the locale, never an exponent; integers without decimals.
void TIEPDFNumericObject::Write(TStream& Stream) {
  char buf[64];
  // PDF has no syntax for infinity or NaN, so they are written as 0.
  double v = std::isfinite(Value) ? Value : 0;
  // The limit keeps the conversion to int64_t in range and exact.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, int64_t(v));
    return WritePdfText(Stream, std::string(buf, r.ptr));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string s(buf, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Removing zeros stops at the decimal point, so whole-number digits survive: "0.500000" becomes
  // "0.5", and "0.000000" becomes "0." and then "0".
  if (!s.empty() && s.back() == '.') s.pop_back();
  WritePdfText(Stream, s);
}

void TIEPDFBooleanObject::Write(TStream& Stream) { WritePdfText(Stream, Value ? "true" : "false"); }

void TIEPDFStringObject::Write(TStream& Stream) {
  bool ascii = true;
  for (unsigned char c : Value) ascii = ascii && c < 0x80;
  if (!ascii) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "<FEFF";
    // Each UTF-16 unit gives four hex digits, high byte first, so é is written as <FEFF00E9>. A
    // character outside the basic plane arrives as two units and gives eight digits.
    for (char16_t u : Utf8ToUtf16(BytesToUtf8(Value))) {
      for (int shift : {12, 8, 4, 0}) out += hex[(u >> shift) & 15];
    }
    return WritePdfText(Stream, out + ">");
  }
  std::string out = "(";
  for (char c : Value) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  WritePdfText(Stream, out + ")");
}

void TIEPDFNameObject::Write(TStream& Stream) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "/";
  // Unsigned bytes keep the hex indexes within 0 to 15 for values above 127. A space becomes
  // "#20". The zero byte is caught by the first comparison, before strchr could match its own
  // terminator.
  for (unsigned char c : Value) {
    // Delimiters and '#' itself would end or change the name: they are escaped too.
    if (c < '!' || c > '~' || std::strchr("()<>[]{}/%#", c)) {
      out += '#';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  WritePdfText(Stream, out);
}

// DontFree is read from the child itself, so even children owned elsewhere must still exist when
// the array is destroyed.
TIEPDFArrayObject::~TIEPDFArrayObject() {
  for (TIEPDFObject* o : Items)
    if (!o->DontFree) delete o;
}

void TIEPDFArrayObject::Write(TStream& Stream) {
  WritePdfText(Stream, "[");
  for (TIEPDFObject* o : Items) {
    o->Write(Stream);
    WritePdfText(Stream, " ");
  }
  WritePdfText(Stream, "]");
}

TIEPDFDictionaryObject::~TIEPDFDictionaryObject() {
  for (auto& kv : items)
    if (!kv.second->DontFree) delete kv.second;
}

// Takes over Value. A replaced value is deleted unless it is marked DontFree, so pointers to it
// obtained earlier through Get become invalid; the key keeps its position in the output.
void TIEPDFDictionaryObject::Set(const std::string& Key, TIEPDFObject* Value) {
  for (auto& kv : items)
    if (kv.first == Key) {
      if (!kv.second->DontFree) delete kv.second;
      kv.second = Value;
      return;
    }
  items.emplace_back(Key, Value);
}

// An index past the end appends. Existing keys are not searched, so the key must be new: a
// duplicate would be written twice, and Get would find only the first.
void TIEPDFDictionaryObject::Insert(size_t i, const std::string& Key, TIEPDFObject* Value) {
  items.insert(items.begin() + std::ptrdiff_t(std::min(i, items.size())), {Key, Value});
}

// The dictionary keeps ownership of what is returned; an absent key gives null.
TIEPDFObject* TIEPDFDictionaryObject::Get(const std::string& Key) const {
  for (auto& kv : items)
    if (kv.first == Key) return kv.second;
  return nullptr;
}

void TIEPDFDictionaryObject::Write(TStream& Stream) {
  WritePdfText(Stream, "<< ");
  for (auto& kv : items) {
    // Keys are written as they are, without the escaping that name objects apply, so they must
    // already be valid PDF names.
    WritePdfText(Stream, "/" + kv.first + " ");
    kv.second->Write(Stream);
    WritePdfText(Stream, "\n");
  }
  WritePdfText(Stream, ">>");
}

TIEPDFStreamObject::TIEPDFStreamObject() { dict.Set("Length", new TIEPDFNumericObject(0)); }

TIEPDFStreamObject::TIEPDFStreamObject(const void* d, size_t len) : TIEPDFStreamObject() {
  data.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + len);
  length = len;
}

TIEPDFStreamObject::~TIEPDFStreamObject() {
  if (cache) std::fclose(cache);
}

void TIEPDFStreamObject::FlushToCache() {
  if (cache || data.empty()) return;
  std::FILE* f = std::tmpfile();
  if (!f) return;  // no temporary file: the data stays in memory
  // Flushing here brings out a delayed write error while the data are still in memory; on failure
  // they simply stay there.
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) {
    std::fclose(f);
    return;
  }
  cache = f;
  length = data.size();
  // Swapping with an empty vector releases the memory, which clear() need not do. The length was
  // saved just before, since data.size() is now 0.
  std::vector<uint8_t>().swap(data);
}

namespace {

// Writes into an anonymous temporary file.
class TCacheFileStream : public TStream {
public:
  explicit TCacheFileStream(std::FILE* f) : f_(f) {}
  int64_t Read(void* b, int64_t n) override { return n > 0 ? int64_t(std::fread(b, 1, size_t(n), f_)) : 0; }
  int64_t Write(const void* b, int64_t n) override { return n > 0 ? int64_t(std::fwrite(b, 1, size_t(n), f_)) : 0; }
  int64_t Seek(int64_t off, TSeekOrigin o) override {
    const int whence = o == soBeginning ? SEEK_SET : (o == soCurrent ? SEEK_CUR : SEEK_END);
    // A zero move from the current position only asks where the file stands, so the seek, which
    // would push buffered output to disk, is skipped.
    if (!(o == soCurrent && off == 0)) ::fseeko(f_, off_t(off), whence);
    return int64_t(::ftello(f_));
  }

private:
  std::FILE* f_;
};

// Runs a stream object's source, checking that it wrote the length announced in its dictionary.
void RunSource(const std::function<void(TStream&)>& source, TStream& out, uint64_t length) {
  // Measured from the current position, because the output may be a document that already holds
  // other objects.
  const int64_t start = out.Position();
  source(out);
  if (uint64_t(out.Position() - start) != length) throw EWriteError("PDF stream data of the wrong length");
}

}  // namespace

void TIEPDFStreamObject::CacheFromSource() {
  if (!source || cache) return;
  if (std::FILE* f = std::tmpfile()) {
    try {
      TCacheFileStream fs(f);
      RunSource(source, fs, length);
      if (std::fflush(f) != 0) throw EWriteError("PDF image cache write error");
      cache = f;
      // Dropping the function frees whatever it captured and sends later writes to the cached
      // copy.
      source = nullptr;
      return;
    } catch (const EStreamError&) {
      std::fclose(f);  // a full temporary disk: kept in memory instead
    }
  }
  TMemoryStream ms;
  // After a failed temporary file the source runs again from its beginning, so it must be able to
  // produce the same output twice. An error here goes on to the caller.
  RunSource(source, ms, length);
  data = std::move(ms.Bytes());
  source = nullptr;
}

void TIEPDFStreamObject::Write(TStream& Stream) {
  // The length is promised in the dictionary before the source has run; RunSource throws if the
  // output differs.
  if (source && !cache) {
    dict.Set("Length", new TIEPDFNumericObject(double(length)));
    dict.Write(Stream);
    WritePdfText(Stream, "\nstream\n");
    RunSource(source, Stream, length);
    WritePdfText(Stream, "\nendstream");
    return;
  }
  // The vector is public and may have changed since construction, so its size is taken again.
  // Cached data keep their saved length, as the vector is empty then.
  if (!cache) length = data.size();
  dict.Set("Length", new TIEPDFNumericObject(double(length)));
  dict.Write(Stream);
  WritePdfText(Stream, "\nstream\n");
  if (cache) {
    // Goes back to the first byte, which is also required between writing a file and reading it,
    // and lets the object be written more than once.
    std::rewind(cache);
    std::vector<uint8_t> buf(1 << 16);
    uint64_t left = length;
    while (left > 0) {
      // Copies at most 64 KiB at a time, so a large image never returns to memory whole: 150000
      // bytes go as 65536, 65536 and 18928.
      const size_t n = std::fread(buf.data(), 1, size_t(std::min<uint64_t>(left, buf.size())), cache);
      if (n == 0) throw EWriteError("PDF image cache read error");
      Stream.WriteBuffer(buf.data(), int64_t(n));
      left -= n;
    }
  } else {
    Stream.WriteBuffer(data.data(), int64_t(data.size()));
  }
  // The line break before the keyword is not part of the data and is not counted in Length.
  WritePdfText(Stream, "\nendstream");
}
