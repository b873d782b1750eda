/*
 * Turns the text of a KEY=VALUE environment file into a map from name to value. parseEnvFile
 * builds one EnvFileParser per text, and parse repeatedly calls statementStart, keyName and value,
 * which all advance one shared position, stopping at the first error. Each value is stored in out_
 * as soon as it is read, so $NAME expansion sees only pairs that come earlier, and a repeated key
 * overwrites its earlier value. readEnvFile loads a whole file and hands the text to the same
 * path.
 */
#include "platform/env.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace drovanel::env {

namespace {

// The KEY=VALUE format read at start-up: statements rather than strict lines, so a quoted value
// may span lines and a closing quote may be followed by another statement or a comment.
class EnvFileParser {
 public:
  // outside_ is kept as a reference, so the lookup must outlive the parser; parseEnvFile meets
  // this by using the parser only as a temporary. Only the CR of a CRLF pair is removed; a lone CR
  // stays and counts as a blank.
  EnvFileParser(std::string src, const LookupFn& outside) : src_(std::move(src)), outside_(outside) {
    // Windows line ends count as plain line feeds.
    std::string::size_type p = 0;
    while ((p = src_.find("\r\n", p)) != std::string::npos) src_.erase(p, 1);
  }

  Result<std::map<std::string, std::string>> parse() {
    std::size_t pos = 0;
    while (true) {
      // The loop ends only when no statement is left, so an empty or comment-only text gives an
      // empty map.
      if (!statementStart(pos)) break;
      std::string key;
      if (auto r = keyName(pos, key); !r) return r.error();
      if (auto r = value(pos, key); !r) return r.error();
    }
    return out_;
  }

 private:
  static bool isSpace(char c) {
    return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
  }
  static bool isAnySpace(char c) { return isSpace(c) || c == '\n'; }

  // Skips blanks and comment lines; false at the end of the input.
  bool statementStart(std::size_t& pos) {
    // A "#" where a statement would begin skips to the next line feed; a comment on a last line
    // without a line feed ends the input.
    while (true) {
      while (pos < src_.size() && isAnySpace(src_[pos])) ++pos;
      if (pos >= src_.size()) return false;
      if (src_[pos] != '#') return true;
      auto nl = src_.find('\n', pos);
      if (nl == std::string::npos) return false;
      // The line feed itself is passed over as a blank on the next pass.
      pos = nl;
    }
  }

  Status keyName(std::size_t& pos, std::string& key) {
    while (pos < src_.size() && isSpace(src_[pos])) ++pos;
    // "export" is dropped only when a blank follows it, so "export=1" still defines a key named
    // "export".
    if (src_.compare(pos, 6, "export") == 0 && pos + 6 < src_.size() && isSpace(src_[pos + 6])) {
      pos += 6;
      while (pos < src_.size() && isSpace(src_[pos])) ++pos;
    }
    const std::size_t start = pos;
    // Blanks are passed over while scanning and trailing ones are trimmed off the key; a line feed
    // is not a blank, so "FOO\nBAR=1" fails as an unexpected character.
    for (std::size_t i = pos; i < src_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(src_[i]);
      if (isSpace(static_cast<char>(c))) continue;
      if (c == '=' || c == ':') {
        key = src_.substr(start, i - start);
        while (!key.empty() && isSpace(key.back())) key.pop_back();
        pos = i + 1;
        while (pos < src_.size() && isSpace(src_[pos])) ++pos;
        if (key.empty()) return Error("empty variable name");
        return {};
      }
      // Bytes from 0x80 up are accepted, so UTF-8 names pass.
      if (c == '_' || c == '.' || std::isalnum(c) || c >= 0x80) continue;
      return Error(std::string("unexpected character in variable name"));
    }
    return Error("variable name without a value");
  }

  Status value(std::size_t& pos, const std::string& key) {
    // Single-quoted text is kept literally; double-quoted text has escapes and then variables
    // expanded. A quote directly after a backslash does not close the value.
    if (pos < src_.size() && (src_[pos] == '"' || src_[pos] == '\'')) {
      const char quote = src_[pos];
      for (std::size_t i = pos + 1; i < src_.size(); ++i) {
        if (src_[i] != quote || src_[i - 1] == '\\') continue;
        std::string v = src_.substr(pos + 1, i - pos - 1);
        if (quote == '"') v = expandVariables(expandEscapes(v));
        out_[key] = v;
        pos = i + 1;
        return {};
      }
      return Error("unterminated quoted value");
    }
    // An unquoted value ends at the line break, so "A=" followed by a line feed gives A an empty
    // value.
    auto end = src_.find_first_of("\n\r", pos);
    if (end == std::string::npos) end = src_.size();
    std::string line = src_.substr(pos, end - pos);
    // A comment starts at a "#" after a blank; a value that begins with "#" is all comment.
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Example: "x #c" is cut at index 2 to "x ", which trimming turns into "x"; "a#b" keeps its
      // "#".
      if (line[i] == '#' && (i == 0 || isSpace(line[i - 1]))) {
        line.resize(i);
        break;
      }
    }
    std::size_t b = 0, e = line.size();
    while (b < e && isSpace(line[b])) ++b;
    while (e > b && isSpace(line[e - 1])) --e;
    out_[key] = expandVariables(line.substr(b, e - b));
    pos = end;
    return {};
  }

  // In double quotes, \n and \r become line breaks; a backslash before any other character
  // except "$" is dropped.
  static std::string expandEscapes(const std::string& s) {
    std::string first;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
        const char c = s[i + 1];
        if (c == 'n') first += '\n';
        else if (c == 'r') first += '\r';
        else { first += '\\'; first += c; }
        ++i;
      } else {
        first += s[i];
      }
    }
    std::string out;
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$' && first[i + 1] != '\n') {
        out += first[i + 1];
        ++i;
      } else {
        out += first[i];
      }
    }
    return out;
  }

  static bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  // $NAME and ${NAME} from earlier values of this file, then the environment; \$ stays "$".
  std::string expandVariables(const std::string& s) const {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
      // A backslash directly before "$" marks an escaped dollar.
      const bool escaped = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$';
      if (s[i] != '$' && !escaped) {
        out += s[i++];
        continue;
      }
      const std::size_t start = i;
      if (escaped) ++i;
      ++i;  // "$"
      // An opening "(" and then "{" after "$" are passed over; only a closing "}" is consumed.
      if (i < s.size() && s[i] == '(') ++i;
      if (i < s.size() && s[i] == '{') ++i;
      const std::size_t nameStart = i;
      while (i < s.size() && isNameChar(s[i])) ++i;
      const std::string name = s.substr(nameStart, i - nameStart);
      if (i < s.size() && s[i] == '}') ++i;
      const std::string match = s.substr(start, i - start);
      // Example: "\$HOME" yields the literal "$HOME".
      if (escaped) {
        out += match.substr(1);
      } else if (!name.empty()) {
        // A pair read earlier in the file wins over the outside lookup; a name found in neither
        // expands to nothing.
        if (auto it = out_.find(name); it != out_.end()) out += it->second;
        else if (outside_) {
          if (auto v = outside_(name)) out += *v;
        }
      } else {
        // A "$" not followed by a name character is kept as written, as in "${}".
        out += match;
      }
    }
    return out;
  }

  std::string src_;
  const LookupFn& outside_;
  // Both the result and the source for $NAME expansion.
  std::map<std::string, std::string> out_;
};

}  // namespace

Result<std::map<std::string, std::string>> parseEnvFile(std::string text, const LookupFn& outside) {
  return EnvFileParser(std::move(text), outside).parse();
}

Result<std::map<std::string, std::string>> readEnvFile(const std::string& path, const LookupFn& outside) {
  std::ifstream in(path, std::ios::binary);
  // Any file that cannot be opened is reported with ErrorKind::NotFound, which callers can test
  // for.
  if (!in) return Error("open " + path + ": no such file", ErrorKind::NotFound);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("read " + path + " failed");
  return parseEnvFile(ss.str(), outside);
}

}  // namespace drovanel::env
