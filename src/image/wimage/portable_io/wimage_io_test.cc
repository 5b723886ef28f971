#include "image/wimage/portable_io/wimage_io.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "image/wimage/portable_io/wimage_file_io.h"

namespace {

using testing_util::LogCapture;

void Fill(WImageC<uint8_t, 3>* image) {
  for (int y = 0; y < image->Height(); ++y) {
    for (int x = 0; x < image->Width(); ++x) {
      uint8_t* p = (*image)(x, y);
      p[0] = static_cast<uint8_t>(4 * x);
      p[1] = static_cast<uint8_t>(4 * y);
      p[2] = static_cast<uint8_t>(2 * (x + y));
    }
  }
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/wimage_io_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(WImageIOTest, EncodeDecodeRoundTrip) {
  WImageBufferC<uint8_t, 3> image(48, 32);
  Fill(&image);
  std::string jpeg;
  ASSERT_TRUE(WImageIO::EncodeJPEG(image, 95, &jpeg));
  int w = 0, h = 0;
  ASSERT_TRUE(WImageIO::DecodeJPEGHeader(jpeg, &w, &h, nullptr));
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 32);

  WImageBufferC<uint8_t, 3> decoded;
  ASSERT_TRUE(WImageIO::DecodeJPEG(jpeg, &decoded));
  ASSERT_EQ(decoded.Width(), 48);
  int worst = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 48 * 3; ++x) worst = std::max(worst, std::abs(decoded.Row(y)[x] - image.Row(y)[x]));
  }
  EXPECT_LE(worst, 12);

  // A view with a wider stride encodes the same picture.
  WImageViewC<uint8_t, 3> view(&image, 8, 0, 40, 32);
  ASSERT_TRUE(WImageIO::EncodeJPEG(view, 95, &jpeg));
  WImageBufferC<uint8_t, 1> gray;
  ASSERT_TRUE(WImageIO::DecodeJPEG(jpeg, &gray));
  EXPECT_EQ(gray.Width(), 40);
  WImageBufferC<uint8_t, 4> rgba;
  ASSERT_TRUE(WImageIO::DecodeJPEG(jpeg, &rgba));
  EXPECT_EQ(rgba(39, 31)[3], 255);
}

TEST(WImageIOTest, RefusesTwoChannelImages) {
  WImageBufferC<uint8_t, 2> image(4, 4);
  std::string out = "untouched";
  LogCapture log;
  EXPECT_FALSE(WImageIO::EncodeJPEG(image, 90, &out));
  EXPECT_TRUE(log.Contains("JPEGMem doesn't support 2-channel images", google::GLOG_ERROR));
  EXPECT_EQ(out, "untouched");
}

TEST(WImageIOTest, Yuv420PlaneSizes) {
  struct Case {
    int yw, yh, cw, ch;
    const char* error;  // null: encodes
  };
  const Case cases[] = {
      {640, 480, 320, 240, nullptr},
      {641, 480, 320, 240, "Luma image must be 2X size of chroma images"},
      {640, 481, 320, 240, "Luma image must be 2X size of chroma images"},
  };
  for (const Case& c : cases) {
    WImageBufferC<uint8_t, 1> y(c.yw, c.yh), u(c.cw, c.ch), v(c.cw, c.ch);
    y.SetZero();
    u.SetZero();
    v.SetZero();
    LogCapture log;
    std::string jpeg;
    EXPECT_EQ(WImageIO::EncodeJPEGYUV420(y, u, v, 80, &jpeg), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_TRUE(log.Contains(c.error, google::GLOG_ERROR));
    }
  }
  // Chroma planes of equal size but different strides.
  WImageBufferC<uint8_t, 1> y(8, 8), u(4, 4), wide(5, 4);
  WImageViewC<uint8_t, 1> v(&wide, 0, 0, 4, 4);
  LogCapture log;
  std::string jpeg;
  EXPECT_FALSE(WImageIO::EncodeJPEGYUV420(y, u, v, 80, &jpeg));
  EXPECT_TRUE(log.Contains("Chroma image strides must be equal", google::GLOG_ERROR));
}

TEST(WImageIOTest, CutJpegFailsButKeepsTheBuffer) {
  WImageBufferC<uint8_t, 3> image(64, 64);
  Fill(&image);
  std::string jpeg;
  ASSERT_TRUE(WImageIO::EncodeJPEG(image, 90, &jpeg));
  WImageBufferC<uint8_t, 3> decoded;
  EXPECT_FALSE(WImageIO::DecodeJPEG(jpeg.substr(0, jpeg.size() * 2 / 3), &decoded));
  ASSERT_FALSE(decoded.IsNull());
  EXPECT_EQ(decoded.Width(), 64);
  EXPECT_FALSE(WImageIO::DecodeJPEG("garbage", &decoded));
  EXPECT_FALSE(WImageIO::DecodeJPEG("", &decoded));
}

TEST(WImageIOTest, DecodeReusesALargeEnoughBuffer) {
  WImageBufferC<uint8_t, 3> small(16, 16);
  Fill(&small);
  std::string jpeg;
  ASSERT_TRUE(WImageIO::EncodeJPEG(small, 90, &jpeg));
  WImageBufferC<uint8_t, 3> target(32, 32);
  const uint8_t* pixels = target.ImageData();
  ASSERT_TRUE(WImageIO::DecodeJPEG(jpeg, &target));
  EXPECT_EQ(target.ImageData(), pixels);
  EXPECT_EQ(target.Width(), 16);
}

TEST(WImageFileIOTest, ExtensionRules) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"a.jpg", true},  {"a.JPG", true},    {"a.jpeg", true},
                        {"a.JPEG", true}, {"a.tar.JPG", true}, {"a.Jpg", false},
                        {"jpg", false},   {"a.jpg.png", false}, {"a.", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(WImageFileIO::ValidateExtension(c.name, {"jpg", "JPG", "jpeg", "JPEG"}), c.ok)
        << c.name;
  }
  WImageBufferC<uint8_t, 1> image(2, 2);
  LogCapture log;
  EXPECT_FALSE(WImageFileIO::WriteImageToJPEG(image, "/tmp/never.Jpg", 90));
  EXPECT_TRUE(log.Contains("Invalid file extension for writing image file /tmp/never.Jpg"));
}

TEST(WImageFileIOTest, JpegAndPgmFiles) {
  TempDir dir;
  WImageBufferC<uint8_t, 3> image(20, 10);
  Fill(&image);
  ASSERT_TRUE(WImageFileIO::WriteImageToJPEG(image, dir.File("x.tar.JPG"), 90));
  WImageBufferC<uint8_t, 3> back;
  ASSERT_TRUE(WImageFileIO::ReadImageFromJPEG(dir.File("x.tar.JPG"), &back));
  EXPECT_EQ(back.Height(), 10);

  WImageBufferC<uint8_t, 1> y(8, 8), u(4, 4), v(4, 4);
  y.SetZero();
  u.SetZero();
  v.SetZero();
  ASSERT_TRUE(WImageFileIO::WriteYUV420ToJPEG(y, u, v, dir.File("p.jpeg"), 80));
  WImageBufferC<uint8_t, 1> plane;
  ASSERT_TRUE(WImageFileIO::ReadImageFromJPEG(dir.File("p.jpeg"), &plane));

  WImageBufferC<uint8_t, 1> gray(3, 2);
  for (int i = 0; i < 6; ++i) gray(i % 3, i / 3)[0] = static_cast<uint8_t>(i * 40);
  ASSERT_TRUE(WImageFileIO::WriteImageToPGM(gray, dir.File("g.pgm")));
  std::string bytes;
  ASSERT_TRUE(WImageFileIO::LoadToString(dir.File("g.pgm"), &bytes));
  EXPECT_EQ(bytes.size(), 11u + 6u);
  WImageBufferC<uint8_t, 1> gray_back;
  ASSERT_TRUE(WImageFileIO::ReadImageFromPGM(dir.File("g.pgm"), &gray_back));
  EXPECT_EQ(gray_back(2, 1)[0], 200);

  LogCapture log;
  EXPECT_FALSE(WImageFileIO::ReadImageFromPGM(dir.File("missing.pgm"), &gray_back));
  EXPECT_TRUE(log.Contains("Unable to open file : " + dir.File("missing.pgm"), google::GLOG_ERROR));
  ASSERT_TRUE(WImageFileIO::WriteStringToFile("P6 1 1 255\nabc", dir.File("bad.pgm")));
  EXPECT_FALSE(WImageFileIO::ReadImageFromPGM(dir.File("bad.pgm"), &gray_back));
  EXPECT_TRUE(log.Contains("Bad header or longer than max supported 4K bytes : " +
                               dir.File("bad.pgm"),
                           google::GLOG_ERROR));
  EXPECT_FALSE(WImageFileIO::LoadToString(dir.File("missing.jpg"), &bytes));
  EXPECT_TRUE(log.Contains("Unable to open file : " + dir.File("missing.jpg")));
  // A folder opens but cannot be sized or read.
  EXPECT_FALSE(WImageFileIO::LoadToString(dir.File(""), &bytes));
  EXPECT_FALSE(WImageFileIO::WriteStringToFile("x", dir.File("no/such/dir.jpg")));
  EXPECT_TRUE(log.Contains("Unable to write file : " + dir.File("no/such/dir.jpg")));
}

}  // namespace
