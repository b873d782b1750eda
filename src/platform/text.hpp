#pragma once
// Small text helpers shared by the panel and the agent.

#include <cctype>
#include <string>
#include <string_view>

namespace drovanel {

// The ASCII letter in lower case; every other byte as it is (no locale is consulted).
constexpr unsigned char asciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// ASCII comparison ignoring letter case (header names, JSON member names).
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(static_cast<unsigned char>(a[i])) != asciiLower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True for "true" in any letter case: how switch settings are read.
inline bool isTrueText(std::string_view text) { return equalFold(text, "true"); }

// The item of [first, last) whose key is `key`, else the first whose key equals it ignoring ASCII
// letter case, else last: how JSON member names are matched. keyOf(iterator) gives an item's key.
template <class It, class KeyOf>
It findKeyFold(It first, It last, std::string_view key, KeyOf keyOf) {
  for (It it = first; it != last; ++it) {
    if (std::string_view(keyOf(it)) == key) return it;
  }
  for (It it = first; it != last; ++it) {
    if (equalFold(keyOf(it), key)) return it;
  }
  return last;
}

// The text as one word of a POSIX shell: single-quoted, each ' written as '\''. No character
// inside can change the shell text.
inline std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace drovanel
