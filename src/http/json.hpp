#pragma once
// The JSON conventions shared by every handler: the writer, the error object, request-body
// decoding and the {id} path parameter.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/request.hpp"
#include "platform/error.hpp"

namespace drovanel {

// Records keep their members in field order; objects built from maps are written with sorted
// keys, which nlohmann::json (std::map) gives by itself and converts into this type unchanged.
using Json = nlohmann::ordered_json;

namespace http {

// Compact JSON text with <, >, & and U+2028/U+2029 escaped and invalid UTF-8 as U+FFFD.
std::string encodeJSON(const Json& value);
std::string encodeJSON(const nlohmann::json& value);

// Content-Type application/json, the status, the value and one line feed.
void writeJSON(Response& res, int status, const Json& value);
void writeJSON(Response& res, int status, const nlohmann::json& value);
// {"error": message}
void writeError(Response& res, int status, std::string_view message);
// {"message": message}
void writeMessage(Response& res, int status, std::string_view message);

// A destination for one member of a request body.
using Field = std::variant<std::string*, bool*, int*, std::int64_t*, std::uint64_t*,
                           std::vector<std::string>*, Json*>;
using Fields = std::initializer_list<std::pair<std::string_view, Field>>;

// Reads the first JSON value of the body into the named fields. Members match a field name
// exactly or else ignoring letter case; unknown members are ignored; absent ones leave the field
// as it is; a null member leaves it too. An empty body, malformed JSON, a body that is not an
// object, or a member of the wrong type is an error.
Status decodeJSON(const Request& req, Fields fields);
Status decodeJSON(std::string_view body, Fields fields);

// The named path parameter as a decimal number of digits only, 0 to 2^64-1.
Result<std::uint64_t> urlParamUint64(const Request& req, std::string_view name);
Result<std::uint64_t> parseUint64(std::string_view text);

}  // namespace http
}  // namespace drovanel
