#include "handlers/helpers.hpp"

#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "platform/names.hpp"

namespace drovanel::handlers {

nlohmann::json agentOutputAsJSON(const std::string& output) {
  // The whole output must be one JSON value; anything after it makes it text.
  nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return output;
  return parsed;
}

bool checkTestRecipient(const std::string& to, http::Response& res) {
  if (to.empty()) {
    http::writeError(res, 400, "Recipient email is required");
    return false;
  }
  if (!platform::isValidEmailAddress(to)) {
    http::writeError(res, 400, "Invalid recipient email address");
    return false;
  }
  return true;
}

}  // namespace drovanel::handlers
