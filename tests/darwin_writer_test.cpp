// The macOS stick writer, run here against stand-ins for diskutil and osascript.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "stick/platform/darwin.h"
#include "support/scripted_tool.h"
#include "support/temp_dir.h"

using namespace vesk;
using vesk::test::readText;
using vesk::test::ScriptedTool;
using vesk::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A partition in the scripted list output: its identifier and its volume name.
struct Part {
    std::string id, name;
};

// Builds what diskutil list -plist prints: one entry per disk, numbered from disk4, with each
// partition given FAT32 content and its volume name.
std::string listPlist(const std::vector<std::vector<Part>>& disks) {
    std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>AllDisksAndPartitions</key><array>)";
    int n = 4;
    for (const auto& parts : disks) {
        s += "<dict><key>DeviceIdentifier</key><string>disk" + std::to_string(n++) +
             "</string><key>Partitions</key><array>";
        for (const auto& p : parts)
            s += "<dict><key>Content</key><string>Windows_FAT_32</string><key>DeviceIdentifier</key><string>" + p.id +
                 "</string><key>VolumeName</key><string>" + p.name + "</string></dict>";
        s += "</array></dict>";
    }
    return s + "</array></dict></plist>\n";
}

// What diskutil info -plist prints for one partition. An empty mount string is how the cases below
// present an unmounted volume.
std::string infoPlist(const std::string& mount) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>MountPoint</key><string>)" + mount +
           "</string><key>Internal</key><false/></dict></plist>\n";
}

// The drive every test works on, with only ID, Device and Name set.
Drive disk4() {
    Drive d;
    d.ID = "disk4";
    d.Device = "/dev/disk4";
    d.Name = "SanDisk Ultra";
    return d;
}

// diskutil is a ScriptedTool: an executable that answers given argument lists with given output
// and status, and records every call. DarwinPlatform runs it in place of the disk tool, and log
// appends each logged line to logs.
struct DarwinWriter : ::testing::Test {
    TempDir dir;
    ScriptedTool diskutil;
    DarwinPlatform darwin{Diskutil(diskutil.path())};
    std::vector<std::string> logs;
    LogFunc log = [this](const std::string& line) { logs.push_back(line); };
};

} // namespace

TEST_F(DarwinWriter, PartitionPassesNineSeparateArgumentsLogsTheLastLineAndLocates) {
    // The nine values must arrive as nine separate arguments, even the one containing a space.
    // Only the last non-empty line of the output is logged, after the diskutil: prefix, so the
    // trailing blank line is skipped.
    diskutil.answer(
        {"partitionDisk", "/dev/disk4", "MBR", "MS-DOS FAT32", "VESKBOOT", "8388608S", "ExFAT", "VESK", "R"},
        "Started partitioning on disk4\nMounting disk\nFinished partitioning on disk4\n\n");
    // After partitioning, partition finds the volumes through list and info, so those answers are
    // scripted too.
    diskutil.answer({"list", "-plist", "disk4"}, listPlist({{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}}}));
    diskutil.answer({"info", "-plist", "disk4s1"}, infoPlist("/Volumes/VESKBOOT"));
    diskutil.answer({"info", "-plist", "disk4s2"}, infoPlist("/Volumes/VESK"));

    auto m = darwin.partition(Context::background(), log, disk4());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->mounts.Boot, "/Volumes/VESKBOOT");
    EXPECT_EQ(m->mounts.Data, "/Volumes/VESK");
    EXPECT_EQ(logs, std::vector<std::string>{"diskutil: Finished partitioning on disk4"});
    auto calls = diskutil.calls();
    ASSERT_FALSE(calls.empty());
    // The first call is the partition command itself.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"partitionDisk", "/dev/disk4", "MBR", "MS-DOS FAT32", "VESKBOOT",
                                                  "8388608S", "ExFAT", "VESK", "R"}));
}

TEST_F(DarwinWriter, PartitionWithEmptyOutputLogsEmptyTextAndAFailureStopsBeforeLocating) {
    diskutil.answer(
        {"partitionDisk", "/dev/disk4", "MBR", "MS-DOS FAT32", "VESKBOOT", "8388608S", "ExFAT", "VESK", "R"}, "");
    diskutil.answer({"list", "-plist", "disk4"}, listPlist({{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}}}));
    diskutil.answer({"info", "-plist", "disk4s1"}, infoPlist("/Volumes/VESKBOOT"));
    diskutil.answer({"info", "-plist", "disk4s2"}, infoPlist("/Volumes/VESK"));
    ASSERT_TRUE(darwin.partition(Context::background(), log, disk4()));
    // Empty output still logs one line, with nothing after the prefix.
    EXPECT_EQ(logs, std::vector<std::string>{"diskutil: "});

    ScriptedTool broken;
    // The fallback answers every call with the error text and status 1.
    broken.fallback("Error: -69877: Couldn't open device\n", 1);
    DarwinPlatform other{Diskutil(broken.path())};
    logs.clear();
    auto m = other.partition(Context::background(), log, disk4());
    ASSERT_FALSE(m);
    // The message is the command and its arguments joined by spaces, followed by the tool's output
    // with its newline removed.
    EXPECT_EQ(m.error().message(), "diskutil partitionDisk /dev/disk4 MBR MS-DOS FAT32 VESKBOOT 8388608S ExFAT VESK R: "
                                   "Error: -69877: Couldn't open device");
    // A failed partition logs nothing and makes no further call, so locating is never tried.
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(broken.calls().size(), 1u);
}

TEST_F(DarwinWriter, LocateFindsLabelsIgnoringCaseLaterMatchWinsAndMountsOnlyWhatIsUnmounted) {
    struct Case {
        const char* name;
        std::vector<std::vector<Part>> disks;
        std::vector<std::pair<std::string, std::vector<std::string>>> infos; // answers in order per partition
        std::string boot, data, error;
        std::vector<std::string> mounted; // partitions "mount" was run for
    };
    // Labels match regardless of case, and a later match replaces an earlier one, as disk4s3
    // replaces disk4s1. Where two info answers are listed for a partition, the first comes before
    // mounting and the second after, so an empty first answer leads to a mount call.
    std::vector<Case> cases = {
        {"both mounted",
         {{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}}},
         {{"disk4s1", {"/Volumes/VESKBOOT"}}, {"disk4s2", {"/Volumes/VESK 1"}}},
         "/Volumes/VESKBOOT",
         "/Volumes/VESK 1",
         "",
         {}},
        {"lower-case labels",
         {{{"disk4s1", "veskboot"}, {"disk4s2", "vesk"}}},
         {{"disk4s1", {"/Volumes/veskboot"}}, {"disk4s2", {"/Volumes/vesk"}}},
         "/Volumes/veskboot",
         "/Volumes/vesk",
         "",
         {}},
        {"later VESKBOOT wins",
         {{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}, {"disk4s3", "VeskBoot"}}},
         {{"disk4s3", {"/Volumes/B3"}}, {"disk4s2", {"/Volumes/VESK"}}},
         "/Volumes/B3",
         "/Volumes/VESK",
         "",
         {}},
        {"only VESKBOOT",
         {{{"disk4s1", "VESKBOOT"}, {"disk4s2", "DATA"}}},
         {},
         "",
         "",
         "disk4 has no VESKBOOT and VESK partitions",
         {}},
        {"only VESK", {{{"disk4s2", "VESK"}}}, {}, "", "", "disk4 has no VESKBOOT and VESK partitions", {}},
        {"unmounted boot is mounted",
         {{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}}},
         {{"disk4s1", {"", "/Volumes/VESKBOOT"}}, {"disk4s2", {"/Volumes/VESK"}}},
         "/Volumes/VESKBOOT",
         "/Volumes/VESK",
         "",
         {"disk4s1"}},
        {"data stays unmounted",
         {{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}}},
         {{"disk4s1", {"/Volumes/VESKBOOT"}}, {"disk4s2", {"", ""}}},
         "",
         "",
         "disk4s2 could not be mounted",
         {"disk4s2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTool tool;
        tool.answer({"list", "-plist", "disk4"}, listPlist(c.disks));
        // Answers for the same arguments are queued and given in turn.
        for (const auto& [id, answers] : c.infos)
            for (const auto& a : answers)
                tool.answer({"info", "-plist", id}, infoPlist(a));
        // Any other call, here the mount commands, gets empty output and success.
        tool.fallback(""); // mount
        DarwinPlatform p{Diskutil(tool.path())};
        auto m = p.locate(Context::background(), log, disk4());
        if (c.error.empty()) {
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(m->mounts.Boot, c.boot);
            EXPECT_EQ(m->mounts.Data, c.data);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), c.error);
        }
        std::vector<std::string> mounted;
        // Mount calls are picked out as two-item argument lists that start with mount.
        for (const auto& call : tool.calls())
            if (call.size() == 2 && call[0] == "mount") mounted.push_back(call[1]);
        EXPECT_EQ(mounted, c.mounted);
    }
    // No case logs anything while locating.
    EXPECT_TRUE(logs.empty());
}

TEST_F(DarwinWriter, LocatePassesDiskToolFailuresUnchanged) {
    diskutil.answer({"list", "-plist", "disk4"}, listPlist({{{"disk4s1", "VESKBOOT"}, {"disk4s2", "VESK"}}}));
    // An empty mount point makes locate try to mount disk4s1, and the scripted mount fails.
    diskutil.answer({"info", "-plist", "disk4s1"}, infoPlist(""));
    diskutil.answer({"mount", "disk4s1"}, "Volume on disk4s1 failed to mount\n", 1);
    auto m = darwin.locate(Context::background(), log, disk4());
    ASSERT_FALSE(m);
    // The tool's failure text is passed through as the error, after the command line.
    EXPECT_EQ(m.error().message(), "diskutil mount disk4s1: Volume on disk4s1 failed to mount");

    ScriptedTool garbled;
    // A plist cut off part way must give an error, not a partial result.
    garbled.answer({"list", "-plist", "disk4"}, "<plist><dict><key>AllDisksAndPartitions</key>");
    DarwinPlatform other{Diskutil(garbled.path())};
    EXPECT_FALSE(other.locate(Context::background(), log, disk4()));
}

TEST_F(DarwinWriter, FinishEjectsTheWholeDiskAndReportsARefusal) {
    diskutil.answer({"eject", "/dev/disk4"}, "Disk /dev/disk4 ejected\n");
    // finish ejects the whole device path, not a partition, and makes no other call.
    EXPECT_TRUE(darwin.finish(Context::background(), Located{disk4(), {}, {}}));
    EXPECT_EQ(diskutil.calls(), (std::vector<std::vector<std::string>>{{"eject", "/dev/disk4"}}));

    ScriptedTool busy;
    busy.fallback("Unmount of disk4 failed: at least one volume could not be unmounted\n", 1);
    DarwinPlatform other{Diskutil(busy.path())};
    auto r = other.finish(Context::background(), Located{disk4(), {}, {}});
    ASSERT_FALSE(r);
    // A refusal has the same form: the command line, then the tool's text without its newline.
    EXPECT_EQ(r.error().message(),
              "diskutil eject /dev/disk4: Unmount of disk4 failed: at least one volume could not be unmounted");
}

namespace {

// An osascript that runs the shell command of "do shell script" for real,
// with the disk tool replaced by a recorder.
std::string runningOsascript(const std::string& diskutil, const std::string& record) {
    // Writes each argument followed by byte 037 to record, then turns the second argument back
    // into a shell command. It strips the do shell script prefix and the privileges-and-prompt
    // suffix, undoes the AppleScript backslash escapes, and points /usr/sbin/diskutil at the given
    // recorder before running the command with sh.
    return "#!/bin/sh\nprintf '%s\\037' \"$@\" > " + shellQuote(record) +
           "\ncmd=$(printf '%s' \"$2\" | sed -e 's/^do shell script \"//' -e 's/\" with administrator privileges with "
           "prompt \".*\"$//' -e 's/\\\\\\(.\\)/\\1/g' -e 's#^/usr/sbin/diskutil #" +
           diskutil + " #')\nexec /bin/sh -c \"$cmd\"\n";
}

void writeExecutable(const fs::path& p, const std::string& text) {
    // The helper and osascript scripts are run by path, so they need the execute bits.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
}

// Splits recorded arguments at byte 037. Every argument ends with that byte, so none is lost and
// no empty tail is added.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\037') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

} // namespace

TEST_F(DarwinWriter, BootCodeCommandKeepsHostilePathsAsOneArgumentEachAndRemovesTheTemporaryFile) {
    // The program lives in a folder whose name holds both kinds of quote and a backslash.
    fs::path odd = dir / "Vesk's \"USB\" \\ app";
    fs::create_directories(odd);
    fs::path helper = odd / "vesk-usb";
    // The helper records its arguments and copies the blob file named by its third argument,
    // because that file is gone once writeBootCode returns.
    writeExecutable(helper, "#!/bin/sh\nprintf '%s\\037' \"$@\" > " + shellQuote((dir / "helper.args").string()) +
                                "\ncat \"$3\" > " + shellQuote((dir / "blob.copy").string()) + "\n");
    writeExecutable(dir / "osascript", runningOsascript(diskutil.path(), (dir / "osascript.args").string()));
    // diskutil answers every call, here only the unmount, with empty output and success.
    diskutil.fallback("");
    darwin.setOsascript((dir / "osascript").string());
    darwin.setExecutable(helper.string());

    Drive d = disk4();
    // Quotes of both kinds in the drive's ID and device test how the device path is quoted.
    d.ID = "disk4'\"x";
    d.Device = "/dev/disk4'\"x";
    std::vector<uint8_t> code(1024, 0x5a);
    auto r = darwin.writeBootCode(Context::background(), code, log, Located{d, {}, {}});
    ASSERT_TRUE(r) << r.error().message();

    auto helperArgs = split(readText(dir / "helper.args"));
    ASSERT_EQ(helperArgs.size(), 3u);
    EXPECT_EQ(helperArgs[0], "--write-bootcode");
    // The raw device path is used, with rdisk in place of disk.
    EXPECT_EQ(helperArgs[1], "/dev/rdisk4'\"x");
    EXPECT_TRUE(fs::path(helperArgs[2]).filename().string().starts_with("vesk-bios-"));
    EXPECT_TRUE(helperArgs[2].ends_with(".img"));
    EXPECT_FALSE(fs::exists(helperArgs[2])) << "the temporary file is removed";
    EXPECT_EQ(readText(dir / "blob.copy"), std::string(code.begin(), code.end()));
    // Before the helper runs, the disk is force-unmounted through diskutil, with the unchanged
    // device path.
    EXPECT_EQ(diskutil.calls(), (std::vector<std::vector<std::string>>{{"unmountDisk", "force", "/dev/disk4'\"x"}}));

    // The AppleScript itself, byte for byte.
    auto osa = split(readText(dir / "osascript.args"));
    ASSERT_EQ(osa.size(), 2u);
    EXPECT_EQ(osa[0], "-e");
    // Shell quoting first, then the AppleScript literal in one pass.
    auto quoteOdd = [](std::string s) {
        std::string out;
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    };
    // The helper runs only if the unmount succeeded, and each path is single-quoted.
    std::string cmd = "/usr/sbin/diskutil unmountDisk force '/dev/disk4'\\''\"x' && '" + quoteOdd(odd.string()) +
                      "/vesk-usb' --write-bootcode '/dev/rdisk4'\\''\"x' '" + helperArgs[2] + "'";
    std::string literal = "\"";
    // AppleScript string escaping puts a backslash before each backslash and double quote, and is
    // applied to the whole shell-quoted command.
    for (char c : cmd) {
        if (c == '\\' || c == '"') literal += '\\';
        literal += c;
    }
    literal += "\"";
    EXPECT_EQ(osa[1], "do shell script " + literal +
                          " with administrator privileges with prompt \"Vesk USB needs your password to make the "
                          "stick start on older computers.\"");
}

TEST_F(DarwinWriter, BootCodeRunnerFailuresBecomeTheirMessages) {
    struct Case {
        const char* name;
        std::string output;
        int status;
        std::string error; // empty: success
    };
    // A cancelled prompt gets this message of its own, without the writing the boot code prefix.
    const std::string cancelled =
        "the password prompt was cancelled; the stick will still start on UEFI computers, run again to add legacy "
        "BIOS support";
    // Cancellation is recognised by the (-128) code, since the localised text differs. Other
    // failures get the writing the boot code prefix, and the wrong-password case shows that
    // surrounding spaces and the newline are trimmed.
    std::vector<Case> cases = {
        {"english cancel", "0:61: execution error: User canceled. (-128)\n", 1, cancelled},
        {"localised cancel", "0:17: execution error: Отменено пользователем. (-128)\n", 1, cancelled},
        {"helper refusal", "0:214: execution error: the stick uses GPT, not MBR (1)\n", 1,
         "writing the boot code: 0:214: execution error: the stick uses GPT, not MBR (1)"},
        {"wrong password", "  The administrator user name or password was incorrect. (-60005)  \n", 1,
         "writing the boot code: The administrator user name or password was incorrect. (-60005)"},
        {"success", "", 0, ""},
    };
    // A path with spaces in it; the helper never runs, because osascript here only replies.
    darwin.setExecutable("/Applications/Vesk USB.app/Contents/MacOS/vesk-usb");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTool osa;
        osa.fallback(c.output, c.status);
        darwin.setOsascript(osa.path());
        auto r =
            darwin.writeBootCode(Context::background(), std::vector<uint8_t>(1024, 1), log, Located{disk4(), {}, {}});
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
        // Every way out removes the temporary file.
        auto calls = osa.calls();
        ASSERT_EQ(calls.size(), 1u);
        // The temporary file's path is cut from the AppleScript: from the last vesk-bios- to .img,
        // widened back to the quote that opens it.
        auto at = calls[0][1].rfind("vesk-bios-");
        ASSERT_NE(at, std::string::npos);
        auto end = calls[0][1].find(".img", at);
        auto start = calls[0][1].rfind("'", at) + 1;
        EXPECT_FALSE(fs::exists(calls[0][1].substr(start, end + 4 - start)));
    }
    // The boot code runner logs nothing on any of these paths.
    EXPECT_TRUE(logs.empty());
}
