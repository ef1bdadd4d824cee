#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace vesk {

// The final response's head, after any redirects.
struct HttpResponse {
    long code = 0;
    std::string status;       // "404 Not Found": the code, a space and the reason phrase
    std::string contentRange; // the "Content-Range" header, or empty
};

struct HttpHandler {
    // Called once the final response's headers are in. A failure ends the
    // transfer and is what get() returns.
    std::function<Status(const HttpResponse&)> onResponse;
    // Called for each piece of the body, in order. A failure ends the
    // transfer and is what get() returns.
    std::function<Status(std::span<const uint8_t>)> onBody;
    // Called on the calling thread between rounds of the transfer, at least
    // every 50 ms, also while nothing arrives. A failure ends the transfer and
    // is what get() returns.
    std::function<Status()> onTick;
};

// Fails with the parser's reason when `url` is not a well-formed address.
Status checkURL(const std::string& url);

// One GET through the program's shared libcurl client: certificates checked
// against the system's store (or SSL_CERT_FILE / SSL_CERT_DIR), proxies from
// the environment, redirects followed, no time-out of its own. The transfer
// ends promptly once `ctx` ends; the context's error is then returned.
// `headers` are full lines such as "Range: bytes=10-". Transport failures come
// back as plain errors carrying the client's text.
Status httpGet(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
               const HttpHandler& handler);

} // namespace vesk
