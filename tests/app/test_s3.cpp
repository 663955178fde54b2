// Signing and reading objects of the buckets: the hash and signature against published
// vectors, and GetObject against a local S3-compatible server that checks signatures.
#include <gtest/gtest.h>

#include "app/platform/s3.h"
#include "test_httpservers.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(S3Signing, HashesMatchPublishedVectors) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in.size();
  // RFC 4231, test cases 2 and 6 (a key longer than the block).
  auto h = HmacSha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(HexLower(h.data(), h.size()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  h = HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First");
  EXPECT_EQ(HexLower(h.data(), h.size()), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(S3Signing, GetObjectExampleOfTheStorageDocumentation) {
  TStorageAccount a{"https://examplebucket.s3.amazonaws.com", "us-east-1", "AKIAIOSFODNN7EXAMPLE",
                    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const std::string empty = Sha256Hex("");
  std::string auth = SigV4Authorization("GET", "/test.txt", "",
                                        {{"host", "examplebucket.s3.amazonaws.com"},
                                         {"range", "bytes=0-9"},
                                         {"x-amz-content-sha256", empty},
                                         {"x-amz-date", "20130524T000000Z"}},
                                        empty, a, "s3", "20130524T000000Z");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signing, KeysAreEncodedPerSegment) {
  EXPECT_EQ(UriEncode("alice/sunset.kvq_1h", true), "alice/sunset.kvq_1h");
  EXPECT_EQ(UriEncode("a b/c+d~é", true), "a%20b/c%2Bd~%C3%A9");
  EXPECT_EQ(UriEncode("brimova.tn/x", false), "brimova.tn%2Fx");
}

class S3ServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(seed_ / "brimova.tn" / "alice");
    fs::create_directories(seed_ / "brimova.1h" / "bob smith");
    testsupport::WriteFileBytes(seed_ / "brimova.tn" / "alice" / "sunset.kvq", {'J', 'P', 'G', 0, 1, 2});
    testsupport::WriteFileBytes(seed_ / "brimova.1h" / "bob smith" / "a+b.kvq_1h", {'L', 'A', 'Y'});
    server_ = std::make_unique<testservers::S3Server>(seed_, data_);
    if (!server_->Usable()) GTEST_SKIP() << "the S3-compatible test server is not installed (scripts/install-deps)";
    account_ = {server_->Endpoint(), "us-east-1", "S3RVER", "S3RVER"};
  }
  testsupport::TempDir dir_;
  fs::path seed_ = dir_.path() / "seed", data_ = dir_.path() / "data";
  std::unique_ptr<testservers::S3Server> server_;
  TStorageAccount account_;
};

TEST_F(S3ServerTest, ObjectsMissingObjectsAndWrongKeys) {
  THttpResult r = S3GetObject(account_, "brimova.tn", "alice/sunset.kvq");
  EXPECT_TRUE(r.Ok()) << r.Status << " " << r.Body;
  EXPECT_EQ(r.Body, std::string("JPG\0\1\2", 6));
  // Names that need encoding are signed as they are sent.
  r = S3GetObject(account_, "brimova.1h", "bob smith/a+b.kvq_1h");
  EXPECT_TRUE(r.Ok()) << r.Status << " " << r.Body;
  EXPECT_EQ(r.Body, "LAY");

  r = S3GetObject(account_, "brimova.tn", "alice/missing.kvq");
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Status, 404);

  TStorageAccount wrong = account_;
  wrong.SecretKey = "NOTTHEKEY";
  r = S3GetObject(wrong, "brimova.tn", "alice/sunset.kvq");
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body.find("JPG"), std::string::npos);
}

}  // namespace
