#include "gfwlist/gfwlist.hpp"

#include <re2/set.h>

#include <array>

#include "base/text.hpp"
#include "gfwlist/rule.hpp"

namespace larchmoor::gfwlist {

const std::string_view kFallbackText =
    "! builtin fallback\n"
    // search and mail
    "||google.com\n"
    "||gmail.com\n"
    "||googleapis.com\n"
    "||gstatic.com\n"
    "||googleusercontent.com\n"
    // video
    "||youtube.com\n"
    "||ytimg.com\n"
    "||googlevideo.com\n"
    // social networks
    "||facebook.com\n"
    "||fbcdn.net\n"
    "||instagram.com\n"
    "||twitter.com\n"
    "||x.com\n"
    "||twimg.com\n"
    // code hosting
    "||github.com\n"
    "||githubusercontent.com\n"
    "||githubassets.com\n"
    // messaging
    "||telegram.org\n"
    "||t.me\n"
    "||whatsapp.com\n"
    "||discord.com\n"
    // reference
    "||wikipedia.org\n"
    "||wikimedia.org\n"
    // forums
    "||reddit.com\n"
    "||redditmedia.com\n"
    // AI assistants
    "||openai.com\n"
    "||chatgpt.com\n"
    // content delivery
    "||cloudfront.net\n"
    "||akamaihd.net\n"
    // music and video streaming
    "||spotify.com\n"
    "||scdn.co\n"
    "||netflix.com\n"
    "||nflxvideo.net\n"
    "||twitch.tv\n";

namespace {

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos;
       at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

// Case-sensitive; "." does not match a line end; "^" and "$" anchor at the ends of the whole
// text (RE2's defaults without POSIX syntax). Refused expressions are dropped, so the engine
// must not log them.
re2::RE2::Options compileOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string escapeRegex(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\|{}()[]^$+?.*";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string ruleToRegex(std::string_view rule) {
  rule = TrimSpace(rule);
  if (rule.empty()) return {};
  if (rule.size() >= 2 && rule.front() == '/' && rule.back() == '/') {
    return std::string(rule.substr(1, rule.size() - 2));
  }
  bool domain = false, start = false, end = false;
  if (rule.starts_with("||")) {
    domain = true;
    rule.remove_prefix(2);
  } else if (rule.starts_with('|')) {
    start = true;
    rule.remove_prefix(1);
  }
  if (rule.ends_with('|')) {
    end = true;
    rule.remove_suffix(1);
  }
  std::string body = replaceAll(escapeRegex(rule), "\\*", ".*");
  body = replaceAll(body, "\\^", "[^\\w\\-.%]");
  if (domain) return "^[\\w\\-]+:\\/\\/(?:[^\\/]+\\.)*" + body;
  return (start ? "^" : ".*") + body + (end ? "$" : "");
}

std::optional<std::string> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t quantum = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = base64Value(s[i + k]);
      if (v < 0) return std::nullopt;  // also "=" anywhere but the final padding
      quantum = quantum << 6 | static_cast<std::uint32_t>(v);
    }
    quantum <<= 6 * pad;
    out.push_back(static_cast<char>(quantum >> 16));
    if (pad < 2) out.push_back(static_cast<char>(quantum >> 8));
    if (pad < 1) out.push_back(static_cast<char>(quantum));
  }
  return out;
}

std::string Decode(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::string(kFallbackText);
  std::string compact;
  compact.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  }
  std::optional<std::string> decoded = decodeBase64(compact);
  if (!decoded) return std::string(trimmed);
  if (decoded->find("[AutoProxy") != std::string::npos ||
      decoded->find("||") != std::string::npos || decoded->find('!') != std::string::npos) {
    return std::move(*decoded);
  }
  return std::string(trimmed);
}

List::List() = default;
List::~List() = default;
List::List(List&&) noexcept = default;
List& List::operator=(List&&) noexcept = default;

List Parse(std::string_view text, const IndexOptions& index) {
  const re2::RE2::Options options = compileOptions();
  List list;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.empty() || line.front() == '!' || line.front() == '[') continue;
    const bool exception = line.starts_with("@@");
    if (exception) line.remove_prefix(2);
    const std::string expr = ruleToRegex(line);
    if (expr.empty()) continue;
    auto re = std::make_unique<const re2::RE2>(expr, options);
    if (!re->ok()) continue;
    (exception ? list.white_ : list.black_).exprs.push_back(std::move(re));
  }
  if (!index.enabled) return list;

  re2::RE2::Options set_options = options;
  set_options.set_max_mem(index.max_mem);
  for (List::Part* part : {&list.white_, &list.black_}) {
    if (part->exprs.empty()) continue;
    auto set = std::make_unique<re2::RE2::Set>(set_options, re2::RE2::UNANCHORED);
    bool complete = true;
    for (const auto& re : part->exprs) {
      if (set->Add(re->pattern(), nullptr) < 0) {
        complete = false;  // an expression the set refuses: this part is scanned rule by rule
        break;
      }
    }
    if (complete && set->Compile()) part->index = std::move(set);
  }
  return list;
}

bool List::Part::scanAny(std::string_view text) const {
  for (const auto& re : exprs) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

bool List::Part::matchesAny(std::string_view text) const {
  if (!index) return scanAny(text);
  re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
  if (index->Match(text, nullptr, &error)) return true;
  // The automaton ran out of memory (or worse): its "no" means nothing, so scan.
  if (error.kind != re2::RE2::Set::kNoError) return scanAny(text);
  return false;
}

MatchResult Match(const List* list, std::string_view url, std::string_view host) {
  if (!list) return {};
  if (list->white_.matchesAny(url) || list->white_.matchesAny(host)) return {true, true};
  if (list->black_.matchesAny(url) || list->black_.matchesAny(host)) return {true, false};
  return {};
}

MatchResult ScanMatch(const List* list, std::string_view url, std::string_view host) {
  if (!list) return {};
  for (const auto& re : list->white_.exprs) {
    if (re2::RE2::PartialMatch(url, *re) || re2::RE2::PartialMatch(host, *re)) return {true, true};
  }
  for (const auto& re : list->black_.exprs) {
    if (re2::RE2::PartialMatch(url, *re) || re2::RE2::PartialMatch(host, *re)) return {true, false};
  }
  return {};
}

}  // namespace larchmoor::gfwlist
