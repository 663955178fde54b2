// The typed dictionary, its text form and the JSON/XML reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "imageio/metadata/dictionary.h"

namespace {

// Pins down a hashed dictionary of typed values: how keys are spread over chains, what a typed
// read gives for a value stored as another type, and how trees come back from JSON or XML text.
// Several tests feed one part into another: Dump output goes back through Parse, and a parsed tree
// is copied with Assign and dumped again. The last test covers XMP segments, where a built segment
// is handed to the finder. Stored types are checked with dynamic_cast because typed reads convert
// and would hide a wrong type. W widens byte by byte, so it suits ASCII text.
WideString W(const std::string& s) { return WideString(s.begin(), s.end()); }

TEST(Dictionary, BucketCountFollowsThePrimeTestQuirks) {
  struct Case {
    // Requests below 2 give 2. Otherwise the count moves up to the next number the test takes for
    // prime: 9 passes 10 and stops at 11, 25 passes 26 to 28 and stops at 29. The quirk is 4,
    // which is kept although it is composite.
    int asked, got;
  } cases[] = {{5003, 5003}, {1, 2}, {0, 2}, {-7, 2}, {4, 4}, {9, 11}, {15, 17}, {100, 101}, {25, 29}};
  for (const auto& c : cases) EXPECT_EQ(TIEDictionary(c.asked).BucketCount(), c.got) << c.asked;
}

// The second argument is the modulus. 5003 is larger than 65 and 1106, so these checks see the raw
// hash; 1 << 30 does the same for the long key.
TEST(Dictionary, DefaultHashIsElfOverUtf16Units) {
  // h("A") = 65; h("AB") = 65*16+66 = 1106.
  EXPECT_EQ(IEDefaultDictionaryHash(u"A", 5003), 65u);
  EXPECT_EQ(IEDefaultDictionaryHash(u"AB", 5003), 1106u);
  // Long keys fold the top nibble back in and stay below 2^28 before the modulo.
  EXPECT_LT(IEDefaultDictionaryHash(u"abcdefghijklmnopqrstuvwxyz", 1 << 30), 1u << 28);
}

TEST(Dictionary, InsertReplacesAndEnumerationFollowsChains) {
  TIEDictionary d(7);
  d.Insert(u"b", int32_t(1));
  d.Insert(u"a", W("x"));
  d.Insert(u"i", 2.5);  // 'i' = 105 = 0 mod 7, 'a' = 97 = 6, 'b' = 98 = 0
  // Replacing a value may change its type, here integer to boolean. The entry keeps its place at
  // the head of chain 0 and the count stays 3.
  d.Insert(u"b", true);
  EXPECT_EQ(d.Count(), 3);
  EXPECT_TRUE(d.GetBoolean(u"b"));
  std::u16string order;
  // The enumerator carries the position between calls. When GetNext returns false its item is
  // null, so it must not be read after the loop.
  TIEStrStrEnumerator e;
  while (d.GetNext(e)) order += e.item->key;
  EXPECT_EQ(order, u"bia");  // chain 0 in insertion order, then chain 6
  EXPECT_EQ(e.item, nullptr);
  EXPECT_TRUE(d.Erase(u"i"));
  EXPECT_FALSE(d.Erase(u"i"));
  EXPECT_EQ(d.Dump(), u"{\"b\":true,\"a\":\"x\"}");
  d.Clear();
  EXPECT_TRUE(d.IsEmpty());
}

TEST(Dictionary, TypedReadTable) {
  TIEDictionary d;
  d.Insert(u"i", int32_t(-42));
  d.Insert(u"d", 2.75);
  d.Insert(u"s", W("15"));
  d.Insert(u"f", W("1,5"));
  d.Insert(u"t", W("true"));
  d.Insert(u"T", W("True"));
  d.Insert(u"x", W("abc"));
  d.Insert(u"b", true);
  auto n = std::make_unique<TIEDictionary>();
  // A scalar read of a nested dictionary is answered from its "#text" entry, which is why "n"
  // reads as u"7" and as 7 below.
  n->Insert(u"#text", W("7"));
  d.Insert(u"n", std::move(n));
  d.Insert(u"l", std::make_unique<TObjectList>());

  EXPECT_EQ(d.GetString(u"i"), u"-42");
  EXPECT_EQ(d.GetString(u"d"), u"2.75");
  EXPECT_EQ(d.GetString(u"n"), u"7");
  // Booleans do not convert to strings or integers, though strings and integers do convert to
  // booleans.
  EXPECT_THROW(d.GetString(u"b"), std::bad_cast);
  // The fraction is dropped, not rounded: 2.75 gives 2.
  EXPECT_EQ(d.GetInteger(u"d"), 2);
  EXPECT_EQ(d.GetInteger(u"s"), 15);
  EXPECT_EQ(d.GetInteger(u"n"), 7);
  // Unreadable text throws a conversion error here, while GetDouble on the same "abc" quietly
  // gives 0. A type with no conversion throws std::bad_cast instead.
  EXPECT_THROW(d.GetInteger(u"x"), EIEConvertError);
  EXPECT_THROW(d.GetInteger(u"b"), std::bad_cast);
  EXPECT_DOUBLE_EQ(d.GetDouble(u"i"), -42.0);
  EXPECT_DOUBLE_EQ(d.GetDouble(u"f"), 1.5);  // "," as separator is retried with "."
  EXPECT_DOUBLE_EQ(d.GetDouble(u"x"), 0.0);
  EXPECT_TRUE(d.GetBoolean(u"t"));
  EXPECT_FALSE(d.GetBoolean(u"T"));  // case-sensitive
  EXPECT_TRUE(d.GetBoolean(u"i"));
  EXPECT_NE(d.GetList(u"l"), nullptr);
  EXPECT_THROW(d.GetDictionary(u"l"), std::bad_cast);
  try {
    // A typed read of an absent key throws with the key in the message; Get returns null for the
    // same key, so callers that merely probe should use Get.
    d.GetString(u"missing");
    FAIL();
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Key \"missing\" not found");
  }
  EXPECT_EQ(d.Get(u"missing"), nullptr);
}

TEST(Dictionary, RecursiveGetSearchesNestedDictionariesNotLists) {
  TIEDictionary d;
  auto inner = std::make_unique<TIEDictionary>();
  auto deeper = std::make_unique<TIEDictionary>();
  deeper->Insert(u"k", W("deep"));
  inner->Insert(u"sub", std::move(deeper));
  d.Insert(u"outer", std::move(inner));
  auto list = std::make_unique<TObjectList>();
  auto inList = std::make_unique<TIEDictionary>();
  inList->Insert(u"only", int32_t(1));
  list->Add(std::move(inList));
  d.Insert(u"list", std::move(list));
  EXPECT_FALSE(d.HasKey(u"k"));
  EXPECT_TRUE(d.HasKey(u"k", true));
  EXPECT_EQ(d.GetString(u"k", true), u"deep");
  // "only" sits in a dictionary inside a list, and the recursive search does not enter lists.
  EXPECT_FALSE(d.HasKey(u"only", true));
}

TEST(DictionaryParser, JsonValuesTypesAndErrors) {
  TIEDictionary d;
  // Also covers leading blanks, a key in single quotes and null. The two "a" entries are far apart
  // on purpose: duplicates are gathered wherever they occur.
  ASSERT_TRUE(d.Parse(u" {\"a\": 1.5, \"b\":15, \"c\":\"15\", 'd':true, \"e\":null, \"f\":[1,\"x\",{\"g\":false}],"
                      u"\"h\":{\"i\":-3}, \"j\": 1e-5, \"a\": 2}"));
  // Duplicate keys became a list.
  TObjectList* a = d.GetList(u"a");
  ASSERT_EQ(a->Count(), 2);
  EXPECT_NE(dynamic_cast<TIEDictionaryValueDouble*>((*a)[0]), nullptr);
  EXPECT_EQ(d.GetInteger(u"b"), 15);
  // GetInteger gives 15 for both 15 and "15", so the cast is what shows that the quoted one stayed
  // a string.
  EXPECT_NE(dynamic_cast<TIEDictionaryValueInteger*>(d.Get(u"b")), nullptr);
  EXPECT_NE(dynamic_cast<TIEDictionaryValueWideString*>(d.Get(u"c")), nullptr);
  EXPECT_EQ(d.GetInteger(u"c"), 15);
  EXPECT_TRUE(d.GetBoolean(u"d"));
  // null is stored under its key and reads as 0; a missing key would throw.
  EXPECT_EQ(d.GetInteger(u"e"), 0);
  EXPECT_EQ(d.GetList(u"f")->Count(), 3);
  EXPECT_EQ(d.GetInteger(u"i", true), -3);
  EXPECT_DOUBLE_EQ(d.GetDouble(u"j"), 1e-5);  // exponent forms stay numbers

  // In order: no object at all, empty text, a missing colon, an unclosed object, an array closed
  // by a brace, a missing comma.
  struct Bad {
    const char16_t* text;
  } bad[] = {{u"plain text"}, {u""}, {u"{\"a\" 1}"}, {u"{\"a\":1"}, {u"{\"a\":[1,2}"}, {u"{\"a\":1 \"b\":2}"}};
  for (const auto& b : bad) {
    TIEDictionary x;
    EXPECT_FALSE(x.Parse(b.text)) << std::string(b.text, b.text + std::char_traits<char16_t>::length(b.text));
  }
  // What was read before the fault stays.
  TIEDictionary partial;
  EXPECT_FALSE(partial.Parse(u"{\"a\":1, \"b\" 2}"));
  EXPECT_EQ(partial.GetInteger(u"a"), 1);
}

TEST(DictionaryParser, DumpParseRoundTripKeepsValues) {
  TIEDictionary d;
  d.Insert(u"quote\"key", W("say \"hi\""));
  d.Insert(u"path", W("C:\\dir\\"));  // a trailing backslash must not swallow the closing quote
  d.Insert(u"two", 2.0);
  d.Insert(u"third", 1.0 / 3.0);
  d.Insert(u"neg", int32_t(-7));
  d.Insert(u"flag", false);
  auto l = std::make_unique<TObjectList>();
  l->Add(std::make_unique<TIEDictionaryValueWideString>(u"x"));
  l->Add(std::make_unique<TIEDictionaryValueInteger>(3));
  d.Insert(u"list", std::move(l));

  TIEDictionary back;
  ASSERT_TRUE(back.Parse(d.Dump()));
  EXPECT_EQ(back.GetString(u"quote\"key"), u"say \"hi\"");
  EXPECT_EQ(back.GetString(u"path"), u"C:\\dir\\");
  // An integral double comes back as an integer: its text has no ".".
  EXPECT_NE(dynamic_cast<TIEDictionaryValueInteger*>(back.Get(u"two")), nullptr);
  // Compared exactly, so Dump has to write enough digits to restore the same double; a shorter
  // form would fail here.
  EXPECT_EQ(back.GetDouble(u"third"), 1.0 / 3.0);
  EXPECT_EQ(back.GetInteger(u"neg"), -7);
  EXPECT_FALSE(back.GetBoolean(u"flag"));
  EXPECT_EQ(back.GetList(u"list")->Count(), 2);
  // "two" is an integer by now, yet both types write the same text. Entry order also matches,
  // since Parse inserts in dump order into a table of the same default size.
  EXPECT_EQ(back.Dump(), d.Dump());
}

TEST(Dictionary, AssignIsADeepCopyThatKeepsTypes) {
  TIEDictionary src;
  src.Insert(u"two", 2.0);
  // Together with 2.0 this tells a typed copy from one made through text, where 2.0 would come
  // back as an integer.
  src.Insert(u"tiny", 1e-300);
  src.Insert(u"path", W("\\\\server\\share\\"));
  auto n = std::make_unique<TIEDictionary>();
  n->Insert(u"v", int32_t(5));
  src.Insert(u"n", std::move(n));
  TIEDictionary copy;
  // Assign replaces the contents and does not merge, so this key must be gone afterwards.
  copy.Insert(u"old", int32_t(1));
  copy.Assign(src);
  EXPECT_FALSE(copy.HasKey(u"old"));
  EXPECT_NE(dynamic_cast<TIEDictionaryValueDouble*>(copy.Get(u"two")), nullptr);
  EXPECT_EQ(copy.GetDouble(u"tiny"), 1e-300);
  EXPECT_EQ(copy.GetString(u"path"), u"\\\\server\\share\\");
  // Changing the source after the copy shows that nested dictionaries are duplicated: the copy
  // still reads 5.
  src.GetDictionary(u"n")->Insert(u"v", int32_t(6));
  EXPECT_EQ(copy.GetInteger(u"v", true), 5);
}

TEST(DictionaryParser, XmlElementsAttributesTextAndLists) {
  const char16_t* xml =
      u"<?xpacket begin='\uFEFF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      u"<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      u" <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" tiff:Make=\"Cam\">\n"
      u"  <dc:title> Hello &amp; world </dc:title>\n"
      u"  <dc:subject>one</dc:subject><dc:subject>two</dc:subject>\n"
      u"  <empty a=\"C:\\dir\\\"/>\n"
      u" </rdf:Description>\n"
      u"</x:xmpmeta>\n"
      u"<?xpacket end='w'?>";
  TIEDictionary d;
  ASSERT_TRUE(d.Parse(xml));
  // Two processing instructions of one name make a list.
  EXPECT_EQ(d.GetList(u"xpacket")->Count(), 2);
  // Prefixes are part of the key, and attributes become entries of their element's dictionary.
  TIEDictionary* desc = d.GetDictionary(u"rdf:Description", true);
  EXPECT_EQ(desc->GetString(u"tiff:Make"), u"Cam");
  EXPECT_EQ(d.GetString(u"dc:title", true), u"Hello &amp; world");  // entities stay as written
  TObjectList* subj = d.GetList(u"dc:subject", true);
  ASSERT_EQ(subj->Count(), 2);
  // Repeated elements turn into a list of dictionaries, with the text of each under "#content".
  auto* second = dynamic_cast<TIEDictionary*>((*subj)[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetString(u"#content"), u"two");
  // XML has no backslash escapes: the quote after a backslash ends the value.
  EXPECT_EQ(d.GetString(u"a", true), u"C:\\dir\\");
}

TEST(DictionaryParser, XmlOddities) {
  TIEDictionary d;
  // A mismatched closing tag leaves its ">" as text; a comment refuses the text, keeping what came before.
  EXPECT_TRUE(d.Parse(u"<a><b>t</c></a>"));
  TIEDictionary c;
  EXPECT_FALSE(c.Parse(u"<a x=\"1\"/><!-- note --><b/>"));
  EXPECT_EQ(c.GetString(u"x", true), u"1");
  TIEDictionary e;
  // An attribute value without quotes is refused.
  EXPECT_FALSE(e.Parse(u"<a x=1/>"));
  TIEDictionary f;
  EXPECT_TRUE(f.Parse(u"<a>"));  // content simply ends with the text
}

TEST(DictionaryParser, HostileNestingAndBreadthStayBounded) {
  using clock = std::chrono::steady_clock;
  // Deep nesting is refused instead of exhausting the stack.
  std::u16string deep;
  for (int i = 0; i < 200000; ++i) deep += u"<a>";
  TIEDictionary d1;
  EXPECT_FALSE(d1.Parse(deep));
  std::u16string deepJson;
  // Every round opens an object and an array, so this nests 400000 levels.
  for (int i = 0; i < 200000; ++i) deepJson += u"{\"a\":[";
  TIEDictionary d2;
  EXPECT_FALSE(d2.Parse(deepJson));
  // Nesting within the bound is accepted.
  std::u16string ok;
  for (int i = 0; i < 200; ++i) ok += u"<a>";
  for (int i = 0; i < 200; ++i) ok += u"</a>";
  TIEDictionary d3;
  EXPECT_TRUE(d3.Parse(ok));

  // 64 KB of empty elements: distinct names and one repeated name.
  auto t0 = clock::now();
  std::u16string wide = u"<r>";
  // Names grow with the counter, so the 64 KB hold 10 elements of 5 characters, 90 of 6, 900 of 7
  // and 7331 of 8: 8331 in total, which the bound of 8000 below relies on.
  for (int i = 0; wide.size() < 65536; ++i) wide += u"<e" + WideString(W(std::to_string(i))) + u"/>";
  wide += u"</r>";
  std::u16string same = u"<r>";
  while (same.size() < 65536) same += u"<e/>";
  same += u"</r>";
  TIEDictionary d4, d5;
  EXPECT_TRUE(d4.Parse(wide));
  EXPECT_TRUE(d5.Parse(same));
  EXPECT_GT(d4.GetDictionary(u"#content", true)->Count(), 8000);
  // At 4 characters per element the text holds 16384 of them, all gathered in one list under "e".
  EXPECT_GT(d5.GetList(u"e", true)->Count(), 16000);
  TIEDictionary copy;
  copy.Assign(d4);
  WideString dump = copy.Dump();
  EXPECT_GT(dump.size(), 65536u);
  // A generous bound: the fault this guards against (a 5003-bucket table per element) takes
  // gigabytes and minutes.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(clock::now() - t0).count(), 30);
}

TEST(XmpApp1, FindAndBuildSegments) {
  std::string sig(XMP_APP1_SIGNATURE, XMP_APP1_SIGNATURE_LEN);
  ASSERT_EQ(sig.size(), 29u);
  ASSERT_EQ(sig.back(), '\0');
  // A bare signature has no packet byte after it, so there is nothing to point to.
  EXPECT_EQ(FindXmpPacket(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()), nullptr);
  std::string one = sig + "<";
  const uint8_t* p = FindXmpPacket(reinterpret_cast<const uint8_t*>(one.data()), one.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, '<');
  // No zero byte within the data: nothing is read past its end.
  std::string noZero = sig.substr(0, 28) + "x<packet>";
  EXPECT_EQ(FindXmpPacket(reinterpret_cast<const uint8_t*>(noZero.data()), noZero.size()), nullptr);
  std::string extended = "http://ns.adobe.com/xmp/extension/";
  extended.push_back('\0');
  extended += "abc";
  EXPECT_EQ(FindXmpPacket(reinterpret_cast<const uint8_t*>(extended.data()), extended.size()), nullptr);

  std::vector<uint8_t> seg;
  ASSERT_TRUE(BuildXmpApp1(std::string("<x/>"), seg));
  // 29 signature bytes plus the 4 of the packet; the marker and length field are not part of the
  // buffer.
  ASSERT_EQ(seg.size(), 33u);
  EXPECT_EQ(std::string(seg.begin(), seg.begin() + 29), sig);
  EXPECT_EQ(FindXmpPacket(seg.data(), seg.size()), seg.data() + 29);
  // The largest packet one segment holds, and one byte more.
  EXPECT_TRUE(BuildXmpApp1(std::string(XMP_APP1_MAX_PACKET, 'x'), seg));
  // The JPEG length field is 16 bits wide and counts its own two bytes, which leaves 65533 for the
  // segment and 65504 for the packet.
  EXPECT_EQ(seg.size() + 2, 65535u);
  // The buffer still holds the previous segment here; a refused packet must empty it, so that
  // stale data cannot be written out.
  EXPECT_FALSE(BuildXmpApp1(std::string(XMP_APP1_MAX_PACKET + 1, 'x'), seg));
  EXPECT_TRUE(seg.empty());
}

}  // namespace
