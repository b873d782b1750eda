#pragma once
// The two wrappers every router puts around its requests.

#include <chrono>
#include <string>

#include "http/request.hpp"

namespace drovanel::http {

// One line per request on standard output: time, method, full URL and protocol, client address,
// status, bytes written and time taken (coloured only on a terminal).
Handler requestLogger(Handler next);

// Writes the access log's lines collected so far, before returning; also done at exit. Lines are
// otherwise written in batches a few milliseconds after they are logged.
void flushAccessLog();

// How the access log shows a duration: "850ns", "12.3µs", "4.567ms", "1.234s".
std::string durationText(std::chrono::nanoseconds d);

// An exception escaping a handler becomes 500 with an empty body, logged with its message on
// standard error; a request that asked for a connection upgrade gets no status at all.
Handler failureCatcher(Handler next);

}  // namespace drovanel::http
