/*
 * Turns values into response bodies and request bodies into variables. On the way out, encode
 * dumps compact text and escapeForHTML rewrites it, and writeJSON, writeError and writeMessage all
 * end the body with a line feed. On the way in, decodeJSON parses the first value of the body and
 * hands each member of the object to assign. assign checks the member's JSON type against the
 * field's pointer type before storing anything. parseUint64 backs urlParamUint64, which reads the
 * {id}-style path parameters.
 */
#include "http/json.hpp"

#include "platform/json_value.hpp"
#include "platform/text.hpp"

#include <charconv>
#include <sstream>
#include <nlohmann/json.hpp>

namespace drovanel::http {

namespace {

// nlohmann leaves <, >, & and the two line separators as they are; they only ever occur inside
// strings of the encoded text, so one pass over the output escapes them.
std::string escapeForHTML(std::string text) {
  // The quick check returns the text untouched when it has none of the three characters and no
  // 0xE2 byte, the lead byte of both line separators.
  if (text.find_first_of("<>&\xE2") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already written as part of the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string encode(const J& value) {
  // The -1 indent gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. Replace
  // turns invalid UTF-8 into U+FFFD instead of throwing.
  return escapeForHTML(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Status assign(const nlohmann::json& v, const Field& field) {
  // A null member returns before any type check, so the field keeps whatever it held.
  if (v.is_null()) return {};
  const Error typeError("json: cannot unmarshal " + std::string(v.type_name()) + " into field");
  return std::visit(
      [&](auto* target) -> Status {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return typeError;
          *target = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return typeError;
          *target = v.get<bool>();
        } else if constexpr (std::is_same_v<T, Json>) {
          *target = Json(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!v.is_array()) return typeError;
          std::vector<std::string> out;
          for (const auto& item : v) {
            // A null item inside a string array becomes an empty string, not an error.
            if (item.is_null()) { out.emplace_back(); continue; }
            if (!item.is_string()) return typeError;
            out.push_back(item.get<std::string>());
          }
          *target = std::move(out);
        } else {
          // Integers: whole numbers within the target's range only.
          auto n = jsonInteger<T>(v);
          if (!n) return typeError;
          *target = *n;
        }
        return {};
      },
      field);
}

}  // namespace

std::string encodeJSON(const Json& value) { return encode(value); }
std::string encodeJSON(const nlohmann::json& value) { return encode(value); }

void writeJSON(Response& res, int status, const Json& value) {
  res.setHeader("Content-Type", "application/json");
  res.status = status;
  res.body = encode(value);
  res.body += '\n';
}

void writeJSON(Response& res, int status, const nlohmann::json& value) {
  res.setHeader("Content-Type", "application/json");
  res.status = status;
  res.body = encode(value);
  res.body += '\n';
}

void writeError(Response& res, int status, std::string_view message) {
  Json body;
  body["error"] = std::string(message);
  writeJSON(res, status, body);
}

void writeMessage(Response& res, int status, std::string_view message) {
  Json body;
  body["message"] = std::string(message);
  writeJSON(res, status, body);
}

Status decodeJSON(const Request& req, Fields fields) { return decodeJSON(req.body, fields); }

Status decodeJSON(std::string_view body, Fields fields) {
  nlohmann::json doc;
  try {
    // operator>> reads one value and leaves whatever follows it unread.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    // When parsing fails and the body is empty or only blanks, the error is "EOF" instead of the
    // parser's message.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
    return Error(e.what());
  }
  // A body that is the literal null succeeds and leaves every field as it was.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into object");
  for (const auto& [key, value] : doc.items()) {
    auto target = findKeyFold(fields.begin(), fields.end(), key, [](auto f) { return f->first; });
    if (target == fields.end()) continue;
    // The first member that fails stops decoding, but the fields assigned before it keep their new
    // values.
    if (auto r = assign(value, target->second); !r) return r;
  }
  return {};
}

Result<std::uint64_t> parseUint64(std::string_view text) {
  if (text.empty()) return Error("invalid syntax");
  // Checking every character first makes any sign, blank or letter "invalid syntax". from_chars
  // can then fail only by overflow, so "18446744073709551616" (2^64) reads as "value out of
  // range".
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid syntax");
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return Error("value out of range");
  return v;
}

Result<std::uint64_t> urlParamUint64(const Request& req, std::string_view name) {
  const std::string v = req.param(name);
  auto r = parseUint64(v);
  // For example, the parameter "abc" gives: strconv.ParseUint: parsing "abc": invalid syntax. A
  // missing parameter reads as "" and fails the same way.
  if (!r) return Error("strconv.ParseUint: parsing " + std::string("\"") + v + "\": " + r.error().message());
  return r;
}

}  // namespace drovanel::http
