#pragma once
// Shared pieces of the handlers that pass an agent's output on or have it send mail.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/request.hpp"

namespace drovanel::handlers {

// Agent output passed on as data: the whole text as one JSON value (objects re-encoded with
// sorted keys) when it parses as one, else the text as a JSON string.
nlohmann::json agentOutputAsJSON(const std::string& output);

// The recipient of a test message: true when it is an address; otherwise the request has been
// answered 400 ("Recipient email is required" or "Invalid recipient email address").
bool checkTestRecipient(const std::string& to, http::Response& res);

}  // namespace drovanel::handlers
