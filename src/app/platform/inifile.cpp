/*
 * Reads and edits an ini file as a list of text lines rather than a parsed tree. Load decodes the
 * bytes and splits them into lines, Classify tells what a line is, and FindSections and FindKey
 * use it to locate the line a call is about. The writing calls change that list and hand it to
 * Save, which picks the encoding and replaces the file. Only the file name is kept between calls,
 * so spans and line indices hold within one call, and only until lines are inserted or erased.
 */
#include "app/platform/inifile.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/streams.h"
#include "platform/textutil.h"

namespace fs = std::filesystem;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only; a text of nothing but blanks gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Folds A to Z alone, so other letters must match byte for byte: "Size" equals "SIZE", but "É"
// differs from "é".
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// One line of the file, classified. Lines are kept as read so that a write changes only the line
// it is about; comments, blank lines and odd lines survive untouched.
struct LineInfo {
  enum Kind { Other, Section, Key } kind = Other;
  std::string name;
  std::optional<std::string> value;  // a key line without "=" has none
};

// The first non-blank character decides the kind: none or ";" gives Other, "[" a section, and
// whatever else a key.
LineInfo Classify(const std::string& line) {
  LineInfo info;
  const std::string t = Trim(line);
  if (t.empty() || t[0] == ';') return info;
  if (t[0] == '[') {
    info.kind = LineInfo::Section;
    const size_t close = t.rfind(']');
    // The last "]" ends the name and text after it is dropped, so "[ Main ] x" gives "Main".
    // Without a "]" the rest of the line is the name.
    info.name = Trim(close == std::string::npos || close == 0 ? t.substr(1) : t.substr(1, close - 1));
    return info;
  }
  info.kind = LineInfo::Key;
  // The first "=" splits the line, so a value may hold more of them: "a = b=c" gives the name "a"
  // and the value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string::npos) {
    info.name = t;
  } else {
    info.name = Trim(t.substr(0, eq));
    info.value = Trim(t.substr(eq + 1));
  }
  return info;
}

struct IniText {
  std::vector<std::string> lines;
  bool unicode = false;  // the file was UTF-16: keep it so
};

std::string Utf16LEToUtf8(const std::string& bytes, size_t start) {
  if (bytes.size() <= start) return {};
  return Utf16ToUtf8(Utf16LEBytesToString(bytes.data() + start, bytes.size() - start));
}

// A missing file gives no lines, so reads fall back to their defaults and the first write creates
// the file.
IniText Load(const fs::path& file) {
  IniText ini;
  std::ifstream in(file, std::ios::binary);
  if (!in) return ini;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    text = Utf16LEToUtf8(bytes, 2);
    ini.unicode = true;
  } else if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB && uint8_t(bytes[2]) == 0xBF) {
    text = BytesToUtf8(bytes.substr(3));
  } else {
    text = BytesToUtf8(bytes);
  }
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      ini.lines.push_back(std::move(cur));
      cur.clear();
      // CR LF counts as one break, a lone CR or LF as one too: "a\r\n\r\nb" gives "a", an empty
      // line and "b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) ini.lines.push_back(std::move(cur));
  return ini;
}

// Ends every line with CR LF, whatever break it was read with.
bool Save(const fs::path& file, const IniText& ini) {
  std::string text;
  for (const std::string& l : ini.lines) {
    text += l;
    text += "\r\n";
  }
  std::string bytes = Utf8ToCp1252(text);
  // Converting to Windows-1252 and back shows whether a character was lost on the way.
  bool needUnicode = ini.unicode || Cp1252ToUtf8(bytes) != text;
  // For example, the two characters "Ã©" become the bytes C3 A9, which are also the UTF-8 form of
  // "é". Plain ASCII gives bytes equal to text and passes by this test.
  if (!needUnicode && bytes != text && IsValidUtf8(bytes)) needUnicode = true;  // would read back as UTF-8
  if (needUnicode) bytes = "\xFF\xFE" + Utf16ToLEBytes(Utf8ToUtf16(text));
  return WriteFileAtomically(file, bytes);
}

// The span of a section: its header line and the lines up to the next header.
struct Span {
  size_t header = 0, end = 0;
};

// An end of 0 marks a span still open; a real end lies after its header and so is at least 1. The
// next header of whatever name closes the span, else the end of the file does. With the lines
// "[A]", "x=1", "[B]", "[a]" a search for "a" gives {0, 2} and {3, 4}.
std::vector<Span> FindSections(const IniText& ini, const std::string& section) {
  std::vector<Span> spans;
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    const LineInfo li = Classify(ini.lines[i]);
    if (li.kind != LineInfo::Section) continue;
    if (!spans.empty() && spans.back().end == 0) spans.back().end = i;
    if (SameName(li.name, section)) spans.push_back({i, 0});
  }
  if (!spans.empty() && spans.back().end == 0) spans.back().end = ini.lines.size();
  return spans;
}

// Where the key lives in the first matching section, if anywhere.
std::optional<size_t> FindKey(const IniText& ini, const Span& s, const std::string& ident) {
  for (size_t i = s.header + 1; i < s.end; ++i) {
    const LineInfo li = Classify(ini.lines[i]);
    if (li.kind == LineInfo::Key && SameName(li.name, ident)) return i;
  }
  return std::nullopt;
}

// NUL counts as a break here; the explicit length 3 is needed because a plain literal would end at
// it.
bool HasLineBreak(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

TIniFile::TIniFile(fs::path fileName) : fileName_(std::move(fileName)) {}

// Looks at the first section of that name and the first matching key in it. def stands in only for
// an absent section or key: "key=" and a bare "key" both give an empty string.
std::string TIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) const {
  const IniText ini = Load(fileName_);
  const auto spans = FindSections(ini, Trim(section));
  if (spans.empty()) return def;
  const auto at = FindKey(ini, spans.front(), Trim(ident));
  if (!at) return def;
  std::string v = Classify(ini.lines[*at]).value.value_or(std::string());
  // A value wrapped in matching quotes is read without them.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  return v;
}

int StrToIntDef(const std::string& text, int def) {
  const std::string s = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return def;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return def;
    v = v * (hex ? 16 : 10) + uint64_t(d);
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit product cannot overflow however long the text is.
    if (v > 0xFFFFFFFFull) return def;
  }
  int64_t r;
  if (hex) {
    // Hex digits give the bit pattern of a signed number: "$FFFFFFFF" becomes -1.
    r = int64_t(int32_t(uint32_t(v)));
  } else {
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" gives def.
    if (v > (negative ? 2147483648ull : 2147483647ull)) return def;
    r = int64_t(v);
  }
  if (negative) r = -r;
  // Catches a negated hex minimum: "-$80000000" turns into +2147483648, which int cannot hold.
  if (r < INT32_MIN || r > INT32_MAX) return def;
  return int(r);
}

// The empty default makes an absent key, an empty value and a text that is no number all end in
// def.
int TIniFile::ReadInteger(const std::string& section, const std::string& ident, int def) const {
  return StrToIntDef(ReadString(section, ident, std::string()), def);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  const std::string sec = Trim(section), key = Trim(ident);
  if (sec.empty() || key.empty() || HasLineBreak(sec) || HasLineBreak(key) || HasLineBreak(value)) return false;
  // Such names would be read back differently: a key starting with "[" as a section, one starting
  // with ";" as a comment, and one holding "=" would be cut short.
  if (sec.find(']') != std::string::npos || key.find('=') != std::string::npos || key[0] == '[' || key[0] == ';')
    return false;
  IniText ini = Load(fileName_);
  const auto spans = FindSections(ini, sec);
  if (spans.empty()) {
    // A new section goes at the end, after a blank line when the file has text.
    if (!ini.lines.empty() && !Trim(ini.lines.back()).empty()) ini.lines.emplace_back();
    ini.lines.push_back("[" + sec + "]");
    ini.lines.push_back(key + "=" + value);
    return Save(fileName_, ini);
  }
  const Span& s = spans.front();
  if (const auto at = FindKey(ini, s, key)) {
    ini.lines[*at] = Classify(ini.lines[*at]).name + "=" + value;  // keep the stored spelling of the key
  } else {
    // After the section's last non-blank line, so the blank line before the next section stays.
    size_t pos = s.end;
    while (pos > s.header + 1 && Trim(ini.lines[pos - 1]).empty()) --pos;
    // With a header at 0, a key at 1, a blank line at 2 and the next header at 3, pos goes from 3
    // to 2 and the blank line moves down to 3.
    ini.lines.insert(ini.lines.begin() + std::ptrdiff_t(pos), key + "=" + value);
  }
  return Save(fileName_, ini);
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
  return WriteString(section, ident, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  return WriteString(section, ident, value ? "1" : "0");
}

// Lists the first section of that name in file order, with the stored spelling; a repeated key
// appears repeatedly.
std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  const IniText ini = Load(fileName_);
  const auto spans = FindSections(ini, Trim(section));
  if (spans.empty()) return keys;
  for (size_t i = spans.front().header + 1; i < spans.front().end; ++i) {
    const LineInfo li = Classify(ini.lines[i]);
    if (li.kind == LineInfo::Key) keys.push_back(li.name);
  }
  return keys;
}

// Sections that differ only in ASCII case are listed once, in the spelling met first.
std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  const IniText ini = Load(fileName_);
  for (const std::string& l : ini.lines) {
    const LineInfo li = Classify(l);
    if (li.kind != LineInfo::Section) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameName(n, li.name);
    if (!seen) names.push_back(li.name);
  }
  return names;
}

bool TIniFile::SectionExists(const std::string& section) const { return !ReadSection(section).empty(); }

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  const std::string key = Trim(ident);
  for (const std::string& k : ReadSection(section))
    if (SameName(k, key)) return true;
  return false;
}

// Erases from the last span to the first, since removing lines shifts the indices of those after
// them. An absent section counts as success and writes nothing.
bool TIniFile::EraseSection(const std::string& section) {
  IniText ini = Load(fileName_);
  const auto spans = FindSections(ini, Trim(section));
  if (spans.empty()) return true;
  // Every copy goes, or a later duplicate would take the erased section's place.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    ini.lines.erase(ini.lines.begin() + std::ptrdiff_t(it->header), ini.lines.begin() + std::ptrdiff_t(it->end));
  return Save(fileName_, ini);
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  IniText ini = Load(fileName_);
  const auto spans = FindSections(ini, Trim(section));
  if (spans.empty()) return true;
  bool changed = false;
  Span s = spans.front();
  while (const auto at = FindKey(ini, s, Trim(ident))) {
    ini.lines.erase(ini.lines.begin() + std::ptrdiff_t(*at));
    // The list is one line shorter, so the end must follow, or the next search would run into the
    // following section or past the last line.
    --s.end;
    changed = true;
  }
  return changed ? Save(fileName_, ini) : true;
}

bool WriteFileAtomically(const fs::path& target, const std::string& bytes) {
  // The library's replacement: through a link to the file it leads to, keeping the file's
  // permissions, owner and group, clearing temporaries that killed saves left, the rename synced.
  return ReplaceFileWithBytes(target, bytes.data(), bytes.size());
}
