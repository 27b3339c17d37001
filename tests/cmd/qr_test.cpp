/*
 * Runs WriteQR on texts of different kinds and sizes and judges the file it leaves on disk.
 * zbarimg must read the exact text back, while libpng turns the image into grey pixels for checks
 * of the margin and the module size. The remaining tests cover text that is too long, an existing
 * file at the path and a missing directory. The fixture supplies a temporary directory and a fixed
 * umask.
 */
#include "cmd/qr.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "testing/platform.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace larchmoor::cmd {
namespace {

// Text as zbarimg reads it back from the image, or a description of its failure.
std::string decode(const std::string& png_path) {
  // With --raw the output is the text alone, without the symbol type in front.
  test::ProcessResult r = test::RunProcess({LARCHMOOR_ZBARIMG, "--raw", "-q", png_path});
  if (r.status != 0) return "<zbarimg status " + std::to_string(r.status) + ": " + r.err + ">";
  // zbarimg ends the text with a newline of its own. Just that one is removed, so a newline
  // belonging to the text would still count in the comparison.
  if (r.out.empty() || r.out.back() != '\n') return "<zbarimg: " + r.out + ">";
  r.out.pop_back();
  return r.out;
}

struct Gray {
  unsigned width = 0, height = 0;
  std::vector<png_byte> pixels;
  bool dark(unsigned x, unsigned y) const { return pixels[y * width + x] < 128; }
};

// A failed read returns width 0 and no pixels. Callers must assert the width before they call
// dark(), which does not check its index.
Gray readPNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Gray g;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return g;
  // Set between the two calls: the first fills in the file's own format, and PNG_IMAGE_SIZE
  // depends on the one chosen here. Grey at 8 bits gives one byte a pixel, as dark() expects.
  image.format = PNG_FORMAT_GRAY;
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) return Gray{};
  g.width = image.width;
  g.height = image.height;
  return g;
}

std::string printable(std::size_t n, std::uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_.~:?&";
  std::mt19937 rng(seed);
  std::string s;
  // The subtracted 1 leaves out the literal's closing NUL. The same seed gives the same text on
  // every run.
  for (std::size_t i = 0; i < n; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

class QRTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. Fixing it at 022 makes the expected mode 0644
  // independent of the caller's setting.
  QRTest() : old_umask_(::umask(022)) {}
  ~QRTest() override { ::umask(old_umask_); }

  test::TempDir dir_;

 private:
  mode_t old_umask_;
};

TEST_F(QRTest, ImagesDecodeToTheirTextExactly) {
  struct Case {
    std::string name, text;
  } const cases[] = {
      {"link", "https://example.com/s/AbC123?x=1&y=2#frag"},
      {"long", "https://example.com/sub?token=" + printable(1470, 7)},
      {"utf8", "节点：香港 01 🚀🌏 https://例子.测试/路径?名=值 ✓"},
      {"nul", std::string("before\0after", 12)},  // the whole text, not up to the NUL
  };
  // The prefix has 30 characters, and 30 + 1470 = 1500.
  ASSERT_EQ(cases[1].text.size(), 1500u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name + ".png");
    auto written = WriteQR(c.text, path);
    ASSERT_TRUE(written) << written.error().text();

    const std::string png = test::Slurp(path);
    // Signature 8 bytes, chunk length 4, chunk type 4, width 4, height 4: the part that the substr
    // calls below read.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));  // 256 by 256
    EXPECT_EQ(test::FileMode(path), 0644u);

    const Gray g = readPNG(png);
    ASSERT_EQ(g.width, 256u);
    for (unsigned x = 0; x < 256; ++x) {  // nothing dark on the outer rows and columns
      ASSERT_FALSE(g.dark(x, 0) || g.dark(x, 255) || g.dark(0, x) || g.dark(255, x)) << x;
    }
    EXPECT_EQ(decode(path), c.text);
  }
}

// The top-left finder pattern starts after the quiet zone, at the first pixel whose module is
// the fifth: the diagonal tells the symbol's size in modules and so its version.
TEST_F(QRTest, SmallestVersionAtLevelM) {
  // Version 1 has 21 modules, 29 with four quiet ones on each side. The fifth module starts at
  // 1024 / 29 = 35.3, so pixel 36 is the first inside it.
  struct Case {
    std::string text;
    unsigned first_dark;
  } const cases[] = {
      // Version 1 holds 14 bytes at M (17 at L, 11 at Q): 29 modules with the quiet zone.
      {"abcdefghijklmn", 36},          // ceil(4 * 256 / 29)
      {"abcdefghijklmno", 32},         // version 2, 33 modules: ceil(4 * 256 / 33)
      {"HELLO WORLD 0123456789", 36},  // alphanumeric segments: version 1 holds 20 of them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir_.File("v.png");
    auto written = WriteQR(c.text, path);
    ASSERT_TRUE(written) << written.error().text();
    const Gray g = readPNG(test::Slurp(path));
    ASSERT_EQ(g.width, 256u);
    unsigned p = 0;
    while (p < 256 && !g.dark(p, p)) ++p;
    EXPECT_EQ(p, c.first_dark);
    EXPECT_EQ(decode(path), c.text);
  }
}

TEST_F(QRTest, TextBeyondTheLargestVersionFails) {
  std::mt19937 rng(11);
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(1 + rng() % 255);
  // Version 40 at M holds 2331 bytes.
  const std::string fits(2331, 'q');
  // A lower-case letter is outside the alphanumeric set, so each q costs a full byte and one more
  // than 2331 cannot fit.
  const std::string over(2332, 'q');

  auto ok = WriteQR(fits, dir_.File("fits.png"));
  EXPECT_TRUE(ok) << ok.error().text();
  for (const std::string* text : {&over, static_cast<const std::string*>(&binary)}) {
    SCOPED_TRACE(text->size());
    const std::string path = dir_.File("over.png");
    auto written = WriteQR(*text, path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "qr: input data is too large");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(QRTest, ReplacesAnExistingFileWhole) {
  const std::string fresh = dir_.File("fresh.png");
  const std::string old = dir_.File("old.png");
  // More than the 65536 bytes of a 256 by 256 image at one byte a pixel, so an overwrite without
  // truncation would leave a tail of x.
  ASSERT_TRUE(WriteFile(old, std::string(200000, 'x'), 0644));
  ASSERT_TRUE(WriteQR("ss://example", fresh));
  ASSERT_TRUE(WriteQR("ss://example", old));
  EXPECT_EQ(test::Slurp(old), test::Slurp(fresh));
  EXPECT_EQ(decode(old), "ss://example");
}

TEST_F(QRTest, MissingDirectoryIsNotCreated) {
  const std::string path = dir_.File("absent/qr.png");
  auto written = WriteQR("https://example.com", path);
  ASSERT_FALSE(written);
  // The system's wording differs between platforms, so the helper supplies it.
  EXPECT_EQ(written.error().text(), "open " + path + ": " + test::MissingFileMessage(path));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent")));
}

}  // namespace
}  // namespace larchmoor::cmd
