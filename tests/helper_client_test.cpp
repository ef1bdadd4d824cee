// The wizard's side of the helper, against stand-in helpers and a stand-in
// pkexec: what reaches the page, and what it says when the helper or the
// authorization fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "stick/privileged/client.h"
#include "support/temp_dir.h"

using namespace vesk;
using namespace vesk::test;

namespace {

// Every test gets a fresh temp directory and a request whose callbacks append to `progress` and
// `logs`.
struct HelperClient : ::testing::Test {
    TempDir dir;
    std::vector<Progress> progress;
    std::vector<std::string> logs;
    Request req;

    void SetUp() override {
        req.drive.ID = "sdb";
        req.drive.Name = "Stick";
        // 16 000 000 000 does not fit in 32 bits, so the size must travel in the request as a
        // 64-bit value.
        req.drive.Size = 16000000000;
        // Relative on purpose: the first test checks that the request sent to the helper holds the
        // absolute form, resolved against the current directory.
        req.ISOPath = "vesk.iso"; // made absolute for the helper
        req.Mode = "update";
        // The callbacks capture `this`. The fixture outlives every call to prepareThroughHelper,
        // so the captures stay valid.
        req.OnProgress = [this](const Progress& p) { progress.push_back(p); };
        req.OnLog = [this](const std::string& l) { logs.push_back(l); };
    }

    // Writes a shell script with a shebang and makes it executable (0755), so it can be launched
    // in place of the helper or pkexec. Returns its path.
    std::string script(const std::string& name, const std::string& body) {
        auto p = dir / name;
        writeFile(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p.string();
    }
};

} // namespace

TEST_F(HelperClient, LinesBecomeTheSameCallsAndResult) {
    // The stand-in keeps the request it was sent, then answers like the helper.
    std::string helper = script("helper", "head -n1 > " + (dir / "request").string() + R"(
echo '{"log":"Erasing Stick"}'
echo 'not a line of ours'
echo '{"progress":{"step":1,"fraction":0.5,"overall":0.325,"detail":"live/vmlinuz"}}'
echo '{"result":{"ejected":true,"ejectError":""}}'
)");
    // The consent joins ID, serial, name and size with '|'. The serial is empty here.
    req.Consent = "sdb||Stick|16000000000";
    // The fourth HelperLaunch value is true, and the request must carry it as "loopDisks":true.
    auto r = prepareThroughHelper(Context::background(), req, HelperLaunch{helper, false, "", true});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Result{true, ""}));
    EXPECT_EQ(logs, std::vector<std::string>{"Erasing Stick"});
    EXPECT_EQ(progress, (std::vector<Progress>{{1, 0.5, 0.325, "live/vmlinuz"}}));
    std::string sent = readText(dir / "request");
    EXPECT_NE(sent.find("\"image\":\"" + std::filesystem::absolute("vesk.iso").string() + "\""), std::string::npos)
        << sent;
    EXPECT_NE(sent.find("\"loopDisks\":true"), std::string::npos) << sent;
}

TEST_F(HelperClient, CancelAsksTheHelperToStopAndEndsCancelled) {
    // Answers "cancelled" only once the wizard has asked, after the first chunk.
    std::string helper = script("helper", R"(read request
echo '{"progress":{"step":1,"fraction":0.1,"overall":0.105,"detail":"a"}}'
read cancel
echo "{\"log\":\"got $cancel\"}"
echo '{"error":{"message":"cancelled","cancelled":true}}'
exit 1
)");
    auto [ctx, cancel] = Context::background().withCancel();
    // Cancelling from the progress callback makes the client write its cancel line while the
    // script waits on `read cancel`.
    req.OnProgress = [&, stop = cancel](const Progress&) { stop(); };
    auto r = prepareThroughHelper(ctx, req, HelperLaunch{helper, false, "", false});
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancelled(r.error()));
    // The only log is "got cancel", so the line the client wrote after the request was exactly
    // "cancel".
    EXPECT_EQ(logs, std::vector<std::string>{"got cancel"});
}

TEST_F(HelperClient, FailuresSayWhatWentWrongInTheProductsWords) {
    struct Case {
        std::string what, pkexecBody, helperBody, want;
    };
    // The pkexec script either fails by itself (126, or 127 with the authorization text on stderr)
    // or runs the helper with `exec "$@"`. The helper cases check that its last stderr line, its
    // exit status or its own error message ends up in the text shown.
    const Case cases[] = {
        {"prompt dismissed", "exit 126", "", kAuthCancelled},
        {"not authorized", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", "",
         kAuthFailed},
        {"helper killed", "exec \"$@\"",
         "read r\necho '{\"log\":\"Erasing Stick\"}'\necho 'mkfs.vfat: boom' >&2\nkill -9 $$",
         "the privileged step failed: mkfs.vfat: boom"},
        {"helper silent", "exec \"$@\"", "read r\nexit 3",
         "the privileged step failed: the helper ended with status 3"},
        {"helper's own failure", "exec \"$@\"",
         "read r\necho '{\"error\":{\"message\":\"erasing was not confirmed\",\"cancelled\":false}}'\nexit 1",
         "erasing was not confirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string pkexec = script("pkexec", c.pkexecBody + "\n");
        std::string helper = script("helper", c.helperBody + "\n");
        // Second value true with the pkexec script's path: the helper is started through that
        // script.
        auto r = prepareThroughHelper(Context::background(), req, HelperLaunch{helper, true, pkexec, false});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        // None of these failures, not even a dismissed prompt, counts as a cancellation.
        EXPECT_FALSE(isCancelled(r.error()));
    }
}
