/*
 * Turns text into a QR symbol, draws it on a fixed square of grey pixels and stores that as a PNG.
 * WriteQR runs encode, render and encodePNG in that order and returns the first error, so
 * WriteFile is reached only once the whole image is in memory.
 */
#include "cmd/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/file.hpp"

namespace larchmoor::cmd {
namespace {

constexpr int kSize = 256;
constexpr int kQuiet = 4;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

Result<QRcodePtr> encode(std::string_view text) {
  // Cleared so that a value left by an earlier call is not taken for the reason of a failure here.
  errno = 0;
  QRcodePtr code;
  // A C string ends at its first NUL, so text holding one goes to the call that takes a length.
  if (text.find('\0') == std::string_view::npos) {
    // The library splits the text into numeric, alphanumeric and 8-bit segments, which gives
    // the smallest version; 8-bit carries UTF-8 unchanged.
    std::string terminated(text);
    code.reset(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (code) return code;
  int err = errno;
  if (err == ERANGE) return std::unexpected(Error("qr: input data is too large"));
  // Code 0 would read as success, so a failure without a reason gets a general one.
  if (err == 0) err = EINVAL;
  return std::unexpected(
      Error::Wrap("qr: ", Error::FromCode({err, boost::system::generic_category()})));
}

// Each pixel takes the module under it, so modules differ by at most one pixel in size.
std::vector<png_byte> render(const QRcode& code) {
  const int modules = code.width + 2 * kQuiet;
  std::vector<int> module_of(kSize);
  // For a symbol 21 modules wide, modules is 29: pixel 35 gives 3 - 4 = -1, still in the quiet
  // zone, and pixel 36 gives 4 - 4 = 0, the first module.
  for (int p = 0; p < kSize; ++p) module_of[p] = p * modules / kSize - kQuiet;
  std::vector<png_byte> pixels(kSize * kSize, 0xff);
  for (int y = 0; y < kSize; ++y) {
    const int my = module_of[y];
    if (my < 0 || my >= code.width) continue;
    for (int x = 0; x < kSize; ++x) {
      const int mx = module_of[x];
      if (mx < 0 || mx >= code.width) continue;
      // Only the lowest bit tells dark from light; the library uses the others for what kind of
      // module it is.
      if (code.data[my * code.width + mx] & 1) pixels[y * kSize + x] = 0;
    }
  }
  return pixels;
}

Result<std::string> encodePNG(const std::vector<png_byte>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kSize;
  image.height = kSize;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // Without a buffer this call only sets size to the bytes needed; the second call writes them and
  // sets size to what it used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(Error("png: " + message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(Error("png: " + message));
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<> WriteQR(std::string_view text, const std::string& path) {
  auto code = encode(text);
  if (!code) return std::unexpected(code.error());
  auto png = encodePNG(render(**code));
  if (!png) return std::unexpected(png.error());
  return WriteFile(path, *png, 0644);
}

}  // namespace larchmoor::cmd
