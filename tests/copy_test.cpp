// Copying the image to a folder, reading it back, and emptying a folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <unistd.h>

#include "stick/iso/copy.h"
#include "stick/platform/writer.h"
#include "support/iso_builder.h"
#include "support/run.h"
#include "support/temp_dir.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

namespace {

// One progress callback: the bytes done so far over all files, the total, and the file being
// worked on.
struct Call {
    int64_t done, total;
    std::string path;
};

} // namespace

TEST(Copy, ProgressClimbsToTheTotalPerFileAndVerifyStartsAgain) {
    TempDir dir;
    // Besides the installer's own files, the image holds an empty file and a 5 MiB file of zeros.
    auto path = buildISO(IsoTree::installer().file("a/empty", "").zeros("big.bin", 5 << 20), dir / "i.iso");
    auto iso = OpenISO(path.string());
    ASSERT_TRUE(iso) << iso.error().message();
    std::vector<Call> copied;
    auto sums =
        CopyTo(Context::background(), *iso, (dir / "out").string(), [&](int64_t d, int64_t t, const std::string& p) {
            copied.push_back({d, t, p});
        });
    ASSERT_TRUE(sums) << sums.error().message();
    ASSERT_FALSE(copied.empty());
    // done never falls between callbacks and ends at the image's total, and total is the same in
    // every call.
    for (size_t i = 1; i < copied.size(); ++i)
        EXPECT_GE(copied[i].done, copied[i - 1].done);
    EXPECT_EQ(copied.back().done, iso->Total);
    for (const auto& c : copied)
        EXPECT_EQ(c.total, iso->Total);
    EXPECT_EQ(std::count_if(copied.begin(), copied.end(), [](const Call& c) { return c.path == "a/empty"; }), 1)
        << "an empty file reports once, at its end";
    // sums maps each relative path to its hex digest; this one is the SHA-256 of no bytes, so the
    // empty file is hashed too.
    EXPECT_EQ(sums->at("a/empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fs::file_size(dir / "out/big.bin"), 5u << 20);

    std::vector<Call> verified;
    // VerifyCopy reads the stick's files through openUncachedFile and compares them with sums. Its
    // count starts again from zero, so its first report is for the first file and no larger than
    // that file.
    ASSERT_TRUE(VerifyCopy(Context::background(), openUncachedFile, (dir / "out").string(), iso->Files, *sums,
                           iso->Total, [&](int64_t d, int64_t t, const std::string& p) {
                               verified.push_back({d, t, p});
                           }));
    ASSERT_FALSE(verified.empty());
    EXPECT_EQ(verified.front().path, iso->Files.front().Path);
    EXPECT_LE(verified.front().done, iso->Files.front().Size);
    EXPECT_EQ(verified.back().done, iso->Total);

    // Without a sum for big.bin its read-back fails, and the message names the file.
    Sums missing = *sums;
    missing.erase("big.bin");
    auto r = VerifyCopy(Context::background(), openUncachedFile, (dir / "out").string(), iso->Files, missing,
                        iso->Total, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "big.bin on the stick does not match the ISO; the stick may be faulty");

    // A context cancelled before the call stops CopyTo with a cancellation error.
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    auto stopped = CopyTo(ctx, *iso, (dir / "again").string(), {});
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(isCancelled(stopped.error()));
}

// Files of several chunks are written on a thread of their own while the
// next chunks are read and hashed: the bytes and the digest must still be
// those of the image, in order, and a stop must leave only a true prefix.
TEST(Copy, LargeFilesArriveWholeAndInOrder) {
    TempDir dir;
    // One size ends 123 bytes past a MiB boundary and the other ends exactly on one, so both a
    // ragged end and an even end are copied.
    const std::string big = pseudoRandom((5 << 20) + 123, 7), exact = pseudoRandom(3 << 20, 8);
    auto path = buildISO(IsoTree::installer().file("live/big.bin", big).file("live/exact.bin", exact), dir / "i.iso");
    auto iso = OpenISO(path.string());
    ASSERT_TRUE(iso) << iso.error().message();
    auto sums = CopyTo(Context::background(), *iso, (dir / "out").string(), {});
    ASSERT_TRUE(sums) << sums.error().message();
    EXPECT_EQ(readText(dir / "out/live/big.bin"), big);
    EXPECT_EQ(readText(dir / "out/live/exact.bin"), exact);
    for (const char* f : {"live/big.bin", "live/exact.bin"}) {
        // sha256sum prints the hex digest first, so its first 64 characters are compared with the
        // digest CopyTo returned.
        auto hashed = runCommand({"sha256sum", (dir / "out" / f).string()});
        EXPECT_EQ(hashed.out.substr(0, 64), sums->at(f)) << f;
    }

    // Cancelled after the first report of the big file: what is on the
    // stick is the start of the file, at least as much as was reported.
    auto [ctx, cancel] = Context::background().withCancel();
    int64_t reported = -1, before = -1;
    auto stopped =
        CopyTo(ctx, *iso, (dir / "cut").string(), [&, cancel = cancel](int64_t done, int64_t, const std::string& p) {
            // Stores done and returns from the void lambda in one statement.
            if (p != "live/big.bin") return before = done, void();
            if (reported < 0) reported = done - before;
            // Cancelling on every big.bin report, not only the first, makes sure the copy stops
            // inside that file.
            cancel();
        });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(isCancelled(stopped.error()));
    std::string kept = readText(dir / "cut/live/big.bin");
    EXPECT_GT(reported, 0);
    // The cut file holds at least the reported bytes, is shorter than the whole file, and matches
    // its start exactly.
    EXPECT_GE(static_cast<int64_t>(kept.size()), reported);
    EXPECT_LT(kept.size(), big.size());
    EXPECT_EQ(kept, big.substr(0, kept.size()));
}

TEST(Copy, AFullStickStopsTheCopyNamingTheFile) {
    // Mounting a tmpfs needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    auto path = buildISO(IsoTree::installer().file("live/big.bin", pseudoRandom(6 << 20, 9)), dir / "i.iso");
    auto iso = OpenISO(path.string());
    ASSERT_TRUE(iso);
    fs::create_directories(dir / "small");
    // A 3 MiB tmpfs cannot hold the 6 MiB file.
    ASSERT_TRUE(runCommand({"mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", (dir / "small").string()}).status == 0);
    auto r = CopyTo(Context::background(), *iso, (dir / "small").string(), {});
    // Unmounted before the asserts, so a failing check still leaves no mount behind.
    runCommand({"umount", (dir / "small").string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "writing live/big.bin to the stick: no space left on device");
}

// Read-back of the stick: direct reads where the buffer allows, else through
// an aligned buffer of the reader's own. Whatever the caller's piece sizes
// and alignment, the bytes must be the file's, in order, ending exactly at
// its end.
TEST(Copy, UncachedReadsGiveTheFileExactly) {
    TempDir dir;
    // The sizes cover an empty file, one byte, one 4096-byte block, and two sizes that end just
    // past a block boundary.
    for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(3 << 20) + 5, size_t(9 << 20) + 4097}) {
        const std::string data = pseudoRandom(size, size);
        fs::path file = dir / fmt::format("f{}", size);
        {
            std::ofstream out(file, std::ios::binary);
            out << data;
        }
        // The piece sizes include one that is not a multiple of 4096, plus one and three copy
        // chunks.
        for (size_t piece : {size_t(7777), size_t(4096), kCopyChunk, 3 * kCopyChunk}) {
            for (size_t shift : {size_t(0), size_t(1)}) {
                auto r = openUncachedFile(file.string());
                ASSERT_TRUE(r) << r.error().message();
                std::string got;
                // Aligned memory, or one byte past it.
                std::unique_ptr<uint8_t, decltype(&std::free)> mem(
                    static_cast<uint8_t*>(std::aligned_alloc(4096, piece + 4096)), &std::free);
                // mem has 4096 spare bytes, so buf fits whether it starts on the aligned address
                // or one byte past it, where it is misaligned.
                std::span<uint8_t> buf(mem.get() + shift, piece);
                for (int calls = 0;; ++calls) {
                    // Caps the loop, so a reader that never returns 0 fails the test instead of
                    // hanging.
                    ASSERT_LT(calls, 10000);
                    auto n = (*r)->read(buf);
                    ASSERT_TRUE(n) << n.error().message();
                    if (*n == 0) break;
                    got.append(reinterpret_cast<const char*>(buf.data()), *n);
                }
                EXPECT_TRUE(got == data) << "size " << size << ", pieces of " << piece << ", shifted " << shift;
                // Reading again after the end must still return 0.
                auto again = (*r)->read(buf);
                ASSERT_TRUE(again);
                EXPECT_EQ(*again, 0u) << "the end stays the end";
            }
        }
    }
}

TEST(Copy, AFileThatCannotBeWrittenIsNamed) {
    TempDir dir;
    auto path = buildISO(IsoTree::installer(), dir / "i.iso");
    auto iso = OpenISO(path.string());
    ASSERT_TRUE(iso);
    fs::create_directories(dir / "out/boot/grub/grub.cfg"); // a folder where the file goes
    auto r = CopyTo(Context::background(), *iso, (dir / "out").string(), {});
    ASSERT_FALSE(r);
    // The error names the file by its path inside the image; the text after the colon comes from
    // the system.
    EXPECT_TRUE(r.error().message().starts_with("writing boot/grub/grub.cfg to the stick: ")) << r.error().message();
}

TEST(ClearDir, GoesOnPastFailuresAndReportsThemAllInListingOrder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    fs::path d = dir / "boot";
    // The two busy folders become mount points below. b-old holds a file so that a folder with
    // contents must be removed, and System Volume Information is expected to survive.
    for (const char* sub : {"a-busy", "b-old", "c-busy", "System Volume Information"})
        fs::create_directories(d / sub);
    std::ofstream(d / "b-old/file") << "x";
    std::ofstream(d / ".marker") << "x";
    // A mount point cannot be removed, whoever asks.
    struct Mounted {
        fs::path p;
        ~Mounted() { runCommand({"umount", p.string()}); }
    } m1{d / "a-busy"}, m2{d / "c-busy"};
    ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "none", m1.p.string()}).status, 0);
    ASSERT_EQ(runCommand({"mount", "-t", "tmpfs", "none", m2.p.string()}).status, 0);

    auto r = ClearDir(d.string());
    ASSERT_FALSE(r);
    // Failures come one per line in listing order: a-busy on the first line and c-busy after it.
    // Clearing went on past a-busy, since b-old is gone.
    auto text = r.error().message();
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_NE(text.substr(0, nl).find("a-busy"), std::string::npos) << text;
    EXPECT_NE(text.substr(nl + 1).find("c-busy"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(d / "b-old"));
    EXPECT_FALSE(fs::exists(d / ".marker"));
    EXPECT_TRUE(fs::exists(d / "System Volume Information"));

    // A folder that does not exist is an error.
    auto gone = ClearDir((dir / "nowhere").string());
    EXPECT_FALSE(gone);
}
