// XMP packets written by exiftool and found in real files, read into the dictionary and carried
// through APP1 segments.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "imageio/metadata/dictionary.h"
#include "imageio/params.h"
#include "platform/textutil.h"
#include "test_support.h"

using namespace testsupport;

namespace {

std::string ReadText(const std::filesystem::path& p) {
  auto b = ReadFileBytes(p);
  return std::string(b.begin(), b.end());
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A JPEG whose packet exiftool wrote: a title with non-ASCII text and a two-item subject bag.
struct ExiftoolPacket {
  TempDir dir;
  std::filesystem::path jpg = dir / "a.jpg";
  std::string packet;
  bool ok = false;
  ExiftoolPacket() {
    if (!HaveTool("exiftool") || !HaveTool("convert")) return;
    if (testsupport::Run("convert -size 8x8 xc:red " + Quote(jpg.string())).exitCode != 0) return;
    auto r = testsupport::Run("exiftool -q -overwrite_original -charset utf8 " + Quote("-XMP-dc:Title=Sonnenuntergang über dem Meer") +
                 " -XMP-dc:Subject+=alpha -XMP-dc:Subject+=beta " + Quote("-XMP-dc:Creator=Ann O'Neil") + " " +
                 Quote(jpg.string()));
    if (r.exitCode != 0) return;
    if (testsupport::Run("exiftool -xmp -b " + Quote(jpg.string()) + " > " + Quote((dir / "x.xmp").string())).exitCode != 0) return;
    packet = ReadText(dir / "x.xmp");
    ok = !packet.empty();
  }
};

TEST(Xmp, ExiftoolPacketParsesWithTheValuesExiftoolPrints) {
  ExiftoolPacket f;
  if (!f.ok) GTEST_SKIP() << "exiftool or ImageMagick missing";
  TIEDictionary d;
  ASSERT_TRUE(d.Parse(Utf8ToUtf16(f.packet)));
  std::string title = Trim(testsupport::Run("exiftool -s3 -XMP-dc:Title " + Quote(f.jpg.string())).output);
  ASSERT_EQ(title, "Sonnenuntergang über dem Meer");
  // dc:title holds an rdf:Alt whose single rdf:li carries the text.
  TIEDictionary* titleEl = d.GetDictionary(u"dc:title", true);
  EXPECT_EQ(Utf16ToUtf8(titleEl->GetString(u"rdf:li", true)), title);
  // dc:subject holds an rdf:Bag of two rdf:li.
  std::string subjects = Trim(testsupport::Run("exiftool -s3 -sep '|' -XMP-dc:Subject " + Quote(f.jpg.string())).output);
  ASSERT_EQ(subjects, "alpha|beta");
  TObjectList* items = d.GetDictionary(u"dc:subject", true)->GetList(u"rdf:li", true);
  ASSERT_EQ(items->Count(), 2);
  std::string ours;
  for (int i = 0; i < items->Count(); ++i) {
    auto* li = dynamic_cast<TIEDictionary*>((*items)[i]);
    ASSERT_NE(li, nullptr);
    ours += (i ? "|" : "") + Utf16ToUtf8(li->GetString(u"#content"));
  }
  EXPECT_EQ(ours, subjects);
  // The packet's toolkit attribute of x:xmpmeta.
  std::string tk = Trim(testsupport::Run("exiftool -s3 -XMP-x:XMPToolkit " + Quote(f.jpg.string())).output);
  EXPECT_EQ(Utf16ToUtf8(d.GetString(u"x:xmptk", true)), tk);
}

TEST(Xmp, App1SegmentCarriesThePacketIntoTheRecordAndBackByteExact) {
  ExiftoolPacket f;
  if (!f.ok) GTEST_SKIP() << "exiftool or ImageMagick missing";
  std::vector<uint8_t> seg;
  ASSERT_TRUE(BuildXmpApp1(f.packet, seg));
  TIOParamsVals params;
  ASSERT_TRUE(LoadXmpFromApp1(seg.data(), seg.size(), params));
  EXPECT_EQ(params.XMP_Info(), f.packet);
  TIEDictionary* xmp = params.Dict().GetDictionary(u"XMP");
  EXPECT_EQ(Utf16ToUtf8(xmp->GetDictionary(u"dc:title", true)->GetString(u"rdf:li", true)),
            "Sonnenuntergang über dem Meer");
  EXPECT_FALSE(LoadXmpFromApp1(seg.data(), 29, params));

  // A JPEG carrying only our segment: exiftool finds the same packet, byte for byte.
  std::vector<uint8_t> out;
  ASSERT_TRUE(BuildXmpApp1(params, out));
  auto jpg = ReadFileBytes(f.jpg);
  // Rebuild the file as SOI, our APP1, then the original file minus its own APP1 (XMP) segments.
  std::vector<uint8_t> file = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t((out.size() + 2) >> 8), uint8_t(out.size() + 2)};
  file.insert(file.end(), out.begin(), out.end());
  size_t pos = 2;
  while (pos + 4 <= jpg.size() && jpg[pos] == 0xFF && jpg[pos + 1] >= 0xE0 && jpg[pos + 1] <= 0xEF)
    pos += 2 + ((size_t(jpg[pos + 2]) << 8) | jpg[pos + 3]);
  file.insert(file.end(), jpg.begin() + long(pos), jpg.end());
  auto outPath = f.dir / "out.jpg";
  WriteFileBytes(outPath, file);
  testsupport::Run("exiftool -xmp -b " + Quote(outPath.string()) + " > " + Quote((f.dir / "back.xmp").string()));
  EXPECT_EQ(ReadText(f.dir / "back.xmp"), f.packet);
  EXPECT_EQ(Trim(testsupport::Run("exiftool -s3 -XMP-dc:Title " + Quote(outPath.string())).output), "Sonnenuntergang über dem Meer");
}

// Values may sit under lists (several rdf:Description elements), which recursive lookups do not enter.
const TIEDictionaryObject* FindAnywhere(const TIEDictionaryObject* v, const WideString& key, int depth = 0) {
  if (depth > 300) return nullptr;
  if (auto* d = dynamic_cast<const TIEDictionary*>(v)) {
    if (auto* hit = d->Get(key)) return hit;
    TIEStrStrEnumerator e;
    while (d->GetNext(e))
      if (auto* hit = FindAnywhere(e.item->value.get(), key, depth + 1)) return hit;
  } else if (auto* l = dynamic_cast<const TObjectList*>(v)) {
    for (const auto& it : l->items)
      if (auto* hit = FindAnywhere(it.get(), key, depth + 1)) return hit;
  }
  return nullptr;
}

TEST(Xmp, CorpusPacketsAgreeWithExiftool) {
  if (!HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  auto files = CorpusFiles({".jpg", ".jpeg", ".tif", ".tiff", ".psd", ".png"});
  // One exiftool run: for each file its raw packet, then its creator tool, each followed by a marker.
  const std::string mark = "@@XMPSEP@@";
  std::string args;
  for (const auto& f : files) {
    args += "-b\n-XMP\n" + f.string() + "\n-echo3\n" + mark + "\n-execute\n";
    args += "-s3\n-XMP-xmp:CreatorTool\n" + f.string() + "\n-echo3\n" + mark + "\n-execute\n";
  }
  auto argfile = dir / "args";
  WriteFileBytes(argfile, std::vector<uint8_t>(args.begin(), args.end()));
  auto outFile = dir / "out";
  testsupport::Run("exiftool -q -q -@ " + Quote(argfile.string()) + " > " + Quote(outFile.string()) + " 2>/dev/null");
  std::string out = ReadText(outFile);
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t m; (m = out.find(mark + "\n", pos)) != std::string::npos; pos = m + mark.size() + 1)
    parts.push_back(out.substr(pos, m - pos));
  ASSERT_EQ(parts.size(), files.size() * 2);
  int compared = 0, packets = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& packet = parts[2 * i];
    std::string tool = Trim(parts[2 * i + 1]);
    if (packet.empty()) continue;
    ++packets;
    TIEDictionary d;
    bool parsed = d.Parse(Utf8ToUtf16(BytesToUtf8(packet)));  // must never crash, whatever the packet
    if (!parsed || tool.empty() || tool.find('&') != std::string::npos) continue;
    const TIEDictionaryObject* hit = FindAnywhere(&d, u"xmp:CreatorTool");
    if (!hit) hit = FindAnywhere(&d, u"xap:CreatorTool");
    ASSERT_NE(hit, nullptr) << files[i];
    TIEDictionary holder;
    holder.Insert(u"v", hit->Clone());
    EXPECT_EQ(Utf16ToUtf8(holder.GetString(u"v")), tool) << files[i];
    ++compared;
  }
  EXPECT_GT(packets, 20);
  EXPECT_GT(compared, 10);
}

}  // namespace
