#include "gfwlist/gfwlist.hpp"

#include <re2/set.h>

#include <algorithm>
#include <optional>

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

namespace {

constexpr std::string_view kDomainPrefix = R"(^[\w\-]+:\/\/(?:[^\/]+\.)*)";

// The expression of a rule split into the part its kind puts in front (none for an
// expression rule) and the rest. The rest of a translated rule is escaped text with
// wildcards and separators: it has no alternation or group of its own at its top level, so the
// rests of many rules of one kind can share the front part in one alternation.
struct Translation {
  enum Kind { kExpression, kDomain, kStart, kAnywhere } kind = kExpression;
  std::string rest;

  std::string_view front() const {
    switch (kind) {
      case kDomain:
        return kDomainPrefix;
      case kStart:
        return "^";
      case kAnywhere:
        return ".*";
      case kExpression:
        break;
    }
    return {};
  }
  std::string expression() const { return std::string(front()) + rest; }
};

Translation translate(std::string_view rule) {
  rule = TrimSpace(rule);
  if (rule.empty()) return {};
  if (rule.size() >= 2 && rule.front() == '/' && rule.back() == '/') {
    return {Translation::kExpression, std::string(rule.substr(1, rule.size() - 2))};
  }
  Translation t{Translation::kAnywhere, {}};
  if (rule.starts_with("||")) {
    t.kind = Translation::kDomain;
    rule.remove_prefix(2);
  } else if (rule.starts_with('|')) {
    t.kind = Translation::kStart;
    rule.remove_prefix(1);
  }
  bool end = false;
  if (rule.ends_with('|')) {
    end = true;
    rule.remove_suffix(1);
  }
  t.rest = replaceAll(escapeRegex(rule), "\\*", ".*");
  t.rest = replaceAll(t.rest, "\\^", "[^\\w\\-.%]");
  if (end && t.kind != Translation::kDomain) t.rest += '$';  // a domain rule never gets one
  return t;
}

}  // namespace

std::string ruleToRegex(std::string_view rule) { return translate(rule).expression(); }

std::string Decode(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::string(kFallbackText);
  std::string compact;
  compact.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  }
  std::optional<std::string> decoded = DecodeBase64(compact);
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

namespace {

// The combined matcher of one part: one entry per kind of rule, the rests of all its rules in
// one alternation behind their shared front part (which keeps the automaton's states small:
// thousands of domain rules become one tree of names behind one scheme-and-labels loop), and
// one entry per expression rule. Whether any entry matches is whether any rule does. Entries
// the set refuses leave their rules to be tried one by one beside it.
struct IndexBuilder {
  struct Group {
    std::vector<std::string> rests;
    std::vector<const re2::RE2*> members;

    // The front part and the rests in sorted order, without repeats: the order of an
    // alternation does not change whether it matches, and sorted neighbours share prefixes,
    // which the engine factors into a tree.
    std::string Pattern(Translation::Kind kind) && {
      std::sort(rests.begin(), rests.end());
      rests.erase(std::unique(rests.begin(), rests.end()), rests.end());
      std::string pattern(Translation{kind, {}}.front());
      pattern += "(?:";
      for (std::size_t i = 0; i < rests.size(); ++i) {
        if (i > 0) pattern += '|';
        pattern += rests[i];
      }
      return pattern + ")";
    }
  };
  Group kinds[4];  // by Translation::Kind; kExpression stays unused
  std::vector<std::pair<std::string, const re2::RE2*>> expressions;

  void Add(const Translation& t, const re2::RE2* re) {
    if (t.kind == Translation::kExpression) {
      expressions.emplace_back(re->pattern(), re);
      return;
    }
    kinds[t.kind].rests.push_back(t.rest);
    kinds[t.kind].members.push_back(re);
  }

  struct Index {
    std::unique_ptr<re2::RE2::Set> set;  // null: scan the part rule by rule
    std::vector<const re2::RE2*> outside;
  };

  // The part's matcher, or none when it cannot be built within the options' memory.
  Index Build(const re2::RE2::Options& options) && {
    auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    std::vector<const re2::RE2*> outside;
    std::size_t entries = 0;
    auto add = [&](const std::string& pattern, const std::vector<const re2::RE2*>& members) {
      if (set->Add(pattern, nullptr) >= 0) {
        ++entries;
      } else {
        outside.insert(outside.end(), members.begin(), members.end());
      }
    };
    for (Translation::Kind kind :
         {Translation::kDomain, Translation::kStart, Translation::kAnywhere}) {
      Group& g = kinds[kind];
      if (g.members.empty()) continue;
      add(std::move(g).Pattern(kind), g.members);
    }
    for (const auto& [pattern, re] : expressions) add(pattern, {re});
    if (entries == 0 || !set->Compile()) return {};
    return {std::move(set), std::move(outside)};
  }
};

}  // namespace

List Parse(std::string_view text, const IndexOptions& index) {
  const re2::RE2::Options options = compileOptions();
  List list;
  IndexBuilder white, black;
  while (!text.empty()) {
    std::string_view line = TrimSpace(TakeLine(text));
    if (line.empty() || line.front() == '!' || line.front() == '[') continue;
    const bool exception = line.starts_with("@@");
    if (exception) line.remove_prefix(2);
    const Translation t = translate(line);
    const std::string expr = t.expression();
    if (expr.empty()) continue;
    auto re = std::make_unique<const re2::RE2>(expr, options);
    if (!re->ok()) continue;
    (exception ? white : black).Add(t, re.get());
    (exception ? list.white_ : list.black_).exprs.push_back(std::move(re));
  }
  if (!index.enabled) return list;

  re2::RE2::Options set_options = options;
  set_options.set_max_mem(index.max_mem);
  for (auto [builder, part] : {std::pair{&white, &list.white_}, std::pair{&black, &list.black_}}) {
    IndexBuilder::Index built = std::move(*builder).Build(set_options);
    part->index = std::move(built.set);
    part->outside = std::move(built.outside);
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
  for (const re2::RE2* re : outside) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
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
  for (const auto& re : list->White()) {
    if (re2::RE2::PartialMatch(url, *re) || re2::RE2::PartialMatch(host, *re)) return {true, true};
  }
  for (const auto& re : list->Black()) {
    if (re2::RE2::PartialMatch(url, *re) || re2::RE2::PartialMatch(host, *re)) return {true, false};
  }
  return {};
}

}  // namespace larchmoor::gfwlist
