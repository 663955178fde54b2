/*
 * Holds a table of text records in memory, loads and saves it as an XML data packet, and shows it
 * through a filtered, sorted view with one cursor. records_ owns the records, while view_ holds
 * plain pointers to those that pass the filter, in index order, so view_ must be renewed when the
 * filter, the index or a record changes. Edits go into buffer_, which Post moves into the table
 * and Cancel drops. A load decodes the bytes, parses them into a Packet, folds changed rows into
 * current records and then applies index and filter again. Moving, searching and saving to a
 * string post an open edit first.
 */
#include "app/platform/clientdataset.h"

#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "app/platform/inifile.h"
#include "platform/textutil.h"

namespace fs = std::filesystem;

// One value per field, in the order of fields_, so a field's index is valid in each record.
struct TClientDataSet::Record {
  std::vector<std::string> values;
};

// One parsed condition. field is an index into fields_, so the expression belongs to one set of
// fields and has to be parsed again for another.
struct TClientDataSet::FilterExpr {
  bool negate = false;
  bool like = false;
  size_t field = 0;
  std::u32string pattern;  // LIKE
  std::string text;        // =
};

namespace {

std::u32string ToU32(const std::string& s) { return QString::fromStdString(s).toStdU32String(); }

// LIKE with % (any run) and _ (one character), by code point.
bool LikeMatch(const std::u32string& s, const std::u32string& p) {
  // Runs through both strings once and remembers the latest % only. For "abcb" like "%b" the b at
  // 1 matches first, the c fails, the % takes in more, and the b at 3 then ends both strings
  // together.
  size_t si = 0, pi = 0, starP = std::u32string::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == U'_' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == U'%') {
      starP = pi++;
      starS = si;
    } else if (starP != std::u32string::npos) {
      // On a mismatch the latest % swallows one more character and matching resumes right after
      // it.
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'%') ++pi;
  // The text is used up here, so what is left of the pattern may only be % signs, which match
  // nothing.
  return pi == p.size();
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// "Name; Folder" gives "Name" and "Folder": blanks around a name are cut and empty parts are
// dropped.
std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last part sets start to size + 1, which ends the loop; an empty string runs it once and
  // yields nothing.
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string n = names.substr(start, end - start);
    const size_t b = n.find_first_not_of(' '), e = n.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(n.substr(b, e - b + 1));
    start = end + 1;
  }
  return out;
}

// --- filter parsing -------------------------------------------------------------------------

class FilterParser {
public:
  // Only a reference to the text is kept, so the string must outlive the parser.
  explicit FilterParser(const std::string& s) : s_(s) {}

  // [not] ( expr ) | [not] field op 'text'
  bool Parse(bool& negate, std::string& field, bool& like, std::string& text) {
    // Reads exactly one condition. "not (Name like 'a%')" gives negate true, field Name, like true
    // and text a%. On false the output arguments may be partly filled and must not be used.
    negate = false;
    int parens = 0;
    for (;;) {
      Skip();
      if (Keyword("not")) {
        // Each "not" flips the sign, so two of them cancel out.
        negate = !negate;
        continue;
      }
      if (Peek() == '(') {
        ++pos_;
        ++parens;
        continue;
      }
      break;
    }
    Skip();
    // Brackets admit names with blanks or signs; a bare name ends at the first character that is
    // no letter, digit or underscore.
    if (Peek() == '[') {
      const size_t close = s_.find(']', pos_);
      if (close == std::string::npos) return false;
      field = s_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      const size_t start = pos_;
      while (pos_ < s_.size() && (std::isalnum(uint8_t(s_[pos_])) || s_[pos_] == '_')) ++pos_;
      field = s_.substr(start, pos_ - start);
    }
    if (field.empty()) return false;
    Skip();
    if (Peek() == '=') {
      ++pos_;
      like = false;
    } else if (Keyword("like")) {
      like = true;
    } else {
      return false;
    }
    Skip();
    if (Peek() != '\'') return false;
    ++pos_;
    text.clear();
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '\'') {
        // A doubled quote stands for one quote in the text: 'it''s' gives it's. A single one ends
        // the text.
        if (Peek() == '\'') {
          text += '\'';
          ++pos_;
          continue;
        }
        break;
      }
      text += c;
    }
    // Each parenthesis opened before the field must be closed after the text, and nothing but
    // blanks may follow.
    for (; parens > 0; --parens) {
      Skip();
      if (Peek() != ')') return false;
      ++pos_;
    }
    Skip();
    return pos_ == s_.size();
  }

private:
  // Gives a zero character at the end, so callers can compare without checking the length.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void Skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Expects kw in lower case and ignores the case of the text. The word must end there, so a field
  // called "notes" is not taken for "not"; the position moves only on a match.
  bool Keyword(const char* kw) {
    const size_t n = std::char_traits<char>::length(kw);
    if (pos_ + n > s_.size()) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(uint8_t(s_[pos_ + i])) != kw[i]) return false;
    const char after = pos_ + n < s_.size() ? s_[pos_ + n] : ' ';
    if (std::isalnum(uint8_t(after)) || after == '_') return false;
    pos_ += n;
    return true;
  }
  const std::string& s_;
  size_t pos_ = 0;
};

// --- XML writing ----------------------------------------------------------------------------

bool InCp1252(char32_t c, std::string& byte) {
  if (c < 0x80) return false;
  std::string utf8 = QString::fromUcs4(&c, 1).toStdString();
  // The byte must also convert back to the same character, so a mere substitute does not count as
  // a match.
  byte = Utf8ToCp1252(utf8);
  return byte.size() == 1 && Cp1252ToUtf8(byte) == utf8;
}

// Decimal reference, filled up with zeros: Ref(1, 3) gives "&#001;".
std::string Ref(char32_t c, int minDigits) {
  std::string n = std::to_string(uint32_t(c));
  while (int(n.size()) < minDigits) n.insert(n.begin(), '0');
  return "&#" + n + ";";
}

// Attribute text: the fixed escapes of the format, Windows-1252 bytes where they exist, character
// references for the rest (or for every non-ASCII character when asciiOnly).
std::string EscapeAttr(const std::string& utf8, bool asciiOnly) {
  std::string out;
  for (char32_t c : ToU32(utf8)) {
    // Tabs and line breaks need references because an XML reader turns the plain characters in an
    // attribute into blanks.
    switch (c) {
      case U'\t': out += "&#009;"; continue;
      case U'\n': out += "&#010;"; continue;
      case U'\r': out += "&#013;"; continue;
      case U'"': out += "&quot;"; continue;
      case U'&': out += "&amp;"; continue;
      case U'\'': out += "&apos;"; continue;
      case U'<': out += "&lt;"; continue;
      case U'>': out += "&gt;"; continue;
      case U'\\': out += "&#092;"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += Ref(c, 3);
    } else if (c < 0x80) {
      out += char(c);
    } else {
      std::string byte;
      // The euro sign, for example, becomes one byte here, but "&#8364;" when asciiOnly is set.
      if (!asciiOnly && InCp1252(c, byte)) out += byte;
      else out += Ref(c, 0);
    }
  }
  return out;
}

bool IsNameChar(char c) { return std::isalnum(uint8_t(c)) || c == '_' || c == '-' || c == '.' || c == ':'; }

bool IsAsciiName(const std::string& s) {
  // An XML name may not begin with a digit, a minus or a dot.
  if (s.empty() || std::isdigit(uint8_t(s[0])) || s[0] == '-' || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(), IsNameChar);
}

// Field names become attribute names of the rows: a blank, one of ! # $ % ( ) * ? or anything else
// an attribute name cannot hold turns into "_", and the full name goes into "fieldname".
std::string AttrName(const std::string& name) {
  // Examples: "My Notes" becomes "My_Notes" and "2nd" becomes "_2nd".
  std::string a = name;
  for (char& c : a)
    if (!IsNameChar(c)) c = '_';
  if (a.empty() || !IsAsciiName(a)) a.insert(a.begin(), '_');
  return a;
}

// When the attribute name differs, the real name must be written as well or a reload would rename
// the field.
bool NeedsFieldnameAttr(const std::string& name) { return AttrName(name) != name; }

// --- XML reading ----------------------------------------------------------------------------

// XML 1.0 cannot carry these characters even as references, but a file name may hold them. The
// writer writes them as references; the reader swaps such references for private-use characters
// before parsing and back afterwards.
constexpr char16_t kPrivateBase = 0xE000;
// Tab, line feed and carriage return are left out since XML does allow them as references.
bool Unrepresentable(uint32_t c) {
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}
// Codes below 0x20 map to 0xE000 plus the code, so 1 becomes 0xE001; 0xFFFE and 0xFFFF follow as
// 0xE020 and 0xE021. UnprotectValue must mirror this.
char16_t ToPrivate(uint32_t c) { return c < 0x20 ? char16_t(kPrivateBase + c) : char16_t(kPrivateBase + 0x20 + (c - 0xFFFE)); }

QString ProtectRefs(const QString& text, bool& usedPrivate) {
  // Text that already holds a character of the swap range is returned unchanged with usedPrivate
  // false, because swapped and genuine characters could not be told apart afterwards.
  usedPrivate = false;
  for (QChar ch : text)
    if (ch.unicode() >= kPrivateBase && ch.unicode() <= kPrivateBase + 0x21) return text;  // leave it to the parser
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    if (text[i] == u'&' && i + 2 < text.size() && text[i + 1] == u'#') {
      qsizetype j = i + 2;
      const bool hex = text[j] == u'x';
      if (hex) ++j;
      uint32_t v = 0;
      qsizetype digits = 0;
      while (j < text.size() && digits < 10) {
        const char16_t d = text[j].unicode();
        int dv = -1;
        if (d >= u'0' && d <= u'9') dv = d - u'0';
        else if (hex && d >= u'a' && d <= u'f') dv = d - u'a' + 10;
        else if (hex && d >= u'A' && d <= u'F') dv = d - u'A' + 10;
        if (dv < 0) break;
        v = v * (hex ? 16 : 10) + uint32_t(dv);
        ++j;
        ++digits;
      }
      // Only a complete reference to a character XML refuses is swapped; anything else is copied
      // on for the parser to judge.
      if (digits > 0 && j < text.size() && text[j] == u';' && Unrepresentable(v)) {
        out += QChar(ToPrivate(v));
        usedPrivate = true;
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string UnprotectValue(const QString& v, bool usedPrivate) {
  // Without a swap the value stays as it is, so genuine private-use characters survive.
  if (!usedPrivate) return v.toStdString();
  QString out;
  out.reserve(v.size());
  for (QChar ch : v) {
    const char16_t u = ch.unicode();
    if (u >= kPrivateBase && u < kPrivateBase + 0x20) out += QChar(char16_t(u - kPrivateBase));
    else if (u == kPrivateBase + 0x20 || u == kPrivateBase + 0x21) out += QChar(char16_t(0xFFFE + (u - kPrivateBase - 0x20)));
    else out += ch;
  }
  return out.toStdString();
}

// A row as the file has it. An attribute missing from attrs means "not given", which differs from
// empty when a changed row is laid over its original.
struct PacketRow {
  int state = 0;
  std::map<std::string, std::string> attrs;  // by attrname
};

// fields and attrNames run in parallel: entry i of one belongs to entry i of the other. changeLog
// is the flat list of numbers.
struct Packet {
  std::vector<TFieldDef> fields;
  std::vector<std::string> attrNames;
  std::vector<PacketRow> rows;
  std::vector<long long> changeLog;
  std::vector<std::pair<std::string, std::string>> params;
};

// Fills p while reading, so its content counts only when the result is true. Elements at places it
// does not know are passed over.
bool ParsePacket(const QString& text, Packet& p) {
  bool usedPrivate = false;
  QXmlStreamReader xml(ProtectRefs(text, usedPrivate));
  bool sawRoot = false, sawFields = false;
  std::vector<QString> path;
  while (!xml.atEnd()) {
    const auto tok = xml.readNext();
    if (tok == QXmlStreamReader::DTD) return false;  // no entity games in a data file
    if (tok == QXmlStreamReader::EndElement) {
      if (!path.empty()) path.pop_back();
      continue;
    }
    if (tok != QXmlStreamReader::StartElement) continue;
    const QString name = xml.name().toString();
    // Pushed before the tests, so the path includes the element itself: DATAPACKET has depth 1,
    // ROW depth 3 and FIELD depth 4.
    path.push_back(name);
    const auto attrs = xml.attributes();
    auto attr = [&](const char* n) { return UnprotectValue(attrs.value(QLatin1String(n)).toString(), usedPrivate); };
    if (path.size() == 1) {
      if (name != u"DATAPACKET") return false;
      sawRoot = true;
    } else if (path.size() == 4 && path[1] == u"METADATA" && path[2] == u"FIELDS" && name == u"FIELD") {
      TFieldDef f;
      const std::string attrname = attr("attrname");
      if (!IsAsciiName(attrname)) return false;
      // The real name is used where the file gives one; rows are still matched by attrname.
      f.Name = attrs.hasAttribute(QLatin1String("fieldname")) ? attr("fieldname") : attrname;
      f.DataType = attr("fieldtype");
      if (f.DataType.empty()) f.DataType = "string";
      f.Size = std::max(0, StrToIntDef(attr("WIDTH"), 0));
      // Two fields with one attribute name could not be told apart in the rows, so the file is
      // refused.
      if (std::find(p.attrNames.begin(), p.attrNames.end(), attrname) != p.attrNames.end()) return false;
      p.fields.push_back(std::move(f));
      p.attrNames.push_back(attrname);
      sawFields = true;
    } else if (path.size() == 3 && path[1] == u"METADATA" && name == u"PARAMS") {
      for (const auto& a : attrs) {
        const std::string an = a.name().toString().toStdString();
        const std::string av = UnprotectValue(a.value().toString(), usedPrivate);
        if (an == "CHANGE_LOG") {
          const QStringList parts = QString::fromStdString(av).split(u' ', Qt::SkipEmptyParts);
          for (const QString& s : parts) {
            bool ok = false;
            const long long v = s.toLongLong(&ok);
            // A part that is no number is kept as -1 so the triples after it stay in step;
            // CurrentRecords skips such a row number.
            p.changeLog.push_back(ok ? v : -1);
          }
        } else if (an != "DATASET_DELTA" && IsAsciiName(an)) {
          // Other parameters are kept for the next save. The change log is not, since the saved
          // rows are already the current ones.
          p.params.emplace_back(an, av);
        }
      }
    } else if (path.size() == 3 && path[1] == u"ROWDATA" && name == u"ROW") {
      PacketRow row;
      for (const auto& a : attrs) {
        const std::string an = a.name().toString().toStdString();
        if (an == "RowState") row.state = StrToIntDef(a.value().toString().toStdString(), 0);
        else row.attrs[an] = UnprotectValue(a.value().toString(), usedPrivate);
      }
      p.rows.push_back(std::move(row));
    }
  }
  // At least one field is required, but rows are not: a packet without them is an empty table.
  return !xml.hasError() && sawRoot && sawFields;
}

// Row-state bits of the format: the original of a changed row, deleted, inserted, modified.
constexpr int kOriginal = 1, kDeleted = 2, kModified = 8;

// The current records of a packet: rows replaced by a later version or deleted drop out, and a
// modified version (which may carry only the changed fields) takes its original's place.
std::vector<std::vector<std::string>> CurrentRecords(const Packet& p) {
  // Example: row 1 holds Name=a, Notes=x and row 2, state 8, holds only Notes=y. The log "2 1 8"
  // links them, and the result is one record, a and y, at the place of row 1.
  const size_t n = p.rows.size();
  std::vector<std::optional<size_t>> prev(n), next(n);
  auto link = [&](size_t row, size_t original) {
    // A link runs only forward, and a row has at most one predecessor and one successor. The rows
    // thus form separate chains, and the walk below comes to an end.
    if (original < row && !next[original] && !prev[row]) {
      next[original] = row;
      prev[row] = original;
    }
  };
  // The log holds triples: row number, the row it replaces (0 for none), state; numbers from 1.
  for (size_t t = 0; t + 2 < p.changeLog.size(); t += 3) {
    const long long row = p.changeLog[t], original = p.changeLog[t + 1];
    // The range is checked before the numbers serve as indexes; the log counts from 1, the vector
    // from 0.
    if (row >= 1 && original >= 1 && size_t(row) <= n && size_t(original) <= n &&
        (p.rows[size_t(row) - 1].state & kModified))
      link(size_t(row) - 1, size_t(original) - 1);
  }
  // A modified row the log does not link replaces the nearest earlier unreplaced original.
  for (size_t i = 0; i < n; ++i) {
    if (!(p.rows[i].state & kModified) || prev[i]) continue;
    // Searches backwards from the row before i, so the closest free original wins.
    for (size_t j = i; j-- > 0;)
      if ((p.rows[j].state & kOriginal) && !next[j]) {
        link(i, j);
        break;
      }
  }
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < n; ++i) {
    if (prev[i]) continue;  // reached through its original
    // A field that no version mentions stays empty.
    std::vector<std::string> values(p.fields.size());
    size_t v = i;
    for (;;) {
      for (size_t f = 0; f < p.fields.size(); ++f) {
        const auto it = p.rows[v].attrs.find(p.attrNames[f]);
        // A later version overwrites only the fields it carries, even with an empty value; the
        // others keep the older text.
        if (it != p.rows[v].attrs.end()) values[f] = it->second;
      }
      if (!next[v]) break;
      v = *next[v];
    }
    // Only the last version decides; a record is never dropped on the word of an older one.
    if (p.rows[v].state & kDeleted) continue;
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace

// --- TField ---------------------------------------------------------------------------------

std::string TField::AsString() const {
  // With no current record the result is empty, just as for an empty value.
  const std::string* v = ds_->CurrentValue(index_);
  return v ? *v : std::string();
}

// Writes to the edit buffer, so Edit or Append must come first; otherwise Value throws.
void TField::SetAsString(const std::string& value) { ds_->Value(index_) = value; }

const std::string& TField::FieldName() const { return ds_->fields_[index_].Name; }

// --- TClientDataSet -------------------------------------------------------------------------

TClientDataSet::TClientDataSet() = default;
TClientDataSet::~TClientDataSet() = default;

void TClientDataSet::CreateDataSet() {
  if (FieldDefs.empty()) throw EDatabaseError("Missing data provider or data packet");
  // Names are compared without regard to case because FieldIndex looks them up that way and would
  // find only the first of two.
  for (size_t i = 0; i < FieldDefs.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (EqualsNoCase(FieldDefs[i].Name, FieldDefs[j].Name))
        throw EDatabaseError("Duplicate field name '" + FieldDefs[i].Name + "'");
  fields_ = FieldDefs;
  records_.clear();
  params_.clear();
  buffer_.reset();
  // The state is set before index and filter, since both look up field names only in an open
  // dataset.
  state_ = TDataSetState::dsBrowse;
  SetIndexFieldNames(indexFieldNames_);
  SetFiltered(filtered_);
  RebuildView(nullptr);
}

// Drops an open edit without posting it. FieldDefs, the index names and the filter text remain, so
// a later load can apply them again.
void TClientDataSet::Close() {
  fields_.clear();
  records_.clear();
  view_.clear();
  buffer_.reset();
  params_.clear();
  state_ = TDataSetState::dsInactive;
  cursor_ = 0;
  eof_ = bof_ = true;
}

// An empty argument means FileName. The dataset is closed first and stays closed unless the result
// is Loaded.
TLoadResult TClientDataSet::LoadFromFile(const fs::path& file) {
  const fs::path path = file.empty() ? FileName : file;
  Close();
  std::error_code ec;
  if (!fs::exists(path, ec)) return TLoadResult::Missing;
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) return TLoadResult::Damaged;
  // A file of nothing but blanks counts as Missing, so no copy of it is made.
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) return TLoadResult::Missing;
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);

  Packet packet;
  if (!ParsePacket(QString::fromStdString(BytesToUtf8(bytes)), packet)) {
    // Keep what the file held before anything can be saved over it.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char stamp[32];
    std::tm tmv{};
    gmtime_r(&now, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
    fs::path copy = path;
    // Appends to the whole name, so "a.xml" becomes "a.xml.damaged-" and the UTC time.
    copy += std::string(".damaged-") + stamp;
    // A copy of the same second is not overwritten, and a failed copy does not throw; the result
    // is Damaged either way.
    fs::copy_file(path, copy, fs::copy_options::skip_existing, ec);
    return TLoadResult::Damaged;
  }
  // FieldDefs follows the file, so a later CreateDataSet makes an empty table with the same
  // fields.
  FieldDefs = fields_ = packet.fields;
  params_ = packet.params;
  for (auto& values : CurrentRecords(packet)) {
    auto r = std::make_unique<Record>();
    r->values = std::move(values);
    records_.push_back(std::move(r));
  }
  state_ = TDataSetState::dsBrowse;
  try {
    SetIndexFieldNames(indexFieldNames_);
  } catch (const EDatabaseError&) {
    indexFieldNames_.clear();  // the old index names a field this file does not have
    indexFields_.clear();
  }
  // A filter that does not fit this file is switched off instead of failing the load; its text
  // stays in filter_.
  try {
    SetFiltered(filtered_);
  } catch (const EDatabaseError&) {
    filtered_ = false;
    filterExpr_.reset();
  }
  RebuildView(nullptr);
  return TLoadResult::Loaded;
}

// Writes all records in their stored order, including those the filter hides.
std::string TClientDataSet::SaveToString() {
  CheckActive();
  CheckBrowseMode();
  auto build = [&](bool asciiOnly) {
    std::string x = "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (size_t f = 0; f < fields_.size(); ++f) {
      const TFieldDef& d = fields_[f];
      // Values are never cut to the width: a longer value widens the field in the file instead.
      size_t width = size_t(std::max(0, d.Size));
      // Counted in characters, not bytes: a field of size 10 whose longest value has 14 gets WIDTH
      // 14.
      for (const auto& r : records_) width = std::max(width, ToU32(r->values[f]).size());
      x += "<FIELD attrname=\"" + EscapeAttr(AttrName(d.Name), asciiOnly) + "\"";
      if (NeedsFieldnameAttr(d.Name)) x += " fieldname=\"" + EscapeAttr(d.Name, asciiOnly) + "\"";
      x += " fieldtype=\"" + EscapeAttr(d.DataType, asciiOnly) + "\"";
      if (d.DataType == "string" || d.Size > 0) x += " WIDTH=\"" + std::to_string(width) + "\"";
      x += "/>";
    }
    x += "</FIELDS><PARAMS";
    for (const auto& [n, v] : params_) x += " " + n + "=\"" + EscapeAttr(v, asciiOnly) + "\"";
    x += "/></METADATA><ROWDATA>";
    for (const auto& r : records_) {
      // Empty values are left out; the reader starts each field empty, so they come back the same.
      x += "<ROW";
      for (size_t f = 0; f < fields_.size(); ++f)
        if (!r->values[f].empty()) x += " " + AttrName(fields_[f].Name) + "=\"" + EscapeAttr(r->values[f], asciiOnly) + "\"";
      x += "/>";
    }
    x += "</ROWDATA></DATAPACKET>";
    return x;
  };
  // The bytes C3 A9, for instance, are two Windows-1252 characters but also one UTF-8 letter, so
  // the finished text has to be tested as a whole.
  std::string bytes = build(false);
  // Windows-1252 bytes that happen to form UTF-8 would be read back as UTF-8: use references then.
  if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return uint8_t(c) >= 0x80; }) && IsValidUtf8(bytes))
    bytes = build(true);
  return bytes;
}

// Returns false without writing when there is no path or the dataset is closed. An open edit is
// posted even if the write then fails.
bool TClientDataSet::SaveToFile(const fs::path& file) {
  const fs::path path = file.empty() ? FileName : file;
  if (path.empty() || !Active()) return false;
  return WriteFileAtomically(path, SaveToString());
}

void TClientDataSet::AssignData(const TClientDataSet& source) {
  source.CheckActive();
  // Must come before Close, which would empty the source when a dataset is assigned to itself.
  if (&source == this) return;
  Close();
  FieldDefs = source.FieldDefs;
  fields_ = source.fields_;
  params_ = source.params_;
  // Each record is copied, so later changes on one side do not reach the other. An edit still open
  // in the source is not included.
  for (const auto& r : source.records_) records_.push_back(std::make_unique<Record>(*r));
  state_ = TDataSetState::dsBrowse;
  try {
    // This dataset keeps its own index and filter; if one of them does not fit the new fields,
    // both are dropped.
    SetIndexFieldNames(indexFieldNames_);
    SetFiltered(filtered_);
  } catch (const EDatabaseError&) {
    indexFieldNames_.clear();
    indexFields_.clear();
    filtered_ = false;
    filterExpr_.reset();
  }
  RebuildView(nullptr);
}

void TClientDataSet::CheckActive() const {
  if (state_ == TDataSetState::dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

// Posts an open edit rather than refusing, so moving the cursor saves it. Cancel must be called
// first to discard it.
void TClientDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
}

// Ignores case and throws for an unknown name, so callers need not check the result.
size_t TClientDataSet::FieldIndex(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (EqualsNoCase(fields_[i].Name, name)) return i;
  throw EDatabaseError("Field '" + name + "' not found");
}

bool TClientDataSet::Matches(const Record& r) const {
  if (!filtered_ || !filterExpr_) return true;
  const FilterExpr& e = *filterExpr_;
  const std::string& v = r.values[e.field];
  // LIKE compares by code point, "=" the exact bytes; both respect case.
  const bool m = e.like ? LikeMatch(ToU32(v), e.pattern) : v == e.text;
  return m != e.negate;
}

// The first differing field decides, compared as bytes: "10" sorts before "9" and "B" before "a".
// Equal records give false, as sorting requires.
bool TClientDataSet::IndexLess(const Record& a, const Record& b) const {
  for (size_t f : indexFields_) {
    const int c = a.values[f].compare(b.values[f]);
    if (c != 0) return c < 0;
  }
  return false;
}

// The cursor follows keep, or goes to the top when keep is null. If keep is filtered out, the old
// position is held within range: cursor 4 with 4 records left becomes 3. keep is only compared
// here, not read.
void TClientDataSet::RebuildView(const Record* keep) {
  const size_t oldCursor = cursor_;
  view_.clear();
  for (const auto& r : records_)
    if (Matches(*r)) view_.push_back(r.get());
  // The stable sort leaves records with equal keys in stored order, which Post counts on.
  if (!indexFields_.empty())
    std::stable_sort(view_.begin(), view_.end(), [&](const Record* a, const Record* b) { return IndexLess(*a, *b); });
  const auto it = keep ? std::find(view_.begin(), view_.end(), keep) : view_.end();
  if (it != view_.end()) cursor_ = size_t(it - view_.begin());
  else cursor_ = keep ? std::min(oldCursor, view_.empty() ? 0 : view_.size() - 1) : 0;
  eof_ = bof_ = view_.empty();
  if (!keep) bof_ = true;
}

void TClientDataSet::First() {
  CheckBrowseMode();
  cursor_ = 0;
  bof_ = true;
  // An empty view is at its end at once, so a loop until the end does not run.
  eof_ = view_.empty();
}

void TClientDataSet::Next() {
  CheckBrowseMode();
  // On the last record the cursor stays and only eof_ is set. With three records the third call
  // ends the walk.
  if (cursor_ + 1 < view_.size()) {
    ++cursor_;
    bof_ = false;
  } else {
    eof_ = true;
  }
}

void TClientDataSet::Last() {
  CheckBrowseMode();
  cursor_ = view_.empty() ? 0 : view_.size() - 1;
  // Set at once, whereas Next needs a further call on the last record.
  eof_ = true;
  bof_ = view_.empty();
}

// Counts the records that pass the filter, not the whole table.
int TClientDataSet::RecordCount() const {
  CheckActive();
  return int(view_.size());
}

void TClientDataSet::Append() {
  CheckBrowseMode();
  // The new record stays outside records_ until Post, and the cursor does not move, so Cancel
  // leads back to the old record.
  buffer_ = std::make_unique<Record>();
  buffer_->values.resize(fields_.size());
  state_ = TDataSetState::dsInsert;
}

void TClientDataSet::Edit() {
  CheckBrowseMode();
  if (view_.empty()) {  // editing an empty table appends, as the platform does
    Append();
    return;
  }
  // Works on a copy, so the stored record is unchanged until Post.
  buffer_ = std::make_unique<Record>(*view_[cursor_]);
  state_ = TDataSetState::dsEdit;
}

void TClientDataSet::Post() {
  CheckActive();
  if (state_ == TDataSetState::dsInsert) {
    // The move leaves buffer_ empty, so reads go to the view again.
    records_.push_back(std::move(buffer_));
    state_ = TDataSetState::dsBrowse;
    // The newest record goes after its equals, which keeps ties in insertion order without a re-sort.
    Record* r = records_.back().get();
    // A record the filter hides is stored, but the cursor stays where it was. Without an index all
    // records compare equal and the new one goes to the end.
    if (Matches(*r)) {
      const auto at = std::upper_bound(view_.begin(), view_.end(), r, [&](const Record* a, const Record* b) {
        return IndexLess(*a, *b);
      });
      const auto placed = view_.insert(at, r);
      cursor_ = size_t(placed - view_.begin());
      eof_ = bof_ = false;
    }
  } else if (state_ == TDataSetState::dsEdit) {
    // The cursor still marks the record Edit copied, since the moves post before they change it.
    Record* r = view_[cursor_];
    r->values = std::move(buffer_->values);
    buffer_.reset();
    state_ = TDataSetState::dsBrowse;
    // The new values may change the record's place or hide it, so the view is built again.
    RebuildView(r);
  }
}

void TClientDataSet::Cancel() {
  CheckActive();
  buffer_.reset();
  state_ = TDataSetState::dsBrowse;
}

void TClientDataSet::Delete() {
  CheckActive();
  // A record not yet posted is only dropped; the current one in the table is not touched.
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  // Unposted changes are discarded before the record itself is deleted.
  Cancel();
  if (view_.empty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  Record* r = view_[cursor_];
  // The pointer leaves the view before the record is freed, so view_ keeps no dangling entry.
  view_.erase(view_.begin() + std::ptrdiff_t(cursor_));
  records_.erase(std::find_if(records_.begin(), records_.end(), [&](const auto& p) { return p.get() == r; }));
  // The cursor moves to the next record; deleting the last one ends the walk.
  if (cursor_ >= view_.size()) {
    cursor_ = view_.empty() ? 0 : view_.size() - 1;
    eof_ = true;
  } else {
    eof_ = false;
  }
  bof_ = view_.empty() || cursor_ == 0;
}

TField TClientDataSet::FieldByName(const std::string& name) {
  CheckActive();
  return TField(this, FieldIndex(name));
}

const std::string* TClientDataSet::CurrentValue(size_t field) const {
  // The buffer comes first, so reads during an edit see the unposted values. Null means there is
  // no current record.
  if (buffer_) return &buffer_->values[field];
  if (view_.empty()) return nullptr;
  return &view_[cursor_]->values[field];
}

std::string& TClientDataSet::Value(size_t field) {
  if (!buffer_) throw EDatabaseError("Dataset not in edit or insert mode");
  return buffer_->values[field];
}

// Searches the filtered view from the top for whole values, pairing names and values by position:
// "Name;Folder" needs two values. When nothing matches, the cursor stays.
bool TClientDataSet::Locate(const std::string& keyFields, const std::vector<std::string>& keyValues,
                            TLocateOptions options) {
  CheckBrowseMode();
  std::vector<size_t> fields;
  for (const std::string& n : SplitNames(keyFields)) fields.push_back(FieldIndex(n));
  if (fields.empty() || fields.size() != keyValues.size()) throw EDatabaseError("Locate: key fields and values differ");
  for (size_t i = 0; i < view_.size(); ++i) {
    bool all = true;
    for (size_t k = 0; k < fields.size() && all; ++k) {
      const std::string& v = view_[i]->values[fields[k]];
      all = (options & loCaseInsensitive) ? EqualsNoCase(v, keyValues[k]) : v == keyValues[k];
    }
    if (all) {
      cursor_ = i;
      eof_ = false;
      bof_ = i == 0;
      return true;
    }
  }
  return false;
}

// A faulty text throws here only while filtering is on; otherwise not before it is switched on
// with the dataset open.
void TClientDataSet::SetFilter(const std::string& filter) {
  filter_ = filter;
  filterExpr_.reset();
  if (filtered_) SetFiltered(true);
}

void TClientDataSet::SetFiltered(bool filtered) {
  if (Active()) CheckBrowseMode();
  filtered_ = filtered;
  filterExpr_.reset();
  // On a closed dataset only the flag is stored; the text is parsed once there are fields to look
  // up.
  if (filtered_ && !filter_.empty() && Active()) {
    bool negate = false, like = false;
    std::string field, text;
    if (!FilterParser(filter_).Parse(negate, field, like, text)) {
      // Filtering is switched off and all records are shown before the throw, so the view matches
      // the flag.
      filtered_ = false;
      RebuildView(nullptr);
      throw EDatabaseError("Invalid filter: " + filter_);
    }
    auto e = std::make_unique<FilterExpr>();
    e->negate = negate;
    e->like = like;
    e->field = FieldIndex(field);
    e->pattern = ToU32(text);
    e->text = text;
    filterExpr_ = std::move(e);
  }
  if (Active()) RebuildView(nullptr);
}

void TClientDataSet::SetIndexFieldNames(const std::string& names) {
  // Names are looked up into a local list first, so an unknown one throws and leaves the old index
  // in force.
  std::vector<size_t> fields;
  if (Active()) {
    CheckBrowseMode();
    for (const std::string& n : SplitNames(names)) fields.push_back(FieldIndex(n));
  }
  indexFieldNames_ = names;
  indexFields_ = std::move(fields);
  // The cursor stays on its record while the order around it changes.
  if (Active()) RebuildView(view_.empty() ? nullptr : view_[cursor_]);
}
