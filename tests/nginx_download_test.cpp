#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "stick/release/hash.h"
#include "stick/release/release.h"
#include "support/nginx.h"
#include "util/sha256.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

// The whole road against a real web server over HTTPS: the release list, a
// full download, a resume after a cut, and reuse without a request.
TEST(NginxDownload, FullThenResumedThenReused) {
    TestCA ca;
    ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    // Slowed down so that the cut below lands mid-way.
    Nginx nginx(ca, "8m");

    std::string data(8 << 20, '\0');
    std::mt19937_64 gen(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = gen();
        std::memcpy(&data[i], &v, 8);
    }
    writeFile(nginx.root() / "vesk.iso", data);
    Sha256Writer sum;
    ASSERT_TRUE(sum.write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
    const std::string digest = *sum.hex();
    auto entry = [&](const std::string& v) {
        return fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","size":{}}})", v, nginx.url("/vesk.iso"),
                           digest, data.size());
    };
    writeFile(nginx.root() / "releases.json", R"({"releases":[)" + entry("2.0") + "," + entry("1.0") + "]}");

    auto list = FetchReleases(Context::background(), nginx.url("/releases.json"));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);

    TempDir cache;
    auto pathOf = [&](const Release& r) { return (cache / safeVersion(r.Version) / kImageName).string(); };
    auto readAll = [](const std::string& p) {
        auto v = readFile(p);
        return std::string(v.begin(), v.end());
    };

    // A full download.
    auto s = Download(Context::background(), (*list)[0], pathOf((*list)[0]), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(readAll(pathOf((*list)[0])), data);

    // A download cut once the first bytes are in, then resumed.
    auto [ctx, cancel] = Context::background().withCancel();
    s = Download(ctx, (*list)[1], pathOf((*list)[1]), [&, cancel = cancel](int64_t done, int64_t) {
        if (done > 0) cancel();
    });
    ASSERT_FALSE(s);
    ASSERT_TRUE(isCancelled(s.error())) << s.error().message();
    auto kept = fs::file_size(pathOf((*list)[1]) + ".part");
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, data.size());
    s = Download(Context::background(), (*list)[1], pathOf((*list)[1]), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(readAll(pathOf((*list)[1])), data);
    auto log = nginx.accessLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().substr(0, log.back().rfind(' ')), fmt::format("GET /vesk.iso \"bytes={}-\" 206", kept));

    // Reused: not a single request more.
    size_t requests = nginx.accessLog().size();
    s = Download(Context::background(), (*list)[0], pathOf((*list)[0]), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(nginx.accessLog().size(), requests);
    ::unsetenv("SSL_CERT_FILE");
}
