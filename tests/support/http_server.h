#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::test {

// A certificate authority made with openssl for one test, and a server
// certificate it signed for 127.0.0.1 and localhost.
class TestCA {
public:
    TestCA();
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::string certFile() const { return (dir_ / "server.pem").string(); }
    std::string keyFile() const { return (dir_ / "server.key").string(); }

private:
    TempDir dir_;
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lowercase
    std::string header(const std::string& lowerName) const;
};

// One accepted connection, written raw so that a handler can misbehave.
class HttpConn {
public:
    virtual ~HttpConn() = default;
    // False once the peer is gone.
    virtual bool send(std::string_view bytes) = 0;
    // Blocks until the client hangs up or the server stops.
    virtual void stall() = 0;
};

// A loopback HTTP server (HTTPS when given a CA) that hands every request to
// the handler and closes the connection after it. Stops on destruction.
class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpConn&)>;
    explicit HttpServer(Handler handler, const TestCA* tls = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<HttpRequest> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool tls_ = false;
};

// A complete response with the given status line, headers and body.
std::string httpResponse(const std::string& status, const std::string& body,
                         const std::vector<std::string>& headers = {"Content-Type: application/octet-stream"});

} // namespace vesk::test
