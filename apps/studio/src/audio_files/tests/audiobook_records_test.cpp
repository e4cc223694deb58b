// The job record's reader and writers, the store's folders and listing, and the small file helpers
// of the chapter outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "apps/studio/src/audio_files/audiobook.h"
#include "platform/system/testing/listing.h"
#include "platform/system/testing/unprivileged.h"
#include "platform/system/files.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;

// Checks that a job survives the trip to JSON text and back, that the store keeps each job as a
// job.json in a folder named by its id, and that chapter audio lands where the job's output says.
// One sample job feeds nearly all of it: the record tests compare its text or change one fragment
// of it, the Store fixture saves copies under other ids and states, and ChapterOutput cuts it down
// to a single chapter. Both fixtures work in a folder named with the process id, wiped before and
// after each test. In the single format, chapters must be stored in the job folder before the book
// file is assembled from them.
Job sample_job() {
    Job j;
    j.id = "a100-001";
    j.doc_id = "d1";
    j.title = "Book \"One\"\n";
    j.author = "Ann Émile";
    j.voice_id = "v1";
    j.voice_name = "Voice";
    j.speed = 1.25f;
    j.rules = {{"Dr", "Doctor"}};
    j.format = AudiobookFormat::single;
    j.output = "/home/u/Music/Tallowby/Book.m4b";
    j.chapters = {{"One", 12, 0.0f, false}, {"", 3, 0.0f, false}};
    j.state = JobState::queued;
    j.created = 100;
    j.chars_total = 15;
    return j;
}

// The compact text of the sample with `from` replaced once by `to`.
std::string edited(std::string_view from, std::string_view to) {
    // The fragments must match the compact writer's field order and spacing exactly. A fragment
    // that is not found fails the test but still returns the unedited text, so the caller goes on
    // without a crash.
    std::string s = write_job_json(sample_job());
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(JobRecord, WritersGiveTheExactLayouts) {
    Job j = sample_job();
    EXPECT_EQ(write_job_json(j),
              R"({"id":"a100-001","doc_id":"d1","title":"Book \"One\"\n","author":"Ann Émile",)"
              R"("voice_id":"v1","voice_name":"Voice","speed":1.25,"rules":[{"word":"Dr",)"
              R"("say":"Doctor"}],"format":"single","output":"/home/u/Music/Tallowby/Book.m4b",)"
              R"("chapters":[{"title":"One","chars":12,"secs":0.0,"done":false},{"title":"",)"
              R"("chars":3,"secs":0.0,"done":false}],"current":0,"pieces_done":0,)"
              R"("pieces_total":0,"partial_samples":0,"state":"queued","error":null,)"
              R"("created":100,"finished":0,"chars_total":15,"chars_done":0,"render_secs":0.0})");
    // One chapter and no rules show both array layouts of the pretty form: an empty list stays on
    // one line as [], a filled one indents its objects by four spaces and their fields by six.
    j.rules.clear();
    j.chapters.resize(1);
    const std::string pretty = write_job_pretty(j);
    EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"a100-001\",\n")) << pretty;
    EXPECT_NE(pretty.find("\n  \"rules\": [],\n"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("\n  \"chapters\": [\n    {\n      \"title\": \"One\",\n"),
              std::string::npos)
        << pretty;
    EXPECT_TRUE(pretty.ends_with("\n  \"render_secs\": 0.0\n}")) << pretty;
    auto back = read_job_json(pretty);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, j);

    // JSON has no number for infinity, so the writer puts null. The reader takes no null for a
    // float, which means a record with such a speed can be written but not read back.
    j.speed = std::numeric_limits<float>::infinity();
    const std::string bad = write_job_json(j);
    EXPECT_NE(bad.find("\"speed\":null"), std::string::npos);
    EXPECT_FALSE(read_job_json(bad));
}

TEST(JobRecord, ReaderTable) {
    // An error text here is a fragment looked for anywhere in the error chain, so a case may name
    // just the field at fault.
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::string good = write_job_json(sample_job());
    // A record may also come as a plain array, its 22 values in the order in which the object form
    // writes its fields, from the id to the render_secs of 0.5.
    const std::string array_form = [] {
        std::string s =
            "[\"a1-001\",\"d\",\"t\",\"\",\"v\",\"n\",1,[],\"single\",\"/o\",[],"
            "0,0,0,0,\"queued\",null,1,0,0,0,0.5]";
        return s;
    }();
    // Leaving out `error` is allowed, leaving out `rules` is not, even though an empty list is
    // fine. Unknown fields are skipped whatever they hold, but a repeated known one is refused.
    // Whole-number fields take no fraction, sign or exponent, so 1e2 fails although it equals 100,
    // while a float field accepts a bare 1. Both 1e39 and -3.5e38 lie beyond the largest float,
    // about 3.4e38. In the `render_secs` case the added "x" takes over the old 0.0 as its value,
    // which keeps the text well formed.
    const Case cases[] = {
        {good, ""},
        {"  \n" + good + "\n", ""},
        {edited(R"("error":null,)", ""), ""},
        {edited(R"("error":null)", R"("error":"It broke")"), ""},
        {edited(R"("rules":[{"word":"Dr","say":"Doctor"}],)", ""), "missing field `rules`"},
        {edited(R"("rules":[{"word":"Dr","say":"Doctor"}])", R"("rules":[])"), ""},
        {[] {
             std::string s = edited(R"("title":"Book \"One\"\n",)", "");
             // The 17 characters are the whole fragment with its comma. With both title and state
             // gone, the error names the title, the earlier of the two.
             s.erase(s.find(R"("state":"queued",)"), 17);
             return s;
         }(),
         "missing field `title`"},
        {edited(R"("id":"a100-001",)", R"("id":"a100-001","extra":[1,{"a":2}],"n":5,)"), ""},
        {edited(R"("current":0)", R"("current":1.5)"), "current"},
        {edited(R"("current":0)", R"("current":-1)"), "current"},
        {edited(R"("current":0)", R"("current":1e2)"), "current"},
        {edited(R"("speed":1.25)", R"("speed":1)"), ""},
        {edited(R"("speed":1.25)", R"("speed":1e39)"),
         "invalid value for `speed`: 1e39, expected a 32-bit float"},
        {edited(R"("render_secs":)", R"("render_secs":-3.5e38,"x":)"), "render_secs"},
        {edited(R"("state":"queued")", R"("State":"queued")"), "missing field `state`"},
        {edited(R"("id":"a100-001",)", R"("id":"a100-001","id":"a100-001",)"),
         "duplicate field `id`"},
        {edited(R"(,"done":false}],)", R"(}],)"), "missing field `done`"},
        {edited(R"("chars":3,)", R"("chars":3,"colour":"red",)"), ""},
        {edited(R"({"title":"","chars":3,"secs":0.0,"done":false})", R"(["",3,0.0,false])"), ""},
        {edited(R"({"title":"","chars":3,"secs":0.0,"done":false})", R"(["",3,0.0])"),
         "invalid length 3, expected struct JobChapter with 4 elements"},
        {edited(R"("error":null)", R"("error":5)"), "error"},
        {edited(R"("title":"Book \"One\"\n")", R"("title":null)"), "title"},
        {good + "x", "trailing characters"},
        {"42", "invalid type: number, expected struct Job"},
        {array_form, ""},
        {"[\"a1-001\"]", "invalid length 1, expected struct Job with 22 elements"},
        {array_form.substr(0, array_form.size() - 1) + ",1]", "invalid length 23"},
    };
    for (const Case& c : cases) {
        auto job = read_job_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(job) << c.text << "\n" << job.error().chain();
        } else {
            // This has to stop the test on a job that was read, because the next check takes the
            // error out of the result.
            ASSERT_FALSE(job) << c.text;
            EXPECT_NE(job.error().chain().find(c.error), std::string::npos) << c.text << "\n"
                                                                            << job.error().chain();
        }
    }
    // The values as read.
    auto with_error = read_job_json(edited(R"("error":null)", R"("error":"It broke")"));
    ASSERT_TRUE(with_error);
    EXPECT_EQ(with_error->error, "It broke");
    auto without = read_job_json(edited(R"("error":null,)", ""));
    ASSERT_TRUE(without);
    EXPECT_EQ(without->error, std::nullopt);
    auto speed = read_job_json(edited(R"("speed":1.25)", R"("speed":1)"));
    ASSERT_TRUE(speed);
    EXPECT_EQ(speed->speed, 1.0f);
    // Read straight to the nearest float, not through the nearest double.
    speed = read_job_json(edited(R"("speed":1.25)", R"("speed":1.0000001788139343261718749)"));
    ASSERT_TRUE(speed);
    // Floats near 1 are about 0.000000119 apart, and this literal lies a hair below the midpoint
    // between the first and second float above 1. The nearest double is that midpoint itself, and
    // rounding it again would go to the even neighbour, about 1.0000002. Reading in one step gives
    // the lower one.
    EXPECT_EQ(speed->speed, 1.0000001f);
    auto extra = read_job_json(edited(R"("id":"a100-001",)", R"("id":"a100-001","n":5,)"));
    ASSERT_TRUE(extra);
    // The unknown field is dropped, not carried along: writing the job again gives the text
    // without "n".
    EXPECT_EQ(write_job_json(*extra), good);
    auto arr = read_job_json(array_form);
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->render_secs, 0.5f);
    EXPECT_EQ(arr->state, JobState::queued);
}

// Every state and its word, both ways; any other word, however close, names none.
TEST(JobRecord, StateWords) {
    const std::pair<JobState, std::string_view> words[] = {
        {JobState::queued, "queued"}, {JobState::running, "running"}, {JobState::paused, "paused"},
        {JobState::done, "done"},     {JobState::error, "error"},
    };
    for (const auto& [state, word] : words) {
        EXPECT_EQ(job_state_word(state), word);
        EXPECT_EQ(job_state_named(word), state) << word;
    }
    // The catch-all state has no word of its own. A job in that state keeps its original text in
    // other_state instead.
    EXPECT_EQ(job_state_word(JobState::other), "");
    // Matching is exact in case and spacing. The last entry only looks like the plain word, which
    // does name a state above, so one of its letters must be a look-alike.
    for (std::string_view word : {"", "Running", "done ", "finished", "quеued"})
        EXPECT_EQ(job_state_named(word), JobState::other) << word;
}

// A job.json with each format word reads to its format and is written back with the same bytes;
// a word this copy does not know is kept and counts as chapters.
TEST(JobRecord, FormatWords) {
    // A stored format keeps its word next to the optional meaning, so "Single" and the empty word
    // have no format yet still read without an error and are written back unchanged.
    const std::pair<std::string_view, std::optional<AudiobookFormat>> words[] = {
        {"single", AudiobookFormat::single},
        {"chapters", AudiobookFormat::chapters},
        {"Single", {}},
        {"", {}},
    };
    for (const auto& [word, format] : words) {
        const std::string text =
            edited(R"("format":"single")", R"("format":")" + std::string(word) + '"');
        auto job = read_job_json(text);
        ASSERT_TRUE(job) << word << ": " << job.error().chain();
        EXPECT_EQ(job->format.value(), format) << word;
        EXPECT_EQ(job->format.word(), word);
        EXPECT_EQ(write_job_json(*job), text);
    }
    // This lookup returns a bare format with no way to report an unknown word, so it needs a
    // fallback where the stored form can say none. Even "m4b", the file extension of a single
    // book, is not a format word.
    const std::pair<std::string_view, AudiobookFormat> asked[] = {
        {"single", AudiobookFormat::single},   {"chapters", AudiobookFormat::chapters},
        {"Single", AudiobookFormat::chapters}, {"", AudiobookFormat::chapters},
        {"m4b", AudiobookFormat::chapters},
    };
    for (const auto& [word, format] : asked)
        EXPECT_EQ(audiobook_format_named(word), format) << word;
}

TEST(JobRecord, FieldNumbersAndChapterTitles) {
    // Field numbers start at 1 and follow the order of the written record, so the last of them
    // equals the 22 elements the array form must have.
    EXPECT_EQ(match_job_field("id"), 1u);
    EXPECT_EQ(match_job_field("render_secs"), 22u);
    EXPECT_EQ(match_job_field("error"), 17u);
    EXPECT_EQ(match_job_field("State"), std::nullopt);
    // The first title ends in an em space, so trimming has to know Unicode spaces and not just
    // ASCII ones. The second is nothing but spaces, counts as missing, and gets a part number one
    // above its index.
    const std::vector<JobChapter> chapters = {{"  The Storm \u2003", 1, 0, false},
                                              {" \t", 1, 0, false}};
    // The angle brackets show which texts went through the translator: the fallback name does, the
    // book's own title does not.
    Translate mark = [](std::string_view s) { return "<" + std::string(s) + ">"; };
    EXPECT_EQ(chapter_title(chapters, 0, mark), "The Storm");
    EXPECT_EQ(chapter_title(chapters, 1, mark), "<Part 2>");
    // The size of 5000000000 bytes does not fit in 32 bits, so a narrower count anywhere on the
    // way would change the number printed here.
    EXPECT_EQ(write_tracks_json(
                  {{{"/a.m4b", "Book", 30.5f, 5000000000}}, {{"One", 0.0f}, {"Two", 10.5f}}}),
              R"({"tracks":[{"path":"/a.m4b","title":"Book","secs":30.5,"bytes":5000000000}],)"
              R"("chapters":[{"title":"One","start":0.0},{"title":"Two","start":10.5}]})");
    EXPECT_EQ(write_tracks_json({}), R"({"tracks":[],"chapters":[]})");
}

// Gives each test an empty store on disk. A failed assertion in the set-up keeps the test body
// from running, so the tests can use books_ without checking it.
class Store : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path(testing::TempDir()) / ("books_" + std::to_string(getpid()));
        fs::remove_all(root_);
        auto made = Audiobooks::create(root_);
        ASSERT_TRUE(made) << made.error().chain();
        books_ = std::move(*made);
    }
    void TearDown() override { fs::remove_all(root_); }
    // Writes a job to disk as if it had been made earlier. The folder is created first because
    // save_job does not make it and fails when it is absent. `other_state` matters with
    // JobState::other, where it supplies the word that is written.
    Job saved(std::string id, std::uint64_t created, JobState state = JobState::queued,
              std::string other_state = "") {
        Job j = sample_job();
        j.id = std::move(id);
        j.created = created;
        j.state = state;
        j.other_state = std::move(other_state);
        fs::create_directories(root_ / j.id);
        EXPECT_TRUE(books_->save_job(j));
        return j;
    }
    fs::path root_;
    std::unique_ptr<Audiobooks> books_;
};

TEST_F(Store, JobFolderIds) {
    EXPECT_EQ(*books_->job_dir("a1-2"), root_ / "a1-2");
    // An id becomes a folder name under the root, so separators and dots, which could lead
    // elsewhere, are refused. So are the underscore, the space, the colon and a letter outside
    // ASCII; the accepted id has just letters, digits and hyphens.
    for (std::string bad : {"", "..", "a_1", "a 1", "a/1", "\xC3\xA9", "a.1", "a:1", "a\\1"}) {
        auto dir = books_->job_dir(bad);
        ASSERT_FALSE(dir) << bad;
        EXPECT_EQ(dir.error().chain(), "bad audiobook id");
    }
}

TEST_F(Store, SaveReadAndList) {
    // Two jobs share the creation time 100 so that the listing has to break the tie by id. Newest
    // comes first and, within the same time, the higher id: a200-000, a100-002, a100-001.
    Job a = saved("a100-001", 100);
    Job b = saved("a100-002", 100, JobState::running);
    Job c = saved("a200-000", 200, JobState::paused);
    a.state = JobState::paused;
    ASSERT_TRUE(books_->save_job(a));
    EXPECT_EQ(*books_->read_job("a100-001"), a);
    // One job.json and no temporary file after two saves.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "a100-001"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"job.json"});

    // Strays: a file, a folder without job.json, a broken job.json.
    ASSERT_TRUE(write_file(root_ / "stray.txt", "x"));
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "broken");
    ASSERT_TRUE(write_file(root_ / "broken" / "job.json", "{}"));
    // One damaged or stray entry must not hide the other jobs, so the listing passes over all
    // three strays without an error. Reading the broken job by its id does report what is wrong.
    auto listed = books_->list_jobs();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "a200-000");
    EXPECT_EQ(listed[1].id, "a100-002");
    EXPECT_EQ(listed[2].id, "a100-001");

    auto broken = books_->read_job("broken");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().chain().find("missing field `id`"), std::string::npos);
    fs::remove_all(root_ / "a200-000");
    auto gone = books_->read_job("a200-000");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "That audiobook was deleted.");
    // Saving must not bring a deleted job back. Whoever still holds the Job in memory gets a
    // failure, and the folder stays gone.
    EXPECT_FALSE(books_->save_job(c));
    EXPECT_FALSE(fs::exists(root_ / "a200-000"));

    // The word "Running" with a capital is kept as an unknown state, so this job is not counted
    // among the running ones. By now a100-001 is paused, which leaves a100-002 alone.
    Job shouting = saved("a300-000", 300, JobState::other, "Running");
    EXPECT_EQ(running_audiobook_jobs(books_->list_jobs()), std::vector<std::string>{"a100-002"});
    books_->wake_worker();  // no worker yet: nothing happens

    // A missing root folder lists as no jobs rather than as a failure.
    fs::remove_all(root_);
    EXPECT_TRUE(books_->list_jobs().empty());
}

// job.json files as the program writes them, and their compact form as the page receives it: each
// reads, and writes back byte for byte, through the store as well. A state word the program does
// not know is kept as it was.
TEST_F(Store, JobFilesComeBackByteForByte) {
    struct Case {
        const char* name;
        JobState state;
        const char* other_state;
    };
    const Case cases[] = {
        {"paused", JobState::paused, ""},
        {"unknown_state", JobState::other, "archived"},
    };
    const fs::path dir = JOB_RECORDS_DIR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pretty = read_file(dir / (std::string(c.name) + ".json"), 1 << 20);
        auto compact = read_file(dir / (std::string(c.name) + ".compact.json"), 1 << 20);
        // Both files must have been read before either is dereferenced below. Each read is limited
        // to 1 MiB.
        ASSERT_TRUE(pretty && compact);
        auto job = read_job_json(*pretty);
        ASSERT_TRUE(job) << job.error().chain();
        EXPECT_EQ(job->state, c.state);
        EXPECT_EQ(job->other_state, c.other_state);
        EXPECT_EQ(write_job_pretty(*job), *pretty);
        EXPECT_EQ(write_job_json(*job), *compact);
        auto from_compact = read_job_json(*compact);
        ASSERT_TRUE(from_compact) << from_compact.error().chain();
        EXPECT_EQ(*from_compact, *job);

        fs::create_directories(root_ / job->id);
        ASSERT_TRUE(books_->save_job(*job));
        // The store writes the pretty form, so the saved file must equal the pretty sample and not
        // the compact one.
        EXPECT_EQ(read_file(root_ / job->id / "job.json", 1 << 20), *pretty);
        EXPECT_EQ(books_->read_job(job->id), *job);
    }
}

TEST_F(Store, RequestsNameTheirJob) {
    // A pause and a stop are kept apart, and each holds for the id it was made with. Clearing
    // takes away both kinds at once.
    books_->request_pause("a1-001");
    EXPECT_TRUE(books_->pause_requested("a1-001"));
    EXPECT_FALSE(books_->pause_requested("a1-002"));
    EXPECT_FALSE(books_->stop_requested("a1-001"));
    books_->request_stop("a1-002");
    EXPECT_TRUE(books_->stop_requested("a1-002"));
    books_->clear_requests();
    EXPECT_FALSE(books_->pause_requested("a1-001"));
    EXPECT_FALSE(books_->stop_requested("a1-002"));
}

TEST_F(Store, ChapterFileHelpers) {
    // 1500 frames of 1024 samples at 48000 per second last exactly 32 seconds. Unlike the JSON
    // writer, which prints 0.0, this text drops an empty fraction, and it spells small values out
    // without an exponent.
    EXPECT_EQ(secs_text(static_cast<float>(1500 * 1024) / 48000.0f), "32");
    EXPECT_EQ(secs_text(10.5f), "10.5");
    EXPECT_EQ(secs_text(0.0f), "0");
    EXPECT_EQ(secs_text(1e-7f), "0.0000001");
    struct Case {
        const char* text;
        float secs;
    };
    // Surrounding white space is ignored, but any other leftover spoils the whole text: "3x" gives
    // 0, not 3. A missing file gives 0 as well, so a result of 0 does not tell these cases apart.
    const Case cases[] = {{"32", 32.0f}, {" 32\n", 32.0f}, {"32.0", 32.0f},
                          {"abc", 0.0f}, {"", 0.0f},       {"3x", 0.0f}};
    for (const Case& c : cases) {
        ASSERT_TRUE(write_file(root_ / "000.secs", c.text));
        EXPECT_EQ(chapter_secs(root_, 0), c.secs) << c.text;
    }
    EXPECT_EQ(chapter_secs(root_, 1), 0.0f);

    // The length is given because the bytes include a zero, which would end a plain C string. As
    // little-endian pairs they are 1, 32767 and -32767; dividing by 32767 maps the last two to 1
    // and -1. The seventh byte is half a sample and is dropped.
    const std::string pcm("\x01\x00\xFF\x7F\x01\x80\x07", 7);
    auto f = pcm16_to_f32(pcm);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], 1.0f / 32767.0f);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], -32767.0f / 32767.0f);
    // Starting with a 9 in the list shows that sizes are appended, not replaced. The nine bytes
    // hold two little-endian 32-bit numbers, 1 and 256, and one spare byte that is ignored.
    std::vector<std::uint32_t> sizes{9};
    parse_frame_sizes(std::string("\x01\x00\x00\x00\x00\x01\x00\x00\x05", 9), sizes);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{9, 1, 256}));

    ASSERT_TRUE(write_via_part(root_ / "x.m4a", "abc"));
    EXPECT_EQ(*read_file(root_ / "x.m4a", 10), "abc");
    EXPECT_FALSE(fs::exists(root_ / "x.part"));
}

}  // namespace
}  // namespace quenlo

namespace quenlo {
namespace {

std::vector<std::vector<std::uint8_t>> frames(std::size_t count, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> out(count, std::vector<std::uint8_t>(size));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < size; ++b) out[i][b] = static_cast<std::uint8_t>(i + b);
    return out;
}

const Translate kSame = [](std::string_view s) { return std::string(s); };

class ChapterOutput : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path(testing::TempDir()) / ("chapter_output_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "job");
    }
    // The small disk has to be unmounted before the tree is removed, since a mount point cannot be
    // deleted while in use. The detaching unmount works even on a busy disk, and its result is
    // ignored because a test may have mounted nothing.
    void TearDown() override {
        ::umount2((root_ / "disk").c_str(), MNT_DETACH);
        fs::remove_all(root_);
    }
    // The output means a file for the single format and a folder for the chapters format, so the
    // caller must pass the path that fits the word.
    Job job(std::string format, const fs::path& output) const {
        Job j = sample_job();
        j.title = "Book";
        j.format = StoredAudiobookFormat::from_word(format);
        j.output = output.string();
        j.chapters = {{"One", 12, 0.0f, false}};
        return j;
    }
    fs::path root_;
};

TEST_F(ChapterOutput, AFullDiskLeavesNoPartFileAndTheOldAudiobookAsItWas) {
    const fs::path disk = root_ / "disk";
    if (auto why = mount_small_disk(disk, 64 * 1024))
        GTEST_SKIP() << "no small disk could be made (" << *why << "); the replacing write's own "
                     << "tests hold this with a failing writer";
    // The old book takes 20000 of the disk's 65536 bytes, leaving at most about 45 kB for a new
    // one of 100 kB.
    const std::string old_book(20000, 'b');
    ASSERT_TRUE(write_file(disk / "Book.m4b", old_book));
    const auto before = listing(disk);
    // One chapter of 100 kB, more than the disk has left.
    const Job single = job("single", disk / "Book.m4b");
    // In the single format this writes to the job folder, which is not on the small disk, so it
    // succeeds. The space runs out only when the book is assembled at its output path.
    ASSERT_TRUE(store_chapter(single, root_ / "job", 0, frames(100, 1000), kSame));
    EXPECT_EQ(assemble_single_file(single, root_ / "job", kSame).error().chain(),
              "No space left on device (os error 28)");
    EXPECT_EQ(listing(disk), before);
    // The part files stay for the next try.
    EXPECT_TRUE(fs::exists(root_ / "job" / "000.aac"));

    // The chapters format writes to the output folder directly, so here the full disk already
    // shows while storing. The folder made for the book stays behind, but no chapter file or
    // temporary file does.
    const Job chapters = job("chapters", disk / "Book");
    EXPECT_FALSE(store_chapter(chapters, root_ / "job", 0, frames(100, 1000), kSame));
    auto after = before;
    after["Book"] = "(folder)";
    EXPECT_EQ(listing(disk), after);
}

TEST_F(ChapterOutput, LinksAndFoldersAnotherUserPlantedAreNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs the test to run as root";
    // A folder everyone may write, without the sticky bit, and the other user's own folder.
    const fs::path shared = root_ / "shared";
    const fs::path theirs = shared / "theirs";
    // The modes are set explicitly because the umask would trim those given at creation. The root
    // folder needs 0755 so that the other user can pass through it to reach the shared one.
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0777));
    fs::permissions(root_, fs::perms(0755));
    struct Plant {
        const char* name;
        std::function<void()> plant;
        bool stored;  // whether the chapter is stored all the same
    };
    // In the first two cases the chapter folder itself is a link or belongs to the other user, and
    // storing is refused. In the third the links sit at names beside it, so a fresh chapter folder
    // can still be made.
    const Plant plants[] = {
        {"a link in the place of the chapter folder",
         [&] { fs::create_symlink(theirs, shared / "Book"); }, false},
        {"their own chapter folder with a link for the chapter file",
         [&] {
             fs::create_directory(shared / "Book");
             fs::permissions(shared / "Book", fs::perms(0777));
             fs::create_symlink(theirs / "taken.m4a", shared / "Book" / "01 - One.m4a");
         },
         false},
        {"a link for the book file and for the temporary name older versions used",
         [&] {
             fs::create_symlink(theirs / "taken.m4b", shared / "Book.m4b");
             fs::create_symlink(theirs / "taken.part", shared / "Book.part");
         },
         true},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        auto planted = run_unprivileged([&] {
            // An exception is turned into the result 1, so a link that could not be planted fails
            // the test instead of letting it pass with nothing in place.
            try {
                fs::create_directory(theirs);
                fs::permissions(theirs, fs::perms(0777));
                p.plant();
            } catch (...) {
                return 1;
            }
            return 0;
        });
        if (!planted) GTEST_SKIP() << "the test cannot run as the user nobody";
        ASSERT_EQ(*planted, 0);
        const Job chapters = job("chapters", shared / "Book");
        EXPECT_EQ(bool(store_chapter(chapters, root_ / "job", 0, frames(10, 100), kSame)),
                  p.stored);
        // The single book is made in every case and must succeed, even in the third, where a link
        // already stands at its output path.
        const Job single = job("single", shared / "Book.m4b");
        ASSERT_TRUE(store_chapter(single, root_ / "job", 0, frames(10, 100), kSame));
        ASSERT_TRUE(assemble_single_file(single, root_ / "job", kSame));
        // symlink_status looks at the entry itself without following it, so this fails if the link
        // is still there. A real file must have taken its place, and the empty folder behind the
        // links shows that nothing was written through them.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / "Book.m4b")));
        EXPECT_TRUE(fs::is_empty(theirs));
        // Each case needs free names, since creating a link fails where something already exists.
        // Removing a link this way does not touch what it points to.
        for (const char* name : {"theirs", "Book", "Book.m4b", "Book.part"})
            fs::remove_all(shared / name);
    }
    // The chapter folder made by this user is reused and its file written whole.
    const Job chapters = job("chapters", shared / "Book");
    ASSERT_TRUE(store_chapter(chapters, root_ / "job", 0, frames(10, 100), kSame));
    ASSERT_TRUE(store_chapter(chapters, root_ / "job", 0, frames(10, 100), kSame));
    // Storing the same chapter twice leaves one entry: the second write replaced the first and
    // left no temporary file.
    EXPECT_EQ(listing(shared / "Book").size(), 1u);
}

}  // namespace
}  // namespace quenlo
