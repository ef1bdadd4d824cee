// The Linux boot-code step as an ordinary user: the helper through pkexec.
#include <gtest/gtest.h>

#include <filesystem>

#include "stick/platform/linux.h"
#include "support/scripted_tool.h"

using namespace vesk;
using vesk::test::ScriptedTool;

TEST(LinuxBootCode, RunsTheHelperThroughPkexecAndMapsADismissedDialog) {
    // A disk the kernel knows without partitions: nothing to unmount.
    Drive d;
    // Skipped on machines where the kernel has no loop7, since the drive handed to the step below
    // names that device.
    d.ID = "loop7";
    d.Device = "/dev/loop7";
    if (!std::filesystem::exists("/sys/class/block/loop7")) GTEST_SKIP() << "no loop7";
    struct Case {
        const char* name;
        std::string output;
        int status;
        std::string error;
    };
    // Each case pairs what the scripted pkexec prints and its exit status with the error expected;
    // an empty error means success. Status 126 with "Request dismissed" becomes the
    // cancelled-prompt message, while other failures keep pkexec's own line after "writing the
    // boot code: ".
    const std::vector<Case> cases = {
        {"helper succeeded", "", 0, ""},
        {"dialog dismissed", "Error executing command as another user: Request dismissed\n", 126,
         "the password prompt was cancelled; the stick will still start on UEFI computers, run again to add legacy "
         "BIOS support"},
        {"not authorised", "Error executing command as another user: Not authorized\n", 127,
         "writing the boot code: Error executing command as another user: Not authorized"},
        {"helper refused", "the stick uses GPT, not MBR\n", 1, "writing the boot code: the stick uses GPT, not MBR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTool pkexec;
        // The scripted tool answers any call with this output and status, so one tool serves every
        // case.
        pkexec.fallback(c.output, c.status);
        LinuxPlatform p;
        // Not privileged, so the step has to go through the given pkexec rather than write the
        // device itself.
        p.setPrivileged(false, pkexec.path());
        // A path with a space, which must still reach pkexec as a single argument.
        p.setExecutable("/opt/Vesk USB/vesk-usb");
        auto r = p.writeBootCode(Context::background(), std::vector<uint8_t>(1024, 7), {}, Located{d, {}, {}});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
        // Exactly one pkexec run with four arguments: helper, flag, device and the temporary file
        // holding the 1024 bytes. That file has to be gone afterwards in every case, failures
        // included.
        auto calls = pkexec.calls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].size(), 4u);
        EXPECT_EQ(calls[0][0], "/opt/Vesk USB/vesk-usb");
        EXPECT_EQ(calls[0][1], "--write-bootcode");
        EXPECT_EQ(calls[0][2], "/dev/loop7");
        EXPECT_TRUE(std::filesystem::path(calls[0][3]).filename().string().starts_with("vesk-bios-"));
        EXPECT_FALSE(std::filesystem::exists(calls[0][3])) << "the temporary file is removed";
    }
}
