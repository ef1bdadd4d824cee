// Choosing a local installer image and making it the image in use.
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/iso_builder.h"
#include "support/recording_frontend.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vesk {
// Reaches App's members directly: useISO with a chosen digest and release, and the release list
// set under the app's own mutex.
struct AppTestPeer {
    static Expected<ISOInfo> useISO(App& app, const std::string& path, const std::string& digest,
                                    const std::optional<vesk::Release>& rel) {
        return app.useISO(path, digest, rel);
    }
    static void setReleases(App& app, std::vector<vesk::Release> list) {
        std::lock_guard lock(app.mu);
        app.releases = std::move(list);
    }
};
} // namespace vesk

using namespace vesk;
using namespace vesk::test;

namespace {

std::string sha256(const std::filesystem::path& p) {
    // Uses the openssl tool rather than the app's hashing; with -r the output begins with the 64
    // hex digits.
    return runCommand({"openssl", "dgst", "-sha256", "-r", p.string()}).out.substr(0, 64);
}

// Cancels the app's job when the first "bytes" event arrives.
class CancellingFrontend : public RecordingFrontend {
public:
    App* app = nullptr;
    void emit(const std::string& name, const Json& value) override {
        RecordingFrontend::emit(name, value);
        // Cancels from inside the first progress callback, so the hashing copy sees the cancel
        // before its next read.
        if (name == "bytes" && app) app->Cancel();
    }
};

struct ChooseFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    App app;
    void SetUp() override { app.startup({Context::background(), fe}); }

    std::filesystem::path image(const std::string& name, IsoTree tree = IsoTree::installer()) {
        return buildISO(tree, dir / name);
    }
    Expected<std::optional<ISOInfo>> choose(const std::filesystem::path& p) {
        // Scripts the answer of the next file dialog, then runs the whole choose path the page
        // uses.
        fe->answerFile(std::optional<std::string>(p.string()));
        return app.ChooseISO();
    }
};

} // namespace

TEST_F(ChooseFixture, ChosenImageBecomesTheImageInUse) {
    auto path = image("picked.iso", IsoTree::installer().file("boot/grub/vesk-bios.img", "code").zeros("pad", 2 << 20));
    auto r = choose(path);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    // The fields in order: path, version text, digest, size, Verified false since no release
    // matches, and BIOS true because the tree has boot/grub/vesk-bios.img.
    ISOInfo want{path.string(), "build 20261005-09:29", sha256(path), int64_t(std::filesystem::file_size(path)), false,
                 true};
    EXPECT_EQ(**r, want);
    EXPECT_EQ(app.imageInUse(), want);

    auto dialog = fe->fileDialogs().at(0);
    EXPECT_EQ(dialog.title, "Choose vesk-local-live.iso");
    EXPECT_EQ(dialog.directory, downloadsDir());
    EXPECT_EQ(dialog.filterName, "ISO images (*.iso)");
    EXPECT_EQ(dialog.filterPattern, "*.iso");

    auto events = fe->events("bytes");
    ASSERT_GE(events.size(), 2u);
    // Hashing a local file reports only the "check" phase, ending at the full size.
    for (const auto& e : events)
        EXPECT_EQ(e.value["phase"], "check");
    EXPECT_EQ(events.back().value["done"], want.Size);
    EXPECT_EQ(events.back().value["total"], want.Size);
    EXPECT_TRUE(app.startJob()) << "the job slot is released";
}

TEST_F(ChooseFixture, CancelledDialogChangesNothingEvenWhileAJobRuns) {
    auto job = app.startJob();
    ASSERT_TRUE(job);
    // The dialog is shown and its cancel gives an empty result, even though another job holds the
    // slot.
    auto r = app.ChooseISO(); // no scripted answer: the dialog is cancelled
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(app.imageInUse());
    EXPECT_EQ(fe->fileDialogs().size(), 1u);

    // A file picked while the job runs is refused after the dialog.
    auto busy = choose(image("a.iso"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "another task is still running");
    EXPECT_EQ(fe->fileDialogs().size(), 2u);
    job->release();

    // A dialog that fails passes its error through unchanged.
    fe->answerFile(std::unexpected(Error("no display")));
    auto broken = app.ChooseISO();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "no display");
}

TEST_F(ChooseFixture, FailuresKeepTheEarlierImage) {
    auto good = image("good.iso");
    ASSERT_TRUE(choose(good));
    auto before = app.imageInUse();
    ASSERT_TRUE(before);

    writeFile(dir / "notes.iso", std::string("not an image\n"));
    writeFile(dir / "empty.iso", "");
    for (const char* name : {"notes.iso", "empty.iso"}) {
        size_t eventsBefore = fe->events("bytes").size();
        auto r = choose(dir / name);
        ASSERT_FALSE(r);
        // rfind from position 0 tests that the message starts with the file name and that text.
        EXPECT_EQ(r.error().message().rfind(std::string(name) + " is not a readable ISO image: ", 0), 0u)
            << r.error().message();
        // Files that are not ISO images are refused before any hashing progress is sent.
        EXPECT_EQ(fe->events("bytes").size(), eventsBefore) << "refused before hashing";
    }
    auto missing = choose(image("missing.iso", IsoTree::installer().remove(".disk/info")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "this ISO is not a Vesk Local installer (missing .disk/info)");
    // No failure replaced the earlier image or kept the job slot.
    EXPECT_EQ(app.imageInUse(), before);
    EXPECT_TRUE(app.startJob()) << "the job slot is released";
}

TEST_F(ChooseFixture, CancelWhileHashingEndsWithCancelled) {
    auto cfe = std::make_shared<CancellingFrontend>();
    cfe->app = &app;
    app.startup({Context::background(), cfe});
    auto path = image("big.iso", IsoTree::installer().zeros("pad", 4 << 20));
    cfe->answerFile(std::optional<std::string>(path.string()));
    auto r = app.ChooseISO();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
    EXPECT_TRUE(isCancelled(r.error()));
    EXPECT_EQ(cfe->events("bytes").size(), 1u) << "the copy stops before its next read";
    EXPECT_FALSE(app.imageInUse());
    EXPECT_TRUE(app.startJob());
}

TEST_F(ChooseFixture, SameFileIsHashedAgain) {
    auto path = image("twice.iso");
    ASSERT_TRUE(choose(path));
    size_t first = fe->events("bytes").size();
    ASSERT_TRUE(choose(path));
    // Choosing the same path again hashes it again in full: twice as many progress events.
    EXPECT_EQ(fe->events("bytes").size(), 2 * first);
}

// A published image is recognised by its digest wherever it lies and whatever its name;
// one changed byte makes it an unverified image with its own version text.
TEST_F(ChooseFixture, PublishedImageIsRecognisedByDigest) {
    auto published = image("vesk-local-live.iso");
    AppTestPeer::setReleases(
        app, {{"0.6.0", "u", std::string(64, 'a'), 1, ""}, {"0.7.0", "u", sha256(published), 1, "2026-10-05"}});
    std::filesystem::create_directories(dir / "elsewhere");
    auto renamed = dir / "elsewhere" / "my copy.iso";
    std::filesystem::copy_file(published, renamed);
    auto r = choose(renamed);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->Verified);
    // Matching by digest alone gives the release's version, despite the new name and folder.
    EXPECT_EQ((*r)->Version, "0.7.0");

    // Change one byte of the image's padding: still a valid image, another digest.
    auto bytes = readFile(published);
    bytes[bytes.size() - 1] ^= 1;
    writeFile(dir / "changed.iso", bytes);
    auto c = choose(dir / "changed.iso");
    ASSERT_TRUE(c && *c) << (c ? "" : c.error().message());
    EXPECT_FALSE((*c)->Verified);
    // Without a match the version comes from the image's own text.
    EXPECT_EQ((*c)->Version, "build 20261005-09:29");
    EXPECT_EQ(app.imageInUse(), **c);
}

TEST_F(ChooseFixture, UseISOVerifiesAgainstTheReleaseDigestExactly) {
    auto path = image("renamed.iso", IsoTree::installer().file("vesk-version.txt", "own text\n"));
    auto digest = sha256(path);
    Release rel{"0.7.1", "https://example.invalid/vesk.iso", digest, 1, ""};
    struct Case {
        std::string digest;
        std::optional<Release> rel;
        bool verified;
        std::string version;
    };
    std::string upper = digest;
    for (auto& c : upper)
        c = char(std::toupper(c));
    const Case cases[] = {
        {digest, rel, true, "0.7.1"},
        {digest, std::nullopt, false, "own text"},
        {upper, rel, false, "own text"}, // compared exactly
        {std::string(64, '0'), rel, false, "own text"},
    };
    for (const auto& c : cases) {
        auto info = AppTestPeer::useISO(app, path.string(), c.digest, c.rel);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->Verified, c.verified);
        EXPECT_EQ(info->Version, c.version);
        // The digest passed in is reported as is, not computed again, even for the all-zeros case.
        EXPECT_EQ(info->SHA256, c.digest);
        EXPECT_FALSE(info->BIOS);
        EXPECT_EQ(app.imageInUse(), *info);
    }
    // A path that does not exist fails and leaves the image set by the last case in use.
    auto gone = AppTestPeer::useISO(app, (dir / "gone.iso").string(), digest, rel);
    ASSERT_FALSE(gone);
    EXPECT_EQ(app.imageInUse()->Version, "own text");
}

TEST(DownloadsDir, IsUnderHome) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(downloadsDir(), "/home/someone/Downloads");
    ::setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(downloadsDir(), "/home/someone/Downloads");
    if (old) ::setenv("HOME", saved.c_str(), 1);
}
