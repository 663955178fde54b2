#pragma once
// A string-keyed hash table of typed values (nestable, with lists), its JSON-like text form, the
// small JSON/XML reader that fills it, and the XMP APP1 segment routines.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <map>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/ie_types.h"


// A value of the wrong class for a typed read.
class EIEInvalidCast : public std::bad_cast {
public:
  const char* what() const noexcept override { return "Invalid class typecast"; }
};

// Text that is not a number where a number was asked for.
class EIEConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Base of every value a dictionary holds.
class TIEDictionaryObject {
public:
  virtual ~TIEDictionaryObject() = default;
  virtual std::unique_ptr<TIEDictionaryObject> Clone() const = 0;
  virtual const char* ClassName() const = 0;
};

class TIEDictionaryValueWideString : public TIEDictionaryObject {
public:
  TIEDictionaryValueWideString() = default;
  explicit TIEDictionaryValueWideString(WideString v) : value(std::move(v)) {}
  std::unique_ptr<TIEDictionaryObject> Clone() const override;
  const char* ClassName() const override { return "TIEDictionaryValueWideString"; }
  WideString value;
};

class TIEDictionaryValueInteger : public TIEDictionaryObject {
public:
  TIEDictionaryValueInteger() = default;
  explicit TIEDictionaryValueInteger(int32_t v) : value(v) {}
  std::unique_ptr<TIEDictionaryObject> Clone() const override;
  const char* ClassName() const override { return "TIEDictionaryValueInteger"; }
  int32_t value = 0;
};

class TIEDictionaryValueDouble : public TIEDictionaryObject {
public:
  TIEDictionaryValueDouble() = default;
  explicit TIEDictionaryValueDouble(double v) : value(v) {}
  std::unique_ptr<TIEDictionaryObject> Clone() const override;
  const char* ClassName() const override { return "TIEDictionaryValueDouble"; }
  double value = 0;
};

class TIEDictionaryValueBoolean : public TIEDictionaryObject {
public:
  TIEDictionaryValueBoolean() = default;
  explicit TIEDictionaryValueBoolean(bool v) : value(v) {}
  std::unique_ptr<TIEDictionaryObject> Clone() const override;
  const char* ClassName() const override { return "TIEDictionaryValueBoolean"; }
  bool value = false;
};

// A list of values owning its items.
class TObjectList : public TIEDictionaryObject {
public:
  std::unique_ptr<TIEDictionaryObject> Clone() const override;
  const char* ClassName() const override { return "TObjectList"; }
  int Count() const { return int(items.size()); }
  void Add(std::unique_ptr<TIEDictionaryObject> v) { items.push_back(std::move(v)); }
  TIEDictionaryObject* operator[](int i) const { return items[size_t(i)].get(); }
  std::vector<std::unique_ptr<TIEDictionaryObject>> items;
};

struct TIEDictionaryBucket {
  WideString key;
  std::unique_ptr<TIEDictionaryObject> value;
};

// Position of an enumeration: chain index and the current bucket (null before the first).
struct TIEStrStrEnumerator {
  int bucket = 0;
  TIEDictionaryBucket* item = nullptr;
  size_t pos = 0;  // index of item within its chain
};

// Maps a key to a chain index in 0..bucketCount-1.
using TIEHashFunction = uint32_t (*)(const WideString& key, int bucketCount);

// The default hash: ELF (PJW) over UTF-16 units, mod the bucket count.
uint32_t IEDefaultDictionaryHash(const WideString& key, int bucketCount);

class TIEDictionary : public TIEDictionaryObject {
public:
  explicit TIEDictionary(int buckets = 5003, TIEHashFunction hashFunction = nullptr);
  ~TIEDictionary() override;
  TIEDictionary(const TIEDictionary&) = delete;
  TIEDictionary& operator=(const TIEDictionary&) = delete;

  std::unique_ptr<TIEDictionaryObject> Clone() const override;
  const char* ClassName() const override { return "TIEDictionary"; }

  int BucketCount() const { return m_bucketCount; }
  int Count() const { return int(m_count); }

  void Clear();
  bool IsEmpty() const { return m_count == 0; }

  // An existing key gets the new value (the old one is freed); a new key goes to the end of its chain.
  void Insert(const WideString& key, std::unique_ptr<TIEDictionaryObject> value);
  void Insert(const WideString& key, const WideString& value);
  void Insert(const WideString& key, const char16_t* value) { Insert(key, WideString(value)); }
  void Insert(const WideString& key, int32_t value);
  void Insert(const WideString& key, double value);
  void Insert(const WideString& key, bool value);
  void Insert(const WideString& key, std::unique_ptr<TIEDictionary> value);
  void Insert(const WideString& key, std::unique_ptr<TObjectList> value);

  // Null when absent and silent; EIEException "Key \"%s\" not found" when absent and not silent.
  // Recursive lookups search nested dictionaries (not lists) in enumeration order.
  TIEDictionaryObject* Get(const WideString& key, bool silent = true, bool recursive = false) const;
  bool HasKey(const WideString& key, bool recursive = false) const;

  // Typed reads: EIEException for an absent key, EIEInvalidCast for a value of the wrong class,
  // EIEConvertError (GetInteger) for text that is not a number.
  WideString GetString(const WideString& key, bool recursive = false) const;
  int32_t GetInteger(const WideString& key, bool recursive = false) const;
  double GetDouble(const WideString& key, bool recursive = false) const;
  bool GetBoolean(const WideString& key, bool recursive = false) const;
  TIEDictionary* GetDictionary(const WideString& key, bool recursive = false) const;
  TObjectList* GetList(const WideString& key, bool recursive = false) const;

  // Unlinks the key and frees its value; false when absent.
  bool Erase(const WideString& key);
  // Unlinks the key and hands its value to the caller (null when absent).
  std::unique_ptr<TIEDictionaryObject> Extract(const WideString& key);

  // Moves the enumerator to the next bucket; after the last one resets it and answers false.
  bool GetNext(TIEStrStrEnumerator& e) const;

  // The JSON-like text form, and its reader (Parse answers false when the text was refused;
  // what was read up to then stays).
  void Dump(WideString& out) const;
  WideString Dump() const;
  bool Parse(const WideString& text);
  // Deep copy of the source's entries.
  void Assign(const TIEDictionary& source);

private:
  using Chain = std::vector<std::unique_ptr<TIEDictionaryBucket>>;
  uint32_t ChainIndex(const WideString& key) const;
  TIEDictionaryBucket* Find(const WideString& key) const;
  TIEDictionaryObject* GetRecursive(const WideString& key, int depth) const;
  TIEDictionaryObject* GetTyped(const WideString& key, bool recursive) const;
  void DumpTo(WideString& out, int depth) const;
  void Reindex();

  int m_bucketCount = 0;
  TIEHashFunction m_hashFunction = nullptr;
  // Only non-empty chains exist: memory follows the entries, not the nominal bucket count,
  // while the enumeration order (chain index, then chain order) stays that of a full table.
  std::map<uint32_t, Chain> m_buckets;
  size_t m_count = 0;
  // Lookup index for large dictionaries, so a level with many keys stays linear to fill.
  std::unordered_map<std::u16string_view, TIEDictionaryBucket*> m_index;
};

enum TIEDictionaryParserLang { ieplJSON, ieplXML };

// Reads JSON or XML text into a dictionary. Never throws: bad text sets Aborted and keeps what was
// read. Nesting deeper than MaxDepth is refused.
class TIEDictionaryParser {
public:
  static constexpr int MaxDepth = 256;

  explicit TIEDictionaryParser(const WideString& text);
  // Parses into mergeWith when given (the result is then mergeWith), else into a new dictionary
  // of 5003 buckets.
  std::unique_ptr<TIEDictionary> Parse();
  void Parse(TIEDictionary& mergeWith);
  bool Aborted() const { return m_abort; }
  TIEDictionaryParserLang Lang() const { return m_lang; }

private:
  bool AtEnd() const { return m_textPos >= m_textLen; }
  void SkipBlanks();
  char16_t NextChar();
  char16_t PeekChar();
  WideString ReadBareWord();
  WideString ReadQuotedString();
  void AddEntry(TIEDictionary& dict, const WideString& key, std::unique_ptr<TIEDictionaryObject> value);
  void ParseJSON(TIEDictionary& dict, int depth);
  std::unique_ptr<TIEDictionaryObject> ParseJSONValue(int depth);
  void ParseXML(TIEDictionary& dict, int depth);
  std::unique_ptr<TIEDictionary> ParseXMLAttributes();

  WideString m_text;
  size_t m_textLen = 0;
  size_t m_textPos = 0;  // 0-based index of the next character
  // The last PeekChar: from m_peekFrom to m_peekTo all blanks, then the character it returned.
  size_t m_peekFrom = 1;
  size_t m_peekTo = 0;
  bool m_abort = false;
  TIEDictionaryParserLang m_lang = ieplJSON;
};

// Float text: the shortest general decimal form with "." as separator.
WideString IEFloatToText(double v);
// Number text to a double: "." or "," as separator; false when it is not a number.
bool IETryTextToFloat(const WideString& text, double& out);

// XMP APP1 segments: the 28-character XMP namespace URI and a zero byte, then the packet.
constexpr size_t XMP_APP1_SIGNATURE_LEN = 29;
extern const char XMP_APP1_SIGNATURE[XMP_APP1_SIGNATURE_LEN + 1];
// Largest packet an APP1 segment can carry (segment length field is 16 bits and counts itself).
constexpr size_t XMP_APP1_MAX_PACKET = 65535 - 2 - XMP_APP1_SIGNATURE_LEN;

// The packet start inside the segment data, or null when the data are not an XMP segment.
const uint8_t* FindXmpPacket(const uint8_t* data, size_t length);
// The segment data for a packet; false (buffer empty) when the packet does not fit one APP1
// segment.
bool BuildXmpApp1(const std::string& packet, std::vector<uint8_t>& buffer);
