#include "config/config.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/file.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace larchmoor::config {
namespace {

using Texts = std::optional<std::vector<std::string>>;
using Servers = std::optional<std::vector<Server>>;

// One JSON key of a record and the member it fills; the tables below drive both decoding and
// encoding, in the order the keys are written.
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, std::int32_t R::*, bool R::*, Texts R::*, Servers R::*> member;
};

constexpr Field<Server> kServerFields[] = {
    {"id", &Server::ID},
    {"name", &Server::Name},
    {"host", &Server::Host},
    {"port", &Server::Port},
    {"scheme", &Server::Scheme},
    {"username", &Server::Username},
    {"password", &Server::Password},
    {"allow_insecure", &Server::AllowInsecure},
};

constexpr Field<File> kFileFields[] = {
    {"version", &File::Version},
    {"active_id", &File::ActiveID},
    {"route_mode", &File::RouteMode},
    {"sysproxy_mode", &File::SysProxyMode},
    {"socks_port", &File::SocksPort},
    {"http_port", &File::HTTPPort},
    {"udp_enabled", &File::UDPEnabled},
    {"lan_enabled", &File::LANEnabled},
    {"lan_port", &File::LANPort},
    {"lan_username", &File::LANUsername},
    {"lan_password", &File::LANPassword},
    {"mux_pool", &File::MuxPool},
    {"allow_insecure", &File::AllowInsecure},
    {"start_on_boot", &File::StartOnBoot},
    {"enable_stats", &File::EnableStats},
    {"show_speed", &File::ShowSpeed},
    {"hide_after_start", &File::HideAfterStart},
    {"minimize_to_tray", &File::MinimizeToTray},
    {"control_port", &File::ControlPort},
    {"force_proxy", &File::ForceProxy},
    {"force_direct", &File::ForceDirect},
    {"gfwlist_text", &File::GFWListText},
    {"subscription_url", &File::Subscription},
    {"servers", &File::Servers},
};

// Whether a document key names the field `name` (lower-case ASCII) regardless of letter case.
// Besides the ASCII letters, only the Kelvin sign and the long s fold onto letters of ours.
bool sameKey(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (want == 'k' && key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      i += 3;
    } else if (want == 's' && key.compare(i, 2, "\xC5\xBF") == 0) {
      i += 2;
    } else if (i < key.size() && AsciiLower(key[i]) == want) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Where a JSON value goes: nowhere (an ignored key), a record, a member, a list.
using Sink = std::variant<std::monostate, File*, Server*, std::string*, std::int32_t*, bool*,
                          Texts*, Servers*>;
constexpr const char* kSinkTypes[] = {"",      "object", "object",           "string",
                                      "int32", "bool",   "array of strings", "array of objects"};

struct Target {
  Sink sink;
  std::string name;  // for error messages: "socks_port", "servers[1].port"
};

// A handler of Boost.JSON's push parser that decodes straight into a File. Values reach their
// fields in document order, so the last of several keys for one field wins (a parsed
// boost::json::object would merge duplicate keys first). Type errors do not stop the parse:
// a syntax error later in the document takes precedence, as in readers that validate first.
class Decoder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;

  explicit Decoder(File& file) : root_(&file) {}

  // The first value of the wrong type, in document order.
  std::optional<Error> type_error;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) {
    Target t = next();
    if (std::holds_alternative<File*>(t.sink) || std::holds_alternative<Server*>(t.sink)) {
      frames_.push_back(std::move(t));
    } else {
      mismatch(t, "object");
      frames_.emplace_back();
    }
    return true;
  }
  bool on_object_end(std::size_t, ec&) { return pop(); }
  bool on_array_begin(ec&) {
    Target t = next();
    if (auto* texts = std::get_if<Texts*>(&t.sink)) {
      (*texts)->emplace();
    } else if (auto* servers = std::get_if<Servers*>(&t.sink)) {
      (*servers)->emplace();
    } else {
      mismatch(t, "array");
      t = {};
    }
    frames_.push_back(std::move(t));
    return true;
  }
  bool on_array_end(std::size_t, ec&) { return pop(); }
  bool on_key_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_key(sv s, std::size_t, ec&) {
    text_.append(s.data(), s.size());
    const Target& object = frames_.back();
    if (auto* file = std::get_if<File*>(&object.sink)) {
      pending_ = field(**file, kFileFields, object.name);
    } else if (auto* server = std::get_if<Server*>(&object.sink)) {
      pending_ = field(**server, kServerFields, object.name);
    } else {
      pending_ = {};
    }
    text_.clear();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_string(sv s, std::size_t, ec&) {
    text_.append(s.data(), s.size());
    Target t = next();
    if (auto* p = std::get_if<std::string*>(&t.sink)) {
      **p = ToValidUtf8(text_);
    } else {
      mismatch(t, "string");
    }
    text_.clear();
    return true;
  }
  bool on_number_part(sv s, ec&) { return part(s); }
  bool on_int64(std::int64_t, sv s, ec&) { return number(s); }
  bool on_uint64(std::uint64_t, sv s, ec&) { return number(s); }
  bool on_double(double, sv s, ec&) { return number(s); }
  bool on_bool(bool value, ec&) {
    Target t = next();
    if (auto* p = std::get_if<bool*>(&t.sink)) {
      **p = value;
    } else {
      mismatch(t, "bool");
    }
    return true;
  }
  bool on_null(ec&) {
    // Scalars and records keep what they hold; a list becomes absent.
    Target t = next();
    if (auto* texts = std::get_if<Texts*>(&t.sink)) (*texts)->reset();
    if (auto* servers = std::get_if<Servers*>(&t.sink)) (*servers)->reset();
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  // The destination of the value that starts now: the root record, a fresh list element, or
  // whatever the last key chose.
  Target next() {
    if (frames_.empty()) return {root_, ""};
    Target& top = frames_.back();
    if (auto* texts = std::get_if<Texts*>(&top.sink)) return element(***texts, top.name);
    if (auto* servers = std::get_if<Servers*>(&top.sink)) return element(***servers, top.name);
    return std::exchange(pending_, {});
  }

  template <class T>
  static Target element(std::vector<T>& list, const std::string& name) {
    list.emplace_back();
    return {&list.back(), name + "[" + std::to_string(list.size() - 1) + "]"};
  }

  template <class R, std::size_t N>
  Target field(R& record, const Field<R> (&fields)[N], const std::string& prefix) {
    for (const Field<R>& f : fields) {
      if (!sameKey(text_, f.key)) continue;
      std::string name = prefix.empty() ? std::string(f.key) : prefix + "." + std::string(f.key);
      return {std::visit([&](auto member) { return Sink(&(record.*member)); }, f.member),
              std::move(name)};
    }
    return {};
  }

  bool number(sv tail) {
    text_.append(tail.data(), tail.size());
    Target t = next();
    if (auto* p = std::get_if<std::int32_t*>(&t.sink)) {
      // Only a plain decimal integer within range fits: not 1.0, not 1e2, not 2147483648.
      std::int32_t value = 0;
      const char* end = text_.data() + text_.size();
      auto [stop, err] = std::from_chars(text_.data(), end, value);
      if (err == std::errc() && stop == end) {
        **p = value;
      } else {
        mismatch(t, "number " + text_);
      }
    } else {
      mismatch(t, "number");
    }
    text_.clear();
    return true;
  }

  void mismatch(const Target& t, const std::string& what) {
    if (std::holds_alternative<std::monostate>(t.sink) || type_error) return;
    std::string into = t.name.empty() ? "the configuration" : "field " + t.name;
    type_error = Error("json: cannot unmarshal " + what + " into " + into + " of type " +
                       kSinkTypes[t.sink.index()]);
  }

  bool part(sv s) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool pop() {
    frames_.pop_back();
    return true;
  }

  File* root_;
  std::vector<Target> frames_;  // open objects and arrays; an empty sink skips their content
  Target pending_;              // the member the value after the last key goes to
  std::string text_;            // the key, string or number read so far
};

Error syntaxError(std::string_view data, std::size_t offset, boost::system::error_code ec) {
  if (offset >= data.size()) return Error("json: unexpected end of JSON input");
  std::string_view before = data.substr(0, offset);
  std::size_t line_start = before.find_last_of('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + std::ranges::count(before, '\n');
  std::size_t column = offset - line_start + 1;
  unsigned char c = static_cast<unsigned char>(data[offset]);
  std::string what;
  if (c > 0x20 && c < 0x7F) {
    what = std::string("invalid character '") + static_cast<char>(c) + "'";
  } else {
    constexpr char kHex[] = "0123456789abcdef";
    what = std::string("invalid byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
  }
  if (!ec) {
    what += " after top-level value";
  } else if (ec != boost::json::error::syntax) {
    what += " (" + ec.message() + ")";
  }
  return Error("json: " + what + " at line " + std::to_string(line) + ", column " +
               std::to_string(column));
}

void write(JsonWriter& w, const std::string& value) { w.String(value); }
void write(JsonWriter& w, std::int32_t value) { w.Int(value); }
void write(JsonWriter& w, bool value) { w.Bool(value); }
void write(JsonWriter& w, const Server& server);

template <class T>
void write(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) write(w, item);
  w.EndArray();
}

template <class R>
void writeRecord(JsonWriter& w, const R& record, std::span<const Field<R>> fields) {
  w.BeginObject();
  for (const Field<R>& f : fields) {
    w.Key(f.key);
    std::visit([&](auto member) { write(w, record.*member); }, f.member);
  }
  w.EndObject();
}

void write(JsonWriter& w, const Server& server) { writeRecord<Server>(w, server, kServerFields); }

// Keeps a mode word as written when it is one of `known` in any letter case.
void keepKnown(std::string& mode, std::initializer_list<std::string_view> known,
               std::string_view fallback) {
  if (std::ranges::find(known, AsciiLower(mode)) == known.end()) mode = fallback;
}

bool outsidePorts(std::int32_t port) { return port < 1 || port > 65535; }

}  // namespace

File Defaults() {
  File f;
  f.Version = 1;
  f.RouteMode = "blacklist";
  f.SysProxyMode = "unchanged";
  f.SocksPort = 1080;
  f.HTTPPort = 1081;
  f.LANPort = 1088;
  f.MuxPool = 4;
  f.EnableStats = true;
  f.ShowSpeed = true;
  f.MinimizeToTray = true;
  f.ControlPort = 18790;
  f.Servers.emplace();
  return f;
}

Result<File> Load(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return Decode(*data);
}

Result<File> Decode(std::string_view data) {
  File file = Defaults();
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the decoded text
  options.max_depth = 10000;          // ignored keys may hold deep values
  boost::json::basic_parser<Decoder> parser(options, file);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (ec || used < data.size()) return std::unexpected(syntaxError(data, used, ec));
  if (parser.handler().type_error) return std::unexpected(*parser.handler().type_error);
  file.Normalize();
  return file;
}

void File::Normalize() {
  if (Version == 0) Version = 1;
  if (outsidePorts(SocksPort)) SocksPort = 1080;
  if (outsidePorts(HTTPPort)) HTTPPort = SocksPort < 65535 ? SocksPort + 1 : 1081;
  if (outsidePorts(LANPort)) LANPort = 1088;
  MuxPool = std::clamp(MuxPool, 1, 16);
  if (ControlPort < 1) ControlPort = 18790;
  keepKnown(RouteMode, {"global", "blacklist", "bypass_cn"}, "blacklist");
  keepKnown(SysProxyMode, {"pac", "auto", "clear", "unchanged"}, "unchanged");
  if (!Servers) return;
  for (Server& s : *Servers) {
    if (s.Port < 1) s.Port = 443;
    if (s.Scheme.empty()) s.Scheme = "https";
    if (s.Name.empty()) s.Name = s.Host;
  }
}

Result<> File::Save(const std::string& path) {
  Normalize();
  if (Result<> made = MakeDirs(DirOf(path)); !made) return made;
  JsonWriter w(JsonWriter::Style::kIndent);
  writeRecord<File>(w, *this, kFileFields);
  // Durable, and the file keeps what it was: a link stays a link, an existing file its
  // protection; only a new one is made owner-only.
  return ReplaceFile(path, w.str(), 0600);
}

const Server* File::Active() const {
  if (!Servers || Servers->empty()) return nullptr;
  if (!ActiveID.empty()) {
    for (const Server& s : *Servers) {
      if (s.ID == ActiveID) return &s;
    }
  }
  return &Servers->front();
}

}  // namespace larchmoor::config
