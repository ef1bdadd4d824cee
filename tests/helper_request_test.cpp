// What the stick-writing helper accepts on its standard input, and the
// lines it answers with.
#include <gtest/gtest.h>

#include "stick/privileged/protocol.h"

using namespace vesk;

namespace {

// The name holds quotes and the image path holds a space, so encoding must escape both. The size
// is above 32 bits, so it must keep its full 64-bit value.
HelperRequest sample() {
    HelperRequest r;
    r.drive.ID = "sdb";
    r.drive.Name = "SanDisk \"Ultra\"";
    r.drive.Size = 15502147584;
    r.drive.Serial = "4C53";
    r.mode = "fresh";
    r.image = "/home/ann/Downloads/vesk local.iso";
    r.consent = "sdb|4C53|SanDisk \"Ultra\"|15502147584";
    r.loopDisks = true;
    return r;
}

} // namespace

TEST(HelperRequest, RoundTripsAsOneLine) {
    std::string text = encodeRequest(sample());
    // The first newline is the last character, so the encoded request is one line ending in
    // exactly one newline.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    auto back = parseRequest(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->drive.ID, "sdb");
    EXPECT_EQ(back->drive.Name, "SanDisk \"Ultra\"");
    EXPECT_EQ(back->drive.Serial, "4C53");
    EXPECT_EQ(back->drive.Size, 15502147584);
    EXPECT_EQ(back->mode, "fresh");
    EXPECT_EQ(back->image, "/home/ann/Downloads/vesk local.iso");
    // Compared with a new sample(), since each call builds the request afresh.
    EXPECT_EQ(back->consent, sample().consent);
    EXPECT_TRUE(back->loopDisks);
}

TEST(HelperRequest, RefusesAnythingButExactlyTheKnownFields) {
    // A drive object with exactly its four known fields, shared by the cases that change only
    // top-level fields.
    const std::string drive = R"({"id":"sdb","name":"S","serial":"","size":16000000000})";
    // Builds a request text from the drive followed by the top-level fields given.
    auto with = [&](const std::string& rest) { return "{\"drive\":" + drive + rest + "}"; };
    const std::string good = R"(,"mode":"update","image":"/i.iso","consent":"","loopDisks":false)";
    // The baseline passes, so each case below fails only because of the one thing it changes.
    ASSERT_TRUE(parseRequest(with(good)));
    // Each pair is an input and a piece of text its error must contain.
    const std::pair<std::string, std::string> cases[] = {
        {"", "not JSON"},
        {"[1]", "the request is not an object"},
        {with(R"(,"mode":"update","image":"/i.iso","consent":"")"), "no field loopDisks"},
        {with(good + R"(,"device":"/dev/sda")"), "unknown field device"},
        {with(R"(,"mode":1,"image":"/i.iso","consent":"","loopDisks":false)"), "field mode of the request"},
        {with(R"(,"mode":"update","image":"i.iso","consent":"","loopDisks":false)"), "not absolute"},
        {with(R"(,"mode":"update","image":"/i.iso","consent":"","loopDisks":"yes")"), "field loopDisks"},
        {R"({"drive":{"id":"sdb","name":"S","serial":""},"mode":"update","image":"/i","consent":"","loopDisks":false})",
         "the drive has no field size"},
        {R"({"drive":{"id":"sdb","name":"S","serial":"","size":1,"path":"/dev/sda"},"mode":"update","image":"/i",)"
         R"("consent":"","loopDisks":false})",
         "unknown field path in the drive"},
        {R"({"drive":{"id":"sdb","name":"S","serial":"","size":-5},"mode":"update","image":"/i","consent":"",)"
         R"("loopDisks":false})",
         "size is not a positive number"},
        {R"({"drive":{"id":"","name":"S","serial":"","size":5},"mode":"update","image":"/i","consent":"",)"
         R"("loopDisks":false})",
         "no identifier"},
        {with(good.substr(0, good.size()) + ",\"x\":\"" + std::string(kMaxHelperRequest, 'a') + "\""), "larger than"},
    };
    for (const auto& [text, want] : cases) {
        auto r = parseRequest(text);
        ASSERT_FALSE(r) << text.substr(0, 120);
        EXPECT_NE(r.error().message().find(want), std::string::npos)
            << r.error().message() << " for " << text.substr(0, 120);
        // Every refusal, whatever its cause, begins with the same "helper request: " prefix.
        EXPECT_TRUE(r.error().message().starts_with("helper request: ")) << r.error().message();
    }
}

TEST(HelperLines, CarryProgressLogsResultAndErrorsWithTheirKind) {
    // Every one of the six fields must survive the round trip unchanged.
    Progress p{1, 0.25, 0.1875, "live/filesystem.squashfs", 1 << 20, 3 << 20};
    auto line = parseLine(progressLine(p));
    ASSERT_TRUE(line && line->progress);
    EXPECT_EQ(*line->progress, p);

    // Quotes and a non-ASCII dash must come back byte for byte.
    line = parseLine(logLine("Erasing \"x\" \u2014 now"));
    ASSERT_TRUE(line && line->log);
    EXPECT_EQ(*line->log, "Erasing \"x\" \u2014 now");

    line = parseLine(resultLine(Result{false, "eject /dev/sdb: busy"}));
    ASSERT_TRUE(line && line->result);
    EXPECT_EQ(*line->result, (Result{false, "eject /dev/sdb: busy"}));

    // A cancellation wrapped in a message is still parsed as cancelled, so the kind travels in the
    // line itself and not only in the text.
    line = parseLine(errorLine(Error::wrap("writing a to the stick", Error::cancelled())));
    ASSERT_TRUE(line && line->error);
    EXPECT_TRUE(isCancelled(*line->error));
    line = parseLine(errorLine(Error("the selected drive is no longer connected")));
    ASSERT_TRUE(line && line->error);
    EXPECT_FALSE(isCancelled(*line->error));
    EXPECT_EQ(line->error->message(), "the selected drive is no longer connected");

    // Rejected: empty text, non-JSON, an array, a log that is not a string, two kinds in one line,
    // and an unknown key.
    for (const char* junk : {"", "not json", "[]", R"({"log":1})", R"({"log":"a","result":{}})", R"({"other":"x"})"})
        EXPECT_FALSE(parseLine(junk)) << junk;
}
