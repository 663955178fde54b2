#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

using testsupport::TempDir;

TEST(Streams, MemoryStreamShortReadsAndSeeks) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("abcdef", 6), 6);
  EXPECT_EQ(m.Position(), 6);
  m.SetPosition(4);
  char buf[8] = {};
  EXPECT_EQ(m.Read(buf, 8), 2);  // short read at the end
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(m.Read(buf, 8), 0);
  // Seeking past the end is allowed; reading there yields nothing; writing there extends.
  EXPECT_EQ(m.Seek(10, soBeginning), 10);
  EXPECT_EQ(m.Read(buf, 1), 0);
  EXPECT_EQ(m.Write("z", 1), 1);
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Bytes()[7], 0);
  EXPECT_EQ(m.Seek(-100, soCurrent), 0);  // clamped at the start
}

// Writes over the content and past its end, in small and large steps.
TEST(Streams, MemoryStreamOverwritesAndGrows) {
  TMemoryStream m;
  m.WriteString("abcdef");
  m.SetPosition(4);
  m.WriteString("XYZ");  // two bytes over the content, one appended
  EXPECT_EQ(std::string(m.Bytes().begin(), m.Bytes().end()), "abcdXYZ");
  m.SetPosition(1);
  m.WriteString("q");
  EXPECT_EQ(std::string(m.Bytes().begin(), m.Bytes().end()), "aqcdXYZ");
  // Past the large-block size in rows of odd length, as an image writer does.
  m.Seek(0, soEnd);
  std::vector<uint8_t> row(3001);
  for (int y = 0; y < 2000; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i + size_t(y));
    m.WriteBuffer(row.data(), int64_t(row.size()));
  }
  ASSERT_EQ(m.Size(), 7 + 2000 * 3001);
  for (int y : {0, 1234, 1999})
    for (size_t i : {size_t(0), size_t(3000)}) EXPECT_EQ(m.Bytes()[7 + size_t(y) * 3001 + i], uint8_t(i + size_t(y)));
}

TEST(Streams, ReadBufferRaisesOnShortRead) {
  const uint8_t data[3] = {1, 2, 3};
  TIEMemStream s(data, 3);
  uint8_t out[4];
  EXPECT_THROW(s.ReadBuffer(out, 4), EReadError);
  s.SetPosition(0);
  EXPECT_NO_THROW(s.ReadBuffer(out, 3));
  // A no-copy stream never grows.
  EXPECT_EQ(s.Write(out, 1), 0);
}

TEST(Streams, FileStreamOpenErrorsNameTheFile) {
  TempDir dir;
  auto missing = dir / "no such file.jpg";
  try {
    TIEWideFileStream f(missing, fmOpenRead | fmShareDenyWrite);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_NE(std::string(e.what()).find("no such file.jpg"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TIEWideFileStream(dir / "missing-dir" / "x.tif", fmCreate), EFCreateError);
  EXPECT_THROW(TIEWideFileStream(dir.path(), fmOpenRead), EFOpenError);
}

TEST(Streams, FileStreamRoundTripAndBufferedReads) {
  TempDir dir;
  auto p = dir / "data.bin";
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  {
    TIEWideFileStream f(p, fmCreate);
    f.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  }
  TIEWideFileStream f(p, fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(f.Size(), 100000);
  f.SetPosition(10);
  {
    // Relative positions: 0 is where the source stood.
    TIEBufferedReadStream b(f, 4096, true);
    EXPECT_EQ(b.Size(), 99990);
    uint8_t v[3];
    ASSERT_EQ(b.Read(v, 3), 3);
    EXPECT_EQ(v[0], bytes[10]);
    b.Seek(50000, soBeginning);
    std::vector<uint8_t> big(20000);
    ASSERT_EQ(b.Read(big.data(), 20000), 20000);  // bypasses the buffer
    EXPECT_EQ(0, std::memcmp(big.data(), bytes.data() + 50010, 20000));
    b.Seek(-5, soEnd);
    EXPECT_EQ(b.Read(big.data(), 100), 5);  // short read at the end
    EXPECT_EQ(b.Write(v, 1), 0);
    b.Seek(0, soBeginning);
  }
  EXPECT_EQ(f.Position(), 10);  // the source is left where the buffered stream stood
}

TEST(Streams, SafeStreamWriteSetsAborting) {
  uint8_t fixed[4];
  TIEMemStream s(fixed, 4);
  bool aborting = false;
  EXPECT_TRUE(SafeStreamWrite(s, aborting, "abc", 3));
  EXPECT_FALSE(aborting);
  EXPECT_FALSE(SafeStreamWrite(s, aborting, "abc", 3));
  EXPECT_TRUE(aborting);
}
