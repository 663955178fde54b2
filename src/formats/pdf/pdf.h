#pragma once
// PDF 1.4 documents holding one raster image per page (write only), the small object model
// they are built from, and a page counter for PDF files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/format_module.h"

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TProgressRec;

// Every object writes its own syntax. Writes go through TStream::WriteBuffer (a short write
// raises EWriteError, which EndPdfDocument turns into Aborting).
class TIEPDFObject {
public:
  virtual ~TIEPDFObject() = default;
  virtual void Write(TStream& Stream) = 0;
  int Index = 0;         // object number once in the document's object list
  int64_t Position = 0;  // offset of its "obj" line once written
  bool DontFree = false;  // containers do not own it
};

class TIEPDFRefObject : public TIEPDFObject {
public:
  explicit TIEPDFRefObject(int n) : ObjectNumber(n) {}
  void Write(TStream& Stream) override;
  int ObjectNumber = 0, GenerationNumber = 0;
};

class TIEPDFNumericObject : public TIEPDFObject {
public:
  explicit TIEPDFNumericObject(double v) : Value(v) {}
  void Write(TStream& Stream) override;
  double Value = 0;
};

class TIEPDFBooleanObject : public TIEPDFObject {
public:
  explicit TIEPDFBooleanObject(bool v) : Value(v) {}
  void Write(TStream& Stream) override;
  bool Value = false;
};

// A text string: ASCII text in parentheses with escapes; anything else as UTF-16BE with a BOM
// (PDF text strings are PDFDocEncoding or UTF-16BE; the record's bytes are UTF-8 or
// Windows-1252).
class TIEPDFStringObject : public TIEPDFObject {
public:
  explicit TIEPDFStringObject(std::string v) : Value(std::move(v)) {}
  void Write(TStream& Stream) override;
  std::string Value;
};

class TIEPDFNameObject : public TIEPDFObject {
public:
  explicit TIEPDFNameObject(std::string v) : Value(std::move(v)) {}
  void Write(TStream& Stream) override;
  std::string Value;
};

// Owned items unless an item says DontFree (then the document's list owns it).
class TIEPDFArrayObject : public TIEPDFObject {
public:
  ~TIEPDFArrayObject() override;
  void Write(TStream& Stream) override;
  void Add(TIEPDFObject* o) { Items.push_back(o); }
  std::vector<TIEPDFObject*> Items;
};

class TIEPDFDictionaryObject : public TIEPDFObject {
public:
  ~TIEPDFDictionaryObject() override;
  void Write(TStream& Stream) override;
  // Appends (or replaces in place) key -> value; Insert puts a new key at position i.
  void Set(const std::string& Key, TIEPDFObject* Value);
  void Insert(size_t i, const std::string& Key, TIEPDFObject* Value);
  TIEPDFObject* Get(const std::string& Key) const;
  std::vector<std::pair<std::string, TIEPDFObject*>> items;
};

class TIEPDFStreamObject : public TIEPDFObject {
public:
  TIEPDFStreamObject();  // Create: empty, with "Length" 0
  TIEPDFStreamObject(const void* data, size_t length);  // CreateCopy
  ~TIEPDFStreamObject() override;
  void Write(TStream& Stream) override;
  // Moves the data into an anonymous temporary file, so pages do not pile up in memory.
  void FlushToCache();
  // Runs `source` (which writes exactly `length` bytes) into the temporary file: the data are
  // never held in memory whole (in memory after all when no temporary file can be made).
  void CacheFromSource();
  std::vector<uint8_t> data;
  uint64_t length = 0;
  // When set (and not yet cached), the data are this function's output, `length` bytes, written
  // straight into the document as the object is written (a short count fails the write).
  std::function<void(TStream&)> source;
  TIEPDFDictionaryObject dict;
  std::FILE* cache = nullptr;
};

struct TPDFWriterContext {
  std::vector<std::unique_ptr<TIEPDFObject>> Objects;  // every indirect object, numbered from 1
  std::vector<TIEPDFDictionaryObject*> Pages;
  std::vector<TIEPDFStreamObject*> Images;
  std::vector<TIEPDFStreamObject*> Contents;
  TIEPDFDictionaryObject* Resources = nullptr;
  TIEPDFDictionaryObject* Catalog = nullptr;
};

std::unique_ptr<TPDFWriterContext> BeginPdfDocument(TIOParamsVals& Params);
// Adds a page of Bitmap (ie1g bilevel; anything else as 24-bit colour). A bilevel page asked
// for as JPEG is changed to ioPDF_G3FAX2D in Params.
void AddPdfPage(TPDFWriterContext* Context, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);
// Writes the whole document (information from Params) at the stream's position; null does nothing.
void EndPdfDocument(std::unique_ptr<TPDFWriterContext> Context, TStream& Stream, TIOParamsVals& Params,
                    TProgressRec& Progress);
void EncodePdfStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress);

void AddPdfObject(std::vector<std::unique_ptr<TIEPDFObject>>& Objects, TIEPDFObject* Object);
TIEPDFDictionaryObject* AddPdfCatalog(std::vector<std::unique_ptr<TIEPDFObject>>& Objects);
TIEPDFDictionaryObject* AddPdfPages(std::vector<std::unique_ptr<TIEPDFObject>>& Objects,
                                    std::vector<TIEPDFDictionaryObject*>& Pages);
void AddPdfPageObject(std::vector<std::unique_ptr<TIEPDFObject>>& Objects, std::vector<TIEPDFDictionaryObject*>& Pages,
                      TIEPDFDictionaryObject* Resources, int ContentObject, TIEPDFArrayObject* MediaBox);
void WritePdfHeader(TStream& Stream);
void WritePdfObjects(TStream& Stream, std::vector<std::unique_ptr<TIEPDFObject>>& Objects);
void WritePdfTrailer(TStream& Stream, std::vector<std::unique_ptr<TIEPDFObject>>& Objects, int Info);
void WritePdfText(TStream& Stream, const std::string& Text);
void WritePdfLine(TStream& Stream, const std::string& Text);

// The page count of the root page tree ("/Type /Pages" with "/Count n" and no "/Parent");
// 0 when none is found (object-stream PDFs keep it compressed: 0 too).
int GetPdfPageCountStream(TStream& Stream);
int GetPdfPageCount(const std::filesystem::path& FileName);

const TIEFormatModule& PdfFormatModule();
