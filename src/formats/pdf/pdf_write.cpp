// The PDF document writer (objects kept until EndPdfDocument writes the file; image data of a
// document of several pages in temporary files, those of a one-page document written straight
// from its bitmap) and the page counter.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "formats/pdf/pdf.h"
#include "formats/ps/ps.h"
#include "imageio/codecs/ccitt.h"
#include "imageio/codecs/tifflzw.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/settings.h"
#include "platform/streams.h"

using TPdfObjects = std::vector<std::unique_ptr<TIEPDFObject>>;

// Builds a PDF as a list of numbered objects, one image to a page, and writes them out in one pass
// followed by the table of their positions; it also finds the page count of an existing PDF by
// scanning its bytes. BeginPdfDocument comes first, since the trailer names object 1 as the root
// and the catalog must therefore head the list. Each page then adds an image, a content stream and
// a page dictionary, and EndPdfDocument adds the page tree and the document information before
// anything is written. References are made from Index, which is set here, so an object has to be
// added before another can refer to it.
void AddPdfObject(TPdfObjects& Objects, TIEPDFObject* Object) {
  Objects.emplace_back(Object);
  // Taken after the insertion, so numbers start at 1; number 0 belongs to the free entry that
  // opens the cross-reference table.
  Object->Index = int(Objects.size());
  Object->DontFree = true;  // the list owns every indirect object; containers hold references
}

TIEPDFDictionaryObject* AddPdfCatalog(TPdfObjects& Objects) {
  auto* c = new TIEPDFDictionaryObject;
  c->Set("Type", new TIEPDFNameObject("Catalog"));
  AddPdfObject(Objects, c);
  return c;
}

// Call once, after the last page: Kids and Count are fixed from Pages as it stands now.
TIEPDFDictionaryObject* AddPdfPages(TPdfObjects& Objects, std::vector<TIEPDFDictionaryObject*>& Pages) {
  auto* p = new TIEPDFDictionaryObject;
  p->Set("Type", new TIEPDFNameObject("Pages"));
  auto* kids = new TIEPDFArrayObject;
  for (TIEPDFDictionaryObject* pg : Pages) kids->Add(new TIEPDFRefObject(pg->Index));
  p->Set("Kids", kids);
  p->Set("Count", new TIEPDFNumericObject(double(Pages.size())));
  AddPdfObject(Objects, p);
  // The tree has a number only once it is in the list, so the links back from the pages are filled
  // in last.
  for (TIEPDFDictionaryObject* pg : Pages) pg->Set("Parent", new TIEPDFRefObject(p->Index));
  return p;
}

// Resources must already be numbered, as every page refers to the same dictionary, while MediaBox
// is embedded in the page without a number of its own.
void AddPdfPageObject(TPdfObjects& Objects, std::vector<TIEPDFDictionaryObject*>& Pages,
                      TIEPDFDictionaryObject* Resources, int ContentObject, TIEPDFArrayObject* MediaBox) {
  auto* pg = new TIEPDFDictionaryObject;
  pg->Set("Type", new TIEPDFNameObject("Page"));
  pg->Set("Resources", new TIEPDFRefObject(Resources->Index));
  pg->Set("MediaBox", MediaBox);
  pg->Set("Contents", new TIEPDFRefObject(ContentObject));
  AddPdfObject(Objects, pg);
  Pages.push_back(pg);
}

void WritePdfHeader(TStream& Stream) {
  // The binary comment line tells transfer programs that the file is not text.
  WritePdfLine(Stream, "%PDF-1.4");
  WritePdfLine(Stream, "%\xC8\xD2\xF0\xFE");
}

void WritePdfObjects(TStream& Stream, TPdfObjects& Objects) {
  for (auto& o : Objects) {
    // The trailer builds its table from these positions, so this must be noted before the object's
    // first byte goes out.
    o->Position = Stream.Position();
    WritePdfLine(Stream, std::to_string(o->Index) + " 0 obj");
    o->Write(Stream);
    WritePdfText(Stream, "\n");
    WritePdfLine(Stream, "endobj");
  }
}

void WritePdfTrailer(TStream& Stream, TPdfObjects& Objects, int Info) {
  // The position of the table itself, which startxref gives so that a reader can find it from the
  // end of the file.
  const int64_t x = Stream.Position();
  WritePdfLine(Stream, "xref");
  WritePdfLine(Stream, "0 " + std::to_string(Objects.size() + 1));
  WritePdfLine(Stream, "0000000000 65535 f ");
  char entry[32];
  for (auto& o : Objects) {
    // Entries have a fixed size of 20 bytes, so that readers can index into the table: 19
    // characters here, the last a space, plus the line feed. An object at position 15 gives
    // "0000000015 00000 n ".
    std::snprintf(entry, sizeof entry, "%010lld 00000 n ", static_cast<long long>(o->Position));
    WritePdfLine(Stream, entry);
  }
  WritePdfLine(Stream, "trailer");
  WritePdfLine(Stream, "<< /Size " + std::to_string(Objects.size() + 1));
  WritePdfLine(Stream, "/Root 1 0 R");
  WritePdfLine(Stream, "/Info " + std::to_string(Info) + " 0 R");
  WritePdfLine(Stream, ">>");
  WritePdfLine(Stream, "startxref");
  WritePdfLine(Stream, std::to_string(x));
  WritePdfLine(Stream, "%%EOF");
}

// The catalog becomes object 1 and the resources object 2. The catalog has no Pages entry until
// EndPdfDocument, and the XObject dictionary is empty until pages register their images in it.
std::unique_ptr<TPDFWriterContext> BeginPdfDocument(TIOParamsVals&) {
  auto ctx = std::make_unique<TPDFWriterContext>();
  ctx->Catalog = AddPdfCatalog(ctx->Objects);
  auto* res = new TIEPDFDictionaryObject;
  auto* procset = new TIEPDFArrayObject;
  procset->Add(new TIEPDFNameObject("PDF"));
  procset->Add(new TIEPDFNameObject("ImageB"));
  res->Set("ProcSet", procset);
  res->Set("XObject", new TIEPDFDictionaryObject);
  AddPdfObject(ctx->Objects, res);
  ctx->Resources = res;
  return ctx;
}

namespace {

TIEPDFNumericObject* Num(double v) { return new TIEPDFNumericObject(v); }
TIEPDFNameObject* Name(const char* v) { return new TIEPDFNameObject(v); }

// Rows through the TIFF LZW encoder (EarlyChange 1, as /LZWDecode assumes), sharing one state.
class TLzwSink {
public:
  // An encoder set in the parameters wins over the global one, and the built-in one is used when
  // neither is set.
  explicit TLzwSink(TIOParamsVals& p) {
    fn_ = p.TIFF_LZWCompFunc ? p.TIFF_LZWCompFunc : IEGlobalSettings().DefTIFF_LZWCOMPFUNC;
    if (!fn_) fn_ = EncodeTiffLzw;
  }
  // Closes the encoder when an exception kept Finish from being reached. Errors are swallowed
  // because a destructor must not throw.
  ~TLzwSink() {
    if (id_) {
      try {
        fn_(nullptr, 0, &out_, &id_);
      } catch (...) {
      }
    }
  }
  void Row(const uint8_t* d, int n) { fn_(d, n, &out_, &id_); }
  std::vector<uint8_t> Finish() {
    // A call without data ends the stream. Clearing id_ afterwards keeps the destructor from
    // ending it a second time.
    fn_(nullptr, 0, &out_, &id_);
    id_ = nullptr;
    return std::move(out_.Bytes());
  }

private:
  TTIFFLZWCompFunc fn_;
  void* id_ = nullptr;
  TMemoryStream out_;
};

void Report(TProgressRec& pr, int per) {
  if (pr.fOnProgress) pr.fOnProgress(pr.Sender, per);
}

void CcittParams(TIEPDFStreamObject& s, bool g4, int w, int h, std::vector<uint8_t>& data, const TIEBitmap& b,
                 bool& aborting) {
  TMemoryStream ms;
  TCcittEncodeState st;
  bool err = false;
  // The encoder takes 1 as black; the bitmap's 1 (white) thus comes back as 1 through
  // /BlackIs1 true, which /DeviceGray shows as white.
  for (int y = 0; y < h && !err; ++y) {
    if (g4) CcittEncodeG4Row(b.ScanLine(y), w, ms, 1, err, st);
    else CcittEncodeG3Row(b.ScanLine(y), w, ms, 1, err, st);
  }
  // The call with a null row completes the data after the last row. An error here or in the loop
  // only sets aborting; the dictionary is still filled in.
  if (g4) CcittEncodeG4Row(nullptr, w, ms, 1, err, st);
  else CcittEncodeG3Row(nullptr, w, ms, 1, err, st);
  if (err) aborting = true;
  data = std::move(ms.Bytes());
  s.dict.Set("Filter", Name("CCITTFaxDecode"));
  auto* dp = new TIEPDFDictionaryObject;
  // A negative K means purely two-dimensional coding (Group 4), a positive one mixed one- and
  // two-dimensional coding (Group 3).
  dp->Set("K", Num(g4 ? -1 : 1));
  dp->Set("BlackIs1", new TIEPDFBooleanObject(true));
  dp->Set("Columns", Num(w));
  dp->Set("Rows", Num(h));
  dp->Set("EndOfLine", new TIEPDFBooleanObject(false));
  dp->Set("Uncompressed", new TIEPDFBooleanObject(true));
  dp->Set("EncodedByteAlign", new TIEPDFBooleanObject(false));
  // Without an end-of-block pattern to look for, the decoder stops after Rows rows, so that entry
  // has to match the rows encoded.
  dp->Set("EndOfBlock", new TIEPDFBooleanObject(false));
  s.dict.Set("DecodeParms", dp);
}

// The page's rows as they are stored uncompressed (bilevel rows of ceil(width / 8) bytes, or
// red-green-blue rows), written as they are made a batch at a time: the page is never copied
// whole. Progress goes by rows for colour pages.
void SetRawRows(TIEPDFStreamObject& s, const TIEBitmap& b, TProgressRec& pr) {
  const bool bilevel = b.PixelFormat() == ie1g;
  const size_t w = size_t(b.Width()), h = size_t(b.Height());
  // Bilevel rows are rounded up to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes, while 10
  // colour pixels take 30.
  const size_t rl = bilevel ? (w + 7) / 8 : w * 3;
  s.length = uint64_t(rl) * h;
  // The rows are made only when this function is called. It holds the bitmap and the progress
  // record by reference, so both must outlive that call; the sizes are copied because the locals
  // are gone by then.
  s.source = [&b, &pr, bilevel, w, h, rl](TStream& out) {
    // About 256 KB at a time: a colour row of 1000 pixels has 3000 bytes, giving 87 rows. The
    // lower limit of one row keeps the loop advancing when a single row is larger than that.
    const size_t batch = std::max<size_t>(1, (size_t(256) << 10) / rl);
    std::vector<uint8_t> buf(rl * std::min(batch, h));
    for (size_t y0 = 0; y0 < h; y0 += batch) {
      // The last batch may be shorter: 200 rows in batches of 87 go out as 87, 87 and 26.
      const size_t n = std::min(batch, h - y0);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* r = b.ScanLine(int(y0 + i));
        uint8_t* d = buf.data() + i * rl;
        if (bilevel) std::memcpy(d, r, rl);
        else CopySwapping3(r, d, w);
      }
      out.WriteBuffer(buf.data(), int64_t(n * rl));
      if (!bilevel) Report(pr, int(int64_t(y0 + n - 1) * 100 / int64_t(h)));
    }
  };
}

void BilevelImage(TIEPDFStreamObject& s, const TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  const int w = b.Width(), h = b.Height();
  const size_t rl = size_t(w + 7) / 8;
  // The replacement is stored in the caller's parameters and so remains after this call.
  if (p.PDF_Compression == ioPDF_JPEG) p.PDF_Compression = ioPDF_G3FAX2D;  // no bilevel JPEG
  switch (p.PDF_Compression) {
    case ioPDF_RLE: {
      std::vector<uint8_t> rows(rl * size_t(h));
      // Rows are packed without any padding the bitmap keeps between them, and are encoded as one
      // block, so a run may cross from one row into the next.
      for (int y = 0; y < h; ++y) std::memcpy(rows.data() + rl * size_t(y), b.ScanLine(y), rl);
      RunLengthEncode(rows.data(), int64_t(rows.size()), s.data);
      auto* f = new TIEPDFArrayObject;
      f->Add(Name("RunLengthDecode"));
      s.dict.Set("Filter", f);
      break;
    }
    case ioPDF_G4FAX:
    case ioPDF_G3FAX2D: CcittParams(s, p.PDF_Compression == ioPDF_G4FAX, w, h, s.data, b, pr.Aborting); break;
    case ioPDF_LZW: {
      TLzwSink lzw(p);
      for (int y = 0; y < h; ++y) lzw.Row(b.ScanLine(y), int(rl));
      s.data = lzw.Finish();
      s.dict.Set("Filter", Name("LZWDecode"));
      break;
    }
    // Everything else is stored uncompressed, with no Filter entry.
    default: SetRawRows(s, b, pr); break;
  }
  s.dict.Set("ColorSpace", Name("DeviceGray"));
  s.dict.Set("BitsPerComponent", Num(1));
  Report(pr, 100);
}

void ColorImage(TIEPDFStreamObject& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
  const int w = b.Width(), h = b.Height();
  const char* space = "DeviceRGB";
  if (p.PDF_Compression == ioPDF_JPEG) {
    // /DeviceRGB cannot take a CMYK stream: anything but grey is written as YCbCr.
    TMemoryStream js;
    // The encoder decides whether the result is grey, and the colour space must follow its answer:
    // it has to agree with the number of components in the JPEG data.
    const bool gray = EncodeJpegGreyOrYCbCr(js, b, p, pr);
    s.data = std::move(js.Bytes());
    s.dict.Set("Filter", Name("DCTDecode"));
    if (gray) space = "DeviceGray";
  } else {
    std::vector<uint8_t> rgb(size_t(w) * 3);
    // The bitmap stores blue first and the PDF expects red first. One row's buffer is reused, so
    // each row must be encoded before the next is converted.
    auto toRgb = [&](int y) {
      const uint8_t* r = b.ScanLine(y);
      for (size_t x = 0; x < size_t(w); ++x) {
        rgb[x * 3] = r[x * 3 + 2];
        rgb[x * 3 + 1] = r[x * 3 + 1];
        rgb[x * 3 + 2] = r[x * 3];
      }
    };
    if (p.PDF_Compression == ioPDF_LZW) {
      TLzwSink lzw(p);
      for (int y = 0; y < h; ++y) {
        toRgb(y);
        lzw.Row(rgb.data(), w * 3);
        Report(pr, int(int64_t(y) * 100 / h));
      }
      s.data = lzw.Finish();
      s.dict.Set("Filter", Name("LZWDecode"));
    } else {  // run-length and fax have no colour form: uncompressed
      SetRawRows(s, b, pr);
    }
  }
  s.dict.Set("ColorSpace", Name(space));
  s.dict.Set("BitsPerComponent", Num(8));
}

// Local time as fourteen digits, from year to second, behind the "D:" prefix and without a zone
// offset.
std::string PdfDate() {
  char buf[32] = {};
  const std::time_t t = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&t, &tmv);
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmv);
  return std::string("D:") + buf;
}

}  // namespace

namespace {

// A page of the document. Direct: the bitmap (and `converted`, its converted copy) stay as they are
// until the document is written, so uncompressed rows go from them straight into the file when
// the image object is written; otherwise every image's data go into a temporary file now.
void AddPage(TPDFWriterContext* Context, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             TIEBitmap& converted, bool direct) {
  // Checked before anything is added, so a refused page leaves the document as it was.
  if (!Context || Bitmap.IsEmpty()) {
    Progress.Aborting = true;
    return;
  }
  // The result may be the caller's bitmap or the converted copy. The caller supplies the storage
  // for the copy so that it can outlive this function.
  TIEBitmap* b = &PreparePageBitmap(Bitmap, converted, Params);
  const bool bilevel = b->PixelFormat() == ie1g;

  auto* img = new TIEPDFStreamObject;
  AddPdfObject(Context->Objects, img);
  Context->Images.push_back(img);
  if (bilevel) BilevelImage(*img, *b, Params, Progress);
  else ColorImage(*img, *b, Params, Progress);
  // The encoders above have already set their entries; inserting at 0 and 1 puts these two ahead
  // of them.
  img->dict.Insert(0, "Type", Name("XObject"));
  img->dict.Insert(1, "Subtype", Name("Image"));
  img->dict.Set("Width", Num(b->Width()));
  img->dict.Set("Height", Num(b->Height()));
  // When the page is kept for later, rows not yet made must be fetched now, while the bitmap they
  // come from still exists.
  if (!direct) {
    img->CacheFromSource();
    img->FlushToCache();
  }

  // The image is already in the list, so the first page gets 1. The same number forms the name in
  // the content stream and in the resources, and the two must agree.
  const int n = int(Context->Images.size());
  int W, H;
  ScaleToFit(b->Width(), b->Height(), Params.PDF_PaperWidth, Params.PDF_PaperHeight, W, H);
  // An image fills a unit square, which the matrix scales to W by H. PDF measures upwards from the
  // bottom edge, so the offset places the image at the top left: with H = 400 on paper 842 high,
  // it starts at 442.
  const std::string content = "q\n" + std::to_string(W) + " 0 0 " + std::to_string(H) + " 0 " +
                              std::to_string(Params.PDF_PaperHeight - H) + " cm\n/lm" + std::to_string(n) +
                              " Do\nQ";
  auto* cs = new TIEPDFStreamObject(content.data(), content.size());
  AddPdfObject(Context->Objects, cs);
  Context->Contents.push_back(cs);

  // The cast relies on BeginPdfDocument having stored a dictionary under this key.
  auto* xobj = static_cast<TIEPDFDictionaryObject*>(Context->Resources->Get("XObject"));
  xobj->Set("lm" + std::to_string(n), new TIEPDFRefObject(img->Index));

  auto* box = new TIEPDFArrayObject;
  for (double v : {0.0, 0.0, double(Params.PDF_PaperWidth), double(Params.PDF_PaperHeight)}) box->Add(Num(v));
  AddPdfPageObject(Context->Objects, Context->Pages, Context->Resources, cs->Index, box);
}

}  // namespace

// The pixel data is stored before this returns, so the caller may change or free Bitmap between
// pages.
void AddPdfPage(TPDFWriterContext* Context, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap converted;
  AddPage(Context, Bitmap, Params, Progress, converted, false);
}

// Takes over the context, so the objects are freed on return and no page can be added afterwards.
// A null context writes nothing.
void EndPdfDocument(std::unique_ptr<TPDFWriterContext> Context, TStream& Stream, TIOParamsVals& Params,
                    TProgressRec& Progress) {
  if (!Context) return;
  TIEPDFDictionaryObject* pages = AddPdfPages(Context->Objects, Context->Pages);
  // The catalog can still be completed although it is object 1, because no object has been written
  // yet.
  Context->Catalog->Set("Pages", new TIEPDFRefObject(pages->Index));
  auto* info = new TIEPDFDictionaryObject;
  const std::pair<const char*, const std::string*> texts[] = {
      {"Title", &Params.PDF_Title},       {"Author", &Params.PDF_Author},   {"Subject", &Params.PDF_Subject},
      {"Keywords", &Params.PDF_Keywords}, {"Creator", &Params.PDF_Creator}, {"Producer", &Params.PDF_Producer}};
  // Empty texts are left out rather than written as empty strings.
  for (auto& t : texts)
    if (!t.second->empty()) info->Set(t.first, new TIEPDFStringObject(*t.second));
  info->Set("CreationDate", new TIEPDFStringObject(PdfDate()));
  AddPdfObject(Context->Objects, info);
  // Only stream errors become an aborted save; other exceptions pass to the caller. What was
  // written before the error stays in the stream.
  try {
    WritePdfHeader(Stream);
    WritePdfObjects(Stream, Context->Objects);
    WritePdfTrailer(Stream, Context->Objects, info->Index);
  } catch (const EStreamError&) {
    Progress.Aborting = true;  // a full disk is a failed save, not a finished document
  }
}

void EncodePdfStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  // One page: its rows go from the bitmap into the file as the document is written, as the
  // PostScript writer does, with the same bytes as a page kept for later.
  TIEBitmap converted;
  auto ctx = BeginPdfDocument(Params);
  AddPage(ctx.get(), Bitmap, Params, Progress, converted, true);
  EndPdfDocument(std::move(ctx), Stream, Params, Progress);
}

// ---- page counter -------------------------------------------------------------------------

namespace {

// Tells whether a name or number ends at c, so that a longer name beginning with "/Pages" is not
// taken for it.
bool IsPdfDelimiter(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0' || std::strchr("()<>[]{}/%", c);
}

// The count of a "<<" .. ">>" span that is the root page tree, or -1.
int RootCount(const std::string& span) {
  const size_t c = span.find("/Count ");
  // A node with a parent is not the root, so its count would cover only a part of the document.
  // The result -1 lets the scan go on, while 0 or more ends it.
  if (c == std::string::npos || span.find("/Parent") != std::string::npos) return -1;
  // A span can hold several /Type keys, so each is tried until one has the value /Pages, with or
  // without white space between key and value.
  size_t t = span.find("/Type");
  bool pages = false;
  while (t != std::string::npos && !pages) {
    size_t k = t + 5;
    while (k < span.size() && (span[k] == ' ' || span[k] == '\n' || span[k] == '\r')) ++k;
    pages = span.compare(k, 6, "/Pages") == 0 && (k + 6 >= span.size() || IsPdfDelimiter(span[k + 6]));
    t = span.find("/Type", t + 5);
  }
  if (!pages) return -1;
  // The number ends at any white space or delimiter: our own writer ends it with a line feed.
  size_t k = c + 7;
  int64_t v = 0;
  size_t digits = 0;
  while (k < span.size() && span[k] >= '0' && span[k] <= '9' && digits < 10) v = v * 10 + (span[k++] - '0'), ++digits;
  // At most ten digits are read, which cannot overflow 64 bits. An eleventh digit is not a
  // delimiter, so such a number gives 0, as does one above INT32_MAX; "/Count 12" followed by a
  // line feed gives 12.
  if (digits == 0 || (k < span.size() && !IsPdfDelimiter(span[k])) || v > INT32_MAX) return 0;
  return int(v);
}

}  // namespace

// Scans from the current position and takes the first span that RootCount accepts. The result is 0
// when none is found.
int GetPdfPageCountStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  int result = 0;
  {
  TIEBufferedReadStream in(Stream, 8192, true);
  // A root page tree is a few hundred bytes; longer spans (image data) are skipped.
  constexpr size_t kMaxSpan = 1 << 16;
  std::string span;
  bool inside = false, overflow = false;
  char prev = 0;
  char buf[8192];
  bool done = false;
  for (int64_t n; !done && (n = in.Read(buf, sizeof buf)) > 0;) {
    for (int64_t i = 0; i < n && !done; ++i) {
      const char ch = buf[i];
      if (!inside) {
        // prev is kept from one buffer to the next, so a pair of brackets split between two reads
        // is still recognised. It is cleared after each pair so that no bracket counts twice.
        if (prev == '<' && ch == '<') {
          inside = true;
          overflow = false;
          span.clear();
          prev = 0;
          continue;
        }
      } else if (prev == '>' && ch == '>') {
        inside = false;
        if (!overflow) {
          // The first '>' of the closing pair was appended before the second was seen. Since prev
          // was cleared at the opening, the span holds at least that character here.
          span.pop_back();
          const int c = RootCount(span);
          if (c >= 0) result = c, done = true;
        }
        prev = 0;
        continue;
      } else if (!overflow) {
        span += ch;
        // From here on the text is no longer collected, but the scan still looks for the closing
        // pair so that it can leave the span.
        if (span.size() > kMaxSpan) overflow = true;
      }
      prev = ch;
    }
  }
  }  // the buffered reader leaves the source where it read to
  // Done after the reader's scope has ended, so that its own repositioning cannot override this.
  Stream.SetPosition(start);
  return result;
}

// A file that cannot be opened or read gives 0, the same as one without a usable page tree.
int GetPdfPageCount(const std::filesystem::path& FileName) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead);
    return GetPdfPageCountStream(f);
  } catch (const std::exception&) {
    return 0;
  }
}

namespace {

// Begin and Add leave the stream alone; the whole file is written in End. End also gives the
// context away, so a later Add sets Aborting and a second End does nothing.
class TPdfDocumentWriter : public TMIODocumentWriter {
public:
  void Begin(TStream&, TIOParamsVals& FirstParams, int, TProgressRec&) override { ctx_ = BeginPdfDocument(FirstParams); }
  void Add(TStream&, TIEBitmap& Bitmap, TIOParamsVals& Params, int, TProgressRec& Progress) override {
    AddPdfPage(ctx_.get(), Bitmap, Params, Progress);
  }
  void End(TStream& Stream, TIOParamsVals& DocumentParams, TProgressRec& Progress) override {
    EndPdfDocument(std::move(ctx_), Stream, DocumentParams, Progress);
  }

private:
  std::unique_ptr<TPDFWriterContext> ctx_;
};

}  // namespace

const TIEFormatModule& PdfFormatModule() {
  // Built at compile time and shared by all callers. Only counting and writing are filled in; the
  // reading fields keep their defaults.
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioPDF;
    d.FrameCount = GetPdfPageCount;
    d.Write = EncodePdfStream;
    d.Pages.Writer = []() -> std::unique_ptr<TMIODocumentWriter> { return std::make_unique<TPdfDocumentWriter>(); };
    return d;
  }();
  return m;
}
