/*
 * Follows a link from raw text to a file on disk: splitting it into parts, choosing a road for a
 * dropped or pasted text, building the gatekeeper query and turning creator and image names into a
 * path under the image folder. The routing tests share one service setting and feed tables of
 * cases to one checking function; a seeded random run then holds both routers to the same rules.
 * The last fixture saves a collection table, opens it in a real store and passes the duplicates
 * found there to the removal step. That order matters: removal deletes old copies once the new
 * file exists.
 */
#include <gtest/gtest.h>

#include <QMimeData>
#include <QUrl>
#include <QUrlQuery>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/collections.h"
#include "app/links.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// The token is repeated in kGk and the host is spelled out in the expected links, so a change here
// has to be made there as well.
const TServiceSettings kService{"brimova.test", "AbCdEf123456"};

// The parent folders come first because an ofstream creates no directories and would fail without
// a sound. The temporary stream closes at the end of its statement, so the file is complete on
// return.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "image";
}

TEST(LinkText, SplittingAndParts) {
  // The leftover entry shows that the split replaces the list's content: appending would give four
  // entries below instead of three.
  std::vector<std::string> list{"stale"};
  // Three slashes cut this text into "http:", "", "a" and "b"; the empty piece is dropped, which
  // leaves a count of 3.
  EXPECT_EQ(SplitToList("http://a/b", '/', list), 3);
  EXPECT_EQ(list, (std::vector<std::string>{"http:", "a", "b"}));
  // Pieces are trimmed before the test for emptiness, so the lone blank between the slashes
  // disappears just like the empty piece after the last one.
  EXPECT_EQ(SplitToList("  a / /  b  /", '/', list), 2);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitToList("", '/', list), 0);
  EXPECT_TRUE(list.empty());

  std::string head, tail;
  // Without a separator the whole text goes to head and tail is emptied, so a caller may use both
  // whatever the return value.
  EXPECT_FALSE(SplitAtFirst("abc", '/', head, tail));
  EXPECT_EQ(head, "abc");
  EXPECT_EQ(tail, "");
  // The cut is at the first separator; later ones stay in tail.
  EXPECT_TRUE(SplitAtFirst("a/b/c", '/', head, tail));
  EXPECT_EQ(head, "a");
  EXPECT_EQ(tail, "b/c");

  EXPECT_EQ(CollapseWhitespace("a \t\r\n\v\f b  c"), "a b c");
  EXPECT_TRUE(ContainsAnyChar("a&b", "=&"));
  EXPECT_FALSE(ContainsAnyChar("ab", "=&"));

  // Whitespace inside a link collapses before the split, so a wrapped link keeps its parts.
  const std::string link = "brimova.test/ alice\n/sunset.jpg";
  // The line break becomes a blank and is then trimmed off "alice", as is the blank before it.
  EXPECT_EQ(FirstLinkPart(link), "brimova.test");
  EXPECT_EQ(SecondLinkPart(link), "alice");
  EXPECT_EQ(ThirdLinkPart(link), "sunset.jpg");
  EXPECT_EQ(LastLinkPart(link), "sunset.jpg");
  // A part that does not exist comes back as an empty string, so callers test for empty rather
  // than catch an error.
  EXPECT_EQ(ThirdLinkPart("a/b"), "");
  EXPECT_EQ(LastLinkPart("  /  "), "");

  // A dot is needed, but is not enough: "a.b&c" passes with its ampersand while "show.php?a=1&b=2"
  // does not. The drop routing depends on this difference, as example.com takes the web folder
  // road and alice the cloud road.
  EXPECT_TRUE(IsSiteName("example.com"));
  EXPECT_TRUE(IsSiteName("a.b&c"));
  EXPECT_FALSE(IsSiteName("alice"));
  EXPECT_FALSE(IsSiteName("show.php?a=1&b=2"));

  // The result ends in a forward slash even for a backslash path, so both path styles give the
  // same text on either platform.
  EXPECT_EQ(ParentFolderPart("/home/u/Images/alice/sunset.jpg"), "alice/");
  EXPECT_EQ(ParentFolderPart("C:\\Users\\u\\Images\\alice\\sunset.jpg"), "alice/");
  EXPECT_EQ(ParentFolderPart("sunset.jpg"), "");
}

// The first row carries user, password, port, query and fragment, and none of them reaches the
// four parts. The slash in "q=1/2" must not count as a path separator, or the document would be
// "2" instead of "c.jpg".
TEST(LinkText, UriParts) {
  struct Case {
    const char* text;
    const char *protocol, *host, *path, *document;
  };
  const Case cases[] = {
      {"http://user:pw@www.x.com:8080/a/b/c.jpg?q=1/2#f", "http", "www.x.com", "/a/b/", "c.jpg"},
      {"https://x.com", "https", "x.com", "/", ""},
      {"http://x.com/c.jpg", "http", "x.com", "/", "c.jpg"},
      {"http://[::1]:80/a/c.jpg", "http", "::1", "/a/", "c.jpg"},
      {"www.x.com/a/c.jpg", "", "", "www.x.com/a/", "c.jpg"},
      {"c.jpg", "", "", "", "c.jpg"},
      {"http://x.com\\a\\c.jpg", "http", "x.com", "/a/", "c.jpg"},
  };
  for (const Case& c : cases) {
    // The loop reuses the same four checks, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetLinkProtocol(c.text), c.protocol);
    EXPECT_EQ(GetLinkHost(c.text), c.host);
    EXPECT_EQ(GetLinkPathRaw(c.text), c.path);
    EXPECT_EQ(GetLinkDocument(c.text), c.document);
  }
  // Unlike the raw form, this one has no leading slash: "/alice/" becomes "alice/".
  EXPECT_EQ(GetLinkPath("http://www.brimova.test/alice/sunset.jpg"), "alice/");
  EXPECT_EQ(GetLinkPath("c.jpg"), "");
}

TEST(LinkText, ValidLinks) {
  // Validity concerns the form, not the kind of link. "c:\\x.jpg" passes because its drive letter
  // reads as a one-letter scheme, and blanks are accepted in the path.
  for (const char* ok : {"http://www.brimova.test/a/b.jpg", "https://x", "ftp://h/f", "http://www./home/u/x.jpg",
                         "http://www./home/u/My Pictures/x.jpg", "mailto:a@b", "c:\\x.jpg"})
    EXPECT_TRUE(IsValidLink(ok)) << ok;
  for (const char* bad : {"", "   ", "http://", "http:///path", "http:", "://x", "1http://x", "/home/u/x.jpg",
                          "brimova.test/a/b.jpg", "http://x/a\nb", "ht tp://x"})
    EXPECT_FALSE(IsValidLink(bad)) << bad;
}

TEST(LinkText, FileUris) {
  // Escapes are decoded because the result is a file name for the disk, not a link.
  EXPECT_EQ(LocalPathFromFileUri("file:///home/u/My%20Pictures/x.jpg"), "/home/u/My Pictures/x.jpg");
  // An empty host, "localhost" and a missing host part all stand for this machine; another host
  // gives nullopt.
  EXPECT_EQ(LocalPathFromFileUri("file://localhost/tmp/x.jpg"), "/tmp/x.jpg");
  EXPECT_EQ(LocalPathFromFileUri("file:/tmp/x.jpg"), "/tmp/x.jpg");
  EXPECT_EQ(LocalPathFromFileUri("file://otherhost/tmp/x.jpg"), std::nullopt);
  // An encoded zero byte is refused since C file calls would end the name there and open "/tmp/a".
  EXPECT_EQ(LocalPathFromFileUri("file:///tmp/a%00b"), std::nullopt);
  EXPECT_EQ(LocalPathFromFileUri("http://x/y.jpg"), std::nullopt);

  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/one.jpg"), QUrl::fromLocalFile("/tmp/two.jpg")});
  // Of several dropped files the first one counts, and it arrives as a plain path instead of a
  // file URI.
  EXPECT_EQ(DroppedText(files), "/tmp/one.jpg");
  QMimeData link;
  link.setUrls({QUrl("http://www.brimova.test/alice/sunset%20beach.jpg")});
  link.setText("http://www.brimova.test/alice/sunset%20beach.jpg");
  // A web link keeps its %20, so the escape is still there when the query is built.
  EXPECT_EQ(DroppedText(link), "http://www.brimova.test/alice/sunset%20beach.jpg");
  QMimeData text;
  text.setText("  brimova.test/alice/sunset.jpg ");
  // Plain text passes through untrimmed; the routers do the trimming themselves.
  EXPECT_EQ(DroppedText(text), "  brimova.test/alice/sunset.jpg ");
}

// Query values come back unchanged through a URL parser nobody here wrote, whatever they hold.
TEST(Gatekeeper, ValuesCannotChangeTheQuery) {
  // Placed in the query as they are, these values would break it: "&un=" would add a second un
  // item and "#" would cut the rest off as a fragment.
  const std::string creator = "a&un=bob", image = "x y%#+=.jpg";
  const std::string url = MakeGatekeeperURL("http://www.brimova.test", kService.Token, creator, image);
  const QUrl parsed(QString::fromStdString(url));
  ASSERT_TRUE(parsed.isValid());
  EXPECT_EQ(parsed.path(), "/gatekeeper.php");
  EXPECT_EQ(parsed.fragment(), "");
  const QUrlQuery q(parsed);
  // Three items prove that the ampersand inside the creator was encoded; a raw one would make
  // four.
  EXPECT_EQ(q.queryItems().size(), 3);
  EXPECT_EQ(q.queryItemValue("gk", QUrl::FullyDecoded).toStdString(), kService.Token);
  EXPECT_EQ(q.queryItemValue("un", QUrl::FullyDecoded).toStdString(), creator);
  EXPECT_EQ(q.queryItemValue("image", QUrl::FullyDecoded).toStdString(), image);
  // An escape the link already carries stays one escape: the server decodes it once.
  EXPECT_EQ(EncodeQueryValue("sunset%20beach.jpg"), "sunset%20beach.jpg");
  // A percent sign without two hex digits after it is no escape, so it is encoded itself, in
  // "100%" as in "%zz".
  EXPECT_EQ(EncodeQueryValue("100%"), "100%25");
  EXPECT_EQ(EncodeQueryValue("%zz"), "%25zz");
}

// The rows fill these fields by position, so a new field belongs at the end with a default. The
// defaults let a refused row stop after its road.
struct RouteCase {
  const char* name = "";
  std::string text{};
  bool accepted = false;
  TLinkRoad road = TLinkRoad::lrRefuse;
  std::string link{};           // the road's argument
  std::string gatekeeper{};     // "" when the route sets none
  std::string currentLink{};    // "" when the route sets none
  std::string webFolderText{};  // checked when accepted
  std::string webHost{}, webName{};
  bool flashFirst = false;
};

// A refused text is checked for its answer and road alone; the other fields are left open. An
// absent gatekeeper or current link compares equal to an empty one here.
void CheckRoute(const TLinkRoute& r, const RouteCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(r.Accepted, c.accepted);
  // The casts give gtest plain numbers to print on a mismatch.
  EXPECT_EQ(int(r.Road), int(c.road));
  if (!c.accepted) return;
  EXPECT_EQ(r.Link, c.link);
  EXPECT_EQ(r.GatekeeperURL.value_or(""), c.gatekeeper);
  EXPECT_EQ(r.CurrentLink.value_or(""), c.currentLink);
  EXPECT_EQ(r.WebFolderLinkText, c.webFolderText);
  EXPECT_EQ(r.WebImageHost, c.webHost);
  EXPECT_EQ(r.WebImageName, c.webName);
  EXPECT_EQ(r.FlashFirst, c.flashFirst);
}

// Rows put protocol and host before this and the un and image values after it, which fixes the
// order of the three query values as well.
const std::string kGk = "/gatekeeper.php?gk=AbCdEf123456";

TEST(Routing, DroppedTexts) {
  TempDir dir;
  const fs::path pic = dir / "My Pictures" / "beach.JPG";
  // The file has to exist before its rows run: a path found on disk takes the local road, while
  // the missing "gone.jpg" ends on the web image road.
  Touch(pic);
  const std::string path = pic.string();
  const std::string cloud = "http://www.brimova.test/alice/sunset.jpg";
  const std::string site = "http://www.brimova.test/example.com/photo.jpg";
  const RouteCase cases[] = {
      {"product by creator", cloud, true, TLinkRoad::lrCloud, cloud,
       "http://www.brimova.test" + kGk + "&un=alice&image=sunset.jpg", cloud, cloud},
      {"product without protocol or www", "  brimova.test/alice/sunset.jpg\n", true, TLinkRoad::lrCloud, cloud,
       "http://www.brimova.test" + kGk + "&un=alice&image=sunset.jpg", cloud, cloud},
      {"https product keeps its protocol and the name's case", "https://brimova.test/alice/Sunset.JPG", true,
       TLinkRoad::lrCloud, "https://www.brimova.test/alice/Sunset.JPG",
       "http://www.brimova.test" + kGk + "&un=alice&image=Sunset.JPG", "https://www.brimova.test/alice/Sunset.JPG",
       "https://www.brimova.test/alice/Sunset.JPG"},
      {"creator and image with query characters", "http://www.brimova.test/a&un=bob/x y.jpg", true,
       TLinkRoad::lrCloud, "http://www.brimova.test/a&un=bob/x y.jpg",
       "http://www.brimova.test" + kGk + "&un=a%26un%3Dbob&image=x%20y.jpg", "http://www.brimova.test/a&un=bob/x y.jpg",
       "http://www.brimova.test/a&un=bob/x y.jpg"},
      {"product by site", site, true, TLinkRoad::lrWebFolder, site, "", site, site},
      {"image right under a host", "http://example.com/photo.jpg", true, TLinkRoad::lrRefuse, "", "", "",
       "http://example.com/photo.jpg"},
      {"plain web image", "http://example.com/images/photo.JPG", true, TLinkRoad::lrWebImage,
       "http://example.com/images/photo.JPG", "", "", "http://example.com/images/photo.JPG", "example.com/",
       "photo.jpg"},
      {"search result link flashes, then goes on", "https://www.search.example/url", true, TLinkRoad::lrWebImage,
       "https://www.search.example/url", "", "", "https://www.search.example/url", "www.search.example/", "url",
       true},
      {"script with a query is no site", "http://www.brimova.test/show.php?a=1&b=2/x.jpg", true, TLinkRoad::lrCloud,
       "http://www.brimova.test/show.php?a=1&b=2/x.jpg",
       "http://www.brimova.test" + kGk + "&un=show.php%3Fa%3D1%26b%3D2&image=show.php",
       "http://www.brimova.test/show.php?a=1&b=2/x.jpg", "http://www.brimova.test/show.php?a=1&b=2/x.jpg"},
      // The prefixes are removed case-sensitively: an upper-case scheme is no service link.
      {"upper-case scheme", "HTTP://WWW.brimova.test/alice/x.jpg", true, TLinkRoad::lrRefuse, "", "", "",
       "HTTP://WWW.brimova.test/alice/x.jpg"},
      {"local path", "  " + path + " ", true, TLinkRoad::lrLocalFile, path, "", "", path},
      {"file URI of a local file", "file://" + QUrl::fromLocalFile(QString::fromStdString(path)).path(QUrl::FullyEncoded).toStdString(),
       true, TLinkRoad::lrLocalFile, path, "", "", path},
      {"missing local path", (dir / "gone.jpg").string(), true, TLinkRoad::lrWebImage, (dir / "gone.jpg").string(),
       "", "", (dir / "gone.jpg").string(), "/", "gone.jpg"},
      // The service's home page and a creator's page name no image: no gatekeeper query.
      {"service home page", "http://www.brimova.test/", true, TLinkRoad::lrRefuse, "", "", "http://www.brimova.test/",
       "http://www.brimova.test/"},
      {"creator page", "http://www.brimova.test/alice/", true, TLinkRoad::lrRefuse, "", "",
       "http://www.brimova.test/alice/", "http://www.brimova.test/alice/"},
      {"blanks only", " \t ", false, TLinkRoad::lrRefuse},
      {"protocol alone", "http://", false, TLinkRoad::lrRefuse},
  };
  for (const RouteCase& c : cases) CheckRoute(RouteDroppedText(c.text, kService), c);

  const TLinkRoute r = RouteDroppedText("https://brimova.test/alice/Sunset.JPG", kService);
  EXPECT_EQ(r.Protocol, "https");
  EXPECT_EQ(r.Host, "brimova.test");
  EXPECT_EQ(r.SecondPart, "alice");
  EXPECT_EQ(r.LastPart, "sunset.jpg");
  EXPECT_TRUE(r.Product);
  EXPECT_FALSE(r.Site);
}

// Pasting follows other rules than dropping. A web link needs its scheme, the query keeps the
// link's own protocol, the image name loses its extension ("sunset.jpg" becomes "sunset"), and a
// product filed under a site takes the cloud road instead of the web folder road.
TEST(Routing, PastedTexts) {
  TempDir dir;
  const fs::path pic = dir / "beach.jpg";
  Touch(pic);
  const std::string path = pic.string();
  const std::string cloud = "http://www.brimova.test/alice/sunset.jpg";
  // An existing path is accepted without a scheme, after its line break is trimmed. The local rows
  // stop early on purpose: pasting a file leaves the web folder text empty, where dropping one
  // sets it to the path.
  const RouteCase cases[] = {
      {"product by creator", cloud, true, TLinkRoad::lrCloud, cloud,
       "http://www.brimova.test" + kGk + "&un=alice&image=sunset", cloud, cloud},
      {"https product", "https://www.brimova.test/alice/sunset.jpg", true, TLinkRoad::lrCloud,
       "https://www.brimova.test/alice/sunset.jpg", "https://www.brimova.test" + kGk + "&un=alice&image=sunset",
       "https://www.brimova.test/alice/sunset.jpg", "https://www.brimova.test/alice/sunset.jpg"},
      {"product by site takes the cloud road", "http://www.brimova.test/example.com/photo.jpg", true,
       TLinkRoad::lrCloud, "http://www.brimova.test/example.com/photo.jpg",
       "http://www.brimova.test" + kGk + "&un=example.com&image=photo",
       "http://www.brimova.test/example.com/photo.jpg", "http://www.brimova.test/example.com/photo.jpg"},
      {"plain web image", "http://example.com/images/photo.jpg", true, TLinkRoad::lrWebImage,
       "http://example.com/images/photo.jpg", "http://example.com" + kGk + "&un=images&image=photo",
       "http://www.http://example.com/images/photo.jpg", "http://www.http://example.com/images/photo.jpg",
       "example.com", "photo"},
      {"bare service host gets www. in the query", "http://brimova.test/alice/sunset.jpg", true,
       TLinkRoad::lrWebImage, "http://brimova.test/alice/sunset.jpg",
       "http://www.brimova.test" + kGk + "&un=alice&image=sunset", "http://www.http://brimova.test/alice/sunset.jpg",
       "http://www.http://brimova.test/alice/sunset.jpg", "www.brimova.test", "sunset"},
      {"local path", path + "\n", true, TLinkRoad::lrLocalFile, path},
      {"file URI", "file://" + path, true, TLinkRoad::lrLocalFile, path},
      {"service home page", "http://www.brimova.test/", true, TLinkRoad::lrRefuse, "", "", "http://www.brimova.test/",
       "http://www.brimova.test/"},
      {"creator page", "http://www.brimova.test/alice/", true, TLinkRoad::lrRefuse, "", "",
       "http://www.brimova.test/alice/", "http://www.brimova.test/alice/"},
      {"no scheme", "brimova.test/alice/sunset.jpg", false, TLinkRoad::lrRefuse},
      {"blanks only", "   ", false, TLinkRoad::lrRefuse},
      {"protocol alone", "https://", false, TLinkRoad::lrRefuse},
  };
  for (const RouteCase& c : cases) CheckRoute(RoutePastedText(c.text, kService), c);
}

TEST(Routing, PasteImageState) {
  const std::string link = "http://www.brimova.test/alice/sunset.jpg";
  // The first argument is the item's present state. It comes back unchanged when the clipboard
  // gives no reason to decide, as the cases with true in and true out show.
  EXPECT_TRUE(PasteCommandEnabled(false, true, false, link, ""));
  // Words that are neither a link nor a file switch the item off even if it was on; in the next
  // case a link in the last argument keeps it usable.
  EXPECT_FALSE(PasteCommandEnabled(true, true, false, std::string("just words"), ""));
  EXPECT_TRUE(PasteCommandEnabled(false, true, false, std::string("just words"), link));
  // Our own writes and clipboards without text leave the item alone.
  EXPECT_TRUE(PasteCommandEnabled(true, false, false, std::string("just words"), ""));
  EXPECT_FALSE(PasteCommandEnabled(false, true, true, link, ""));
  EXPECT_TRUE(PasteCommandEnabled(true, true, false, std::nullopt, ""));
  // A path of an existing file can be pasted, so it enables the item too.
  TempDir dir;
  Touch(dir / "a.jpg");
  // The trailing line break is trimmed before the disk is asked. The missing b.jpg then turns an
  // enabled item off.
  EXPECT_TRUE(PasteCommandEnabled(false, true, false, (dir / "a.jpg").string() + "\n", ""));
  EXPECT_FALSE(PasteCommandEnabled(true, true, false, (dir / "b.jpg").string(), ""));

  // The late notice of our own write is ours; the user's next copy of the same text is not.
  TClipboardEcho echo;
  // Nothing has been written yet, so no text can be an echo.
  EXPECT_FALSE(echo.TakeEcho(link));
  echo.Wrote("brimova.test/alice/sunset");
  // A match uses up the remembered text, which is why the same text is not an echo the second
  // time.
  EXPECT_TRUE(echo.TakeEcho(std::string("brimova.test/alice/sunset")));
  EXPECT_FALSE(echo.TakeEcho(std::string("brimova.test/alice/sunset")));
  echo.Wrote("ours");
  // A different text clears the memory too: the clipboard has moved on, so a later "ours" counts
  // as the user's copy.
  EXPECT_FALSE(echo.TakeEcho(std::string("theirs")));
  EXPECT_FALSE(echo.TakeEcho(std::string("ours")));
}

TEST(ImageFolders, NamesFromLinksStayInside) {
  // Names are judged as they stand, without decoding. "x%2F..%2Fy" passes because it holds no real
  // separator, so a name must not be percent-decoded after this check. Dots inside a name are
  // fine, a leading one is not.
  for (const char* ok : {"alice", "sunset.jpg", "a..b.jpg", "ünïcode ✓.jpg", "example.com", "x%2F..%2Fy"})
    EXPECT_TRUE(IsSafeImageName(ok)) << ok;
  // Both separators, the colon and characters that Windows forbids in names are refused on each
  // platform, along with control characters such as the line break.
  for (const char* bad : {"", ".", "..", "...", ".hidden", "a/b", "..\\x", "/etc", "a:b", "x\ny", "q?.jpg",
                          "t\x7f", "a*b", "<x>", "p|q", "\"q\""})
    EXPECT_FALSE(IsSafeImageName(bad)) << bad;
  // The limit lies between these two lines: 255 characters is the longest name common file systems
  // take.
  EXPECT_FALSE(IsSafeImageName(std::string(256, 'a')));
  EXPECT_TRUE(IsSafeImageName(std::string(255, 'a')));

  // Hostile links, split as the roads split them: a name either is refused or lands in its folder.
  TempDir dir;
  // This folder is not created, so the paths below come from the names alone.
  const fs::path images = dir / "Images";
  const char* links[] = {
      "http://www.brimova.test/../sunset.jpg",      "http://www.brimova.test/alice/..",
      "http://www.brimova.test/..%2F..%2Fetc/x",    "http://www.brimova.test/alice/..\\..\\x.jpg",
      "http://www.brimova.test/./x.jpg",             "http://www.brimova.test/alice//etc/passwd",
      "http://www.brimova.test/.../x.jpg",
      "http://www.brimova.test/a:b/c?.jpg",          "http://www.brimova.test/alice/sun\tset.jpg",
      "http://www.brimova.test/alice/sunset.jpg",
  };
  int kept = 0;
  for (const std::string l : links) {
    // The 11 characters of the prefix must go first; otherwise the second part would be the host
    // and not the creator.
    const std::string rest = l.substr(std::string("http://www.").size());
    const std::string creator = SecondLinkPart(rest), image = LastLinkPart(rest);
    // The folder is the creator without its extension: "..." must not turn into "..".
    std::set<std::string> folders{creator};
    // For "..." the cut at the last dot leaves "..", so both spellings are tried. The set keeps
    // equal spellings from being counted twice.
    if (creator.find('.') != std::string::npos) folders.insert(creator.substr(0, creator.rfind('.')));
    for (const std::string& folder : folders) {
      const auto p = ImagePathInFolder(images, folder, image);
      if (!p) continue;
      ++kept;
      // Two steps up must lead to the image folder: one for the file, one for its creator. The
      // next check shows that no "." or ".." is left in the path.
      EXPECT_EQ(p->parent_path().parent_path(), images) << l;
      EXPECT_EQ(p->lexically_normal(), *p) << l;
    }
  }
  // Without this count the loop would also pass if each name were refused. The three creators kept
  // have no dot, so each adds one.
  EXPECT_EQ(kept, 3);  // the plain link, the "//" one and the tab (collapsed to a blank) stay usable
  EXPECT_EQ(ImagePathInFolder(images, "nonbrimovadomain", "x.jpg"), images / "nonbrimovadomain" / "x.jpg");
  // An empty folder name must be refused, or the image would land directly in the image folder.
  EXPECT_EQ(ImagePathInFolder(images, "", "x.jpg"), std::nullopt);
  EXPECT_EQ(ImagePathInFolder(images, "..", "x.jpg"), std::nullopt);
}

// Random texts built from the characters that matter to links: whatever they hold, the routing
// stays in bounds, a gatekeeper query always has exactly its three values, and no name from a
// link leads out of the image folder.
TEST(Routing, RandomTextsKeepTheInvariants) {
  // The last two bytes form one UTF-8 letter but are drawn singly, so a text may hold half a
  // character.
  const std::string alphabet = "/\\:.?#&=% \t\nabcwAZ09-_~@[]" "\x7f\xc3\xa9";
  const std::vector<std::string> pieces = {"http://", "https://", "www.", "brimova.test", "file://", "..",
                                           "%2F", "%", "url", "imgres", ".jpg"};
  // The fixed seed produces the same texts on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;  // the low bits of this generator repeat quickly
  };
  const fs::path images = "/images";
  // These counts show at the end that the checks inside the conditions really ran.
  int queries = 0, products = 0;
  for (int i = 0; i < 20000; ++i) {
    // Half of them begin as a service link does.
    std::string text = next() % 2 ? (next() % 2 ? "http://www.brimova.test/" : "brimova.test/") : "";
    // Zero to 11 pieces follow the opening, so the empty text occurs too. About a third are whole
    // link fragments, since single characters would seldom form one.
    const int n = int(next() % 12);
    for (int k = 0; k < n; ++k)
      text += next() % 3 == 0 ? pieces[next() % pieces.size()] : std::string(1, alphabet[next() % alphabet.size()]);
    // The file check is replaced by one that finds nothing, so the outcome does not depend on what
    // the disk holds.
    for (const TLinkRoute& r : {RouteDroppedText(text, kService, [](const std::string&) { return false; }),
                                RoutePastedText(text, kService, [](const std::string&) { return false; })}) {
      if (r.GatekeeperURL) {
        ++queries;
        const QUrl u(QString::fromStdString(*r.GatekeeperURL));
        const QUrlQuery q(u);
        // This has to stop the test, because the lines after it index three items.
        ASSERT_EQ(q.queryItems().size(), 3) << text << " -> " << *r.GatekeeperURL;
        EXPECT_EQ(q.queryItems()[0].first, "gk") << text;
        EXPECT_EQ(q.queryItems()[1].first, "un") << text;
        EXPECT_EQ(q.queryItems()[2].first, "image") << text;
      }
      if (r.Road == TLinkRoad::lrCloud || r.Road == TLinkRoad::lrWebFolder) {
        ++products;
        std::string rest = r.Link;
        // A link with another opening keeps it, so a different part serves as the folder name; the
        // path must stay inside the image folder even then.
        if (rest.rfind("http://www.", 0) == 0) rest.erase(0, 11);
        if (const auto p = ImagePathInFolder(images, SecondLinkPart(rest), LastLinkPart(rest))) {
          EXPECT_EQ(p->parent_path().parent_path(), images) << text;
          EXPECT_EQ(p->lexically_normal(), *p) << text;
        }
      }
    }
  }
  // The generator does reach the product roads.
  EXPECT_GT(queries, 1000);
  EXPECT_GT(products, 1000);
}

// The duplicate test of a drop, on a real store.
class DuplicateTest : public ::testing::Test {
protected:
  // The table is written by a separate data set and reaches the store through the file. Folders,
  // XML file and images must therefore be in place before Open, and a fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    local = dir.path() / "Brimova" / "BrimovaViewer";
    images = local / "Images";
    fs::create_directories(images);
    TClientDataSet ds;
    ds.FieldDefs = {{"Collection", 50}, {"Filename", 254}};
    ds.CreateDataSet();
    auto add = [&](const std::string& c, const std::string& f) {
      ds.Append();
      ds.FieldByName("Collection").SetAsString(c);
      ds.FieldByName("Filename").SetAsString(f);
      ds.Post();
    };
    // The rows differ in one respect each: letter case, extension, a collection name that begins
    // like another, another image in the same collection, and a blank file name.
    add("General", Img("alice/sunset.jpg"));
    add("Trips", Img("bob/Sunset.JPG"));
    add("Trips", Img("dave/sunset.png"));  // another image that merely shares the stem
    add("Trips2", Img("carol/sunset.jpg"));
    add("Trips", Img("alice/other.jpg"));
    add("Empty", "");
    ASSERT_TRUE(ds.SaveToFile(local / "Brimova.xml"));
    // These are the same images as in the rows; they must really exist so that a deletion can be
    // seen.
    for (const char* f : {"alice/sunset.jpg", "bob/Sunset.JPG", "dave/sunset.png", "carol/sunset.jpg", "alice/other.jpg"})
      Touch(images / f);
    store = std::make_unique<TCollectionsStore>(strip);
    store->ALocalAppDataFolder = local;
    store->AUserImagesFolder = images;
    ASSERT_TRUE(store->Open(0));
  }
  std::string Img(const std::string& rel) { return (images / rel).string(); }

  // Members are destroyed in reverse order, so the store goes before the strip it was built with
  // and the temporary folder goes last.
  TempDir dir;
  fs::path local, images;
  TImageMView strip;
  std::unique_ptr<TCollectionsStore> store;
};

TEST_F(DuplicateTest, FindsEachCollectionOnceAndKeepsFilesUntilReplaced) {
  // With one collection selected, the search must still look through the others and then put the
  // filter back.
  store->SetItemIndex(1);
  const std::string filterBefore = store->ClientDataSet1.Filter();
  const TDuplicateImage dup = FindDuplicateImage(*store, "sunset.jpg");
  // Both lists run in parallel, one file for each collection. "Sunset.JPG" matches in spite of its
  // case; the PNG does not.
  EXPECT_EQ(dup.Collections, (std::vector<std::string>{"General", "Trips", "Trips2"}));
  EXPECT_EQ(dup.Files, (std::vector<std::string>{Img("alice/sunset.jpg"), Img("bob/Sunset.JPG"),
                                                 Img("carol/sunset.jpg")}));
  // A link without extension names the same saved file.
  EXPECT_EQ(FindDuplicateImage(*store, "sunset").Files, dup.Files);
  EXPECT_EQ(store->ClientDataSet1.Filter(), filterBefore);
  EXPECT_EQ(DuplicateQuestion("sunset.jpg"),
            "The image sunset.jpg already exists in one or more collections.  Replace the image?");
  // Looking deletes nothing.
  EXPECT_TRUE(fs::exists(images / "bob/Sunset.JPG"));

  EXPECT_FALSE(FindDuplicateImage(*store, "nothing.jpg").Found());

  // No new file (a refused or failed fetch): every old copy stays.
  EXPECT_TRUE(RemoveReplacedFiles(dup, images / "alice/missing.jpg").empty());
  // The new file named in the call does not exist, so nothing may be deleted yet. The next removal
  // uses the same result and needs these copies still there.
  EXPECT_TRUE(fs::exists(images / "bob/Sunset.JPG"));
  // The new file saved over alice's copy: the others go, the new one stays.
  const auto removed = RemoveReplacedFiles(dup, images / "alice/sunset.jpg");
  // The returned list names the deleted files. Alice's copy was among the duplicates but is left
  // out, being the new file itself.
  EXPECT_EQ(removed, (std::vector<std::string>{Img("bob/Sunset.JPG"), Img("carol/sunset.jpg")}));
  EXPECT_TRUE(fs::exists(images / "dave/sunset.png"));
  EXPECT_TRUE(fs::exists(images / "alice/sunset.jpg"));
  EXPECT_TRUE(fs::exists(images / "alice/other.jpg"));
}

}  // namespace
