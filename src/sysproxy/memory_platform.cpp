#include "sysproxy/memory_platform.hpp"

namespace larchmoor::sysproxy {

Result<Backup> MemoryPlatform::ReadInternetSettings() {
  calls_.push_back({.kind = Call::Kind::kReadSettings});
  if (read_error_) return std::unexpected(*read_error_);
  return Settings();
}

// Options left out of the list keep their values, as the system keeps them.
Result<> MemoryPlatform::SetPerConnectionOptions(const std::vector<Option>& options) {
  calls_.push_back({.kind = Call::Kind::kSetOptions, .options = options});
  if (set_error_) return std::unexpected(*set_error_);
  for (const Option& o : options) {
    const std::u16string text = o.text.value_or(u"");
    switch (o.option) {
      case kPerConnFlags:
        flags_ = o.flags;
        break;
      case kPerConnProxyServer:
        server_ = text;
        break;
      case kPerConnProxyBypass:
        bypass_ = text;
        break;
      case kPerConnAutoConfigURL:
        url_ = text;
        break;
    }
  }
  return {};
}

void MemoryPlatform::Notify(std::uint32_t code) {
  calls_.push_back({.kind = Call::Kind::kNotify, .code = code});
}

void MemoryPlatform::RunNetsh(const std::vector<std::string>& args) {
  calls_.push_back({.kind = Call::Kind::kNetsh, .args = args});
}

void MemoryPlatform::Seed(const Backup& settings) {
  flags_ = kProxyTypeDirect;
  if (settings.ProxyEnable != 0) flags_ |= kProxyTypeProxy;
  if (!settings.AutoConfigURL.empty()) flags_ |= kProxyTypeAutoProxyURL;
  server_ = ToUTF16(settings.ProxyServer).value_or(u"");
  bypass_ = ToUTF16(settings.ProxyOverride).value_or(u"");
  url_ = ToUTF16(settings.AutoConfigURL).value_or(u"");
}

// The key shows the PAC URL only while it is switched on; the server and the bypass list
// stay whether or not the proxy is.
Backup MemoryPlatform::Settings() const {
  return {
      .ProxyEnable = (flags_ & kProxyTypeProxy) != 0 ? 1u : 0u,
      .ProxyServer = FromUTF16(server_),
      .AutoConfigURL = (flags_ & kProxyTypeAutoProxyURL) != 0 ? FromUTF16(url_) : "",
      .ProxyOverride = FromUTF16(bypass_),
  };
}

}  // namespace larchmoor::sysproxy
