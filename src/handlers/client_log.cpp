#include "handlers/client_log.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "handlers/login_throttle.hpp"
#include "platform/log.hpp"

namespace drovanel::handlers {

namespace {

using Json = nlohmann::ordered_json;

// Bodies longer than this are not parsed: the report is the first bytes, as text.
constexpr std::size_t kMaxParsedBytes = 64 * 1024;
constexpr std::string_view kRemoved = "[removed]";

// A member whose name says it holds a secret loses its value whatever that value is.
bool secretName(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"pass", "token", "secret", "apikey", "api_key", "api-key", "auth", "cookie", "session",
                                "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool tokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' || c == '='; }
bool valueEnd(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '"' || c == '\'' || c == ',' || c == ';'; }

// Secrets inside free text: "password=…", "token: …", "Bearer …", and long opaque runs with a
// digit in them, which look like session or API tokens (no word, asset hash or line number is
// that long). One pass by hand: a regular expression would recurse once per character.
std::string scrubText(std::string_view in, std::size_t maxBytes) {
  in = in.substr(0, maxBytes);
  std::string lower(in);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t n = in.size();
  auto skipSpaces = [&](std::size_t k) {
    while (k < n && (in[k] == ' ' || in[k] == '\t')) ++k;
    return k;
  };
  auto valueAfter = [&](std::size_t k) {
    while (k < n && !valueEnd(in[k])) ++k;
    return k;
  };
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (tokenChar(in[i]) && (i == 0 || !tokenChar(in[i - 1]))) {
      std::size_t j = i;
      bool digit = false;
      for (; j < n && tokenChar(in[j]); ++j) digit |= std::isdigit(static_cast<unsigned char>(in[j])) != 0;
      if (j - i >= 32 && digit) {
        out += kRemoved;
        i = j;
        continue;
      }
    }
    std::size_t end = 0;  // of a secret value found at i, with everything before it kept
    std::size_t valueStart = 0;
    for (std::string_view word : {"password", "passwd", "pass", "token", "secret", "api_key", "api-key", "apikey",
                                  "authorization", "cookie", "session"}) {
      if (lower.compare(i, word.size(), word) != 0) continue;
      std::size_t k = i + word.size();
      if (k < n && (in[k] == '"' || in[k] == '\'')) ++k;
      k = skipSpaces(k);
      if (k >= n || (in[k] != ':' && in[k] != '=')) continue;
      k = skipSpaces(k + 1);
      if (k < n && (in[k] == '"' || in[k] == '\'')) ++k;
      if (valueAfter(k) > k) {
        valueStart = k;
        end = valueAfter(k);
      }
      break;
    }
    for (std::string_view word : {"bearer ", "basic "}) {
      if (end != 0 || lower.compare(i, word.size(), word) != 0) continue;
      std::size_t k = skipSpaces(i + word.size());
      if (valueAfter(k) > k) {
        valueStart = k;
        end = valueAfter(k);
      }
    }
    if (end != 0) {
      out.append(in.substr(i, valueStart - i));
      out += kRemoved;
      i = end;
      continue;
    }
    out += in[i++];
  }
  return out;
}

Json scrub(const Json& value, std::size_t maxBytes) {
  if (value.is_string()) return scrubText(value.get_ref<const std::string&>(), maxBytes);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(scrub(v, maxBytes));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) {
      out[scrubText(k, maxBytes)] = secretName(k) ? Json(kRemoved) : scrub(v, maxBytes);
    }
    return out;
  }
  return value;
}

// ASCII JSON: every control character, line separator and byte of a broken UTF-8 sequence
// comes out escaped, so a report can neither start a log line of its own nor garble one.
std::string asciiJson(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

std::string clientReportText(std::string_view body, std::size_t maxBytes) {
  Json parsed = body.size() <= kMaxParsedBytes ? Json::parse(body, nullptr, false) : Json(Json::value_t::discarded);
  Json report = parsed.is_discarded() || !parsed.is_object() ? Json(std::string(body.substr(0, maxBytes)))
                                                            : std::move(parsed);
  std::string text = asciiJson(scrub(report, maxBytes));
  if (text.size() > maxBytes) {
    constexpr std::string_view kCut = "... (cut)";
    text.resize(maxBytes > kCut.size() ? maxBytes - kCut.size() : 0);
    // Not in the middle of an escape: the cut text stays readable.
    if (auto bs = text.rfind('\\'); bs != std::string::npos && text.size() - bs < 6) text.resize(bs);
    text += kCut;
  }
  return text;
}

ClientLogHandler::ClientLogHandler(Policy policy, Sink sink, std::function<Clock::time_point()> now)
    : policy_(policy), sink_(sink ? std::move(sink) : Sink([](std::string_view l) { logging::line(l); })),
      now_(std::move(now)) {}

bool ClientLogHandler::count(Window& w, int limit, Clock::time_point now) const {
  if (now - w.start >= policy_.window) w = Window{now, 0, false};
  return ++w.count <= limit;
}

ClientLogHandler::Verdict ClientLogHandler::admit(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = clients_.find(address);
  if (it == clients_.end()) {
    if (clients_.size() >= policy_.maxClients) {
      std::erase_if(clients_, [&](const auto& kv) { return now - kv.second.start >= policy_.window; });
    }
    // Still full: as many addresses sent reports this minute as the table holds, a flood.
    if (clients_.size() >= policy_.maxClients) return Verdict::kDrop;
    it = clients_.emplace(address, Window{now, 0, false}).first;
  }
  for (auto [w, limit] : {std::pair{&it->second, policy_.perClient}, std::pair{&all_, policy_.overall}}) {
    if (!count(*w, limit, now)) {
      if (w->dropped) return Verdict::kDrop;
      w->dropped = true;
      return Verdict::kDropFirst;
    }
  }
  return Verdict::kWrite;
}

void ClientLogHandler::Post(http::Request& req, http::Response& res) {
  res.status = 204;
  res.body.clear();
  const std::string ip = clientIP(req.remoteAddr);
  switch (admit(ip)) {
    case Verdict::kWrite:
      sink_("front-end report from " + ip + ": " + clientReportText(req.body, policy_.maxReportBytes));
      break;
    case Verdict::kDropFirst:
      sink_("front-end reports over the limit (the last from " + ip + "): more are dropped until the window ends");
      break;
    case Verdict::kDrop:
      break;
  }
}

std::shared_ptr<ClientLogHandler> NewClientLogHandler() { return std::make_shared<ClientLogHandler>(); }

}  // namespace drovanel::handlers
