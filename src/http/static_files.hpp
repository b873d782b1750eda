#pragma once
// Front-end files from FRONTEND_PATH, with the single-page-application fallback to index.html.

#include <memory>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "platform/settings.hpp"

namespace drovanel::http {

// The not-found handler of both routers. apiFallback (the setup-required reply on the setup
// router, empty on the main router) answers API paths and every path when FRONTEND_PATH is unset.
Handler spaFallback(Handler apiFallback, std::shared_ptr<env::SettingsStore> settings);

// Serves one file with the usual rules: content type, Last-Modified and If-Modified-Since,
// byte ranges, Content-Length. 404 when it cannot be opened.
void serveFile(Request& req, Response& res, const std::string& file);

// 503 {"error":"setup_required","status":"<status>"} with no blanks and no final line feed.
void setupRequiredReply(Request& req, Response& res, std::string_view status);

// path.Clean for a rooted path: "." and ".." resolved, doubled slashes folded, never above "/".
std::string cleanPath(std::string_view path);

// The content type of a file: from its extension, else from its first bytes.
std::string contentTypeFor(const std::string& file, std::string_view firstBytes);

}  // namespace drovanel::http
