/*
 * Checks how finished readings become history entries and when the user interface is told about
 * it. A report goes either straight to the writing function or through a channel to the writer
 * loop, which runs here on the test's own thread until its senders are gone. A recording sink
 * collects the events, and a store on a test folder with a scripted clock makes ages and order
 * predictable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/studio/src/state/history_writer.h"
#include "platform/system/files.h"
#include "base/tests/temp_dir.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Joins name and payload with a colon, so one string comparison covers both.
class RecordingSink final : public EventSink {
  public:
    void emit(std::string_view event, std::string_view payload) override {
        events.push_back(std::string(event) + ":" + std::string(payload));
    }
    std::vector<std::string> events;
};

ReadReport report(std::string meta, std::string text, float secs, bool completed) {
    ReadReport r;
    r.meta = std::move(meta);
    r.text = std::move(text);
    r.secs = secs;
    r.completed = completed;
    return r;
}

class HistoryWriterTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = fresh_test_dir(); }
    // A store whose clock reads `now_ms` and advances by one millisecond on every read.
    History store() {
        // The clock reads the fixture's counter through this, so a test can age the entries by
        // raising now_ms_ after the store was made.
        return History(dir_, [this] {
            auto t = system_clock::time_point{milliseconds(now_ms_)};
            now_ms_ += 1;
            return t;
        });
    }
    fs::path dir_;
    std::int64_t now_ms_ = 1'700'000'000'000;
};

TEST_F(HistoryWriterTest, WriterTurnsReportsIntoEntries) {
    auto h = store();
    RecordingSink sink;
    struct Case {
        const char* meta;
        const char* text;
        float secs;
        bool completed;
        bool stored;
        const char* want_text;
        const char* want_label;
    };
    // A plain read is kept from 1 second on: 0.99 is dropped and 1.0 stored, while a selection
    // stays even at 0.2. The full text from the meta is used only when the reading completed;
    // otherwise the spoken part is stored, trimmed and with an ellipsis. Meta that isn't JSON
    // gives the agent label, but an empty label that was given stays empty.
    const Case cases[] = {
        {R"({"source":"read"})", "a", 0.99f, true, false, "", ""},
        {R"({"source":"read"})", "b", 1.0f, true, true, "b…", ""},
        {R"({"source":"selection"})", "c", 0.2f, true, true, "c…", ""},
        {R"({"source":"read","text":"whole"})", "part", 2, true, true, "whole", ""},
        {R"({"source":"read","text":"whole"})", "part ", 2, false, true, "part…", ""},
        {"not json", "d", 0.1f, true, true, "d…", "AI agent"},
        {R"({"source":"agent","label":""})", "e", 1, true, true, "e…", ""},
    };
    for (const auto& c : cases) {
        ReadReport r = report(c.meta, c.text, c.secs, c.completed);
        EXPECT_EQ(write_history_report(r, h, 1.25f, sink), c.stored) << c.meta << c.text;
        // A dropped report added nothing, and after the first row the list is still empty, so
        // front() must not be reached.
        if (!c.stored) continue;
        auto newest = h.list().front();
        EXPECT_EQ(newest.text, c.want_text) << c.meta;
        EXPECT_EQ(newest.label, c.want_label) << c.meta;
        EXPECT_EQ(newest.speed, 1.25f);
        EXPECT_EQ(newest.file_name, "");
    }
    // Seven rows with one dropped leave six events, one for each stored entry.
    EXPECT_EQ(sink.events.size(), 6u);
    ReadReport conv = report(
        R"({"source":"read","conversation":"true","voice":"Ada","voice_id":"v1-a"})", "x", 2, true);
    ASSERT_TRUE(write_history_report(conv, h, 1, sink));
    // The string "true" is not the boolean, so the flag stays false, while the voice name beside
    // it is still read.
    EXPECT_FALSE(h.list().front().conversation);
    EXPECT_EQ(h.list().front().voice_name, "Ada");
}

TEST_F(HistoryWriterTest, WriterThreadEndsWhenSendersAreGoneAndTickEmitsOnlyOnRemoval) {
    auto h = store();
    RecordingSink sink;
    auto [tx, rx] = make_channel<std::optional<ReadReport>>();
    // An empty message adds no entry and doesn't stop the loop, as the report after it is still
    // written.
    tx.send(std::nullopt);
    tx.send(report(R"({"source":"file"})", "one", 3, true));
    // Assigning an empty sender drops the only real one. Without this the call below would wait
    // for more messages and never return.
    tx = Sender<std::optional<ReadReport>>();
    history_writer(
        std::move(rx), h, [] { return 1.0f; }, sink);
    EXPECT_EQ(h.list().size(), 1u);
    sink.events.clear();
    history_tick(h, sink);
    EXPECT_TRUE(sink.events.empty());
    h.add("two", 1, "", 1, "read", "", std::nullopt, "", false);
    h.add("three", 1, "", 1, "read", "", std::nullopt, "", false);
    // Setting the limits removes nothing yet, since all three entries are only milliseconds old.
    EXPECT_EQ(h.set_limits({std::nullopt, std::nullopt, 1}), 0u);
    // Two days later the two older items are over the age limit; the newest always stays.
    now_ms_ += 2 * 86'400'000;
    history_tick(h, sink);
    // Two entries go in one tick, but only one event is sent.
    EXPECT_EQ(sink.events, std::vector<std::string>{"history-changed:null"});
    EXPECT_EQ(h.list().size(), 1u);
}

TEST_F(HistoryWriterTest, FailedAddGivesOneStderrLineWithTheWholeErrorAndNoEvent) {
    // A plain file where the history folder should be: no entry can be written.
    ASSERT_TRUE(write_file(dir_ / "history", "not a folder"));
    History h(dir_ / "history", [] { return system_clock::time_point{seconds(1'700'000'000)}; });
    // A direct add supplies the error text to expect. The clock stands still here, so a later add
    // sees the same time.
    auto want = h.add("t", 1, "", 1, "read", "", std::nullopt, "", false);
    ASSERT_FALSE(want);
    RecordingSink sink;
    auto [tx, rx] = make_channel<std::optional<ReadReport>>();
    tx.send(report(R"({"source":"read","text":"whole"})", "whole", 2, true));
    tx = Sender<std::optional<ReadReport>>();
    // Capturing must start before the loop runs, or its line would go to the real stderr.
    testing::internal::CaptureStderr();
    history_writer(
        std::move(rx), h, [] { return 1.0f; }, sink);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "history: " + want.error().chain() + "\n");
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(fs::is_regular_file(dir_ / "history"));
}

}  // namespace
}  // namespace quenlo
