#pragma once

#include <string>
#include <string_view>

namespace larchmoor::gfwlist {

// The expression of one rule (trimmed first): "/re/" gives re; "||" a domain rule behind a
// scheme and any host labels; "|" a start anchor; a final "|" an end anchor (not for domain
// rules); "*" any run of characters, "^" one separator. Empty for an empty rule.
std::string ruleToRegex(std::string_view rule);

// s with a backslash before each of \ | { } ( ) [ ] ^ $ + ? . * in one left-to-right pass.
std::string escapeRegex(std::string_view s);

}  // namespace larchmoor::gfwlist
