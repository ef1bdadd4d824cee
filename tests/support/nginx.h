#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vesk::test {

// A real nginx serving `root()` over HTTPS with the test authority's
// certificate, on a free loopback port, with its own prefix and
// configuration. Stopped on destruction; it also dies with the test process.
class Nginx {
public:
    // `limitRate` (nginx's form, e.g. "8m" bytes a second) slows every answer down.
    explicit Nginx(const TestCA& ca, const std::string& limitRate = "");
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::filesystem::path root() const { return dir_ / "www"; }
    std::string url(const std::string& path) const;
    // One line per request: `METHOD TARGET "RANGE" STATUS BYTES`.
    std::vector<std::string> accessLog() const;

private:
    bool start(const TestCA& ca, const std::string& limitRate);
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace vesk::test
