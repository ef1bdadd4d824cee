/*
 * Runs single HTTP GETs with libcurl's multi interface on the calling thread, and checks addresses
 * with libcurl's URL parser. A process-wide SharedClient sets up libcurl once and shares DNS and
 * TLS session caches behind one mutex per kind of data. The header, write and progress callbacks
 * all receive one Transfer: onHeader rebuilds the head for each response and calls onResponse on
 * the first one not followed, and onWrite passes only that response's body to onBody. Any failure
 * is kept in Transfer, so the handler's or the context's error is returned rather than libcurl's.
 */
#include "stick/release/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace vesk {

namespace {

// One process-wide client: libcurl set up once, and name lookups and TLS
// sessions shared between requests.
class SharedClient {
public:
    static SharedClient& get() {
        static SharedClient client;
        return client;
    }
    CURLSH* share() const { return share_; }

private:
    // Global setup comes before any handle exists; the lock callbacks and their user data are set
    // before sharing is switched on, so every later access to the shared caches goes through them.
    SharedClient() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Each kind of shared data gets its own mutex, and the modulo keeps the index inside locks_.
    // The access kind is ignored, so shared and exclusive access both take the full lock.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedClient*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedClient*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
    }

    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> locks_;
};

// Lowers the first letter of libcurl's messages so they read as the tail of a sentence but leaves
// acronyms alone: "Could not resolve" becomes "could not resolve", while "URL using bad format"
// stays as it is because its second letter is also upper case.
std::string lowerFirst(std::string s) {
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        !std::isupper(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// Matches a header name case-insensitively and needs the colon right after it, so "content-range"
// matches "Content-Range: bytes 10-99/100" but not "Content-Ranges: x" or a line no longer than
// the name.
bool headerIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// HTTP/2 and some servers send no reason phrase; the page still gets one.
std::string_view standardReason(long code) {
    switch (code) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 410:
        return "Gone";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

// State shared by the three callbacks of one transfer; it lives on httpGet's stack for the whole
// transfer. location records a Location header in the current head, and final marks the current
// response as the one handed to the handler.
struct Transfer {
    const Context* ctx;
    const HttpHandler* handler;
    HttpResponse head;
    bool location = false;
    bool final = false;
    std::optional<Error> failure; // from a handler or the context
};

bool isFollowedRedirect(long code) {
    return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Called by libcurl once for each header line, including status lines and the blank line that ends
// each head; returning anything other than n aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response starts (after an informational answer or a redirect).
        t->head = HttpResponse{};
        t->location = false;
        t->final = false;
        auto sp = line.find(' ');
        std::string rest = sp == std::string_view::npos ? std::string() : trim(line.substr(sp + 1));
        // Up to three leading digits form the code. For "HTTP/2 200", rest is "200", no reason
        // follows and "OK" is supplied, giving "200 OK"; for "HTTP/1.1 206 Partial Content" the
        // status is "206 Partial Content". A line with no digits leaves the code at 0.
        long code = 0;
        size_t i = 0;
        for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
            code = code * 10 + (rest[i] - '0');
        t->head.code = code;
        std::string reason = i < rest.size() ? trim(std::string_view(rest).substr(i)) : std::string();
        if (reason.empty()) reason = standardReason(code);
        t->head.status = fmt::format("{:03d}", code) + (reason.empty() ? "" : " " + reason);
        return n;
    }
    if (t->final) return n; // trailers
    if (headerIs(line, "location")) t->location = true;
    if (headerIs(line, "content-range")) t->head.contentRange = trim(line.substr(line.find(':') + 1));
    if (trim(line).empty() && t->head.code != 0) {
        // Informational answers are skipped, and so are redirects that carry a Location, because
        // libcurl follows them. A redirect code without a Location is final and reaches the
        // handler.
        if (t->head.code < 200 || (isFollowedRedirect(t->head.code) && t->location)) return n;
        t->final = true;
        if (t->handler->onResponse) {
            if (auto r = t->handler->onResponse(t->head); !r) {
                t->failure = r.error();
                return 0;
            }
        }
    }
    return n;
}

// Called for each piece of received body. The context is checked first, so a cancelled run stops
// at the next piece.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (auto e = t->ctx->err()) {
        t->failure = *e;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!t->final) return n; // the body of an answer that is followed
    if (t->handler->onBody) {
        if (auto r = t->handler->onBody({reinterpret_cast<const uint8_t*>(data), n}); !r) {
            t->failure = r.error();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return n;
}

// Serves only as a regular check of the context: a nonzero return aborts the transfer, and the
// context's error is recorded first.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (auto e = t->ctx->err()) {
        t->failure = *e;
        return 1;
    }
    return 0;
}

// Treats an unset variable and an empty one alike, so an empty SSL_CERT_FILE does not replace the
// default store.
const char* envValue(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

} // namespace

Status checkURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return failf("could not start the HTTP client");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return failf("invalid address \"{}\": {}", url, lowerFirst(curl_url_strerror(rc)));
    return {};
}

Status httpGet(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
               const HttpHandler& handler) {
    if (auto e = ctx.err()) return fail(*e);
    auto& client = SharedClient::get();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return failf("could not start the HTTP client");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    // On failure curl_slist_append leaves the old list alone, so list still owns it; on success it
    // returns the head, which includes the old nodes. release() comes first so that reset() does
    // not free nodes that still belong to the new head.
    for (const auto& h : headers) {
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (!next) return failf("could not start the HTTP client");
        list.release();
        list.reset(next);
    }

    Transfer t{&ctx, &handler, {}, false, false, std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, client.share());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Only web addresses, also after a redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (const char* f = envValue("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, f);
    if (const char* d = envValue("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, d);
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    // One easy handle on a multi handle: each round performs whatever is ready, then the loop
    // calls onTick, checks the context and polls.
    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), e);
            return failf("{}", lowerFirst(curl_multi_strerror(mc)));
        }
        if (!running) {
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
                if (m->msg == CURLMSG_DONE) result = m->data.result;
            break;
        }
        if (handler.onTick) {
            if (auto r = handler.onTick(); !r) {
                t.failure = r.error();
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        // Poll briefly so that the end of the context is noticed even while
        // the server sends nothing.
        if (auto err = ctx.err()) {
            t.failure = *err;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The poll lasts at most 50 ms, or less when the context's deadline is nearer. With 20 ms
        // left the wait is 21 ms, so the poll ends just after the deadline rather than just before
        // it; a deadline already past gives 0.
        auto wait = std::chrono::milliseconds(50);
        if (auto dl = ctx.deadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()) +
                        std::chrono::milliseconds(1);
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);

    // A failure recorded by a callback or the context is returned ahead of libcurl's code, which
    // in that case is only a generic abort.
    if (t.failure) return fail(*t.failure);
    if (result != CURLE_OK) {
        // libcurl's error buffer holds the more specific text when it was filled; otherwise the
        // code's generic message is used.
        std::string text = errbuf[0] ? trim(errbuf) : curl_easy_strerror(result);
        return failf("{}", lowerFirst(text));
    }
    // A response without a body still reaches the handler.
    if (!t.final && handler.onResponse) {
        t.final = true;
        if (auto r = handler.onResponse(t.head); !r) return r;
    }
    return {};
}

} // namespace vesk
