/*
 * Runs the command-line program with operation names and JSON argument lists, and checks its exit
 * status and output. jsonLines parses standard output as one JSON value per line; each line names
 * its operation and carries its result, if there is one.
 */
#include <gtest/gtest.h>

#include "app/json.h"
#include "support/run.h"

using vesk::Json;
using vesk::test::runCommand;

namespace {

std::vector<Json> jsonLines(const std::string& out) {
    std::vector<Json> lines;
    size_t start = 0;
    while (start < out.size()) {
        // A final newline ends the loop with start equal to the size, so no empty line is parsed.
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(Json::parse(out.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

} // namespace

TEST(Cli, RunsOperationsInOrderAndPrintsOneJsonLineEach) {
    auto r = runCommand({VESK_USB_CLI_BIN, "Info", "Steps", "Cancel"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0]["op"], "Info");
    EXPECT_EQ(lines[0]["result"]["version"], "usb-v1.1");
    EXPECT_EQ(lines[1]["result"].size(), 5u);
    EXPECT_FALSE(lines[2].contains("result")) << "Cancel has no value";
}

TEST(Cli, UsageErrorsAndUnknownOperations) {
    // Status 2 is expected for no arguments, an unknown operation, an argument list where an
    // operation name belongs, malformed JSON and a bare --iso. --help succeeds with 0.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 2}, {{"NoSuchOp"}, 2}, {{"[true]"}, 2}, {{"Drives", "[not json"}, 2}, {{"--iso"}, 2}, {{"--help"}, 0},
    };
    for (const auto& [args, status] : cases) {
        std::vector<std::string> argv{VESK_USB_CLI_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runCommand(argv);
        EXPECT_EQ(r.status, status) << (args.empty() ? "(none)" : args[0]) << ": " << r.err;
    }
}

TEST(Cli, FailureTextGoesToStandardErrorWithStatusOne) {
    // Download of a version nobody has listed fails before any network use.
    auto r = runCommand({VESK_USB_CLI_BIN, "Info", "Download", R"(["no-such-version"])"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jsonLines(r.out).size(), 1u) << "the operations before the failure printed their results";
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
}
