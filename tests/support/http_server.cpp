/*
 * TestCA runs openssl three times in its temporary folder: a self-signed authority, then a server
 * key and request, then a server certificate signed by that authority. HttpServer listens on a
 * kernel-chosen loopback port. An acceptor thread hands each accepted socket to its own worker,
 * which may complete a TLS handshake, then reads one request head, stores it, passes it to the
 * handler with a Conn, and shuts the socket down. The stopping flag and the mutex-guarded clients,
 * workers and requests are shared by the acceptor, the workers and the destructor.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/run.h"

namespace vesk::test {

TestCA::TestCA() {
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    writeFile(dir_ / "server.ext", std::string("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                               "basicConstraints=critical,CA:FALSE\n"
                                               "keyUsage=critical,digitalSignature\n"
                                               "extendedKeyUsage=serverAuth\n"));
    // The order matters: the third step needs ca.pem and ca.key from the first step and server.csr
    // from the second.
    std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         p("ca.key"),
         "-out",
         p("ca.pem"),
         "-days",
         "2",
         "-subj",
         "/CN=Vesk USB test authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")},
    };
    for (const auto& argv : steps) {
        auto r = runCommand(argv);
        // Any failing step throws, so a constructed TestCA always has all its files.
        if (r.status != 0) throw std::runtime_error("openssl failed: " + r.out + r.err);
    }
}

std::string HttpRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string httpResponse(const std::string& status, const std::string& body, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    // For example, httpResponse("200 OK", "abc") gives the status line, the default Content-Type,
    // "Content-Length: 3", "Connection: close", a blank line and then abc.
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    return out + body;
}

namespace {

class Conn : public HttpConn {
public:
    Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}

    bool send(std::string_view bytes) override {
        while (!bytes.empty()) {
            // SSL_write takes an int length, so TLS writes go out in chunks of at most 1 MiB and
            // the loop sends the rest.
            int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)))
                         : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), 0));
            if (n <= 0) {
                // Only plain sockets retry on EINTR; any SSL_write failure, or a zero return,
                // makes send report false.
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void stall() override {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long a stall takes to notice that the server is
            // stopping.
            int r = ::poll(&p, 1, 20);
            if (r < 0 && errno != EINTR) return;
            if (r > 0) {
                char c;
                // Peeking without consuming tells a hang-up (zero or error) apart from incoming
                // bytes.
                if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return; // hung up
                // On a plain socket the byte is consumed, so the next poll waits again instead of
                // returning at once.
                if (!ssl_)
                    ::recv(fd_, &c, 1, 0);
                else
                    return; // a TLS alert or close: the client is leaving
            }
        }
    }

    // The request head, or nothing when the client left first.
    std::optional<HttpRequest> readRequest() {
        std::string data;
        char buf[4096];
        // Reading stops at the blank line, and any body bytes after it are ignored.
        while (data.find("\r\n\r\n") == std::string::npos) {
            int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<size_t>(n));
        }
        HttpRequest req;
        size_t eol = data.find("\r\n");
        std::string first = data.substr(0, eol);
        // The request line splits at its first and last space, so "GET /img.iso HTTP/1.1" gives
        // method GET and target /img.iso.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = eol + 2;
        for (;;) {
            size_t end = data.find("\r\n", pos);
            // An empty line ends the head. Lines without a colon are skipped, and a repeated
            // header name keeps its last value.
            if (end == pos || end == std::string::npos) break;
            std::string line = data.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                // Only leading spaces are stripped; trailing ones stay in the value.
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                req.headers[name] = value;
            }
            pos = end + 2;
        }
        return req;
    }

private:
    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
};

} // namespace

struct HttpServer::Impl {
    Handler handler;
    int listenFd = -1;
    SSL_CTX* ssl = nullptr;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mu;
    std::vector<std::thread> workers;
    std::vector<int> clients;
    std::vector<HttpRequest> requests;

    void serve(int fd) {
        SSL* s = nullptr;
        if (ssl) {
            s = SSL_new(ssl);
            SSL_set_fd(s, fd);
            // After a failed handshake the socket is left open; the destructor closes it through
            // clients.
            if (SSL_accept(s) <= 0) {
                SSL_free(s);
                return;
            }
        }
        Conn conn(fd, s, stopping);
        if (auto req = conn.readRequest()) {
            {
                std::lock_guard lock(mu);
                // The request is stored before the handler runs, so requests() lists it even while
                // the handler stalls.
                requests.push_back(*req);
            }
            handler(*req, conn);
        }
        if (s) {
            // The descriptor is only shut down here, not closed; the destructor closes it.
            SSL_shutdown(s);
            SSL_free(s);
        }
        ::shutdown(fd, SHUT_RDWR);
    }
};

HttpServer::HttpServer(Handler handler, const TestCA* tls) : impl_(std::make_unique<Impl>()), tls_(tls != nullptr) {
    impl_->handler = std::move(handler);
    if (tls) {
        impl_->ssl = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(impl_->ssl, tls->certFile().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->ssl, tls->keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("loading the test certificate failed");
    }
    // A peer that hung up must fail a write, not end the test (TLS writes too).
    std::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    impl_->listenFd = fd;
    // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
    // freed.
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            int c = ::accept(impl->listenFd, nullptr, nullptr);
            if (c < 0) {
                // After the destructor shuts the listening socket down, accept fails and the
                // stopping check ends the loop.
                if (impl->stopping) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(impl->mu);
            // A connection accepted while stopping is closed instead of served.
            if (impl->stopping) {
                ::close(c);
                return;
            }
            ::fcntl(c, F_SETFD, FD_CLOEXEC);
            impl->clients.push_back(c);
            impl->workers.emplace_back([impl, c] { impl->serve(c); });
        }
    });
}

HttpServer::~HttpServer() {
    // The order matters: the flag is set first, then the listening socket is shut down to wake
    // accept, and the acceptor is joined before the clients are touched.
    impl_->stopping = true;
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listenFd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mu);
        for (int c : impl_->clients)
            ::shutdown(c, SHUT_RDWR);
        // The workers are swapped out under the lock but joined without it, because serve takes mu
        // to record requests.
        workers.swap(impl_->workers);
    }
    for (auto& w : workers)
        w.join();
    // Descriptors are closed only after every worker has joined, so no worker uses a closed or
    // reused number.
    for (int c : impl_->clients)
        ::close(c);
    if (impl_->ssl) SSL_CTX_free(impl_->ssl);
}

std::string HttpServer::url(const std::string& path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy taken under the lock, so callers can read it while workers keep appending.
    return impl_->requests;
}

} // namespace vesk::test
