#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/file.hpp"

namespace larchmoor {
namespace {

Error pathError(std::string_view op, const std::string& path, std::error_code ec) {
  return Error::Wrap(std::string(op) + " " + path + ": ",
                     Error::FromCode({ec.value(), boost::system::system_category()}));
}

std::filesystem::path native(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

char PathSeparator() noexcept { return '\\'; }
bool IsPathSeparator(char c) noexcept { return c == '\\' || c == '/'; }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  if (!in) {
    return std::unexpected(
        pathError("open", path, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(pathError("read", path, std::make_error_code(std::errc::io_error)));
  return data;
}

bool PathExists(const std::string& path) noexcept {
  try {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(native(path), ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
  } catch (...) {
    return false;
  }
}

Result<> MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(native(dir), ec);
  if (ec) return std::unexpected(pathError("mkdir", dir, ec));
  return {};
}

// Windows has no permission bits for ordinary files; the owner's profile directory already
// keeps other users out.
Result<> WriteFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(
        pathError("open", path, std::make_error_code(std::errc::permission_denied)));
  }
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out)
    return std::unexpected(pathError("write", path, std::make_error_code(std::errc::io_error)));
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string temp = path + ".new";
  if (auto written = WriteFile(temp, data, mode); !written) return written;
  std::error_code ec;
  std::filesystem::rename(native(temp), native(path), ec);  // replaces an existing file
  if (ec) {
    std::filesystem::remove(native(temp), ec);
    return std::unexpected(pathError("rename", path, ec));
  }
  return {};
}

}  // namespace larchmoor
