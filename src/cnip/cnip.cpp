#include "cnip/cnip.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "base/text.hpp"
#include "cnip/table.hpp"

namespace larchmoor::cnip {

extern const unsigned char kCnIPv4Text[];
extern const std::size_t kCnIPv4Text_size;

namespace {

// Registrable domains of widely used Chinese services and institutions, after the two country
// domains. Seven lie under "cn" and are caught by the country test anyway; they stay listed so
// that the list reads as what it is.
constexpr std::array<std::string_view, 51> kSuffixes = {
    "cn", "中国",
    // search, portals and mail, messaging
    "baidu.com", "sogou.com", "so.com", "qq.com", "163.com", "126.com", "sina.com.cn", "sohu.com",
    "wechat.com", "dingtalk.com",
    // e-commerce and payment
    "taobao.com", "tmall.com", "jd.com", "alipay.com", "pinduoduo.com",
    // cloud hosting and the services' content delivery
    "aliyun.com", "alicdn.com", "qcloud.com", "myqcloud.com", "huaweicloud.com", "bdstatic.com",
    "gtimg.com", "hdslb.com", "126.net", "douyincdn.com",
    // video and short video
    "bilibili.com", "iqiyi.com", "youku.com", "douyin.com", "kuaishou.com", "ixigua.com",
    // questions and answers, microblogging
    "zhihu.com", "zhimg.com", "weibo.com", "douban.com",
    // news and state media
    "xinhuanet.com", "people.com.cn", "cctv.com", "chinadaily.com.cn",
    // phone makers
    "huawei.com", "xiaomi.com", "mi.com", "vivo.com", "oppo.com",
    // railway tickets, a developer forum
    "12306.cn", "csdn.net",
    // government, education and academic zones
    "gov.cn", "edu.cn", "ac.cn"};

std::once_flag load_once;
std::atomic<bool> load_done{false};
const NetworkTable* table = nullptr;

void load() {
  static const NetworkTable built = NetworkTable::Parse(builtinText());
  table = &built;
  load_done.store(true, std::memory_order_release);
}

}  // namespace

std::string_view builtinText() noexcept {
  return {reinterpret_cast<const char*>(kCnIPv4Text), kCnIPv4Text_size};
}

bool loaded() noexcept { return load_done.load(std::memory_order_acquire); }

bool Contains(const std::optional<boost::asio::ip::address>& ip) noexcept {
  if (!ip) return false;
  std::call_once(load_once, load);
  return table->Contains(*ip);
}

bool DomainIsCN(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = ToLower(host);
  for (std::string_view suffix : kSuffixes) {
    if (NameUnder(name, suffix)) return true;
  }
  return false;
}

}  // namespace larchmoor::cnip
