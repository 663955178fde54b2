/*
 * Stores string-keyed trees of typed values, reads them from JSON or XML text, writes them back as
 * JSON-like text, and frames XMP packets for JPEG APP1 segments. A dictionary owns its entries in
 * hash chains ordered by chain number, and that order drives enumeration, recursive search and
 * dumping; once it grows, a second index over the same entries takes over lookups. The parser
 * picks the language from the first non-blank character, then descends recursively and puts
 * elements and values into nested dictionaries and lists. Malformed input sets an abort flag that
 * stops the descent but leaves what was already read in the tree. The typed getters convert
 * between value kinds and look through nested dictionaries for their "#text" entry, which is where
 * the XML reader puts character data.
 */
#include "imageio/metadata/dictionary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/textutil.h"

// ---------------------------------------------------------------------------------------------
// Value classes

std::unique_ptr<TIEDictionaryObject> TIEDictionaryValueWideString::Clone() const {
  return std::make_unique<TIEDictionaryValueWideString>(value);
}
std::unique_ptr<TIEDictionaryObject> TIEDictionaryValueInteger::Clone() const {
  return std::make_unique<TIEDictionaryValueInteger>(value);
}
std::unique_ptr<TIEDictionaryObject> TIEDictionaryValueDouble::Clone() const {
  return std::make_unique<TIEDictionaryValueDouble>(value);
}
std::unique_ptr<TIEDictionaryObject> TIEDictionaryValueBoolean::Clone() const {
  return std::make_unique<TIEDictionaryValueBoolean>(value);
}
std::unique_ptr<TIEDictionaryObject> TObjectList::Clone() const {
  auto r = std::make_unique<TObjectList>();
  r->items.reserve(items.size());
  // Null elements stay null in the copy, so positions in the list are kept.
  for (const auto& it : items) r->items.push_back(it ? it->Clone() : nullptr);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Numbers as text

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Non-ASCII input gives an empty string with ok false. An empty input gives the same string with
// ok true, so callers have to test ok.
std::string NarrowAscii(const WideString& s, bool& ok) {
  std::string r;
  r.reserve(s.size());
  ok = true;
  for (char16_t c : s) {
    if (c > 0x7F) {
      ok = false;
      return {};
    }
    r.push_back(char(c));
  }
  return r;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// The whole string must be a number: "1.5x" fails because parsing stops before the "x". from_chars
// takes no leading "+", hence the skip, and it does accept "inf" and "nan", which the finite test
// turns away. On failure out may already hold the part that was read.
bool ParseDoubleExact(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

bool TryTextToInt(const WideString& text, int32_t& out) {
  bool ok;
  std::string s = TrimBlanks(NarrowAscii(text, ok));
  if (!ok || s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  // Parsing into 64 bits lets the range test catch values just outside 32 bits, such as
  // 2147483648. On failure out is left untouched.
  int64_t v = 0;
  auto r = std::from_chars(b, e, v, 10);
  if (r.ec != std::errc() || r.ptr != e || v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

std::u16string ToWide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string KeyUtf8(const WideString& key) { return Utf16ToUtf8(key); }

}  // namespace

// to_chars without a precision gives the shortest text that reads back to the same double, which
// fits well within 64 characters. A whole value has no decimal point: 3.0 becomes "3", which the
// JSON reader then takes as an integer.
WideString IEFloatToText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return ToWide(std::string(buf, r.ptr));
}

bool IETryTextToFloat(const WideString& text, double& out) {
  bool ok;
  std::string s = TrimBlanks(NarrowAscii(text, ok));
  if (!ok) return false;
  if (ParseDoubleExact(s, out)) return true;
  // A "," written as decimal separator: try once more with "."
  size_t p = s.find(',');
  if (p == std::string::npos) return false;
  // Only the first comma is replaced: "1,5" reads as 1.5, while "1,234.5" becomes "1.234.5" and
  // fails.
  s[p] = '.';
  return ParseDoubleExact(s, out);
}

// ---------------------------------------------------------------------------------------------
// Dictionary

uint32_t IEDefaultDictionaryHash(const WideString& key, int bucketCount) {
  // Each character shifts the hash by four bits; for "ab" that is 0x61, then 0x610 + 0x62 = 0x672
  // = 1650, which is also the chain number with 5003 buckets. Changing this function changes the
  // order in which entries are enumerated and dumped.
  uint32_t h = 0;
  for (char16_t u : key) {
    h = (h << 4) + uint32_t(u);
    uint32_t g = h & 0xF0000000u;
    // Folds the top four bits back into the low part and clears them, so the next shift by four
    // loses nothing.
    if (g != 0) h = (h ^ (g >> 24)) & ~g;
  }
  return bucketCount > 0 ? h % uint32_t(bucketCount) : 0;
}

namespace {

// Accepts n when no odd i >= 3 with n div i >= i divides it (even numbers are not tested for 2).
bool IsPrimeCandidate(int n) {
  // Comparing n / i with i instead of i * i with n avoids integer overflow for large n.
  for (int i = 3; n / i >= i; i += 2)
    if (n % i == 0) return false;
  return true;
}

// Accepted counts come back unchanged and others move up to the next odd candidate: 1 gives 2, 9
// gives 11, 12 gives 13. A count returned from here passes the test again, so Clone can hand it to
// the constructor and get the same table size.
int BucketCountFor(int buckets) {
  if (buckets > 1 && IsPrimeCandidate(buckets)) return buckets;
  if (buckets <= 1) return 2;
  // Keep the table size sane whatever a caller asks.
  if (buckets > (1 << 24)) buckets = 1 << 24;
  int n = (buckets % 2 == 0) ? buckets + 1 : buckets + 2;
  while (!IsPrimeCandidate(n)) n += 2;
  return n;
}

// Number of entries at which lookups switch from walking a chain to m_index. Extract drops the
// index only below half of this, 16, so adding and removing keys around 32 does not rebuild it
// each time.
constexpr size_t kIndexThreshold = 32;

}  // namespace

TIEDictionary::TIEDictionary(int buckets, TIEHashFunction hashFunction)
    : m_bucketCount(BucketCountFor(buckets)), m_hashFunction(hashFunction) {}

TIEDictionary::~TIEDictionary() { Clear(); }

std::unique_ptr<TIEDictionaryObject> TIEDictionary::Clone() const {
  // The same bucket count and hash function give the copy the same chains, and therefore the same
  // enumeration order.
  auto r = std::make_unique<TIEDictionary>(m_bucketCount, m_hashFunction);
  r->Assign(*this);
  return r;
}

void TIEDictionary::Clear() {
  // The index holds views into keys owned by the buckets, so it is emptied before those keys are
  // destroyed.
  m_index.clear();
  m_buckets.clear();
  m_count = 0;
}

uint32_t TIEDictionary::ChainIndex(const WideString& key) const {
  uint32_t i = m_hashFunction ? m_hashFunction(key, m_bucketCount) : IEDefaultDictionaryHash(key, m_bucketCount);
  // The second modulo keeps the result in range even when a caller's hash function ignores the
  // bucket count: 5010 with 5003 buckets gives chain 7. Such a function must return the same value
  // for the same key, or stored entries can't be found again.
  return m_bucketCount > 0 ? i % uint32_t(m_bucketCount) : 0;
}

TIEDictionaryBucket* TIEDictionary::Find(const WideString& key) const {
  // A non-empty index is complete, so a miss there is final and the chains need no search. Insert
  // and Extract must keep it in step with the chains for this to hold.
  if (!m_index.empty()) {
    auto it = m_index.find(std::u16string_view(key));
    return it == m_index.end() ? nullptr : it->second;
  }
  auto c = m_buckets.find(ChainIndex(key));
  if (c == m_buckets.end()) return nullptr;
  for (const auto& b : c->second)
    if (b->key == key) return b.get();
  return nullptr;
}

void TIEDictionary::Reindex() {
  m_index.clear();
  if (m_count < kIndexThreshold) return;
  // Reserves twice the current count to leave room for growth without rehashing. The views stay
  // valid because each bucket is a separate heap object: a growing chain moves the pointers, not
  // the keys. A key must not be modified while it is indexed.
  m_index.reserve(m_count * 2);
  for (const auto& [idx, chain] : m_buckets)
    for (const auto& b : chain) m_index.emplace(std::u16string_view(b->key), b.get());
}

void TIEDictionary::Insert(const WideString& key, std::unique_ptr<TIEDictionaryObject> value) {
  // An existing key keeps its place in the enumeration and only its value is exchanged. The old
  // value is destroyed, so pointers obtained earlier from Get for this key no longer hold.
  if (TIEDictionaryBucket* b = Find(key)) {
    b->value = std::move(value);
    return;
  }
  auto nb = std::make_unique<TIEDictionaryBucket>();
  nb->key = key;
  nb->value = std::move(value);
  TIEDictionaryBucket* raw = nb.get();
  m_buckets[ChainIndex(key)].push_back(std::move(nb));
  ++m_count;
  // An existing index gets just the new entry. Without one, the 32nd entry triggers a full build,
  // which already includes the entry added above.
  if (!m_index.empty())
    m_index.emplace(std::u16string_view(raw->key), raw);
  else if (m_count >= kIndexThreshold)
    Reindex();
}

void TIEDictionary::Insert(const WideString& key, const WideString& value) {
  Insert(key, std::make_unique<TIEDictionaryValueWideString>(value));
}
void TIEDictionary::Insert(const WideString& key, int32_t value) {
  Insert(key, std::make_unique<TIEDictionaryValueInteger>(value));
}
void TIEDictionary::Insert(const WideString& key, double value) {
  Insert(key, std::make_unique<TIEDictionaryValueDouble>(value));
}
void TIEDictionary::Insert(const WideString& key, bool value) {
  Insert(key, std::make_unique<TIEDictionaryValueBoolean>(value));
}
void TIEDictionary::Insert(const WideString& key, std::unique_ptr<TIEDictionary> value) {
  // The explicit conversion to the base pointer selects the general overload; passing the value on
  // as it is would call this same function again without end.
  Insert(key, std::unique_ptr<TIEDictionaryObject>(std::move(value)));
}
void TIEDictionary::Insert(const WideString& key, std::unique_ptr<TObjectList> value) {
  Insert(key, std::unique_ptr<TIEDictionaryObject>(std::move(value)));
}

// Looks at this level first, then goes depth first through nested dictionaries in chain order, so
// a deep match in an earlier entry wins over a shallower one in a later entry. Dictionaries inside
// lists are not searched.
TIEDictionaryObject* TIEDictionary::GetRecursive(const WideString& key, int depth) const {
  if (TIEDictionaryBucket* b = Find(key)) return b->value.get();
  if (depth > 4096) return nullptr;  // programmatic trees only; parsed ones are far shallower
  for (const auto& [idx, chain] : m_buckets)
    for (const auto& b : chain)
      if (auto* d = dynamic_cast<const TIEDictionary*>(b->value.get()))
        if (TIEDictionaryObject* r = d->GetRecursive(key, depth + 1)) return r;
  return nullptr;
}

TIEDictionaryObject* TIEDictionary::Get(const WideString& key, bool silent, bool recursive) const {
  TIEDictionaryObject* r = nullptr;
  if (recursive)
    r = GetRecursive(key, 0);
  else if (TIEDictionaryBucket* b = Find(key))
    r = b->value.get();
  // A key that holds a null value is treated like a missing one: it throws here unless silent is
  // set, and HasKey reports false for it.
  if (!r && !silent) throw EIEException("Key \"" + KeyUtf8(key) + "\" not found");
  return r;
}

bool TIEDictionary::HasKey(const WideString& key, bool recursive) const {
  return Get(key, true, recursive) != nullptr;
}

TIEDictionaryObject* TIEDictionary::GetTyped(const WideString& key, bool recursive) const {
  TIEDictionaryObject* v = Get(key, false, recursive);
  if (!v) throw EIEInvalidCast();  // a key holding no object
  return v;
}

WideString TIEDictionary::GetString(const WideString& key, bool recursive) const {
  TIEDictionaryObject* v = GetTyped(key, recursive);
  if (auto* s = dynamic_cast<TIEDictionaryValueWideString*>(v)) return s->value;
  if (auto* i = dynamic_cast<TIEDictionaryValueInteger*>(v)) return ToWide(std::to_string(i->value));
  if (auto* d = dynamic_cast<TIEDictionaryValueDouble*>(v)) return IEFloatToText(d->value);
  // An XML element is a dictionary whose text sits one level further down, under "#content", so
  // the search for "#text" has to be recursive. Booleans and lists do not convert and throw.
  if (auto* n = dynamic_cast<TIEDictionary*>(v)) return n->GetString(u"#text", true);
  throw EIEInvalidCast();
}

int32_t TIEDictionary::GetInteger(const WideString& key, bool recursive) const {
  TIEDictionaryObject* v = GetTyped(key, recursive);
  if (auto* i = dynamic_cast<TIEDictionaryValueInteger*>(v)) return i->value;
  if (auto* d = dynamic_cast<TIEDictionaryValueDouble*>(v)) {
    // Truncation goes toward zero, 3.9 to 3 and -3.9 to -3, and comes before the range test so
    // that 2147483647.5 still fits. The test is written in negated form so that NaN, for which
    // both comparisons are false, throws as well.
    double t = std::trunc(d->value);
    if (!(t >= double(INT32_MIN) && t <= double(INT32_MAX))) throw EIEConvertError("Invalid floating point operation");
    return int32_t(t);
  }
  if (auto* s = dynamic_cast<TIEDictionaryValueWideString*>(v)) {
    int32_t r;
    if (!TryTextToInt(s->value, r)) throw EIEConvertError("'" + Utf16ToUtf8(s->value) + "' is not a valid integer value");
    return r;
  }
  if (auto* n = dynamic_cast<TIEDictionary*>(v)) return n->GetInteger(u"#text", true);
  throw EIEInvalidCast();
}

double TIEDictionary::GetDouble(const WideString& key, bool recursive) const {
  TIEDictionaryObject* v = GetTyped(key, recursive);
  if (auto* i = dynamic_cast<TIEDictionaryValueInteger*>(v)) return i->value;
  if (auto* d = dynamic_cast<TIEDictionaryValueDouble*>(v)) return d->value;
  if (auto* s = dynamic_cast<TIEDictionaryValueWideString*>(v)) {
    double r = 0;
    // Unreadable text gives 0 here, whereas GetInteger throws. The explicit 0.0 matters because a
    // failed conversion may leave a partial number in r.
    return IETryTextToFloat(s->value, r) ? r : 0.0;
  }
  if (auto* n = dynamic_cast<TIEDictionary*>(v)) return n->GetDouble(u"#text", true);
  throw EIEInvalidCast();
}

bool TIEDictionary::GetBoolean(const WideString& key, bool recursive) const {
  TIEDictionaryObject* v = GetTyped(key, recursive);
  if (auto* b = dynamic_cast<TIEDictionaryValueBoolean*>(v)) return b->value;
  if (auto* i = dynamic_cast<TIEDictionaryValueInteger*>(v)) return i->value != 0;
  if (auto* d = dynamic_cast<TIEDictionaryValueDouble*>(v)) return d->value != 0;
  // Only the exact lowercase text counts as true. An XML attribute with the value "1" is a string
  // and gives false, although the integer 1 gives true.
  if (auto* s = dynamic_cast<TIEDictionaryValueWideString*>(v)) return s->value == u"true";
  if (auto* n = dynamic_cast<TIEDictionary*>(v)) return n->GetBoolean(u"#text", true);
  throw EIEInvalidCast();
}

TIEDictionary* TIEDictionary::GetDictionary(const WideString& key, bool recursive) const {
  if (auto* d = dynamic_cast<TIEDictionary*>(GetTyped(key, recursive))) return d;
  throw EIEInvalidCast();
}

TObjectList* TIEDictionary::GetList(const WideString& key, bool recursive) const {
  if (auto* l = dynamic_cast<TObjectList*>(GetTyped(key, recursive))) return l;
  throw EIEInvalidCast();
}

// Hands the value to the caller and removes the entry. Null can mean either a missing key or an
// entry that held null.
std::unique_ptr<TIEDictionaryObject> TIEDictionary::Extract(const WideString& key) {
  auto c = m_buckets.find(ChainIndex(key));
  if (c == m_buckets.end()) return nullptr;
  Chain& chain = c->second;
  for (auto it = chain.begin(); it != chain.end(); ++it) {
    if ((*it)->key != key) continue;
    // Has to come before the chain entry is erased, because the indexed view points into that
    // entry's key.
    if (!m_index.empty()) m_index.erase(std::u16string_view((*it)->key));
    std::unique_ptr<TIEDictionaryObject> v = std::move((*it)->value);
    chain.erase(it);
    // Empty chains must not stay in the map: GetNext takes the front element of whichever chain it
    // reaches.
    if (chain.empty()) m_buckets.erase(c);
    --m_count;
    if (m_count < kIndexThreshold / 2 && !m_index.empty()) m_index.clear();
    return v;
  }
  return nullptr;
}

bool TIEDictionary::Erase(const WideString& key) {
  // Tests with Find rather than HasKey or the result of Extract, so an entry holding null is also
  // removed and reported.
  if (!Find(key)) return false;
  Extract(key);
  return true;
}

// Advances the enumerator to the next entry. An enumerator without an item starts at its bucket
// number, with negative numbers counting as 0. At the end it is reset and false is returned, so a
// further call starts from the beginning.
bool TIEDictionary::GetNext(TIEStrStrEnumerator& e) const {
  auto reset = [&e] {
    e = TIEStrStrEnumerator{};
    return false;
  };
  if (e.item) {
    auto c = m_buckets.find(uint32_t(e.bucket));
    if (c != m_buckets.end()) {
      // Stays in the chain only if the remembered entry is still at its position. If the chain has
      // changed there, its remaining entries are skipped and the walk goes on with the next chain.
      // The remembered pointer is compared, not dereferenced.
      if (e.pos + 1 < c->second.size() && c->second[e.pos].get() == e.item) {
        ++e.pos;
        e.item = c->second[e.pos].get();
        return true;
      }
    }
    auto n = m_buckets.upper_bound(uint32_t(e.bucket));
    if (n == m_buckets.end()) return reset();
    e.bucket = int(n->first);
    e.pos = 0;
    e.item = n->second.front().get();
    return true;
  }
  auto n = m_buckets.lower_bound(uint32_t(std::max(e.bucket, 0)));
  if (n == m_buckets.end()) return reset();
  e.bucket = int(n->first);
  e.pos = 0;
  e.item = n->second.front().get();
  return true;
}

namespace {

// Keys and strings in double quotes; backslash and quote escaped so the text reads back unchanged.
void DumpQuoted(WideString& out, const WideString& s) {
  out += u'"';
  for (char16_t c : s) {
    // These are the two escapes ReadQuotedString undoes in JSON text. Other characters, line
    // breaks included, are written as they are, and the reader takes them literally too.
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
}

// Declared ahead because DumpList and DumpValue call each other.
void DumpValue(WideString& out, const TIEDictionaryObject* v, int depth);

void DumpList(WideString& out, const TObjectList& l, int depth) {
  out += u'[';
  bool first = true;
  for (const auto& it : l.items) {
    if (!first) out += u',';
    first = false;
    DumpValue(out, it.get(), depth + 1);
  }
  out += u']';
}

}  // namespace

void TIEDictionary::DumpTo(WideString& out, int depth) const {
  out += u'{';
  bool first = true;
  for (const auto& [idx, chain] : m_buckets)
    for (const auto& b : chain) {
      if (!first) out += u',';
      first = false;
      DumpQuoted(out, b->key);
      out += u':';
      DumpValue(out, b->value.get(), depth + 1);
    }
  out += u'}';
}

namespace {
void DumpValue(WideString& out, const TIEDictionaryObject* v, int depth) {
  (void)depth;
  // The text does not keep every type: null is written as a bare word, which the JSON reader turns
  // into the integer 0.
  if (!v)
    out += u"null";
  else if (auto* s = dynamic_cast<const TIEDictionaryValueWideString*>(v))
    DumpQuoted(out, s->value);
  else if (auto* i = dynamic_cast<const TIEDictionaryValueInteger*>(v))
    out += ToWide(std::to_string(i->value));
  else if (auto* d = dynamic_cast<const TIEDictionaryValueDouble*>(v))
    out += IEFloatToText(d->value);
  else if (auto* b = dynamic_cast<const TIEDictionaryValueBoolean*>(v))
    out += b->value ? u"true" : u"false";
  else if (auto* n = dynamic_cast<const TIEDictionary*>(v)) {
    // Dump clears its argument first, so the nested text needs a string of its own; passing out
    // would wipe everything written so far.
    WideString sub;
    n->Dump(sub);
    out += sub;
  } else if (auto* l = dynamic_cast<const TObjectList*>(v))
    DumpList(out, *l, depth);
  else
    out += ToWide(v->ClassName());
}
}  // namespace

void TIEDictionary::Dump(WideString& out) const {
  out.clear();
  DumpTo(out, 0);
}

WideString TIEDictionary::Dump() const {
  WideString s;
  Dump(s);
  return s;
}

// Merges into the present content instead of clearing it; a key that already has a value ends up
// with a list of the old and new values. When false is returned, entries read before the error
// remain.
bool TIEDictionary::Parse(const WideString& text) {
  TIEDictionaryParser p(text);
  p.Parse(*this);
  return !p.Aborted();
}

void TIEDictionary::Assign(const TIEDictionary& source) {
  // Without this test, Clear would destroy the entries about to be copied. The target keeps its
  // own bucket count and hash function, so its order may differ from the source's.
  if (&source == this) return;
  Clear();
  for (const auto& [idx, chain] : source.m_buckets)
    for (const auto& b : chain) Insert(b->key, b->value ? b->value->Clone() : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Parser

TIEDictionaryParser::TIEDictionaryParser(const WideString& text) : m_text(text), m_textLen(text.size()) {
  // A byte-order mark before the text is not content.
  if (m_textLen > 0 && m_text[0] == 0xFEFF) m_textPos = 1;
  // Peeking leaves the position alone, so the parse functions still see the opening character.
  // Empty or blank text peeks as a space and therefore aborts.
  char16_t c = PeekChar();
  if (c == u'{')
    m_lang = ieplJSON;
  else if (c == u'<')
    m_lang = ieplXML;
  else
    m_abort = true;
}

void TIEDictionaryParser::SkipBlanks() {
  while (m_textPos < m_textLen && IsBlank(m_text[m_textPos])) ++m_textPos;
}

char16_t TIEDictionaryParser::NextChar() {
  SkipBlanks();
  // A space can't be a real result because blanks are skipped, so it marks the end of the text and
  // fails the callers' comparisons with an expected character.
  if (m_textPos >= m_textLen) return u' ';
  return m_text[m_textPos++];
}

char16_t TIEDictionaryParser::PeekChar() {
  // Character data is read one character at a time with a peek before each, so a run of blanks
  // (an XMP packet's padding) would be walked again for every character of it. Every position
  // from the last peek up to the blank run's end sees the same next character: reuse it.
  if (m_textPos < m_peekFrom || m_textPos > m_peekTo) {
    // A position below m_peekFrom occurs when ParseXML moves back to a "<", and then a new scan is
    // needed. With blanks at 10 to 499, the scan made at 10 serves every peek up to position 500.
    size_t p = m_textPos;
    while (p < m_textLen && IsBlank(m_text[p])) ++p;
    m_peekFrom = m_textPos;
    m_peekTo = p;
  }
  return m_peekTo < m_textLen ? m_text[m_peekTo] : u' ';
}

WideString TIEDictionaryParser::ReadBareWord() {
  SkipBlanks();
  size_t start = m_textPos;
  while (m_textPos < m_textLen) {
    char16_t c = m_text[m_textPos];
    if (IsBlank(c)) break;
    // The colon ends a word in JSON only, so an XML name such as "rdf:li" stays in one piece. If
    // the next character is a delimiter, the word is empty and the position stays on it.
    bool special = m_lang == ieplJSON
                       ? (c == u'"' || c == u',' || c == u':' || c == u'[' || c == u']' || c == u'{' || c == u'}')
                       : (c == u'"' || c == u'\'' || c == u'/' || c == u'<' || c == u'=' || c == u'>' || c == u'?');
    if (special) break;
    ++m_textPos;
  }
  return m_text.substr(start, m_textPos - start);
}

WideString TIEDictionaryParser::ReadQuotedString() {
  char16_t q = NextChar();
  if (q != u'"' && q != u'\'') {
    m_abort = true;
    return {};
  }
  WideString r;
  if (m_lang == ieplXML) {
    // XML knows no backslash escapes: the same quote always ends the value.
    size_t start = m_textPos;
    while (m_textPos < m_textLen && m_text[m_textPos] != q) ++m_textPos;
    r = m_text.substr(start, m_textPos - start);
    if (m_textPos < m_textLen) ++m_textPos;
    return r;
  }
  // A backslash is dropped only before a double quote or another backslash; the sequence \n stays
  // as two characters. A string without its closing quote returns everything up to the end, and
  // the missing delimiter is left for the caller to notice.
  while (m_textPos < m_textLen) {
    char16_t c = m_text[m_textPos++];
    if (c == q) return r;
    if (c == u'\\' && m_textPos < m_textLen) {
      char16_t n = m_text[m_textPos];
      if (n == u'"' || n == u'\\') {
        r += n;
        ++m_textPos;
        continue;
      }
      if (n == q) {  // an escaped single quote in a single-quoted string
        r += u'\\';
        r += n;
        ++m_textPos;
        continue;
      }
    }
    r += c;
  }
  return r;
}

void TIEDictionaryParser::AddEntry(TIEDictionary& dict, const WideString& key,
                                   std::unique_ptr<TIEDictionaryObject> value) {
  // Repeated names collect in a list in reading order: a second "li" turns the single value into a
  // list of two, and a third is appended. A JSON array under a repeated key is extended the same
  // way, so "a":[1] followed by "a":2 gives [1,2].
  TIEDictionaryObject* old = dict.Get(key, true, false);
  if (!old) {
    dict.Insert(key, std::move(value));
    return;
  }
  if (auto* l = dynamic_cast<TObjectList*>(old)) {
    l->Add(std::move(value));
    return;
  }
  auto list = std::make_unique<TObjectList>();
  // Takes the first value out before the list is stored; inserting over the key directly would
  // destroy it.
  list->Add(dict.Extract(key));
  list->Add(std::move(value));
  dict.Insert(key, std::move(list));
}

std::unique_ptr<TIEDictionary> TIEDictionaryParser::Parse() {
  // The bucket count only sets the range of chain numbers, since chains are created when first
  // used. The dictionary is returned even after an error, so callers need Aborted to tell.
  auto d = std::make_unique<TIEDictionary>(5003);
  Parse(*d);
  return d;
}

void TIEDictionaryParser::Parse(TIEDictionary& mergeWith) {
  if (m_abort) return;
  if (m_lang == ieplJSON)
    ParseJSON(mergeWith, 0);
  else
    ParseXML(mergeWith, 0);
}

void TIEDictionaryParser::ParseJSON(TIEDictionary& dict, int depth) {
  // The depth limit bounds the recursion between this function and ParseJSONValue, and so the call
  // stack that deeply nested text can use up.
  if (depth > MaxDepth || NextChar() != u'{') {
    m_abort = true;
    return;
  }
  while (!AtEnd() && !m_abort && PeekChar() != u'}') {
    WideString key = ReadQuotedString();
    if (m_abort) break;
    if (NextChar() != u':') {
      m_abort = true;
      break;
    }
    std::unique_ptr<TIEDictionaryObject> v = ParseJSONValue(depth + 1);
    // Stored before the abort test so that a nested object that was only partly read stays in the
    // tree.
    AddEntry(dict, key, std::move(v));
    if (m_abort) break;
    char16_t c = PeekChar();
    if (c == u'}') break;
    // After a comma the loop condition looks for the closing brace again, so a trailing comma as
    // in {"a":1,} is accepted.
    if (c == u',')
      NextChar();
    else
      m_abort = true;
  }
  if (m_abort) return;
  if (NextChar() != u'}') m_abort = true;
}

std::unique_ptr<TIEDictionaryObject> TIEDictionaryParser::ParseJSONValue(int depth) {
  if (depth > MaxDepth) {
    m_abort = true;
    return std::make_unique<TIEDictionaryValueInteger>(0);
  }
  char16_t c = PeekChar();
  if (c == u'"' || c == u'\'') return std::make_unique<TIEDictionaryValueWideString>(ReadQuotedString());
  if (c == u'{') {
    auto d = std::make_unique<TIEDictionary>(5003);
    ParseJSON(*d, depth);
    return d;
  }
  if (c == u'[') {
    NextChar();
    auto l = std::make_unique<TObjectList>();
    if (PeekChar() == u']') {
      NextChar();
      return l;
    }
    while (!m_abort) {
      std::unique_ptr<TIEDictionaryObject> item = ParseJSONValue(depth + 1);
      if (m_abort) break;
      l->Add(std::move(item));
      char16_t n = NextChar();
      if (n == u',') continue;
      if (n != u']') m_abort = true;
      break;
    }
    return l;
  }
  WideString w = ReadBareWord();
  if (w == u"true") return std::make_unique<TIEDictionaryValueBoolean>(true);
  if (w == u"false") return std::make_unique<TIEDictionaryValueBoolean>(false);
  int32_t i;
  if (TryTextToInt(w, i)) return std::make_unique<TIEDictionaryValueInteger>(i);
  // Any other number (a fraction or an exponent form) is a double; other words read as 0.
  bool hasDot = w.find(u'.') != WideString::npos;
  // The integer attempt came first, so 12 is an integer, while 1e3 gets here and becomes the
  // double 1000.
  bool hasExp = w.find(u'e') != WideString::npos || w.find(u'E') != WideString::npos;
  double d;
  if ((hasDot || hasExp) && IETryTextToFloat(w, d)) return std::make_unique<TIEDictionaryValueDouble>(d);
  // A word with a dot that can't be read, such as 1.2.3, keeps the double type with value 0.
  if (hasDot) return std::make_unique<TIEDictionaryValueDouble>(0.0);
  return std::make_unique<TIEDictionaryValueInteger>(0);
}

std::unique_ptr<TIEDictionary> TIEDictionaryParser::ParseXMLAttributes() {
  auto attrs = std::make_unique<TIEDictionary>(5003);
  while (!m_abort) {
    SkipBlanks();
    if (AtEnd()) break;
    char16_t c = m_text[m_textPos];
    // The terminator stays unread because the caller uses it to tell a self-closing tag, an
    // opening tag and a processing instruction apart.
    if (c == u'/' || c == u'>' || c == u'?') break;
    WideString name = ReadBareWord();
    if (NextChar() != u'=') {
      m_abort = true;
      break;
    }
    WideString value = ReadQuotedString();
    if (m_abort) break;
    // Insert instead of AddEntry: a repeated attribute replaces the earlier one and makes no list.
    // Values are stored as strings, and the typed getters convert them on reading.
    attrs->Insert(name, value);
  }
  return attrs;
}

// Reads the content of one element. For <a x="1">hi</a> the result is an entry "a" holding "x" =
// "1" and "#content", which in turn holds "#text" = "hi".
void TIEDictionaryParser::ParseXML(TIEDictionary& dict, int depth) {
  if (depth > MaxDepth) {
    m_abort = true;
    return;
  }
  WideString chars;
  while (!AtEnd() && !m_abort) {
    if (PeekChar() != u'<') {
      // Appends the character at the position itself, which may be a blank the peek looked past,
      // so spaces between words survive.
      chars += m_text[m_textPos++];
      continue;
    }
    SkipBlanks();
    size_t ltPos = m_textPos;
    NextChar();  // "<"
    char16_t c = PeekChar();
    if (c == u'/') {
      m_textPos = ltPos;  // the closing tag belongs to the level above
      break;
    }
    if (c == u'?') {
      NextChar();
      WideString name = ReadBareWord();
      std::unique_ptr<TIEDictionary> attrs = ParseXMLAttributes();
      AddEntry(dict, name, std::move(attrs));
      if (m_abort) break;
      if (NextChar() != u'?' || NextChar() != u'>') m_abort = true;
      continue;
    }
    WideString name = ReadBareWord();
    std::unique_ptr<TIEDictionary> attrsOwned = ParseXMLAttributes();
    // The element is stored before its content is read, so it is in the tree even if the content
    // aborts. The raw pointer stays valid because AddEntry moves only the ownership, whether into
    // the dictionary or into a list.
    TIEDictionary* attrs = attrsOwned.get();
    AddEntry(dict, name, std::move(attrsOwned));
    if (m_abort) break;
    char16_t t = NextChar();
    if (t == u'/') {
      // A self-closing element gets no "#content" entry, whereas <a></a> gets an empty one.
      if (PeekChar() == u'>') NextChar();
      continue;
    }
    if (t != u'>') continue;
    auto content = std::make_unique<TIEDictionary>(5003);
    ParseXML(*content, depth + 1);
    attrs->Insert(u"#content", std::move(content));
    if (m_abort) break;
    // The nested call ends either at the "<" of a closing tag or at the end of the text. In the
    // second case there is nothing to consume and the position is put back.
    size_t save = m_textPos;
    if (NextChar() == u'<' && NextChar() == u'/') {
      WideString closing = ReadBareWord();
      if (closing == name) NextChar();
    } else {
      m_textPos = save;
    }
  }
  // Trim and keep the character data of this level.
  size_t b = 0, e = chars.size();
  while (b < e && IsBlank(chars[b])) ++b;
  while (e > b && IsBlank(chars[e - 1])) --e;
  // Line breaks and indentation between tags trim to nothing and leave no "#text" entry. This also
  // runs after an abort, so text collected up to the error is kept.
  if (e > b) dict.Insert(u"#text", chars.substr(b, e - b));
}

// ---------------------------------------------------------------------------------------------
// XMP APP1 segments (the parts without the parameter record)

const char XMP_APP1_SIGNATURE[XMP_APP1_SIGNATURE_LEN + 1] = "http://ns.adobe.com/xap/1.0/";

// Returns a pointer into data, just after the first zero byte, or null when nothing follows it.
// The length test also ensures that the comparison stays inside the buffer.
const uint8_t* FindXmpPacket(const uint8_t* data, size_t length) {
  if (!data || length < XMP_APP1_SIGNATURE_LEN + 1) return nullptr;
  // Compares only the first 24 characters, up to and including "/xap/", so the version part that
  // follows may differ.
  if (std::memcmp(data, XMP_APP1_SIGNATURE, 24) != 0) return nullptr;
  const void* z = std::memchr(data, 0, length);
  if (!z) return nullptr;
  const uint8_t* p = static_cast<const uint8_t*>(z) + 1;
  return p < data + length ? p : nullptr;
}

bool BuildXmpApp1(const std::string& packet, std::vector<uint8_t>& buffer) {
  buffer.clear();
  // The buffer is cleared before this test, so a packet that is too large leaves it empty. An
  // empty packet yields the signature alone, which FindXmpPacket does not accept as holding a
  // packet.
  if (packet.size() > XMP_APP1_MAX_PACKET) return false;
  buffer.resize(XMP_APP1_SIGNATURE_LEN + packet.size());
  std::memcpy(buffer.data(), XMP_APP1_SIGNATURE, XMP_APP1_SIGNATURE_LEN);  // includes the zero byte
  if (!packet.empty()) std::memcpy(buffer.data() + XMP_APP1_SIGNATURE_LEN, packet.data(), packet.size());
  return true;
}
