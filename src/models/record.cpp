/*
 * Writes times as JSON strings through db::formatTime, and an absent optional time as null.
 */
#include "models/record.hpp"

#include <nlohmann/json.hpp>

namespace drovanel::models {

Json timeJSON(Time t) { return db::formatTime(t); }
Json timeJSON(const std::optional<Time>& t) { return t ? Json(db::formatTime(*t)) : Json(nullptr); }

}  // namespace drovanel::models
