/*
 * Builds a shell script in a temporary folder that plays an outside program for tests, and gives
 * the test side the files that script reads and writes. answer and fallback leave output and
 * status files named by a hash of the argument list, the script picks them up when it is called,
 * and calls reads back the argument lists it logged. keyOf repeats the script's printf, sha256sum
 * and cut pipeline, because both sides must compute the same key. The script rereads the folder on
 * every call, so answers can be added between calls.
 */
#include "support/scripted_tool.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace vesk::test {

namespace {

// The same key the script computes: SHA-256 of the arguments, each ended by NUL.
std::string keyOf(const std::vector<std::string>& args) {
    std::string joined;
    for (const auto& a : args)
        joined += a + '\0';
    // With no arguments, printf '%s\0' still applies its format once and prints a single NUL, so
    // the key is taken over one NUL to match.
    if (args.empty()) joined = std::string(1, '\0');
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    // Only the first 16 bytes (32 hex digits) are kept, matching the script's cut -c1-32.
    for (unsigned i = 0; i < 16; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

int countIn(const std::filesystem::path& p) {
    std::ifstream in(p);
    // A missing or empty file leaves n at 0, so calls() reports no calls before the tool first
    // runs.
    int n = 0;
    in >> n;
    return n;
}

} // namespace

ScriptedTool::ScriptedTool() {
    const std::string d = dir_.path().string();
    // The script numbers each call in count and saves its arguments NUL-separated in call.N, then
    // counts the calls for each key in KEY.count. For the k-th call with a key it walks back from
    // k to the highest KEY.I.out that exists: with answers 1 and 2 given, the third call gets
    // answer 2 again. It uses the fallback only when no numbered answer exists, and with neither
    // it prints the no-answer message and exits 1.
    writeFile(dir_ / "tool", fmt::format(R"(#!/bin/sh
dir='{}'
n=$(cat "$dir/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$dir/count"
printf '%s\0' "$@" > "$dir/call.$n"
key=$(printf '%s\0' "$@" | sha256sum | cut -c1-32)
k=$(cat "$dir/$key.count" 2>/dev/null || echo 0); k=$((k+1)); echo $k > "$dir/$key.count"
i=$k
while [ $i -gt 0 ] && [ ! -f "$dir/$key.$i.out" ]; do i=$((i-1)); done
if [ $i -eq 0 ] && [ -f "$dir/fallback.out" ]; then cat "$dir/fallback.out"; exit $(cat "$dir/fallback.status"); fi
if [ $i -eq 0 ]; then echo "no answer for $*"; exit 1; fi
cat "$dir/$key.$i.out"
exit $(cat "$dir/$key.$i.status")
)",
                                         d));
    // Sets the mode to owner read, write and execute, so the script can be run by its path.
    std::filesystem::permissions(dir_ / "tool", std::filesystem::perms::owner_all);
}

std::string ScriptedTool::path() const { return (dir_ / "tool").string(); }

void ScriptedTool::answer(const std::vector<std::string>& args, const std::string& output, int status) {
    const std::string key = keyOf(args);
    int n = 1;
    // Takes the first free slot, so the n-th answer given for these arguments is what the n-th
    // such call receives.
    while (std::filesystem::exists(dir_ / fmt::format("{}.{}.out", key, n)))
        ++n;
    // The status is written before the out file because the script checks that the out file exists
    // and then reads the status; in the other order a running call could find the output but no
    // status.
    writeFile(dir_ / fmt::format("{}.{}.status", key, n), std::to_string(status));
    writeFile(dir_ / fmt::format("{}.{}.out", key, n), output);
}

void ScriptedTool::fallback(const std::string& output, int status) {
    // Same status-then-output order as answer, for the same reason.
    writeFile(dir_ / "fallback.status", std::to_string(status));
    writeFile(dir_ / "fallback.out", output);
}

std::vector<std::vector<std::string>> ScriptedTool::calls() const {
    std::vector<std::vector<std::string>> all;
    const int n = countIn(dir_ / "count");
    for (int i = 1; i <= n; ++i) {
        std::string raw = readText(dir_ / fmt::format("call.{}", i));
        std::vector<std::string> args;
        size_t start = 0;
        // Every argument ends in a NUL, so splitting on NULs yields exactly the recorded
        // arguments.
        for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(raw.substr(start, end - start));
        // No arguments still writes one empty terminator.
        if (args.size() == 1 && args[0].empty() && raw.size() == 1) args.clear();
        all.push_back(std::move(args));
    }
    return all;
}

} // namespace vesk::test
