/*
 * Drives the history store, which keeps each entry in a folder named by its id, with a meta.json
 * and an optional audio file. Entries are added through the store or written into the folder by
 * hand, and listing, paging, usage, pruning and clearing are then compared with what is there. A
 * folder without a readable meta.json is no entry and is left alone, except that opening a store
 * removes it when it is old and has no meta.json at all. The last tests pin the JSON readers for
 * entries and keep settings to their exact error texts.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "apps/studio/src/stores/history.h"
#include "base/ids.h"
#include "platform/system/files.h"
#include "base/tests/temp_dir.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// GoogleTest builds a new fixture for each test, so folder and clock start over every time. A
// store made by store() reads its time from this object and must not outlive it.
class HistoryTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = fresh_test_dir(); }
    // A store whose clock reads `now_ms` and advances by `step_ms` on every read.
    History store(std::int64_t step_ms = 1) {
        // With a step of 0 the time stands still, so two adds ask for the same id and the handling
        // of clashes comes into play.
        return History(dir_, [this, step_ms] {
            auto t = system_clock::time_point{milliseconds(now_ms_)};
            now_ms_ += step_ms;
            return t;
        });
    }
    // Writes an item folder by hand, `bytes` of audio and created `created`.
    void put(const std::string& id, std::uint64_t created, std::uint64_t bytes) {
        Entry e;
        e.id = id;
        e.created = created;
        e.text = id;
        e.source = "read";
        e.file_name = bytes ? "a.m4a" : "";
        fs::create_directories(dir_ / id);
        if (bytes) {
            // ASSERT leaves only this helper; the test that called it goes on with the failure
            // recorded.
            ASSERT_TRUE(write_file(dir_ / id / "a.m4a", std::string(bytes, 'x')));
        }
        ASSERT_TRUE(write_file(dir_ / id / "meta.json", entry_pretty_json(e)));
    }
    // Dates a folder and everything in it `age` back.
    static void set_age(const fs::path& folder, std::chrono::seconds age) {
        auto then = fs::file_time_type::clock::now() - age;
        // One level deep: used on the whole store, this dates the item folders but not the files
        // inside them.
        for (const auto& f : fs::directory_iterator(folder)) fs::last_write_time(f.path(), then);
        fs::last_write_time(folder, then);
    }
    std::vector<std::string> planned(const History& h, HistoryLimits limits) {
        std::vector<std::string> ids;
        // Keeps the order of the plan, newest first, so the tests compare the order as well as the
        // choice.
        for (const auto& p : h.prune_plan(limits)) ids.push_back(p.id);
        return ids;
    }
    fs::path dir_;
    // Milliseconds. The whole seconds and the remaining thousandths form the id, so a first add
    // gives h1700000000-000.
    std::int64_t now_ms_ = 1'700'000'000'000;
};

TEST_F(HistoryTest, EntryJsonLayoutAndTolerance) {
    Entry e{"h1700000000-042",
            1700000000,
            "Hi \"there\"",
            1.5f,
            "Ada",
            1.0f,
            "read",
            "",
            "",
            "",
            false};
    // A float with a whole value is written with its decimal, 1.0 and not 1.
    EXPECT_EQ(
        entry_pretty_json(e),
        "{\n  \"id\": \"h1700000000-042\",\n  \"created\": 1700000000,\n"
        "  \"text\": \"Hi \\\"there\\\"\",\n  \"duration_secs\": 1.5,\n  \"voice_name\": \"Ada\",\n"
        "  \"speed\": 1.0,\n  \"source\": \"read\",\n  \"label\": \"\",\n  \"file_name\": \"\",\n"
        "  \"voice_id\": \"\",\n  \"conversation\": false\n}");
    // label, voice_id and conversation may be absent, whole numbers are fine for the float
    // members, and the unknown x is passed over. file_name may be empty but has to be there, as
    // the first bad row shows.
    auto minimal = read_entry_json(
        R"({"id":"h1-001","created":1,"text":"t","duration_secs":2,"voice_name":"v","speed":1,"source":"s","file_name":"","x":{}})");
    ASSERT_TRUE(minimal) << minimal.error().chain();
    EXPECT_EQ(minimal->label, "");
    EXPECT_FALSE(minimal->conversation);
    for (
        const char* bad :
        {R"({"id":"h","created":1,"text":"t","duration_secs":2,"voice_name":"v","speed":1,"source":"s"})",
         R"({"id":"h","created":1.5,"text":"t","duration_secs":2,"voice_name":"v","speed":1,"source":"s","file_name":""})",
         R"({"id":"h","created":"1","text":"t","duration_secs":2,"voice_name":"v","speed":1,"source":"s","file_name":""})"})
        EXPECT_FALSE(read_entry_json(bad)) << bad;
}

TEST_F(HistoryTest, AddWritesAudioThenMetaAndListsNewestFirst) {
    auto h = store(0);
    auto a = h.add("first", 1.0f, "Ada", 1.0f, "file", "", History::Audio{"a.m4a", "AUDIO"},
                   "v1-aaaa", false);
    ASSERT_TRUE(a) << a.error().chain();
    auto b = h.add("second", 2.0f, "Ada", 1.0f, "read", "", std::nullopt, "", true);
    ASSERT_TRUE(b);
    // Same millisecond: the second item steps to the next id instead of overwriting the first.
    EXPECT_EQ(a->id, "h1700000000-000");
    EXPECT_EQ(b->id, "h1700000000-001");
    auto list = h.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], *b);
    EXPECT_EQ(list[1], *a);
    EXPECT_EQ(*read_file(*h.audio_path(a->id)), "AUDIO");
    EXPECT_EQ(h.audio_path(b->id).error().message(), "this entry has no audio file");
    // The five bytes of "AUDIO" plus both records: usage counts meta.json as well as the sound.
    EXPECT_EQ(h.usage(), (std::pair<std::uint64_t, std::uint64_t>{
                             2, 5 + fs::file_size(dir_ / a->id / "meta.json") +
                                    fs::file_size(dir_ / b->id / "meta.json")}));
}

TEST_F(HistoryTest, IdsAndFileNamesAreCheckedBeforeAnyPath) {
    auto h = store();
    // The id becomes a folder name, so its form is checked first; a well-formed id without a
    // folder gets a different message.
    for (const char* bad : {"", "a/b", "..", "a b", "ä", "h1.2"})
        EXPECT_EQ(h.get(bad).error().message(), "bad history id") << bad;
    EXPECT_EQ(h.get("h1-000").error().message(), "not in history");
    EXPECT_FALSE(h.add("t", 1, "v", 1, "file", "", History::Audio{"../escape", "x"}, "", false));
    put("h1-000", 1, 0);
    auto meta = *read_file(dir_ / "h1-000" / "meta.json");
    auto pos = meta.find("\"file_name\": \"\"");
    // 15 is the length of the matched text, quotes included. The name in a record on disk is
    // checked like the one given to add: if it leads out of the folder, no path is returned.
    meta.replace(pos, 15, "\"file_name\": \"../../x\"");
    ASSERT_TRUE(write_file(dir_ / "h1-000" / "meta.json", meta));
    EXPECT_FALSE(h.audio_path("h1-000"));
}

TEST_F(HistoryTest, AudioPathStaysInTheFolderWhateverIdTheRecordNames) {
    auto h = store();
    fs::create_directories(dir_ / "h1-000");
    // No a.m4a is written here: audio_path builds the path from the id it was asked for and the
    // file name in the record, without requiring the sound to exist.
    ASSERT_TRUE(write_file(
        dir_ / "h1-000" / "meta.json",
        R"({"id":"../../x","created":1,"text":"t","duration_secs":1,"voice_name":"v","speed":1,)"
        R"("source":"file","file_name":"a.m4a"})"));
    auto path = h.audio_path("h1-000");
    ASSERT_TRUE(path) << path.error().chain();
    EXPECT_EQ(*path, dir_ / "h1-000" / "a.m4a");
}

TEST_F(HistoryTest, CreatedCarriesTheSecondsOfTheId) {
    // The last millisecond of a second, so stepping on by one carries into the seconds:
    // 1700000000-999 is followed by 1700000001-000.
    now_ms_ = 1'700'000'000'999;
    auto h = store(0);
    auto a = h.add("a", 1, "", 1, "read", "", std::nullopt, "", false);
    auto b = h.add("b", 1, "", 1, "read", "", std::nullopt, "", false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, "h1700000000-999");
    EXPECT_EQ(a->created, 1'700'000'000u);
    // The clash steps past millisecond 999 into the next second, and the date goes with it.
    EXPECT_EQ(b->id, "h1700000001-000");
    EXPECT_EQ(b->created, 1'700'000'001u);
    EXPECT_EQ(h.get(b->id)->created, 1'700'000'001u);
}

TEST_F(HistoryTest, OpeningRemovesOldHalfMadeFoldersOnly) {
    put("h1-000", 1, 10);
    fs::create_directories(dir_ / "h2-000");  // a crash after the audio, before meta.json
    ASSERT_TRUE(write_file(dir_ / "h2-000" / "a.m4a", "partial"));
    fs::create_directories(dir_ / "h3-000");  // an add in progress
    ASSERT_TRUE(write_file(dir_ / "h3-000" / "a.m4a", "partial"));
    fs::create_directories(dir_ / "h4-000");  // damaged, but not half-made
    ASSERT_TRUE(write_file(dir_ / "h4-000" / "meta.json", "{"));
    // The dates are set after the writes, which would make the folders young again.
    for (const char* old : {"h1-000", "h2-000", "h4-000"}) set_age(dir_ / old, hours(1));
    // A fresh file keeps its folder even when the folder itself is old.
    set_age(dir_ / "h3-000", hours(1));
    fs::last_write_time(dir_ / "h3-000" / "a.m4a", fs::file_time_type::clock::now());

    // Opening is what cleans up. h2 goes, being old and without meta.json; h4 is just as old but
    // stays because its meta.json exists, readable or not.
    auto h = store();
    EXPECT_FALSE(fs::exists(dir_ / "h2-000"));
    EXPECT_TRUE(fs::exists(dir_ / "h3-000" / "a.m4a"));
    EXPECT_TRUE(fs::exists(dir_ / "h4-000" / "meta.json"));
    ASSERT_EQ(h.list().size(), 1u);
    EXPECT_EQ(h.list()[0].id, "h1-000");
}

TEST_F(HistoryTest, HalfWrittenAndDamagedFoldersAreNeitherListedNorPrunedNorCleared) {
    put("h1700000000-001", 1700000000, 10);
    fs::create_directories(dir_ / "h1700000000-002");  // audio written, meta.json not yet
    ASSERT_TRUE(write_file(dir_ / "h1700000000-002" / "a.m4a", "partial"));
    fs::create_directories(dir_ / "h1700000000-003");
    ASSERT_TRUE(write_file(dir_ / "h1700000000-003" / "meta.json", "{\"id\": "));
    ASSERT_TRUE(write_file(dir_ / "stray.txt", "x"));
    // The folder without meta.json is only moments old, so opening the store leaves it in place.
    auto h = store();
    ASSERT_EQ(h.list().size(), 1u);
    EXPECT_EQ(h.usage().first, 1u);
    // A limit of one item meets one valid entry, so nothing is removed. If the broken folders
    // counted as items, the result would not be 0.
    EXPECT_EQ(h.set_limits({1, std::nullopt, std::nullopt}), 0u);
    ASSERT_TRUE(h.clear());
    EXPECT_TRUE(h.list().empty());
    EXPECT_TRUE(fs::exists(dir_ / "h1700000000-002"));
    EXPECT_TRUE(fs::exists(dir_ / "h1700000000-003"));
}

// A long history read page by page, each page after the last id of the one before, gives the
// whole list in its order; the first page is its newest entries. Damaged and half-written
// folders among them are skipped as the whole list skips them.
TEST_F(HistoryTest, PagesReadOneAfterAnotherGiveTheWholeList) {
    // The entries are 7 ms apart, so i / 143 equals the seconds in the id: entry 142 lies at 994
    // ms, still in second 0, and entry 143 at 1001 ms, in second 1.
    for (int i = 0; i < 600; ++i)
        put(make_record_id("h", system_clock::time_point{milliseconds(1'700'000'000'000 + 7 * i)}),
            1'700'000'000 + i / 143, 0);
    fs::create_directories(dir_ / "h1700000002-001");  // no meta.json
    // Its id is newer than that of every sound entry, so even the first page has to step over it.
    fs::create_directories(dir_ / "h1700000009-999");
    ASSERT_TRUE(write_file(dir_ / "h1700000009-999" / "meta.json", "{\"id\": "));
    const auto h = store();
    const auto whole = h.list();
    ASSERT_EQ(whole.size(), 600u);
    const auto newest = h.newest(60);
    EXPECT_TRUE(std::equal(newest.begin(), newest.end(), whole.begin(), whole.begin() + 60));
    EXPECT_EQ(newest.size(), 60u);
    // 7 leaves a last page of 5 and 599 one of 1. 60 and 600 divide the list evenly, so its end
    // shows only as an empty page, and 1000 takes everything at once.
    for (const std::size_t page : {7u, 60u, 599u, 600u, 1000u}) {
        std::vector<Entry> read;
        for (;;) {
            const auto next = read.empty() ? h.newest(page) : h.newest(page, read.back().id);
            read.insert(read.end(), next.begin(), next.end());
            if (next.size() < page) break;
        }
        EXPECT_TRUE(read == whole) << page << " a page: " << read.size() << " entries";
    }
}

TEST_F(HistoryTest, MissingFolderIsEmpty) {
    // An absent folder is not an error: reading gives nothing and clearing succeeds.
    History h(dir_ / "absent");
    EXPECT_TRUE(h.list().empty());
    EXPECT_EQ(h.usage(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(h.prune(), 0u);
    EXPECT_TRUE(h.clear());
}

TEST_F(HistoryTest, PrunePlanRules) {
    // Opened before the folders are written, so the plan has to take in entries that came after
    // the opening.
    auto h = store();
    put("h4-000", 4, 0);
    put("h3-000", 3, 0);
    put("h2-000", 2, 0);
    put("h1-000", 1, 0);
    // The limits are items, bytes and days in that order, and an empty one does not apply. Even a
    // limit of 0 items spares the newest entry.
    EXPECT_EQ(planned(h, {2, std::nullopt, std::nullopt}),
              (std::vector<std::string>{"h2-000", "h1-000"}));
    EXPECT_EQ(planned(h, {0, std::nullopt, std::nullopt}),
              (std::vector<std::string>{"h3-000", "h2-000", "h1-000"}));
    // keep_all switches off limits that would otherwise leave a single item, and zeros mean no
    // limit as well.
    EXPECT_TRUE(planned(h, HistoryLimits::from_keep({true, 1, 1, 1})).empty());
    EXPECT_TRUE(planned(h, HistoryLimits::from_keep({false, 0, 0, 0})).empty());
}

TEST_F(HistoryTest, SizeLimitCountsPlannedItems) {
    const std::uint64_t mb = 1'000'000;
    put("h3-000", 3, 60 * mb);
    put("h2-000", 2, 50 * mb);
    put("h1-000", 1, 10 * mb);
    auto h = store();
    // The first 60 MB fit into 100 and the next 50 make 110, so h2 is planned. h1 follows although
    // 60 + 10 would fit: planned items stay in the sum, which is 120 by then. The three records
    // have the same length, so three times one of them covers their share.
    auto limit = fs::file_size(dir_ / "h3-000" / "meta.json") * 3 + 100 * mb;
    EXPECT_EQ(planned(h, {std::nullopt, limit, std::nullopt}),
              (std::vector<std::string>{"h2-000", "h1-000"}));
    EXPECT_TRUE(planned(h, {std::nullopt, 1, std::nullopt}).size() == 2);  // newest always stays
}

TEST_F(HistoryTest, AgeLimitIsStrict) {
    std::uint64_t now = 1'700'000'000;
    // An unsigned difference between now and a later date would wrap to a huge age, so a future
    // date has to count as age 0.
    put("h3-000", now + 100, 0);     // in the future: age 0
    put("h2-000", now - 86'400, 0);  // exactly one day
    // One second over the day is enough: an age of 86,401 seconds is planned, 86,400 is not.
    put("h1-000", now - 86'401, 0);
    auto h = store(0);
    EXPECT_EQ(planned(h, {std::nullopt, std::nullopt, 1}), (std::vector<std::string>{"h1-000"}));
}

// The window lists the history on a worker thread while speech is being added to it: every
// listing holds whole entries only and every entry whose add had returned before it began.
TEST_F(HistoryTest, ListingWhileEntriesAreAddedSeesWholeEntriesAndLosesNone) {
    auto h = store(1);
    // No limits are set, so pruning cannot take away entries the loop below expects to stay.
    h.set_limits({});
    constexpr int kAdds = 300;
    const std::string audio(1000, 'a');
    std::atomic<int> added{0};
    std::thread writer([&] {
        for (int i = 0; i < kAdds; ++i) {
            auto e = h.add(std::string(2000, 'w') + std::to_string(i), 1.0f, "Ada", 1.0f, "read",
                           "", History::Audio{"a.m4a", audio}, "", false);
            ASSERT_TRUE(e) << e.error().chain();
            // Raised only after add has returned, which is the moment from which the entry must be
            // visible.
            added.store(i + 1);
        }
    });
    std::set<std::string> previous;
    int listings = 0;
    // Makes at least three listings even if the writer is done first.
    while (added.load() < kAdds || listings < 3) {
        // Read before the listing: an entry added between the two may appear in the list but is
        // not demanded.
        const int before = added.load();
        const auto list = h.list();
        const auto [count, bytes] = h.usage();
        ++listings;
        ASSERT_GE(list.size(), static_cast<std::size_t>(before));
        ASSERT_GE(count, static_cast<std::uint64_t>(before));
        // Each entry brings 1000 bytes of audio, so a smaller sum would mean that one was counted
        // before it was whole.
        EXPECT_GE(bytes, count * audio.size());
        std::set<std::string> ids;
        for (const Entry& e : list) {
            ASSERT_EQ(e.text.substr(0, 2000), std::string(2000, 'w')) << e.id;
            ASSERT_EQ(e.file_name, "a.m4a") << e.id;
            ids.insert(e.id);
        }
        // Nothing is pruned, so what one listing held the next holds too.
        ASSERT_TRUE(std::includes(ids.begin(), ids.end(), previous.begin(), previous.end()));
        previous = std::move(ids);
    }
    writer.join();
    EXPECT_EQ(h.list().size(), static_cast<std::size_t>(kAdds));
    EXPECT_EQ(h.usage().first, static_cast<std::uint64_t>(kAdds));
}

// The store keeps what it has read between calls. After each change below, made by the store or
// by hand, its list, pages, usage and prune plan are those of a store opened afresh on the same
// folder, which has read nothing yet.
TEST_F(HistoryTest, WhatTheStoreKeepsFollowsEveryChangeOfTheFolder) {
    // Entry i has i bytes of audio, so a mix-up of entries shows in the sizes; entry 0 has no
    // audio file.
    for (int i = 0; i < 40; ++i) put(fmt::format("h17000000{:02}-000", i), 1'700'000'000 + i, i);
    // A folder that had not changed for an hour when it was first read.
    set_age(dir_, hours(2));
    // A day and 20 s after the first entry: the age limit plans the 20 oldest.
    const Clock clock = [] { return system_clock::time_point{seconds(1'700'086'420)}; };
    History h(dir_, clock);
    // The adds must not prune anything; only the steps below that set a limit do, and they check
    // the number removed.
    h.set_limits({});
    const HistoryLimits limits{30, 1'000'000, 1};
    // The ids of a list or a plan, the plan's with their bytes.
    auto ids = [](const auto& list) {
        std::string out;
        for (const auto& e : list) {
            out += e.id + " ";
            // Only the items of a plan have bytes; for entries this branch is left out when the
            // lambda is instantiated.
            if constexpr (requires { e.bytes; }) out += std::to_string(e.bytes) + " ";
        }
        return out;
    };
    auto same_as_fresh = [&](const std::string& after) {
        // Opened anew at each step on the same folder and clock, so it knows only what the disk
        // says.
        History fresh(dir_, clock);
        const auto list = h.list(), fresh_list = fresh.list();
        EXPECT_TRUE(list == fresh_list) << after << ": " << ids(list) << "\n" << ids(fresh_list);
        EXPECT_EQ(h.usage(), fresh.usage()) << after;
        EXPECT_EQ(ids(h.prune_plan(limits)), ids(fresh.prune_plan(limits))) << after;
        // The id marks a place in the order and need not exist: the prune to 20 items removes this
        // entry, and both stores still have to agree on the page after it.
        const auto page = h.newest(5, "h1700000020-000");
        EXPECT_TRUE(page == fresh.newest(5, "h1700000020-000")) << after << ": " << ids(page);
        // The page's text, partly from what the store keeps, is the records' as read afresh.
        auto text = [](const std::vector<Entry>& entries) {
            std::string out = "[";
            for (const Entry& e : entries)
                out += (out.size() > 1 ? "," : "") + entry_compact_json(e);
            return out + "]";
        };
        EXPECT_EQ(h.newest_json(7), text(fresh.newest(7))) << after;
        // SIZE_MAX asks for more entries than there can be, which gives the whole list.
        EXPECT_EQ(h.newest_json(SIZE_MAX), text(fresh_list)) << after;
    };
    same_as_fresh("the first reading");
    // The steps build on one another, so their order matters. The half-made folder outlives the
    // fresh stores opened in between because it is new, and a later step completes it.
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"an entry removed by hand", [&] { fs::remove_all(dir_ / "h1700000007-000"); }},
        {"an entry written by hand", [&] { put("h1700000050-000", 1'700'000'050, 77); }},
        {"an add with audio",
         [&] {
             ASSERT_TRUE(h.add("new", 1, "Ada", 1, "file", "", History::Audio{"a.m4a", "12345"}, "",
                               false));
         }},
        {"an add without audio",
         [&] { ASSERT_TRUE(h.add("new", 1, "Ada", 1, "read", "", std::nullopt, "", false)); }},
        {"a half-made folder", [&] { fs::create_directories(dir_ / "h1700000060-000"); }},
        {"the half-made folder completed", [&] { put("h1700000060-000", 1'700'000'060, 3); }},
        {"a record damaged before it was read",
         [&] {
             put("h1700000061-000", 1'700'000'061, 3);
             ASSERT_TRUE(write_file(dir_ / "h1700000061-000" / "meta.json", "{"));
         }},
        {"the removal of the newest entry by hand",
         [&] { fs::remove_all(dir_ / h.newest(1).at(0).id); }},
        {"a prune by the item limit",
         [&] {
             // Of 40 entries one was removed, one written by hand, two added, one completed and
             // the newest removed, which makes 42; a limit of 20 takes 22. The damaged record does
             // not count. The next step takes 19 of the 20 left.
             EXPECT_EQ(h.set_limits({20, {}, {}}), 22u);
         }},
        {"a prune of all but the newest",
         [&] {
             EXPECT_EQ(h.set_limits({1, {}, {}}), 19u);
         }},
        {"a clear", [&] { ASSERT_TRUE(h.clear()); }},
        {"the folder removed", [&] { fs::remove_all(dir_); }},
        {"an add into a new folder",
         [&] { ASSERT_TRUE(h.add("again", 1, "Ada", 1, "read", "", std::nullopt, "", false)); }},
    };
    // Each change is also seen when the folder's time of change is long past, as it is once the
    // change is older than a tick of the coarsest clock.
    auto then = fs::file_time_type::clock::now() - hours(1);
    for (const auto& c : changes) {
        c.change();
        std::error_code ec;
        // Each step gets a time one second after the last, still about an hour back. The form with
        // an error code keeps the step that removes the folder from throwing here.
        fs::last_write_time(dir_, then += seconds(1), ec);
        same_as_fresh(c.what);
    }
}

// Two changes of the folder's names within one tick of the file system's clock leave it the same
// time of change. The store, which read the folder in between, still sees the second: a stamp
// too recent to tell them apart does not stand for the names it was read with.
TEST_F(HistoryTest, AChangeInTheSameTickAsTheReadingIsSeen) {
    put("h1-000", 1, 5);
    put("h2-000", 2, 5);
    auto h = store();
    h.set_limits({});
    const auto stamp = fs::last_write_time(dir_);
    // Makes the store read the folder while both entries are there, so that it holds something the
    // removal below turns stale.
    ASSERT_EQ(h.usage(), History(dir_).usage());
    fs::remove_all(dir_ / "h2-000");
    fs::last_write_time(dir_, stamp);
    EXPECT_EQ(h.usage(), History(dir_).usage());
    ASSERT_EQ(h.list().size(), 1u);
    EXPECT_EQ(h.list()[0].id, "h1-000");
}

TEST(HistoryRecord, EveryMemberRoundTripsByteForByte) {
    // 2.5 and 0.75 are exact in binary, so they come back as the same digits.
    const Entry e{"h5-001", 5, "t\xC3\xA9", 2.5f, "Ada", 0.75f, "clip", "L", "a.m4a", "v1-x", true};
    const std::string compact =
        "{\"id\":\"h5-001\",\"created\":5,\"text\":\"t\xC3\xA9\",\"duration_secs\":2.5,"
        "\"voice_name\":\"Ada\",\"speed\":0.75,\"source\":\"clip\",\"label\":\"L\","
        "\"file_name\":\"a.m4a\",\"voice_id\":\"v1-x\",\"conversation\":true}";
    EXPECT_EQ(entry_compact_json(e), compact);
    auto back = read_entry_json(compact);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, e);
    auto positional =
        read_entry_json(R"(["h5-001",5,"t\u00e9",2.5,"Ada",0.75,"clip","L","a.m4a","v1-x",true])");
    ASSERT_TRUE(positional) << positional.error().chain();
    EXPECT_EQ(*positional, e);
    EXPECT_EQ(*read_entry_json(entry_pretty_json(e)), e);
}

TEST(HistoryRecord, RefusesTheFirstFaultWithItsText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Members are taken in their order, each looked up and checked before the next, so a wrong
    // created is reported although later members are absent. Seven elements fail at file_name, the
    // ninth, because label, the eighth, may be left out. With twelve the length is refused before
    // the string in the place of the boolean matters.
    const Case cases[] = {
        {R"("x")", "invalid type: string, expected struct Entry"},
        {R"(["h",1,"t",2,"v",1,"s"])", "missing field `file_name`"},
        {R"(["h",1,"t",2,"v",1,"s","","",""," ",false])",
         "invalid length 12, expected at most 11 elements"},
        {R"({"created":1.5,"text":"t"})", "missing field `id`"},
        {R"({"id":"h","created":1.5,"text":"t"})",
         "invalid type for `created`: number, expected an unsigned integer"},
        {R"({"id":"h","created":1,"duration_secs":2})", "missing field `text`"},
        {R"({"id":"h","created":1,"text":"t","duration_secs":2,"voice_name":"v","speed":1,)"
         R"("source":"s","label":null,"file_name":""})",
         "invalid type for `label`: null, expected a string"},
        {R"({"id":"h","created":1,"text":"t","duration_secs":2,"voice_name":"v","speed":1,)"
         R"("source":"s","file_name":"","conversation":0})",
         "invalid type for `conversation`: number, expected a boolean"},
        {R"({"id":"h","id":"h","created":1})", "duplicate field `id`"},
    };
    for (const auto& c : cases) {
        auto r = read_entry_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

TEST(HistoryKeep, ReadersAnswerExactly) {
    struct Case {
        const char* text;
        bool seq;
        const char* error;  // the whole chain; empty when it reads as `want`
        HistoryKeep want;
    };
    // The object reader takes members in any order and skips unknown ones, but 2.0 is no integer
    // for it and 4294967295 is the largest value. The array reader wants exactly four elements and
    // checks their number first. Neither accepts the other's form.
    const Case cases[] = {
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6, "max_days": 7})",
         false,
         "",
         {false, 5, 6, 7}},
        {R"({"max_days": 7, "x": null, "max_mb": 6, "max_items": 5, "keep_all": true})",
         false,
         "",
         {true, 5, 6, 7}},
        {R"({"keep_all": false, "max_items": 0, "max_mb": 4294967295, "max_days": 0})",
         false,
         "",
         {false, 0, 4294967295u, 0}},
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6})",
         false,
         "missing field `max_days`",
         {}},
        {R"({"max_items": "x"})", false, "missing field `keep_all`", {}},
        {R"({"keep_all": true, "max_items": "x"})",
         false,
         "invalid type for `max_items`: string, expected an unsigned integer",
         {}},
        {R"({"keep_all": 0})",
         false,
         "invalid type for `keep_all`: number, expected a boolean",
         {}},
        {R"({"keep_all": true, "max_items": -5, "max_mb": 6, "max_days": 7})",
         false,
         "invalid value for `max_items`: -5, expected an unsigned integer",
         {}},
        {R"({"keep_all": true, "max_items": 2.0, "max_mb": 6, "max_days": 7})",
         false,
         "invalid type for `max_items`: number, expected an unsigned integer",
         {}},
        {R"({"keep_all": true, "max_items": 4294967296, "max_mb": 6, "max_days": 7})",
         false,
         "invalid value for `max_items`: 4294967296, expected a 32-bit unsigned integer",
         {}},
        {R"({"keep_all": true, "max_items": 1, "max_mb": 6, "max_days": null})",
         false,
         "invalid type for `max_days`: null, expected an unsigned integer",
         {}},
        {R"({"keep_all": true, "keep_all": true})", false, "duplicate field `keep_all`", {}},
        {R"([false, 5, 6, 7])", false, "invalid type: array, expected struct HistoryKeep", {}},
        {"null", false, "invalid type: null, expected struct HistoryKeep", {}},

        {R"([false, 5, 6, 7])", true, "", {false, 5, 6, 7}},
        {R"([true, 0, 0, 4294967295])", true, "", {true, 0, 0, 4294967295u}},
        {R"([false, 5, 6])",
         true,
         "invalid length 3, expected struct HistoryKeep with 4 elements",
         {}},
        {R"([false, 5, 6, 7, 8])",
         true,
         "invalid length 5, expected struct HistoryKeep with 4 elements",
         {}},
        {"[]", true, "invalid length 0, expected struct HistoryKeep with 4 elements", {}},
        {R"([1, 5, 6, 7])", true, "invalid type for `keep_all`: number, expected a boolean", {}},
        {R"([false, 5, 6, -7])",
         true,
         "invalid value for `max_days`: -7, expected an unsigned integer",
         {}},
        {R"({"keep_all": false, "max_items": 5, "max_mb": 6, "max_days": 7})",
         true,
         "invalid type: object, expected struct HistoryKeep",
         {}},
        {"7", true, "invalid type: number, expected struct HistoryKeep", {}},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text;
        auto k = c.seq ? read_history_keep_seq(*v) : read_history_keep(*v);
        if (*c.error == 0) {
            ASSERT_TRUE(k) << c.text << ": " << k.error().chain();
            EXPECT_EQ(*k, c.want) << c.text;
        } else {
            ASSERT_FALSE(k) << c.text;
            EXPECT_EQ(k.error().chain(), c.error) << c.text;
        }
    }
}

TEST(HistoryKeep, LimitsFromKeep) {
    EXPECT_EQ(HistoryLimits::from_keep({false, 0, 0, 0}), HistoryLimits{});
    EXPECT_EQ(HistoryLimits::from_keep({true, 50, 10, 7}), HistoryLimits{});
    // A megabyte is taken as 1048576 bytes here, so 10 of them become 10,485,760.
    HistoryLimits want{50, 10u * 1048576u, 7};
    EXPECT_EQ(HistoryLimits::from_keep({false, 50, 10, 7}), want);
    // The largest 32-bit value times 1048576 needs more than 32 bits, so the product has to be
    // formed in 64. A zero beside it sets no limit of its own.
    EXPECT_EQ(HistoryLimits::from_keep({false, 0, 4294967295u, 0}).max_bytes,
              std::optional<std::uint64_t>(4503599626321920ull));
}

}  // namespace
}  // namespace quenlo
