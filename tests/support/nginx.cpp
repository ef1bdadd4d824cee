/*
 * Runs a real nginx as a child process for HTTPS tests. The constructor picks a free loopback port
 * and writes a configuration whose paths all point into a private temporary folder. It then forks
 * and execs nginx and polls the port until it accepts. On failure it retries with a new port, up
 * to five times. The destructor stops the child, and accessLog reads the request log nginx writes
 * into that folder.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace vesk::test {

namespace {

// Binding to port 0 lets the kernel pick an unused port; the socket is closed again so nginx can
// bind that number itself.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A successful connect means something is listening on the port.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

Nginx::Nginx(const TestCA& ca, const std::string& limitRate) {
    std::filesystem::create_directories(root());
    // The port is only known free when chosen; another process may take it first.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(ca, limitRate)) return;
    // The message carries nginx's stderr, which was appended to across all attempts.
    throw std::runtime_error("nginx did not start: " + [&] {
        auto v = readFile(dir_ / "stderr.log");
        return std::string(v.begin(), v.end());
    }());
}

bool Nginx::start(const TestCA& ca, const std::string& limitRate) {
    port_ = freePort();
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    // Doubled braces are literal braces in fmt. Every temp and log path sits in the private
    // folder. With daemon and master process off, the forked child is the server itself, so
    // waitpid and kill on pid_ reach it directly.
    std::string conf =
        fmt::format(R"(
{user}
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format entry '$request_method $request_uri "$http_range" $status $body_bytes_sent';
    access_log {dir}/access.log entry;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    sendfile on;
    {rate}
    types {{ application/octet-stream iso; application/json json; }}
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {dir}/www;
    }}
}}
)",
                    fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""), fmt::arg("dir", dir_.path().string()),
                    fmt::arg("rate", limitRate.empty() ? "" : "limit_rate " + limitRate + ";"), fmt::arg("port", port_),
                    fmt::arg("cert", ca.certFile()), fmt::arg("key", ca.keyFile()));
    writeFile(dir_ / "nginx.conf", conf);
    std::string prefix = dir_.path().string() + "/", confPath = p("nginx.conf");
    std::string binary;
    // When several of these paths exist, the last one in the list is used.
    for (const char* d : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(d, X_OK) == 0) binary = d;
    if (binary.empty()) throw std::runtime_error("nginx is not installed");
    std::string errPath = p("stderr.log");
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Dies with the test, whichever way the test ends.
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // If the parent has already gone before the death signal was set, the child quits at once
        // instead of outliving the test.
        if (::getppid() != parent) ::_exit(1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        // Appending keeps the errors of earlier attempts for the constructor's message.
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(err, 2);
        ::execl(binary.c_str(), "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls up to 250 times 20 ms apart, about five seconds. A child that exits early, for example
    // because the port was taken, is reaped, and the attempt fails so the constructor can try
    // another port.
    for (int i = 0; i < 250; ++i) {
        if (accepts(port_)) return true;
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
}

Nginx::~Nginx() {
    // pid_ is -1 when no start succeeded, so nothing is signalled.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Nginx::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

// Returns an empty list when nginx has written no log yet.
std::vector<std::string> Nginx::accessLog() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "access.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace vesk::test
