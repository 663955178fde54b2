// The PostScript document writer: header at Begin, one page per image (the header's page
// count rewritten in place), trailer at End. Pages are bilevel (RLE or CCITT) or 24-bit colour
// (per-channel RLE rows or a JPEG stream), all in ASCII85.
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "formats/ps/ps.h"
#include "imageio/codecs/ccitt.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

// Writes a text; after a short write nothing more is written and Aborting stays set.
void Put(TStream& s, bool& aborting, const std::string& text) {
  if (!aborting) SafeStreamWrite(s, aborting, text.data(), int64_t(text.size()));
}

std::string PadRight(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// Day and month names of the C locale, so the header does not depend on the user's locale.
std::string CreationDate() {
  char buf[64] = {};
  const std::time_t t = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&t, &tmv);
  locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (c) {
    strftime_l(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv, c);
    freelocale(c);
  }
  return buf;
}

void Report(TProgressRec& pr, int per) {
  if (pr.fOnProgress) pr.fOnProgress(pr.Sender, per);
}

// The bilevel rows (1 = white), each ceil(width / 8) bytes, top first.
std::vector<uint8_t> PackedRows(const TIEBitmap& b) {
  const size_t rl = size_t(b.Width() + 7) / 8;
  std::vector<uint8_t> rows(rl * size_t(b.Height()));
  for (int y = 0; y < b.Height(); ++y) std::memcpy(rows.data() + rl * size_t(y), b.ScanLine(y), rl);
  return rows;
}

// The bilevel image through the CCITT row encoder and its final call. Bitmap rows hold 1 for
// white and the encoder takes 1 as black: the data thus says "black" where the image is white,
// which the decoder's /BlackIs1 true turns back into 1 bits, i.e. white for the image operator.
std::vector<uint8_t> CcittData(const TIEBitmap& b, bool g4, bool& aborting) {
  TMemoryStream ms;
  TCcittEncodeState st;
  bool err = false;
  for (int y = 0; y < b.Height() && !err; ++y) {
    if (g4) CcittEncodeG4Row(b.ScanLine(y), b.Width(), ms, 1, err, st);
    else CcittEncodeG3Row(b.ScanLine(y), b.Width(), ms, 1, err, st);
  }
  if (g4) CcittEncodeG4Row(nullptr, b.Width(), ms, 1, err, st);
  else CcittEncodeG3Row(nullptr, b.Width(), ms, 1, err, st);
  if (err) aborting = true;
  return std::move(ms.Bytes());
}

}  // namespace

void WritePsLine(TStream& Stream, const std::string& Text, bool& Aborting) { Put(Stream, Aborting, Text + "\r\n"); }

namespace {

// The header; FirstLine and BoundingBox differ between a document and an encapsulated image.
std::unique_ptr<TPSWriterContext> BeginDocument(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress,
                                                const std::string& FirstLine, const std::string& BoundingBox,
                                                const std::string& HiResBoundingBox = {}) {
  auto ctx = std::make_unique<TPSWriterContext>();
  bool& ab = Progress.Aborting;
  WritePsLine(Stream, FirstLine, ab);
  WritePsLine(Stream, "%%Creator: BrimovaViewer", ab);
  WritePsLine(Stream, "%%Title: " + Params.PS_Title, ab);
  WritePsLine(Stream, "%%CreationDate: " + CreationDate(), ab);
  WritePsLine(Stream, "%%DocumentData: Clean7Bit", ab);
  WritePsLine(Stream, "%%LanguageLevel: 2", ab);
  ctx->PagesPos = Stream.Position();
  WritePsLine(Stream, "%%Pages: " + PadRight("0", 6), ab);
  WritePsLine(Stream, BoundingBox, ab);
  if (!HiResBoundingBox.empty()) WritePsLine(Stream, HiResBoundingBox, ab);
  WritePsLine(Stream, "%%EndComments", ab);
  ctx->NextPagePos = Stream.Position();
  return ctx;
}

}  // namespace

std::unique_ptr<TPSWriterContext> BeginPsDocument(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  return BeginDocument(Stream, Params, Progress, "%!PS-Adobe-3.0",
                       "%%BoundingBox: 0 0 " + std::to_string(Params.PS_PaperWidth - 1) + " " +
                           std::to_string(Params.PS_PaperHeight - 1));
}

namespace {

// The "%%BeginData:" count is known only once a page's data is written, and a page of colour is
// streamed rather than built in memory: the line is written with room for any count (trailing
// blanks, which a comment may carry) and filled in afterwards.
constexpr size_t kCountRoom = 20;
std::string BeginDataLine(int64_t chars) {
  const std::string n = std::to_string(chars);
  return "%%BeginData:      " + n + " ASCII Bytes" + std::string(kCountRoom - n.size(), ' ');
}

// Collects encoded text and hands it to the stream in blocks of about a megabyte.
class TPsSink {
public:
  TPsSink(TStream& s, bool& aborting) : s_(s), ab_(aborting) { buf_.reserve(kBlock + 4096); }
  std::string& Buffer() { return buf_; }
  void MaybeFlush() {
    if (buf_.size() >= kBlock) Flush();
  }
  void Flush() {
    Put(s_, ab_, buf_);
    buf_.clear();
  }

private:
  static constexpr size_t kBlock = size_t(1) << 20;
  TStream& s_;
  bool& ab_;
  std::string buf_;
};

// The page's operator lines (after the "[ w 0 0 h 0 0 ]" line, before "%%BeginData:") and, for
// the pages whose data is built in one piece, that data in ASCII85.
struct TPsPageBody {
  std::vector<std::string> Lines;
  std::string Operator;
  bool Streamed = false;  // colour run-length rows, written straight to the stream
  std::string Data;
  int64_t Chars = 0;
};

void BilevelBody(const TIEBitmap& b, TIOPSCompression comp, TPsPageBody& body, TProgressRec& pr) {
  const int w = b.Width(), h = b.Height();
  std::vector<uint8_t> enc;
  if (comp == ioPS_RLE) {
    body.Lines.push_back("currentfile /ASCII85Decode filter /RunLengthDecode filter");
    const std::vector<uint8_t> rows = PackedRows(b);
    RunLengthEncode(rows.data(), int64_t(rows.size()), enc);
    Report(pr, 100);
  } else {
    // JPEG has no bilevel form: such pages go as CCITT G3 2D, as in PDF documents.
    const bool g4 = comp == ioPS_G4FAX;
    body.Lines.push_back(std::string("currentfile /ASCII85Decode filter << /K ") + (g4 ? "-1" : "1") +
                         " /BlackIs1 true /Columns " + std::to_string(w) + " /Rows " + std::to_string(h) +
                         " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
                         "/CCITTFaxDecode filter");
    enc = CcittData(b, g4, pr.Aborting);
  }
  Ascii85Encode(enc.data(), int64_t(enc.size()), body.Data, body.Chars);
  body.Operator = "image";
}

void ColorBody(TIEBitmap& b, TIOParamsVals& p, TPsPageBody& body, TProgressRec& pr) {
  const int w = b.Width();
  if (p.PS_Compression == ioPS_JPEG) {
    // The operator states the component count: grey JPEGs have one, everything else is
    // written as YCbCr (three), since a CMYK stream under "3" would not decode.
    TMemoryStream js;
    const bool gray = EncodeJpegGreyOrYCbCr(js, b, p, pr);
    body.Lines.push_back("currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    body.Lines.push_back(gray ? "false 1" : "false 3");
    Ascii85Encode(js.Memory(), js.Size(), body.Data, body.Chars);
  } else {
    const std::string ws = std::to_string(w);
    body.Lines.push_back("/rstr " + ws + " string def");
    body.Lines.push_back("/gstr " + ws + " string def");
    body.Lines.push_back("/bstr " + ws + " string def");
    for (const char* s : {"rstr", "gstr", "bstr"})
      body.Lines.push_back(std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + s +
                           " readstring pop}");
    body.Lines.push_back("true 3");
    body.Streamed = true;
  }
  body.Operator = "colorimage";
}

// For each row, top first, three blocks red, green, blue: the channel's bytes run-length
// encoded, then ASCII85 with its own end marker. Returns the ASCII85 characters written.
int64_t StreamColorRows(TStream& s, const TIEBitmap& b, TProgressRec& pr) {
  const int w = b.Width(), h = b.Height();
  TPsSink sink(s, pr.Aborting);
  const size_t n = static_cast<size_t>(w);
  std::vector<uint8_t> r(n), g(n), bl(n), enc;
  enc.reserve(size_t(RunLengthBound(w)));
  int64_t chars = 0;
  for (int y = 0; y < h && !pr.Aborting; ++y) {
    const uint8_t* row = b.ScanLine(y);  // B, G, R
    for (size_t x = 0; x < n; ++x, row += 3) bl[x] = row[0], g[x] = row[1], r[x] = row[2];
    for (const std::vector<uint8_t>* c : {&r, &g, &bl}) {
      enc.clear();
      RunLengthEncode(c->data(), w, enc);
      Ascii85Encode(enc.data(), int64_t(enc.size()), sink.Buffer(), chars);
    }
    sink.MaybeFlush();
    Report(pr, int(int64_t(y) * 100 / h));
  }
  sink.Flush();
  return chars;
}

}  // namespace

// Only bilevel and 24-bit rows can be written as they are: anything else goes as colour.
TIEBitmap& PreparePageBitmap(TIEBitmap& Bitmap, TIEBitmap& Scratch, TIOParamsVals& Params) {
  TIEBitmap* b = &Bitmap;
  if (b->PixelFormat() != ie1g && b->PixelFormat() != ie24RGB) {
    Scratch.Assign(Bitmap);
    Scratch.ConvertToPixelFormat(ie24RGB);
    b = &Scratch;
  }
  const bool bilevel = b->PixelFormat() == ie1g;
  Params.BitsPerSample = bilevel ? 1 : 8;
  Params.SamplesPerPixel = bilevel ? 1 : 3;
  return *b;
}

void AddPsPage(TPSWriterContext* Context, TStream& Stream, TIEBitmap& Bitmap, TProgressRec& Progress,
               TIOParamsVals& Params) {
  bool& ab = Progress.Aborting;
  if (!Context || Bitmap.IsEmpty()) {
    ab = true;
    return;
  }
  TIEBitmap converted;
  TIEBitmap* b = &PreparePageBitmap(Bitmap, converted, Params);
  const bool bilevel = b->PixelFormat() == ie1g;

  TPsPageBody body;
  if (bilevel) BilevelBody(*b, Params.PS_Compression, body, Progress);
  else ColorBody(*b, Params, body, Progress);
  if (ab) return;

  // The page count: what the header says (1 when it does not hold a number), plus one.
  Stream.SetPosition(Context->PagesPos);
  char got[16] = {};
  int count = 1;
  if (Stream.Read(got, 15) == 15 && std::memcmp(got, "%%Pages: ", 9) == 0) {
    std::string digits(got + 9, 5);
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    const bool num = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    count = num ? std::stoi(digits) : 1;
  }
  const int page = count + 1;
  Stream.SetPosition(Context->PagesPos);
  Put(Stream, ab, "%%Pages: " + PadRight(std::to_string(page), 6));

  Stream.SetPosition(Context->NextPagePos);
  int W, H;
  ScaleToFit(b->Width(), b->Height(), Params.PS_PaperWidth, Params.PS_PaperHeight, W, H);
  const std::string ws = std::to_string(b->Width()), hs = std::to_string(b->Height());
  WritePsLine(Stream, "%%Page: " + std::to_string(page) + " " + std::to_string(page), ab);
  WritePsLine(Stream, "0 " + std::to_string(Params.PS_PaperHeight) + " translate", ab);
  WritePsLine(Stream, std::to_string(W) + " -" + std::to_string(H) + " scale", ab);
  WritePsLine(Stream, ws + " " + hs + " " + std::to_string(Params.BitsPerSample), ab);
  WritePsLine(Stream, "[ " + ws + " 0 0 " + hs + " 0 0 ]", ab);
  for (const std::string& l : body.Lines) WritePsLine(Stream, l, ab);
  const int64_t countPos = Stream.Position();
  WritePsLine(Stream, BeginDataLine(body.Chars), ab);
  WritePsLine(Stream, body.Operator, ab);
  if (body.Streamed && !ab) {
    body.Chars = StreamColorRows(Stream, *b, Progress);
    const int64_t end = Stream.Position();
    Stream.SetPosition(countPos);
    WritePsLine(Stream, BeginDataLine(body.Chars), ab);
    Stream.SetPosition(end);
  } else {
    Put(Stream, ab, body.Data);
  }
  WritePsLine(Stream, "%%EndData", ab);
  WritePsLine(Stream, "showpage", ab);
  Context->NextPagePos = Stream.Position();
}

void EndPsDocument(std::unique_ptr<TPSWriterContext> Context, TStream& Stream, TProgressRec& Progress) {
  if (!Context) return;
  Stream.SetPosition(Context->NextPagePos);
  WritePsLine(Stream, "%%Trailer", Progress.Aborting);
  WritePsLine(Stream, "%%EOF", Progress.Aborting);
}

void EncodePsStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  auto ctx = BeginPsDocument(Stream, Params, Progress);
  if (!Progress.Aborting) AddPsPage(ctx.get(), Stream, Bitmap, Progress, Params);
  EndPsDocument(std::move(ctx), Stream, Progress);
}

void EncodeEpsStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  if (Bitmap.IsEmpty()) {
    Progress.Aborting = true;
    return;
  }
  // The page lines draw the image at the paper's top left corner: the box is the image's own
  // there, so that a document placing the image sees no margin.
  int W, H;
  ScaleToFit(Bitmap.Width(), Bitmap.Height(), Params.PS_PaperWidth, Params.PS_PaperHeight, W, H);
  // The drawn area's corners are whole points, so the high-resolution box says what the integer
  // box says.
  const int64_t box[4] = {0, int64_t(Params.PS_PaperHeight) - H, W, Params.PS_PaperHeight};
  std::string corners;
  for (int64_t v : box) corners += " " + std::to_string(v);
  const std::string whole = "%%BoundingBox:" + corners, exact = "%%HiResBoundingBox:" + corners;
  auto ctx = BeginDocument(Stream, Params, Progress, "%!PS-Adobe-3.0 EPSF-3.0", whole, exact);
  if (!Progress.Aborting) AddPsPage(ctx.get(), Stream, Bitmap, Progress, Params);
  EndPsDocument(std::move(ctx), Stream, Progress);
}

namespace {

class TPsDocumentWriter : public TMIODocumentWriter {
public:
  void Begin(TStream& Stream, TIOParamsVals& FirstParams, int, TProgressRec& Progress) override {
    ctx_ = BeginPsDocument(Stream, FirstParams, Progress);
  }
  void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int, TProgressRec& Progress) override {
    AddPsPage(ctx_.get(), Stream, Bitmap, Progress, Params);
  }
  void End(TStream& Stream, TIOParamsVals&, TProgressRec& Progress) override { EndPsDocument(std::move(ctx_), Stream, Progress); }

private:
  std::unique_ptr<TPSWriterContext> ctx_;
};

}  // namespace

const TIEFormatModule& PsFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioPS;
    d.Write = EncodePsStream;
    d.WriteVariant = [](const std::string& Ext) -> TIEFormatWriter { return Ext == ".eps" ? EncodeEpsStream : nullptr; };
    d.Pages.Writer = []() -> std::unique_ptr<TMIODocumentWriter> { return std::make_unique<TPsDocumentWriter>(); };
    return d;
  }();
  return m;
}
