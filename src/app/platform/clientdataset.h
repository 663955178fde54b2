#pragma once
// An in-memory table of string fields with a cursor, filters, look-ups and the XML data-packet
// file ("DATAPACKET" version "2.0"), as the collections store uses it.
//
// Text is UTF-8 here. The file is written in Windows-1252 bytes with no encoding declaration;
// characters Windows-1252 cannot hold are written as numeric character references so that no
// file name is ever mangled. It is read as UTF-8 when its bytes are valid UTF-8, else as
// Windows-1252. Files are written without a change log (the rows are the current records);
// files that carry one are read back to their current records.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TFieldDef {
  std::string Name;
  int Size = 0;                     // characters; longer values are kept whole, never cut
  std::string DataType = "string";  // the "fieldtype" of the file
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

using TLocateOptions = unsigned;
constexpr TLocateOptions loCaseInsensitive = 1;

enum class TLoadResult {
  Loaded,
  Missing,  // no file, or a file with nothing in it
  Damaged,  // unreadable, or not a data packet; a copy was kept beside it (see LoadFromFile)
};

class TClientDataSet;

// A field of the current record (or of the record being edited or appended).
class TField {
public:
  std::string AsString() const;
  void SetAsString(const std::string& value);  // only while editing or appending
  bool IsNull() const { return AsString().empty(); }
  const std::string& FieldName() const;

private:
  friend class TClientDataSet;
  TField(TClientDataSet* ds, size_t index) : ds_(ds), index_(index) {}
  TClientDataSet* ds_;
  size_t index_;
};

class TClientDataSet {
public:
  TClientDataSet();
  ~TClientDataSet();
  TClientDataSet(const TClientDataSet&) = delete;
  TClientDataSet& operator=(const TClientDataSet&) = delete;

  std::vector<TFieldDef> FieldDefs;  // used by CreateDataSet; set by LoadFromFile
  std::filesystem::path FileName;

  // An empty table with the fields of FieldDefs, opened.
  void CreateDataSet();
  void Close();
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  TDataSetState State() const { return state_; }

  // Loads the file (FileName when none is given) and opens the table on success. A missing or
  // empty file, or one that is not a readable data packet, leaves the table closed and empty.
  // A damaged file is first copied to "<name>.damaged-<time>" in its folder, so that saving a new
  // store over it never loses what it held.
  TLoadResult LoadFromFile(const std::filesystem::path& file = {});
  // Saves atomically (temporary file + rename); false when the file could not be written, in which
  // case the old file is left as it was.
  bool SaveToFile(const std::filesystem::path& file = {});
  // The bytes SaveToFile writes.
  std::string SaveToString();
  // Takes a copy of another table's fields and records (its posted data); opens this table.
  void AssignData(const TClientDataSet& source);

  void First();
  void Next();
  void Last();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  int RecordCount() const;  // records that pass the filter

  void Append();
  void Edit();
  void Post();
  void Cancel();
  void Delete();  // the current record; the cursor moves to the next one
  TField FieldByName(const std::string& name);

  // Moves to the first record (in index order, under the filter) whose fields, named in keyFields
  // and separated by ";", equal the values; false and no move when there is none.
  bool Locate(const std::string& keyFields, const std::vector<std::string>& keyValues, TLocateOptions options);

  // Filter expressions: a comparison "Field = 'text'" or "Field LIKE 'pattern'" (% any run of
  // characters, _ one character), the field name optionally in brackets, optionally in
  // parentheses and preceded by "not"; apostrophes inside the text are doubled. Comparisons are
  // case-sensitive. A text that is not such an expression raises EDatabaseError when applied.
  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& filter);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool filtered);

  // Records are visited in the order of these fields (";"-separated, compared byte-wise), ties in
  // insertion order; empty for insertion order.
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& names);

  struct Record;
  struct FilterExpr;

private:
  friend class TField;
  size_t FieldIndex(const std::string& name) const;
  void CheckActive() const;
  void CheckBrowseMode();
  void RebuildView(const Record* keep);
  bool Matches(const Record& r) const;
  bool IndexLess(const Record& a, const Record& b) const;
  std::string& Value(size_t field);
  const std::string* CurrentValue(size_t field) const;

  TDataSetState state_ = TDataSetState::dsInactive;
  std::vector<TFieldDef> fields_;  // the fields of the open table; FieldDefs may change meanwhile
  std::vector<std::unique_ptr<Record>> records_;  // insertion order, as written to the file
  std::vector<Record*> view_;                     // index order, filtered
  size_t cursor_ = 0;
  bool eof_ = true, bof_ = true;
  std::unique_ptr<Record> buffer_;  // the record being edited or appended
  std::string filter_;
  bool filtered_ = false;
  std::unique_ptr<FilterExpr> filterExpr_;
  std::string indexFieldNames_;
  std::vector<size_t> indexFields_;
  std::vector<std::pair<std::string, std::string>> params_;  // other PARAMS attributes of a loaded file
};
