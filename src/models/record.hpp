#pragma once
// What every row record shares: the JSON type and how points in time are written to it. Only the
// declarations of the JSON library: a unit that builds JSON includes <nlohmann/json.hpp> itself.

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "db/db.hpp"

namespace drovanel {
// The same type as http's Json: records keep their members in field order.
using Json = nlohmann::ordered_json;
}  // namespace drovanel

namespace drovanel::models {

using Time = db::Time;

// RFC 3339 in UTC to the second ("2006-01-02T15:04:05Z"); null when absent.
Json timeJSON(Time t);
Json timeJSON(const std::optional<Time>& t);

}  // namespace drovanel::models
