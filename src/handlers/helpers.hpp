#pragma once
// Shared pieces of the handlers that pass an agent's output on.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace drovanel::handlers {

// Agent output passed on as data: the whole text as one JSON value (objects re-encoded with
// sorted keys) when it parses as one, else the text as a JSON string.
nlohmann::json agentOutputAsJSON(const std::string& output);

}  // namespace drovanel::handlers
