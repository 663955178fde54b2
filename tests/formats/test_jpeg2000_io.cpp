// JPEG 2000 through the front end: the shared format contract for both file types, saves that
// carry the record's settings, loads by extension and by content, and the corpus files loaded
// as the decoder itself loads them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "format_contract.h"
#include "formats/jpeg2000/jpeg2000.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "test_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The writer's default rate (J2000_Rate 0.07, about 14:1) is lossy and the contract saves with
// the default record, so its pictures come back within a tolerance, not exactly. The contract's
// picture is tiny (37 x 23): the code stream's headers take most of the byte budget, and the
// codec itself leaves errors of up to 55 in RGB (27 in a bare code stream, whose budget the JP2
// boxes do not share) and 5 in 8-bit grey; opj_compress -r 14.29 does no better on the same
// picture. 16-bit grey and 1-bit images are left out of the contract for that reason (at this
// budget 16-bit grey is barely coded, and a 1-bit sample that moves flips between black and
// white); the lossless test below puts them through the same front-end checks exactly.
constexpr int kDefaultRateError = 60;

bool SameSamples(const TIEBitmap& a, const TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat()) return false;
  const int n = a.Rowlen();
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), size_t(n)) != 0) return false;
  return true;
}

}  // namespace

TEST(Jpeg2000Contract, Jp2) {
  formatcontract::CheckFormatContract({ioJP2, ".jp2", {ie24RGB, ie8g}, kDefaultRateError});
}

TEST(Jpeg2000Contract, J2k) {
  formatcontract::CheckFormatContract({ioJ2K, ".j2k", {ie24RGB, ie8g}, kDefaultRateError});
}

// The record's settings reach the writer through SaveToFile, and what is saved loads back by its
// extension, by content under another name, and as a parameters-only read.
TEST(Jpeg2000Io, LosslessSavesLoadByExtensionAndContent) {
  ImageIOInitialize();
  TempDir dir;
  struct Case {
    const char* ext;
    TIOFileType type;
    TIEPixelFormat pf;
  } cases[] = {
      {".jp2", ioJP2, ie24RGB}, {".jp2", ioJP2, ie16g}, {".j2k", ioJ2K, ie8g},
      {".jpc", ioJ2K, ie1g},    {".j2c", ioJ2K, ie24RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " pf " + std::to_string(int(c.pf)));
    const TIEBitmap picture = formatcontract::MakePicture(c.pf, 45, 19);
    const fs::path f = dir / (std::string("lossless") + c.ext);
    {
      TImageIO io;
      io.IEBitmap()->Assign(picture);
      io.Params().J2000_Rate = 1;
      io.Params().J2000_ScalableBy = ioJ2000_Resolution;
      io.SaveToFile(f);
      ASSERT_FALSE(io.Aborting);
    }
    EXPECT_EQ(DetectFileType(f), c.type);
    if (HaveTool("opj_dump")) {
      const std::string dump = testsupport::Run("opj_dump -i " + Quote(f.string())).output;
      EXPECT_NE(dump.find("prg=0x1"), std::string::npos) << dump;
    }

    TImageIO back;
    ASSERT_TRUE(back.LoadFromFile(f));
    EXPECT_EQ(back.Params().FileType, c.type);
    EXPECT_TRUE(SameSamples(*back.IEBitmap(), picture));

    const fs::path renamed = dir / "renamed.dat";
    fs::copy_file(f, renamed, fs::copy_options::overwrite_existing);
    TImageIO byContent;
    ASSERT_TRUE(byContent.LoadFromFileAuto(renamed));
    EXPECT_EQ(byContent.Params().FileType, c.type);
    EXPECT_TRUE(SameSamples(*byContent.IEBitmap(), picture));

    TMemoryStream ms;
    ms.LoadFromFile(f);
    ms.SetPosition(0);
    TImageIO fromStream;
    ASSERT_TRUE(fromStream.LoadFromStream(ms));
    EXPECT_TRUE(SameSamples(*fromStream.IEBitmap(), picture));

    TImageIO params;
    params.ParamsFromFile(f);
    EXPECT_FALSE(params.Aborting);
    EXPECT_EQ(params.Params().Width, 45);
    EXPECT_EQ(params.Params().BitsPerSample, back.Params().BitsPerSample);
    EXPECT_EQ(params.Params().SamplesPerPixel, back.Params().SamplesPerPixel);
  }
  ImageIOFinalize();
}

// Pixel formats the format cannot hold are converted before the save: a palette image and a
// 48-bit image are written as 24-bit RGB.
TEST(Jpeg2000Io, OtherPixelFormatsAreConvertedBeforeSaving) {
  ImageIOInitialize();
  TempDir dir;
  for (TIEPixelFormat pf : {ie8p, ie48RGB}) {
    SCOPED_TRACE(int(pf));
    const TIEBitmap picture = formatcontract::MakePicture(pf);
    TIEBitmap want;
    want.Assign(picture);
    want.SetPixelFormat(ie24RGB);
    const fs::path f = dir / "converted.jp2";
    TImageIO io;
    io.IEBitmap()->Assign(picture);
    io.Params().J2000_Rate = 1;
    io.SaveToFile(f);
    ASSERT_FALSE(io.Aborting);
    TImageIO back;
    ASSERT_TRUE(back.LoadFromFile(f));
    EXPECT_TRUE(SameSamples(*back.IEBitmap(), want));
  }
  ImageIOFinalize();
}

// Every JPEG 2000 file of the corpus loads through the front end as the decoder loads it on its
// own (same pixels, or a clean failure where the decoder refuses it), and the parameters-only
// read names the same size.
TEST(Jpeg2000Io, CorpusLoadsThroughTheFrontEnd) {
  const auto files = CorpusFiles({".jp2", ".j2k", ".jpc", ".j2c", ".jpf"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  ImageIOInitialize();
  int loaded = 0, refused = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const std::vector<uint8_t> bytes = ReadFileBytes(f);
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIEBitmap direct;
    TIOParamsVals directParams;
    bool aborting = false;
    TProgressRec progress(aborting);
    DecodeJpeg2000Stream(s, direct, directParams, false, progress);

    TImageIO io;
    bool ok = false;
    EXPECT_NO_THROW(ok = io.LoadFromFile(f));
    EXPECT_EQ(ok, !aborting);
    // The parameters-only read refuses a file whose content and extension disagree (JP2
    // files named .j2k or .jpf), where the load goes by the extension's decoder.
    const bool extensionFits = DetectFileType(f, true) != 0;
    TImageIO params;
    EXPECT_NO_THROW(params.ParamsFromFile(f));
    if (!extensionFits) {
      EXPECT_TRUE(params.Aborting);
    }
    if (!ok) {
      EXPECT_TRUE(io.Aborting);
      ++refused;
      continue;
    }
    ++loaded;
    EXPECT_TRUE(SameSamples(*io.IEBitmap(), direct));
    if (!extensionFits) continue;
    EXPECT_FALSE(params.Aborting);
    EXPECT_EQ(params.Params().Width, directParams.Width);
    EXPECT_EQ(params.Params().Height, directParams.Height);
    EXPECT_EQ(params.Params().SamplesPerPixel, directParams.SamplesPerPixel);
  }
  EXPECT_GT(loaded, 0);
  RecordProperty("loaded", loaded);
  RecordProperty("refused", refused);
  ImageIOFinalize();
}
