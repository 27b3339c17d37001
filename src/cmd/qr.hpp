#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace larchmoor::cmd {

// Encodes text (any bytes; UTF-8 as it is) as a QR code at error-correction level M in the
// smallest version that holds it, and writes it to path as a 256x256 black-on-white PNG with
// a quiet zone of four modules. The file is created with permission 0644 or truncated; no
// directory is created. Fails for a text too long for any version, or with the file's error;
// a partly written file stays.
Result<> WriteQR(std::string_view text, const std::string& path);

}  // namespace larchmoor::cmd
