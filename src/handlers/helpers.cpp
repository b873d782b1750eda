#include "handlers/helpers.hpp"

#include <nlohmann/json.hpp>

namespace drovanel::handlers {

nlohmann::json agentOutputAsJSON(const std::string& output) {
  // The whole output must be one JSON value; anything after it makes it text.
  nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return output;
  return parsed;
}

}  // namespace drovanel::handlers
