#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "apps/studio/src/stores/library.h"
#include "platform/system/files.h"
#include "base/tests/temp_dir.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class LibraryTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fresh_test_dir();
        fs::create_directories(root_ / "files");
    }
    Library store() {
        return Library(root_ / "library",
                       [this] { return system_clock::time_point{milliseconds(now_ms_)}; });
    }
    fs::path file(const std::string& name, const std::string& content) {
        auto p = root_ / "files" / name;
        EXPECT_TRUE(write_file(p, content));
        return p;
    }
    // Dates a folder and everything in it `age` back.
    static void set_age(const fs::path& folder, std::chrono::seconds age) {
        auto then = fs::file_time_type::clock::now() - age;
        for (const auto& f : fs::directory_iterator(folder)) fs::last_write_time(f.path(), then);
        fs::last_write_time(folder, then);
    }
    static Book book(std::string title, std::vector<Chapter> chapters) {
        return Book{std::move(title), "", std::move(chapters)};
    }
    fs::path root_;
    std::int64_t now_ms_ = 1'700'000'000'000;
};

TEST(ChapterMetas, OffsetsInBytesUnitsAndCharacters) {
    std::vector<Chapter> chapters = {{"", "Intro"}, {"", "Chapter two"}};
    std::string text = "Intro\n\nChapter two";
    auto metas = chapter_metas(chapters, {0, 7}, text);
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0], (ChapterMeta{"", 0, 0, 7}));
    EXPECT_EQ(metas[1], (ChapterMeta{"", 7, 7, 11}));

    std::string emoji = "\xF0\x9F\x98\x80\n\nNext e\xCC\x81";
    auto m2 = chapter_metas({{"", "x"}, {"Two", "y"}}, {0, 6}, emoji);
    EXPECT_EQ(m2[0].chars, 3u);
    EXPECT_EQ(m2[1].start, 6u);
    EXPECT_EQ(m2[1].start16, 4u);
    EXPECT_EQ(m2[1].chars, 7u);  // the combining mark counts as a character of its own
    EXPECT_EQ(chapter_metas({{"", "x"}}, {0, 3}, "abcdef").size(), 1u);
}

TEST_F(LibraryTest, AddStoresTextBeforeMetaAndReusesTheSameFile) {
    auto lib = store();
    auto path = file("a.txt", "hello");
    auto first = lib.add(path, book("A", {{"One", "First text."}, {"Two", "More."}}));
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->chapters.size(), 2u);
    EXPECT_EQ(*lib.text(first->id), "One.\n\nFirst text.\n\nTwo.\n\nMore.");
    first->position = 4;
    first->finished = true;
    ASSERT_TRUE(lib.write_meta(*first));

    now_ms_ += 5000;
    auto again = lib.add(path, book("ignored", {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->opened, first->opened + 5);
    EXPECT_EQ(again->position, 4u);
    EXPECT_TRUE(again->finished);
    EXPECT_EQ(lib.list().size(), 1u);

    // Another path text for the same file, or the file changed, makes a second document.
    ASSERT_TRUE(write_file(path, "hello, changed"));
    auto changed = lib.add(path, book("A", {{"", "New."}}));
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->id, first->id);
    EXPECT_EQ(lib.list().size(), 2u);
}

TEST_F(LibraryTest, SameMillisecondGetsTheNextId) {
    auto lib = store();
    auto a = lib.add(file("a.txt", "a"), book("A", {{"", "a"}}));
    auto b = lib.add(file("b.txt", "b"), book("B", {{"", "b"}}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, "d1700000000-000");
    EXPECT_EQ(b->id, "d1700000000-001");
    EXPECT_EQ(*lib.text(a->id), "a");
}

TEST_F(LibraryTest, DatesCarryTheSecondsOfTheId) {
    now_ms_ = 1'700'000'000'999;
    auto lib = store();
    auto a = lib.add(file("a.txt", "a"), book("A", {{"", "a"}}));
    auto b = lib.add(file("b.txt", "b"), book("B", {{"", "b"}}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, "d1700000000-999");
    EXPECT_EQ(a->added, 1'700'000'000u);
    // The clash steps past millisecond 999 into the next second, and the dates go with it.
    EXPECT_EQ(b->id, "d1700000001-000");
    EXPECT_EQ(b->added, 1'700'000'001u);
    EXPECT_EQ(b->opened, 1'700'000'001u);
    EXPECT_EQ(lib.get(b->id)->added, 1'700'000'001u);
}

TEST_F(LibraryTest, OpeningRemovesOldHalfMadeFoldersOnly) {
    auto old_lib = store();
    auto kept = old_lib.add(file("a.txt", "a"), book("A", {{"", "a"}}));
    ASSERT_TRUE(kept);
    auto dir = old_lib.dir();
    fs::create_directories(dir / "d1-000");  // a crash after text.txt, before meta.json
    ASSERT_TRUE(write_file(dir / "d1-000" / "text.txt", "half"));
    fs::create_directories(dir / "d2-000");  // an add in progress
    ASSERT_TRUE(write_file(dir / "d2-000" / "text.txt", "half"));
    for (const auto& folder : {dir / "d1-000", dir / "d2-000", dir / kept->id})
        set_age(folder, hours(1));
    fs::last_write_time(dir / "d2-000" / "text.txt", fs::file_time_type::clock::now());

    auto lib = store();
    EXPECT_FALSE(fs::exists(dir / "d1-000"));
    EXPECT_TRUE(fs::exists(dir / "d2-000" / "text.txt"));
    ASSERT_EQ(lib.list().size(), 1u);
    EXPECT_EQ(*lib.text(kept->id), "a");
}

TEST_F(LibraryTest, TheHundredAndFirstTrimsTheOldest) {
    auto lib = store();
    std::string first_id;
    for (int i = 0; i < 101; ++i) {
        auto d = lib.add(file("f" + std::to_string(i), std::to_string(i)), book("B", {{"", "x"}}));
        ASSERT_TRUE(d);
        if (i == 0) first_id = d->id;
        if (i % 2 == 1) now_ms_ += 1000;  // pairs share a second: the smaller id goes first
    }
    auto list = lib.list();
    EXPECT_EQ(list.size(), 100u);
    EXPECT_FALSE(lib.get(first_id));
}

// Trimming goes by the time a document was last opened, not by when it was first stored: the
// documents added first and opened again since (from the library, or by adding the same file
// again) stay, and the one opened longest ago goes.
TEST_F(LibraryTest, TrimRemovesTheDocumentOpenedLongestAgoNotTheOneAddedFirst) {
    auto lib = store();
    std::vector<std::string> ids;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < Library::kMaxDocuments; ++i) {
        files.push_back(file("f" + std::to_string(i), std::to_string(i)));
        auto d = lib.add(files.back(), book("B", {{"", "x"}}));
        ASSERT_TRUE(d) << d.error().chain();
        ids.push_back(d->id);
        now_ms_ += 1000;
    }
    ASSERT_EQ(lib.list().size(), Library::kMaxDocuments);
    // The first three added are opened again, each a second after the other.
    ASSERT_TRUE(lib.touch(ids[0]));
    now_ms_ += 1000;
    auto again = lib.add(files[1], book("Unused", {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, ids[1]);
    now_ms_ += 1000;
    ASSERT_TRUE(lib.touch(ids[2]));
    now_ms_ += 1000;
    // Renewing adds no document and trims nothing.
    ASSERT_EQ(lib.list().size(), Library::kMaxDocuments);

    auto newest = lib.add(file("new", "new"), book("N", {{"", "x"}}));
    ASSERT_TRUE(newest);
    const auto listed = lib.list();
    ASSERT_EQ(listed.size(), Library::kMaxDocuments);
    EXPECT_EQ(listed.front().id, newest->id);
    for (std::size_t i : {0u, 1u, 2u}) EXPECT_TRUE(lib.get(ids[i])) << "added " << i;
    // The fourth added was opened longest ago.
    EXPECT_FALSE(lib.get(ids[3]));
    EXPECT_FALSE(fs::exists(lib.dir() / ids[3]));
    now_ms_ += 1000;
    ASSERT_TRUE(lib.add(file("newer", "newer"), book("N", {{"", "x"}})));
    EXPECT_FALSE(lib.get(ids[4]));
    EXPECT_TRUE(lib.get(ids[0]));
}

// What a trim killed while removing a folder leaves behind (meta.json gone first, the rest of the
// folder still there in part or whole): such a folder is no document. The next list leaves it
// out, the next trim neither counts it nor touches it, and a later start of the store sweeps it
// away once it is old enough not to be an add in progress.
TEST_F(LibraryTest, AFolderATrimLeftWithoutItsRecordIsNeitherListedNorCountedAndIsSweptLater) {
    auto lib = store();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < Library::kMaxDocuments; ++i) {
        auto d = lib.add(file("f" + std::to_string(i), std::to_string(i)), book("B", {{"", "x"}}));
        ASSERT_TRUE(d) << d.error().chain();
        ids.push_back(d->id);
        now_ms_ += 1000;
    }
    const fs::path dir = lib.dir();
    // The states a kill between removing meta.json and the folder can leave.
    struct Left {
        std::string id;
        std::vector<std::string> files;
    };
    const std::vector<Left> left = {
        {"d1000000000-000", {"text.txt"}},              // killed right after meta.json went
        {"d1000000001-000", {}},                        // killed once the files had gone
        {"d1000000002-000", {"text.txt", "meta.tmp"}},  // a record replaced and then removed
    };
    for (const Left& l : left) {
        fs::create_directories(dir / l.id);
        for (const auto& f : l.files) ASSERT_TRUE(write_file(dir / l.id / f, "left"));
    }
    const auto listed_ids = [&] {
        std::vector<std::string> out;
        for (const Doc& d : lib.list()) out.push_back(d.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed_ids(), expected);

    // A trim with the library at its limit removes nothing: the folders are not documents.
    lib.trim();
    EXPECT_EQ(listed_ids(), expected);
    for (const Left& l : left) {
        EXPECT_TRUE(fs::exists(dir / l.id)) << l.id;
        for (const auto& f : l.files) EXPECT_TRUE(fs::exists(dir / l.id / f)) << l.id << "/" << f;
    }
    // One more document trims exactly one: the one opened longest ago.
    auto newest = lib.add(file("new", "new"), book("N", {{"", "x"}}));
    ASSERT_TRUE(newest);
    EXPECT_EQ(lib.list().size(), Library::kMaxDocuments);
    EXPECT_FALSE(fs::exists(dir / ids[0]));
    EXPECT_TRUE(lib.get(ids[1]));
    for (const Left& l : left) EXPECT_TRUE(fs::exists(dir / l.id)) << l.id;

    // A fresh start sweeps them once they are old; the documents stay whole.
    for (const Left& l : left) set_age(dir / l.id, hours(1));
    auto reopened = store();
    for (const Left& l : left) EXPECT_FALSE(fs::exists(dir / l.id)) << l.id;
    ASSERT_EQ(reopened.list().size(), Library::kMaxDocuments);
    for (const Doc& d : reopened.list()) EXPECT_TRUE(reopened.text(d.id)) << d.id;
}

// A trim killed at any moment (kill -9: no handler runs) leaves every document that the library
// still lists readable, text and all. A child process trims a library holding many documents
// past the limit and is killed at a random moment of the trim, round after round.
TEST_F(LibraryTest, ATrimKilledAtAnyMomentLeavesEveryListedDocumentReadable) {
    constexpr int kRounds = 40;
    constexpr int kSurplus = 120;
    const fs::path dir = root_ / "library";
    fs::create_directories(dir);
    int next = 0;
    const Library lib = store();
    // Tops the library up to the limit and `kSurplus` more, written as an add leaves them.
    const auto top_up = [&] {
        std::size_t have = lib.list().size();
        for (std::size_t i = have; i < Library::kMaxDocuments + kSurplus; ++i, ++next) {
            Doc d;
            d.id = make_record_id("d", system_clock::time_point{seconds(1'600'000'000 + next)});
            d.title = "Document " + std::to_string(next);
            d.source = "/nowhere/" + std::to_string(next) + ".txt";
            d.added = d.opened = 1'600'000'000ull + static_cast<std::uint64_t>(next);
            const std::string text = "The text of document " + std::to_string(next) + ".";
            d.len16 = d.chars = text.size();
            d.chapters = {{"", 0, 0, text.size()}};
            ASSERT_TRUE(fs::create_directory(dir / d.id));
            ASSERT_TRUE(write_file(dir / d.id / "text.txt", text));
            // The record through its temporary name, as write_meta puts it (without its syncs).
            ASSERT_TRUE(write_file(dir / d.id / "meta.tmp", doc_pretty_json(d)));
            fs::rename(dir / d.id / "meta.tmp", dir / d.id / "meta.json");
        }
    };
    // Runs one trim in a child process and kills it `after` its trim began (never, when
    // negative); gives how long a trim that ended by itself ran, or nothing when the kill ended
    // it. The moments count from the child's word that it begins, so that the time a busy machine
    // takes to fork and schedule the child is no part of them.
    const auto trim_in_child = [&](microseconds after) {
        int begun[2];
        EXPECT_EQ(pipe(begun), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(begun[0]);
            const char word = 'b';
            (void)!write(begun[1], &word, 1);
            lib.trim();
            _exit(0);
        }
        close(begun[1]);
        char word = 0;
        EXPECT_EQ(read(begun[0], &word, 1), 1);
        const auto start = steady_clock::now();
        close(begun[0]);
        if (after.count() >= 0) {
            std::this_thread::sleep_for(after);
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const auto ran = duration_cast<microseconds>(steady_clock::now() - start);
        return WIFSIGNALED(status) ? std::nullopt : std::optional(ran);
    };

    // The kills fall within the shortest whole trim seen so far, a round that ended before its
    // kill included: a kill then falls inside a trim however the machine's pace changes.
    top_up();
    auto first = trim_in_child(microseconds(-1));
    ASSERT_TRUE(first);
    microseconds whole = *first;
    ASSERT_EQ(lib.list().size(), Library::kMaxDocuments);
    std::mt19937 random(7);
    int unreadable = 0, cut_short = 0;
    for (int round = 0; round < kRounds; ++round) {
        top_up();
        std::uniform_int_distribution<std::int64_t> moment(
            0, std::max<std::int64_t>(whole.count(), 1));
        const microseconds at(moment(random));
        if (auto ran = trim_in_child(at)) whole = std::min(whole, *ran);
        const auto listed = lib.list();
        if (listed.size() > Library::kMaxDocuments) ++cut_short;
        for (const Doc& d : listed) {
            auto text = lib.text(d.id);
            if (!text) {
                ++unreadable;
                ADD_FAILURE() << "round " << round << ", killed after " << at.count()
                              << " µs: " << d.id
                              << " is listed without its text: " << text.error().chain();
            }
        }
    }
    EXPECT_EQ(unreadable, 0);
    // The kills fell inside trims, or the rounds showed nothing.
    EXPECT_GT(cut_short, kRounds / 4)
        << cut_short << " of " << kRounds << " rounds were cut short; a whole trim takes "
        << whole.count() << " µs";
}

TEST_F(LibraryTest, MetaLayoutAndReading) {
    Doc d;
    d.id = "d1-000";
    d.title = "T";
    d.source = "/x";
    d.chapters = {{"One", 0, 0, 3}};
    EXPECT_EQ(
        doc_pretty_json(d),
        "{\n  \"id\": \"d1-000\",\n  \"title\": \"T\",\n  \"author\": \"\",\n  \"source\": "
        "\"/x\",\n"
        "  \"source_size\": 0,\n  \"source_modified\": 0,\n  \"added\": 0,\n  \"opened\": 0,\n"
        "  \"len16\": 0,\n  \"chars\": 0,\n  \"chapters\": [\n    {\n      \"title\": \"One\",\n"
        "      \"start\": 0,\n      \"start16\": 0,\n      \"chars\": 3\n    }\n  ],\n"
        "  \"position\": 0,\n  \"finished\": false\n}");
    d.chapters.clear();
    EXPECT_NE(doc_pretty_json(d).find("\"chapters\": [],"), std::string::npos);
    auto minimal = read_doc_json(
        R"({"id":"d1-000","title":"T","source":"s","added":1,"opened":2,"len16":3,"chars":3,"chapters":[{"title":"","start":0,"start16":0,"chars":3,"x":1}]})");
    ASSERT_TRUE(minimal) << minimal.error().chain();
    EXPECT_EQ(minimal->author, "");
    EXPECT_FALSE(minimal->finished);
    EXPECT_FALSE(read_doc_json(
        R"({"id":"d1-000","title":"T","source":"s","added":1,"opened":2,"len16":3,"chars":3})"));
    EXPECT_FALSE(read_doc_json(
        R"({"id":"d1-000","title":"T","source":"s","added":1,"opened":2,"chars":3,"chapters":[]})"));
}

TEST_F(LibraryTest, ErrorsAndDamage) {
    auto lib = store();
    for (const char* bad : {"", "a/b", "..", "a b", "é"})
        EXPECT_EQ(lib.get(bad).error().message(), "bad document id") << bad;
    EXPECT_EQ(lib.get("d1-000").error().message(), "That document isn't in the library any more.");
    EXPECT_FALSE(lib.remove("d1-000"));
    auto d = lib.add(file("a.txt", "a"), book("A", {{"", "text"}}));
    ASSERT_TRUE(d);
    ASSERT_TRUE(write_file(lib.dir() / d->id / "text.txt", "\xFF\xFE"));
    EXPECT_EQ(lib.text(d->id).error().message(), "That document isn't in the library any more.");
    EXPECT_EQ(lib.list().size(), 1u);
    // A half-written document (text.txt without meta.json) is not listed and not trimmed.
    fs::create_directories(lib.dir() / "d9-000");
    ASSERT_TRUE(write_file(lib.dir() / "d9-000" / "text.txt", "half"));
    EXPECT_EQ(lib.list().size(), 1u);
    lib.trim();
    EXPECT_TRUE(fs::exists(lib.dir() / "d9-000"));
    ASSERT_TRUE(lib.remove(d->id));
    EXPECT_TRUE(lib.list().empty());
    auto touched = lib.touch("d1-000");
    EXPECT_FALSE(touched);
}

TEST(LibraryRecord, EveryMemberRoundTripsByteForByte) {
    const Doc d{"d5-001",
                "T\"",
                "A",
                "/x.epub",
                10,
                11,
                12,
                13,
                14,
                15,
                {{"One", 0, 0, 3}, {"Two", 4, 3, 9}},
                16,
                true};
    const std::string compact =
        R"({"id":"d5-001","title":"T\"","author":"A","source":"/x.epub","source_size":10,)"
        R"("source_modified":11,"added":12,"opened":13,"len16":14,"chars":15,"chapters":[)"
        R"({"title":"One","start":0,"start16":0,"chars":3},)"
        R"({"title":"Two","start":4,"start16":3,"chars":9}],"position":16,"finished":true})";
    EXPECT_EQ(doc_compact_json(d), compact);
    auto back = read_doc_json(compact);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, d);
    EXPECT_EQ(*read_doc_json(doc_pretty_json(d)), d);
}

TEST(LibraryRecord, RefusesTheFirstFaultWithItsText) {
    struct Case {
        std::string text;
        const char* error;
    };
    const std::string head =
        R"({"id":"d","title":"T","source":"s","added":1,"opened":2,"len16":3,"chars":3,)";
    const Case cases[] = {
        {"5", "invalid type: number, expected struct Doc"},
        {R"({"id":"d","title":"T","source":"s","added":1,"opened":2,"len16":3,"chars":3})",
         "missing field `chapters`"},
        {R"({"id":"d","source":"s","chapters":{}})", "missing field `title`"},
        {head + R"("chapters":{}})", "invalid type for `chapters`: expected a list"},
        {head + R"("chapters":[1]})", "invalid type: number, expected struct ChapterMeta"},
        {head + R"("chapters":[["t",0,0,1]]})", "invalid type: array, expected struct ChapterMeta"},
        {head + R"("chapters":[{"title":"t","start":0,"chars":1}]})", "missing field `start16`"},
        {head + R"("chapters":[{"title":"t","start":0,"start16":0,"chars":1,"start":1}]})",
         "duplicate field `start`"},
        {head + R"("chapters":[],"position":"x"})",
         "invalid type for `position`: string, expected an unsigned integer"},
        {head + R"("chapters":{},"position":"x"})", "invalid type for `chapters`: expected a list"},
        {head + R"("chapters":[],"finished":1})",
         "invalid type for `finished`: number, expected a boolean"},
        {R"(["d","T","","s",0,0,1,2,3,4,[],0,false,1])",
         "invalid length 14, expected at most 13 elements"},
        {R"(["d","T","","s",0,0,1,2,3,4])", "missing field `chapters`"},
    };
    for (const auto& c : cases) {
        auto r = read_doc_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quenlo
