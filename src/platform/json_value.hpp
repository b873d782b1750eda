#pragma once
// Reading members and whole numbers of a parsed JSON document (nlohmann's json or ordered_json)
// the way request bodies and outside answers are read everywhere.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/text.hpp"

namespace drovanel {

// The member named `key`, else the first whose name equals it ignoring letter case; null when
// there is none or the value is not an object.
template <class BasicJson>
const BasicJson* memberFold(const BasicJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = findKeyFold(object.begin(), object.end(), key, [](const auto& i) -> std::string_view { return i.key(); });
  return it == object.end() ? nullptr : &*it;
}

// The value as an integer of type T when it is a whole JSON number within T's range; nothing for
// any other value (fractions, text, numbers out of range).
template <class T, class BasicJson>
std::optional<T> jsonInteger(const BasicJson& v) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= sizeof(std::int64_t));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if constexpr (kMax < std::numeric_limits<std::uint64_t>::max()) {
      if (u > kMax) return std::nullopt;
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.template get<std::int64_t>();
    if constexpr (kMin > std::numeric_limits<std::int64_t>::min()) {
      if (s < kMin) return std::nullopt;
    }
    if constexpr (kMax < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (s > static_cast<std::int64_t>(kMax)) return std::nullopt;
    }
    return static_cast<T>(s);
  }
  return std::nullopt;
}

}  // namespace drovanel
