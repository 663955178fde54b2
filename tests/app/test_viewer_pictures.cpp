// The viewer registers the picture classes at start-up and removes them at shut-down, so that
// picture loads of the running program read the library's formats.
#include "imageio/loadatsize.h"
#include "test_mainwindow_fixture.h"

using namespace viewertest;

class ViewerPictures : public ViewerFixture {};

TEST_F(ViewerPictures, RegisteredWhileTheMainWindowLives) {
  UnregisterPictureFormats();
  Start();
  EXPECT_TRUE(PictureFormatsRegistered());
  auto pcx = CreatePictureForFile("scan.PCX");
  ASSERT_NE(pcx, nullptr);
  EXPECT_EQ(pcx->FileType(), ioPCX);
  EXPECT_EQ(CreatePictureForFile("plain.bmp"), nullptr);  // left to the toolkit's own class
  Stop();
  EXPECT_FALSE(PictureFormatsRegistered());
  EXPECT_EQ(CreatePictureForFile("scan.pcx"), nullptr);
}
