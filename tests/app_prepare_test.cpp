// ConfirmErase and Prepare of App, as the page calls them.
#include <gtest/gtest.h>

#include <regex>

#include "app/app.h"
#include "app/confirm.h"
#include "app/operations.h"
#include "support/fake_platform.h"
#include "support/iso_builder.h"
#include "support/recording_frontend.h"
#include "support/temp_dir.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;

namespace vesk {
struct AppTestPeer {
    // Marks an image in use without hashing: empty digest, size 0, unverified and without BIOS.
    static void setImage(App& app, const std::string& path) {
        std::lock_guard lock(app.mu);
        app.iso = ISOInfo{path, "v0.7", "", 0, false, false};
    }
    static void setBusy(App& app, bool busy) {
        std::lock_guard lock(app.mu);
        // Sets the job state itself, apart from the slot that startJob takes.
        app.job = busy ? JobState::preparing : JobState::idle;
    }
};
} // namespace vesk

namespace {

Drive labelled(std::vector<Volume> volumes) {
    // The standard test stick named disk4, with only its volumes replaced.
    Drive d = stickDrive("disk4");
    d.Volumes = std::move(volumes);
    return d;
}

struct PrepareApp : ::testing::Test {
    TempDir dir;
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>(dir / "boot", dir / "data");
    App app{fake};

    void SetUp() override {
        fs::create_directories(dir / "boot");
        fs::create_directories(dir / "data");
        // disk3 and disk4 are the drives the fake platform reports as connected; removing one
        // simulates unplugging.
        fake->drives = {stickDrive("disk3"), stickDrive("disk4", true)};
        app.startup({Context::background(), fe});
    }

    void useImage() {
        auto iso = buildISO(IsoTree::installer().file("vesk-version.txt", "v0.7"), dir / "vesk.iso");
        AppTestPeer::setImage(app, iso.string());
    }
    bool consent(const Drive& d, const std::string& answer = "Erase") {
        fe->answerQuestion(answer);
        auto r = app.ConfirmErase(d);
        EXPECT_TRUE(r);
        // The ConfirmErase call itself must succeed; the result is whether the answer consented.
        return r && *r;
    }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const auto& e : fe->events("log"))
            lines.push_back(e.value.get<std::string>());
        return lines;
    }
};

} // namespace

TEST(EraseTexts, StickNameQuestionAndElapsedTime) {
    Drive both = labelled({{"VESKBOOT", "msdos", "/Volumes/VESKBOOT", 1}, {"VESK", "exfat", "/Volumes/VESK", 2}});
    // Labels are quoted with curly quotes and joined with "and"; unlabelled volumes are skipped.
    EXPECT_EQ(stickName(both), "\u201cVESKBOOT\u201d and \u201cVESK\u201d");
    EXPECT_EQ(eraseQuestion(both), "Everything on \u201cVESKBOOT\u201d and \u201cVESK\u201d (SanDisk Ultra, 15.5 GB, "
                                   "/Volumes/VESKBOOT /Volumes/VESK) will be deleted. This cannot be undone.\n\n"
                                   "Erase it and create the Vesk stick?");
    Drive bare = labelled({{"", "", "", 1}, {"", "", "", 2}});
    // With no labels at all, the drive's name stands in.
    EXPECT_EQ(stickName(bare), "SanDisk Ultra");
    EXPECT_EQ(eraseQuestion(bare), "Everything on SanDisk Ultra (SanDisk Ultra, 15.5 GB) will be deleted. This cannot "
                                   "be undone.\n\nErase it and create the Vesk stick?");
    Drive one = labelled({{"", "", "", 1}, {"BACKUP", "exfat", "/media/BACKUP", 2}});
    EXPECT_EQ(stickName(one), "\u201c"
                              "BACKUP"
                              "\u201d");
    EXPECT_NE(eraseQuestion(one).find("15.5 GB, /media/BACKUP)"), std::string::npos);

    // The consent token is built from these fields separated by '|', so a change to any of them
    // makes a stored consent not match.
    EXPECT_EQ(consentToken(stickDrive("disk4")), "disk4||SanDisk Ultra|15502147584");

    struct Case {
        double seconds;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{0, "0s"},
                                           {0.49, "0s"},
                                           {44.5, "45s"},
                                           {59.5, "1m0s"},
                                           {187, "3m7s"},
                                           {300, "5m0s"},
                                           {3599.6, "1h0m0s"},
                                           {3605, "1h0m5s"},
                                           {90061, "25h1m1s"}})
        EXPECT_EQ(elapsedText(std::chrono::duration<double>(c.seconds)), c.text) << c.seconds;
}

TEST_F(PrepareApp, EraseDialogAsksForExactlyThisDriveAndAnyOtherAnswerRemovesTheConsent) {
    useImage();
    Drive d = fake->drives[1];
    struct Case {
        std::string answer;
        bool consented;
    };
    // Any answer but "Cancel" or an empty one consents; each round first stores a consent for
    // disk3, which a refusal for disk4 must not let through.
    for (const auto& c : std::vector<Case>{{"Erase", true}, {"Yes", true}, {"Cancel", false}, {"", false}}) {
        SCOPED_TRACE(c.answer);
        ASSERT_TRUE(consent(stickDrive("disk3"))); // an earlier consent for another drive
        EXPECT_EQ(consent(d, c.answer), c.consented);
        auto r = app.Prepare(d, "fresh");
        EXPECT_EQ(bool(r), c.consented) << (r ? "" : r.error().message());
        if (!r) {
            EXPECT_EQ(r.error().message(), "erasing was not confirmed");
        }
    }
    auto q = fe->questions().back();
    EXPECT_EQ(q.title, "Erase \u201cVESKBOOT\u201d and \u201cVESK\u201d?");
    EXPECT_EQ(q.message, eraseQuestion(d));
    EXPECT_EQ(q.buttons, (std::vector<std::string>{"Cancel", "Erase"}));
    // Cancel is both the default and the cancel button, so pressing Return or Escape does not
    // erase.
    EXPECT_EQ(q.defaultButton, "Cancel");
    EXPECT_EQ(q.cancelButton, "Cancel");

    // A dialog that cannot be shown gives false and its failure, and keeps the consent.
    ASSERT_TRUE(consent(d));
    // A failed dialog returns an error and leaves the stored consent for d in place.
    auto failed = app.ConfirmErase(d); // no answer scripted: the dialog fails
    EXPECT_FALSE(failed);
    EXPECT_TRUE(app.Prepare(d, "fresh"));
}

TEST_F(PrepareApp, OneConsentAllowsOneEraseOfOneUnchangedDrive) {
    useImage();
    Drive d = fake->drives[1];
    Drive renamed = d;
    renamed.Name = "SanDisk Ultra Fit";
    Drive grown = d;
    grown.Size += 1;
    // Another drive, a new name or one more byte of size each fail to match the consent token.
    for (const Drive& other : {fake->drives[0], renamed, grown}) {
        ASSERT_TRUE(consent(d));
        auto r = app.Prepare(other, "fresh");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "erasing was not confirmed");
    }
    ASSERT_TRUE(consent(d));
    auto r = app.Prepare(d, "fresh");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Result{true, ""}));
    // A consent is used up by the erase it allowed.
    auto again = app.Prepare(d, "fresh");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "erasing was not confirmed");

    // An update needs no consent and uses up one that was stored.
    ASSERT_TRUE(consent(d));
    // An update runs without consent but clears any stored one, so the next fresh run is refused.
    ASSERT_TRUE(app.Prepare(d, "update"));
    EXPECT_FALSE(app.Prepare(d, "fresh"));
}

TEST_F(PrepareApp, RefusalsBeforeTheRunKeepTheConsent) {
    Drive d = fake->drives[1];
    ASSERT_TRUE(consent(d));
    auto r = app.Prepare(d, "fresh");
    ASSERT_FALSE(r);
    // The missing image is checked before the consent is used, so the consent survives.
    EXPECT_EQ(r.error().message(), "no installer ISO has been chosen");

    useImage();
    AppTestPeer::setBusy(app, true);
    r = app.Prepare(d, "fresh");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another task is still running");
    AppTestPeer::setBusy(app, false);

    {
        auto job = app.startJob(); // a download holds the slot
        ASSERT_TRUE(job);
        r = app.Prepare(d, "fresh");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "another task is still running");
        job->release();
    }
    EXPECT_TRUE(app.Prepare(d, "fresh")) << "the consent survived the refusals";
    // The platform was driven, so the final run really reached the drive.
    EXPECT_TRUE(fake->calls().size() > 0);
}

TEST_F(PrepareApp, RunEmitsProgressAndLogInOrderEndsWithTheTimeAndClearsBusyOnEveryWayOut) {
    useImage();
    Drive d = fake->drives[1];
    ASSERT_TRUE(consent(d));
    auto r = app.Prepare(d, "fresh");
    ASSERT_TRUE(r) << r.error().message();

    auto logs = logLines();
    ASSERT_GE(logs.size(), 3u);
    // The image built by useImage has no BIOS loader, so the run opens with the UEFI-only warning.
    EXPECT_EQ(logs.front(), "This ISO has no boot/grub/vesk-bios.img; the stick will boot on UEFI computers only.");
    EXPECT_EQ(logs[logs.size() - 2], "Ejected; safe to unplug");
    EXPECT_TRUE(std::regex_match(logs.back(), std::regex("Finished in \\d+s"))) << logs.back();
    auto progress = fe->events("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().value["detail"], "Checking the drive");
    EXPECT_EQ(progress.back().value["detail"], "Done");
    EXPECT_EQ(progress.back().value["overall"], 1.0);
    // The page sees events in the order they were made: the last log line after the last progress.
    auto all = fe->events();
    // Events reach the page in the order they were made, so the elapsed-time line is the very
    // last.
    EXPECT_EQ(all.back().name, "log");

    // A failed run: no closing line, and busy is cleared for the next request.
    fe = std::make_shared<RecordingFrontend>();
    // A new frontend through startup starts the event record fresh for the failing run.
    app.startup({Context::background(), fe});
    fake->drives.pop_back(); // unplugged
    r = app.Prepare(d, "update");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the selected drive is no longer connected");
    for (const auto& line : logLines())
        EXPECT_FALSE(line.starts_with("Finished in")) << line;
    r = app.Prepare(d, "update");
    ASSERT_FALSE(r);
    // A second failure gives the same error rather than a busy refusal, so the failed run freed
    // the job.
    EXPECT_EQ(r.error().message(), "the selected drive is no longer connected") << "not refused as busy";
}

TEST_F(PrepareApp, OperationsTableCarriesThePageArguments) {
    useImage();
    auto ops = operations(app);
    Json drive = toJson(fake->drives[1]);
    fe->answerQuestion("Erase");
    auto yes = ops["ConfirmErase"](Json::array({drive}));
    ASSERT_TRUE(yes);
    EXPECT_EQ(**yes, Json(true));
    // Page calls take their arguments as one JSON array; the Result comes back as ejected and
    // ejectError.
    auto r = ops["Prepare"](Json::array({drive, "fresh"}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(**r, Json::parse(R"({"ejected":true,"ejectError":""})"));
}

TEST_F(PrepareApp, CancelStopsAPreparationAtTheCopyAndFreesTheSlot) {
    // Cancels when copying starts, as the window's Cancel or a signal to the CLI would.
    struct Cancelling : RecordingFrontend {
        App* app = nullptr;
        void emit(const std::string& name, const Json& value) override {
            RecordingFrontend::emit(name, value);
            // Step 1 of progress is the copy, so the cancel lands while it is running.
            if (name == "progress" && value["step"] == 1 && app) app->Cancel();
        }
    };
    auto cfe = std::make_shared<Cancelling>();
    cfe->app = &app;
    app.startup({Context::background(), cfe});
    useImage();
    auto r = app.Prepare(fake->drives[1], "update");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isCancelled(r.error())) << r.error().message();
    for (const auto& e : cfe->events("log"))
        EXPECT_FALSE(e.value.get<std::string>().starts_with("Finished in")) << e.value;
    // A cancelled run writes no vesk-usb.json to the boot volume.
    EXPECT_FALSE(fs::exists(dir / "boot" / "vesk-usb.json")) << "no marker after a cancel";
    auto job = app.startJob();
    ASSERT_TRUE(job) << "the slot is free again";
    job->release();
}
