/*
 * Exercises the App's single job slot, its Cancel and close-confirmation behaviour, the JSON
 * shapes of its records and its table of named operations. Most tests use AppFixture, which starts
 * an App with a background context and a RecordingFrontend. The frontend records opened URLs and
 * asked questions, and plays back the answers it is given. A job is taken with startJob, which
 * returns either a lease or an error, and the lease must be given back with release before another
 * job can start. AppTestPeer sets the preparing state directly, so the close prompt can be reached
 * without running a preparation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/operations.h"
#include "support/recording_frontend.h"

using namespace vesk;
using vesk::test::RecordingFrontend;

namespace {

struct AppFixture : ::testing::Test {
    std::shared_ptr<RecordingFrontend> fe = std::make_shared<RecordingFrontend>();
    App app;
    // startup runs before every test body, so each test sees a started App and a fresh frontend
    // with nothing recorded yet.
    void SetUp() override { app.startup({Context::background(), fe}); }
};

} // namespace

namespace vesk {
// Writes the App's job field while holding the App's own mutex, so the change is ordered with the
// App's readers. Preparing is the state beforeClose asks about, and idle frees the slot.
struct AppTestPeer {
    static void setBusy(App& app, bool busy) {
        std::lock_guard lock(app.mu);
        app.job = busy ? JobState::preparing : JobState::idle;
    }
};
} // namespace vesk
using vesk::AppTestPeer;

TEST_F(AppFixture, OnlyOneOfManyRacingJobsWinsTheSlot) {
    std::atomic<int> wins{0}, refusals{0};
    std::vector<std::optional<JobLease>> releases(16);
    std::vector<std::thread> threads;
    // Every thread spins on go before calling startJob, so the sixteen calls overlap as closely as
    // thread start-up allows.
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            auto job = app.startJob();
            if (job) {
                ++wins;
                // The winning lease is kept until after all joins, so the slot stays held while
                // the other threads try. Each thread writes only its own element of releases, so
                // no lock is needed.
                releases[i].emplace(std::move(*job));
            } else {
                EXPECT_EQ(job.error().message(), "another task is still running");
                ++refusals;
            }
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refusals, 15);
    // Only the winner's element holds a lease; releasing it frees the slot for the check below.
    for (auto& r : releases)
        if (r) r->release();
    EXPECT_TRUE(app.startJob()) << "a released slot can be taken again";
}

TEST_F(AppFixture, CancelReachesTheRunningJobOnceAndNothingWhenIdle) {
    app.Cancel(); // idle: nothing happens
    auto job = app.startJob();
    ASSERT_TRUE(job);
    const Context ctx = job->ctx();
    EXPECT_FALSE(ctx.done());
    // A second Cancel must be harmless: the context is already done and stays done with the
    // cancellation error.
    app.Cancel();
    app.Cancel();
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(isCancelled(*ctx.err()));
    // Until the job releases the slot, a new job is refused.
    EXPECT_FALSE(app.startJob());
    job->release();
    auto next = app.startJob();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->ctx().done()) << "the new job is not cancelled by the old Cancel";
    next->release();
}

TEST_F(AppFixture, BeforeCloseWithoutPreparationClosesWithoutAsking) {
    // beforeClose returns true to keep the window open and false to close it at once.
    EXPECT_FALSE(app.beforeClose(app.shell()));
    auto job = app.startJob(); // a running download does not count
    EXPECT_FALSE(app.beforeClose(app.shell()));
    job->release();
    // Neither call reached the frontend, so no question was asked.
    EXPECT_TRUE(fe->questions().empty());
}

TEST_F(AppFixture, InfoStepsAndGuide) {
    auto info = app.Info();
    EXPECT_EQ(info.Version, "usb-v1.1");
    EXPECT_EQ(info.OS, kHostOS);
    EXPECT_EQ(info.GuideURL, kGuideURL);
    EXPECT_EQ(app.Steps(), (std::vector<std::string>{"Prepare the stick", "Copy the installer", "Verify the copy",
                                                     "Make it bootable", "Finish"}));
    app.OpenGuide();
    EXPECT_EQ(fe->openedURLs(), std::vector<std::string>{kGuideURL});
}

TEST(Records, JsonShapes) {
    Release r{"1.4.0", "https://h/x.iso", "ab", 42, ""};
    // The optional Date is left out of the object while it is empty, and is added after size once
    // it is set.
    EXPECT_EQ(toJson(r).dump(), R"({"version":"1.4.0","url":"https://h/x.iso","sha256":"ab","size":42})");
    r.Date = "2026-11-02";
    EXPECT_EQ(toJson(r).dump(),
              R"({"version":"1.4.0","url":"https://h/x.iso","sha256":"ab","size":42,"date":"2026-11-02"})");

    Drive d;
    d.ID = "disk4";
    // A default Drive still writes every key, and its empty Volumes list comes out as null, not as
    // an empty array.
    EXPECT_EQ(toJson(d).dump(),
              R"({"id":"disk4","device":"","name":"","size":0,"bus":"","serial":"","removable":false,)"
              R"("sectorSize":0,"volumes":null,"veskStick":false,"eligible":false,"reason":""})");
    d.Volumes.push_back({"VESK", "exfat", "/mnt", 9});
    EXPECT_EQ(toJson(d)["volumes"].dump(), R"([{"label":"VESK","fs":"exfat","mount":"/mnt","size":9}])");

    EXPECT_EQ(toJson(Info{"usb-v1.1", "linux", "u", true}).dump(),
              R"({"version":"usb-v1.1","os":"linux","guideUrl":"u","arm":true})");
    EXPECT_EQ(toJson(ISOInfo{"/p", "v", "s", 1, true, false}).dump(),
              R"({"path":"/p","version":"v","sha256":"s","size":1,"verified":true,"bios":false})");
    // A fraction of -1 is written as -1.0, so fraction is a floating-point field.
    EXPECT_EQ(toJson(Progress{1, -1, 0.5, "x"}).dump(), R"({"step":1,"fraction":-1.0,"overall":0.5,"detail":"x"})");
    EXPECT_EQ(toJson(Result{false, "busy"}).dump(), R"({"ejected":false,"ejectError":"busy"})");
    EXPECT_EQ(toJson(ByteEvent{1, 2, "check"}).dump(), R"({"done":1,"total":2,"phase":"check"})");
    // An empty vector of drives is written as an empty array, unlike an empty Volumes member.
    EXPECT_EQ(toJson(std::vector<Drive>{}).dump(), "[]");
}

TEST(Records, DriveReadBackByKey) {
    Drive d{"disk4",     "/dev/disk4", "Stick",
            16000000000, "USB",        "",
            true,        512,          {{"VESKBOOT", "msdos", "", 4}, {"VESK", "exfat", "/Volumes/VESK", 5}},
            true,        true,         ""};
    // Round trip: every field that toJson writes is read back by its key into an equal Drive.
    EXPECT_EQ(driveFromJson(Json::parse(toJson(d).dump())), d);
    // Unknown keys are ignored, a size of the wrong type falls back to 0, and null volumes give an
    // empty list, while id is still read.
    auto partial = driveFromJson(Json::parse(R"({"id":"disk9","extra":{"x":1},"size":"big","volumes":null})"));
    EXPECT_EQ(partial.ID, "disk9");
    EXPECT_EQ(partial.Size, 0);
    EXPECT_TRUE(partial.Volumes.empty());
    // Input that is not an object yields a default Drive rather than an error.
    EXPECT_EQ(driveFromJson(Json("not an object")), Drive{});
}

TEST_F(AppFixture, OperationsTableAnswersEveryBoundOperation) {
    auto ops = operations(app);
    for (const char* name : {"Info", "Release", "Releases", "Download", "ChooseISO", "Drives", "ConfirmErase",
                             "Prepare", "Cancel", "Steps", "OpenGuide"})
        EXPECT_TRUE(ops.contains(name)) << name;
    // Each entry takes its arguments as a JSON array and returns an Expected that holds an
    // optional JSON value. Steps carries a value; Cancel succeeds with none.
    auto steps = ops["Steps"](Json::array());
    ASSERT_TRUE(steps && *steps);
    EXPECT_EQ((*steps)->size(), 5u);
    auto cancel = ops["Cancel"](Json::array());
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(cancel->has_value()) << "Cancel completes with no value";
}

TEST_F(AppFixture, BeforeCloseDuringPreparationAsksAndOnlyQuitOrYesCloses) {
    // Only the preparing state makes beforeClose ask. The answers below are played back one per
    // call.
    AppTestPeer::setBusy(app, true);
    // Each answer is paired with whether the window must stay open. Only the exact texts Quit and
    // Yes close it, so a lower-case quit, an empty answer and a failed dialog all keep writing.
    const std::pair<Expected<std::string>, bool> answers[] = {
        {std::string("Quit"), false},        {std::string("Yes"), false},
        {std::string("Keep writing"), true}, {std::string(""), true},
        {std::string("quit"), true},         {Expected<std::string>(std::unexpected(Error("no display"))), true},
    };
    for (const auto& [answer, keep] : answers) {
        fe->answerQuestion(answer);
        EXPECT_EQ(app.beforeClose(app.shell()), keep) << (answer ? *answer : answer.error().message());
    }
    // Every call asked the same question, so checking the first recorded one is enough.
    auto q = fe->questions().at(0);
    EXPECT_EQ(q.title, "Still writing the stick");
    EXPECT_EQ(q.message, "Quitting now leaves the stick unusable until you prepare it again. Quit anyway?");
    EXPECT_EQ(q.buttons, (std::vector<std::string>{"Keep writing", "Quit"}));
    EXPECT_EQ(q.defaultButton, "Keep writing");
    EXPECT_EQ(q.cancelButton, "Keep writing");
    // A preparation blocks new jobs, and Cancel does not reach it.
    auto job = app.startJob();
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), "another task is still running");
    app.Cancel();
    // Going back to idle frees the slot even though no lease was released.
    AppTestPeer::setBusy(app, false);
    EXPECT_TRUE(app.startJob());
}
