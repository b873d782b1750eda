/*
 * Implements the header, cookie, path-parameter and query lookups of Request and the header
 * editing of Response. Header keys are ordered by CaseInsensitiveLess, so a lookup finds a name in
 * any ASCII letter case. A Response keeps headers in its map and also in a fixed wire-form block.
 * header() looks in the map first and then in the block, and setFixedHeaders drops map entries
 * that the block also names. A missing value comes back as an empty string, except from cookie,
 * which returns nullopt.
 */
#include "http/request.hpp"

#include <unistd.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "platform/text.hpp"

namespace drovanel::http {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // Both names are compared after asciiLower, so "Content-Type" and "content-type" are equal keys.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return asciiLower(static_cast<unsigned char>(x)) < asciiLower(static_cast<unsigned char>(y));
  });
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Every Cookie header is scanned in order, and the first pair whose name matches exactly, letter
  // case included, wins.
  auto [b, e] = headers.equal_range(std::string_view("Cookie"));
  for (auto it = b; it != e; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto eq = part.find('=');
      // A part without '=' is not a pair and is skipped.
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of surrounding double quotes is dropped: a="x y" gives x y, while a lone " stays
      // as it is.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::queryParam(std::string_view name) const {
  // The query is parsed again on each call. A query that fails to parse gives "" for every name.
  auto parsed = boost::urls::parse_query(rawQuery);
  if (!parsed) return {};
  for (auto p : *parsed) {
    // The first matching key wins. Its value is percent-decoded with '+' read as a space, and a
    // key with no '=' gives "".
    if (p.key == name) return p.has_value ? p.value.decode(boost::urls::encoding_opts(true)) : std::string();
  }
  return {};
}

OpenFile::~OpenFile() { ::close(fd_); }

void Response::setHeader(std::string_view name, std::string value) {
  // Removing first makes setHeader replace every earlier value, whereas addHeader keeps them and
  // adds one more.
  removeHeader(name);
  headers.emplace(std::string(name), std::move(value));
}

void Response::addHeader(std::string_view name, std::string value) {
  headers.emplace(std::string(name), std::move(value));
}

void Response::removeHeader(std::string_view name) {
  const auto [first, last] = headers.equal_range(name);
  headers.erase(first, last);
}

namespace {

// The value of the first line of a wire-form header block that names the header. A line is
// compared only when a colon stands where the name would end, so most lines cost a look at
// one character.
std::optional<std::string_view> blockValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = block.find('\n');
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    // The length test keeps line[name.size()] in range. With name "Server", only lines whose
    // seventh character is ':' reach the case-folded compare.
    if (line.size() <= name.size() || line[name.size()] != ':' || !equalFold(line.substr(0, name.size()), name)) {
      continue;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Drops the CR of a CRLF line end; the blanks after the colon went in the step before.
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    return value;
  }
  return std::nullopt;
}

}  // namespace

void Response::setFixedHeaders(std::string_view block) {
  for (auto it = headers.begin(); it != headers.end();) {
    // After this the block alone supplies those headers. A later setHeader puts a map entry back,
    // and header() then prefers it.
    it = blockValue(block, it->first) ? headers.erase(it) : std::next(it);
  }
  fixedHeaders = block;
}

std::string Response::header(std::string_view name) const {
  if (auto it = headers.find(name); it != headers.end()) return it->second;
  const auto fixed = blockValue(fixedHeaders, name);
  return fixed ? std::string(*fixed) : std::string();
}

}  // namespace drovanel::http
