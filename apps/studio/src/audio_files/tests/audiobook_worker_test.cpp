// The lifecycle and the worker over the scripted speech library: jobs made, paused, resumed,
// deleted and carried on, with the files they leave.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <ranges>
#include <fstream>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/audio_files/tests/audiobook_support.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/odd_files.h"
#include "base/json.h"
#include "platform/system/files.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPacedPieces = 8;

// Chapter one is cut into three pieces of at most 200 bytes.
const Book kBook = {"Book",
                    "",
                    {{"One",
                      "The first sentence of the book is here and it goes on a while. "
                      "The second sentence follows it with a few more words in it. "
                      "The third sentence keeps the reader busy for a moment longer. "
                      "The fourth sentence brings more of the same to the page. "
                      "The fifth sentence is the last but one of this chapter here. "
                      "The sixth sentence ends the first chapter of this small book."},
                     {"", "Short second chapter."}}};

class Worker : public testing::Test {
  protected:
    void SetUp() override { make_app({}); }
    // A fresh program, with `monotonic` as the worker's clock when given.
    void make_app(std::function<std::chrono::steady_clock::time_point()> monotonic) {
        app_.reset();
        qt_fake_reset();
        script_voice_ref();
        app_ = std::make_unique<BookApp>(
            testing::UnitTest::GetInstance()->current_test_info()->name(), std::move(monotonic));
        const std::vector<float> samples(2400, 0.1f);
        auto voice =
            app_->state().voices.create(*fake_engine(), "Reader", samples, "Words.", "own");
        ASSERT_TRUE(voice) << voice.error().chain();
        voice_ = voice->meta.id;
        app_->state().engine_state.replace(EngineReady{fake_engine()});
        doc_ = app_->add_book(kBook);
        script_takes(1000);
        out_ = app_->app().root() / "out";
    }
    void TearDown() override {
        app_.reset();
        qt_fake_reset();
    }
    static void script_takes(int n) {
        static const qt_fake_chunk chunks[] = {{1200, 0.2f}, {1200, 0.1f}};
        qt_fake_push_takes(chunks, 2, 0, nullptr, n);
    }
    Job start(std::string_view format) {
        auto job = start_job(app_->handle(), doc_, voice_, audiobook_format_named(format), out_);
        EXPECT_TRUE(job) << job.error().chain();
        return job ? *job : Job{};
    }
    fs::path job_dir(const Job& j) { return app_->books().root_dir() / j.id; }

    std::unique_ptr<BookApp> app_;
    std::string voice_, doc_;
    fs::path out_;
};

TEST_F(Worker, MakesAChapterFolder) {
    Job job = start("Chapters");
    EXPECT_EQ(job.format.word(), "chapters");
    EXPECT_EQ(job.state, JobState::queued);
    EXPECT_EQ(job.output, (out_ / "Book").string());
    ASSERT_EQ(job.chapters.size(), 2u);
    EXPECT_EQ(job.chapters[1].chars, 21u);
    EXPECT_EQ(job.chars_total, job.chapters[0].chars + 21u);
    EXPECT_EQ(*read_file(job_dir(job) / "text-001.txt", 100), "Short second chapter.");
    EXPECT_EQ(app_->events().events().at(0).first, "audiobook");
    EXPECT_EQ(app_->events().events().at(0).second, write_job_json(job));

    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(job.id, JobState::done));
    auto done = app_->books().read_job(job.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->current, 2u);
    EXPECT_GT(done->finished, 0u);
    EXPECT_EQ(done->chapters[0].secs, 0.0f);  // as stored
    EXPECT_FALSE(fs::exists(job_dir(job) / "partial.pcm"));
    EXPECT_TRUE(fs::exists(out_ / "Book" / "01 - One.m4a"));
    EXPECT_TRUE(fs::exists(out_ / "Book" / "02 - Part 2.m4a"));
    auto listed = audiobook_list_items(app_->books(), app_->books().list_jobs());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].chapters[1].done);
    EXPECT_GT(listed[0].chapters[0].secs, 0.0f);
    EXPECT_EQ(listed[0].chapters[0].secs, chapter_secs(job_dir(job), 0));
    EXPECT_EQ(app_->notices().back(),
              (std::pair<std::string, std::string>{"Audiobook ready", "Book"}));
    EXPECT_EQ(app_->awake().taken, 1);
    EXPECT_EQ(app_->awake().held, 0);

    auto tracks = job_tracks(app_->handle(), job.id);
    ASSERT_TRUE(tracks) << tracks.error().chain();
    ASSERT_EQ(tracks->tracks.size(), 2u);
    EXPECT_EQ(tracks->tracks[1].title, "Part 2");
    for (const auto& track : tracks->tracks) EXPECT_EQ(track.bytes, fs::file_size(track.path));
    EXPECT_TRUE(tracks->chapters.empty());
    ASSERT_TRUE(reveal_audiobook(app_->handle(), job.id));
    EXPECT_EQ(app_->revealed().at(0), (std::pair<fs::path, bool>{out_ / "Book", false}));
}

// A desktop without a file manager: the answer says so and names the folder to go to, the
// system's words after it.
TEST_F(Worker, RevealWithoutAFileManagerNamesTheFolder) {
    Job job = start("single");
    const fs::path book(job.output);
    fs::create_directories(book.parent_path());
    std::ofstream(book) << "x";
    app_->fail_reveal(Error("No such file or directory (os error 2)").context("start xdg-open"));
    auto shown = reveal_audiobook(app_->handle(), job.id);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().chain(),
              "No file manager could show it. The audiobook is in " + book.parent_path().string() +
                  ".: start xdg-open: No such file or directory (os error 2)");
}

TEST_F(Worker, TwoJobsOfOneTitleNeverShareAnOutput) {
    auto a = std::async(std::launch::async, [&] { return start("single"); });
    auto b = std::async(std::launch::async, [&] { return start("single"); });
    std::set<std::string> outputs = {a.get().output, b.get().output};
    EXPECT_EQ(outputs, (std::set<std::string>{(out_ / "Book.m4b").string(),
                                              (out_ / "Book (2).m4b").string()}));
    Job c = start("chapters");
    EXPECT_EQ(c.output, (out_ / "Book").string());
    ASSERT_TRUE(write_file(out_ / "Book (3).m4b", "taken"));
    EXPECT_EQ(start("single").output, (out_ / "Book (4).m4b").string());
}

TEST_F(Worker, ALongTitleOfWideCharactersStillMakesItsFiles) {
    std::string title;
    for (int i = 0; i < 80; ++i) title += "\U0001D11E";  // 320 bytes
    const fs::path source = app_->app().root() / "wide.txt";
    ASSERT_TRUE(write_file(source, "wide"));
    auto added =
        app_->state().library.add(source, {title, "", {{title, "A few words."}, {"", "More."}}});
    ASSERT_TRUE(added) << added.error().chain();
    const std::string doc = added->id;
    std::vector<Job> jobs;
    for (std::string_view format : {"single", "single", "chapters"}) {
        auto job = start_job(app_->handle(), doc, voice_, audiobook_format_named(format), out_);
        ASSERT_TRUE(job) << job.error().chain();
        jobs.push_back(*job);
    }
    app_->start_worker();
    for (const Job& job : jobs) {
        ASSERT_TRUE(app_->wait_state(job.id, JobState::done))
            << app_->books().read_job(job.id)->error.value_or("");
        EXPECT_TRUE(fs::exists(job.output)) << job.output;
        EXPECT_LE(fs::path(job.output).filename().string().size(), 255u);
    }
    EXPECT_EQ(jobs[0].output, (out_ / (std::string(title, 0, 248) + ".m4b")).string());
    EXPECT_EQ(jobs[1].output, (out_ / (std::string(title, 0, 244) + " (2).m4b")).string());
    std::vector<std::string> chapter_files;
    for (const auto& e : fs::directory_iterator(jobs[2].output))
        chapter_files.push_back(e.path().filename().string());
    std::sort(chapter_files.begin(), chapter_files.end());
    ASSERT_EQ(chapter_files.size(), 2u);
    EXPECT_TRUE(chapter_files[0].starts_with("01 - \U0001D11E")) << chapter_files[0];
    EXPECT_TRUE(chapter_files[0].ends_with(".m4a"));
    EXPECT_LE(chapter_files[0].size(), 255u);
    EXPECT_EQ(chapter_files[1], "02 - Part 2.m4a");
}

TEST_F(Worker, ADocumentTextThatIsNoRegularFileIsRefusedAtOnce) {
    const fs::path text = app_->state().library.dir() / doc_ / "text.txt";
    const std::string kept = *read_file(text);
    testing_support::OddFiles odd(app_->app().root() / "odd", "text.txt");
    for (const auto& file : odd.files) {
        fs::remove_all(text);
        fs::create_symlink(file.path, text);
        auto job = start_job(app_->handle(), doc_, voice_, AudiobookFormat::single, out_);
        ASSERT_FALSE(job) << file.kind;
        EXPECT_EQ(job.error().message(), "That document isn't in the library any more.")
            << file.kind;
    }
    fs::remove_all(text);
    ASSERT_TRUE(write_file(text, kept));
    EXPECT_TRUE(app_->books().list_jobs().empty());
}

TEST(DefaultAudiobookFolder, PassesOverAFolderWhoseNameIsNotUtf8) {
    const fs::path home =
        fs::temp_directory_path() / ("quenlo_default_folder_" + std::to_string(::getpid()));
    fs::create_directories(home / "config");
    const struct {
        std::string dirs;
        fs::path expected;
    } cases[] = {
        {"XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
         home / "Musik" / "Tallowby"},
        {"XDG_MUSIC_DIR=\"$HOME/Musik\xff\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n",
         home / "Docs" / "Tallowby"},
        {"XDG_MUSIC_DIR=\"$HOME/M\xff\"\nXDG_DOCUMENTS_DIR=\"$HOME/D\xfe\"\n", home / "Tallowby"},
    };
    const platform::KnownFoldersEnv env{home.string(), (home / "config").string()};
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(home / "config" / "user-dirs.dirs", c.dirs));
        EXPECT_EQ(default_audiobook_folder(env), c.expected) << c.dirs;
    }
    fs::remove_all(home);
}

TEST(DefaultAudiobookFolder, WithoutUserDirsTakesMusicThenDocumentsWhereTheyAre) {
    const fs::path home =
        fs::temp_directory_path() / ("quenlo_usual_folder_" + std::to_string(::getpid()));
    const struct {
        std::vector<std::string> folders;  // made under the home folder
        fs::path expected;
    } cases[] = {
        {{"Music", "Documents"}, home / "Music" / "Tallowby"},
        {{"Documents"}, home / "Documents" / "Tallowby"},
        {{}, home / "Tallowby"},
    };
    // No user-dirs file at all, as on a system without xdg-user-dirs.
    const platform::KnownFoldersEnv env{home.string(), (home / "config").string()};
    for (const auto& c : cases) {
        fs::remove_all(home);
        fs::create_directories(home);
        for (const auto& f : c.folders) fs::create_directories(home / f);
        EXPECT_EQ(default_audiobook_folder(env), c.expected) << c.folders.size();
    }
    // A file named Music is not a folder to put books in.
    fs::remove_all(home);
    fs::create_directories(home);
    ASSERT_TRUE(write_file(home / "Music", "not a folder"));
    EXPECT_EQ(default_audiobook_folder(env), home / "Tallowby");
    fs::remove_all(home);
}

TEST_F(Worker, StartFailures) {
    auto no_doc = start_job(app_->handle(), "d999", voice_, AudiobookFormat::single, out_);
    ASSERT_FALSE(no_doc);
    auto no_voice = start_job(app_->handle(), doc_, "v-none", AudiobookFormat::single, out_);
    ASSERT_FALSE(no_voice);
    EXPECT_EQ(no_voice.error().message(), "That voice was deleted.");
    ASSERT_TRUE(write_file(app_->app().root() / "file", "x"));
    auto bad_folder = start_job(app_->handle(), doc_, voice_, AudiobookFormat::single,
                                app_->app().root() / "file" / "sub");
    ASSERT_FALSE(bad_folder);
    EXPECT_TRUE(bad_folder.error().message().starts_with("Couldn't create the folder "));
    EXPECT_TRUE(app_->books().list_jobs().empty());

    // The speed is stored within the stretch's range.
    app_->state().settings.lock()->speed = 7.0f;
    EXPECT_EQ(start("single").speed, 2.0f);
    app_->state().settings.lock()->speed = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(start("single").speed, 1.0f);
}

// A job.json whose state is a word the program does not know keeps that word and is left alone:
// the worker passes over it, a pause changes nothing, it has no tracks yet and its output stays
// taken. A resume queues it like any other job.
TEST_F(Worker, AStateOfAnotherWordIsKeptUntilAResume) {
    Job odd = start("single");
    odd.state = JobState::other;
    odd.other_state = "archived";
    ASSERT_TRUE(app_->books().save_job(odd));
    Job next = start("single");
    EXPECT_EQ(fs::path(next.output).filename(), "Book (2).m4b");
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(next.id, JobState::done));
    EXPECT_EQ(app_->books().read_job(odd.id), odd);

    auto paused = pause_job(app_->handle(), odd.id);
    EXPECT_EQ(paused, odd);
    EXPECT_EQ(app_->events().events().back().second, write_job_json(odd));
    EXPECT_NE(write_job_json(odd).find(R"("state":"archived")"), std::string::npos);
    auto tracks = job_tracks(app_->handle(), odd.id);
    ASSERT_FALSE(tracks);
    EXPECT_EQ(tracks.error().chain(), "That audiobook isn't ready yet.");

    auto resumed = resume_job(app_->handle(), odd.id);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->state, JobState::queued);
    ASSERT_TRUE(app_->wait_state(odd.id, JobState::done));
}

TEST_F(Worker, PauseTakesEffectWithinOnePieceAndResumeGoesOn) {
    Job job = start("chapters");
    std::future<Result<Job>> paused;
    std::atomic<int> pieces{0};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> appended;  // chapter, piece
    app_->start_worker({.after_piece = [&](const Job& j) {
        appended.emplace_back(j.current, j.pieces_done);
        if (pieces++ != 0) return;
        paused = std::async(std::launch::async,
                            [&, id = j.id] { return pause_job(app_->handle(), id); });
        while (!app_->books().pause_requested(j.id)) std::this_thread::sleep_for(1ms);
    }});
    ASSERT_TRUE(app_->wait_state(job.id, JobState::paused));
    auto answer = paused.get();
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(answer->state, JobState::paused);
    EXPECT_EQ(answer->pieces_done, 1u);
    EXPECT_EQ(app_->awake().held, 0);
    EXPECT_GT(answer->pieces_total, 1u);

    auto resumed = resume_job(app_->handle(), job.id);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->state, JobState::queued);
    ASSERT_TRUE(app_->wait_state(job.id, JobState::done));
    // Each piece was appended once, in order, the paused one after the resume.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    for (std::uint64_t p = 0; p < answer->pieces_total; ++p) expected.emplace_back(0, p);
    expected.emplace_back(1, 0);
    EXPECT_EQ(appended, expected);
    EXPECT_EQ(app_->awake().taken, 2);
    EXPECT_EQ(app_->awake().held, 0);
    // Pausing or resuming a finished job changes nothing and still tells the front end.
    const auto before = app_->events().count();
    EXPECT_EQ(pause_job(app_->handle(), job.id)->state, JobState::done);
    EXPECT_EQ(resume_job(app_->handle(), job.id)->state, JobState::done);
    EXPECT_EQ(app_->events().count(), before + 2);
}

TEST_F(Worker, APauseJustBeforeTheWorkerTakesTheJobHolds) {
    // The worker has found the queued job; the pause lands before it takes it.
    Job job = start("single");
    std::optional<Result<Job>> paused;  // written by the worker, read once it has stopped
    std::atomic<bool> pause_sent{false};
    app_->start_worker({.before_claim = [&](const Job& j) {
        if (pause_sent) return;
        paused = pause_job(app_->handle(), j.id);
        pause_sent = true;
    }});
    for (int i = 0; i < 60000 && !pause_sent; ++i) std::this_thread::sleep_for(1ms);
    app_->stop_worker();
    ASSERT_TRUE(paused && *paused);
    EXPECT_EQ((*paused)->state, JobState::paused);
    EXPECT_EQ(app_->books().read_job(job.id)->state, JobState::paused);
    EXPECT_FALSE(fs::exists(job.output));
    EXPECT_EQ(app_->awake().taken, 0);
}

TEST_F(Worker, APauseRacingTheWorkerIsNeverLost) {
    app_->start_worker();
    for (int round = 0; round < 40; ++round) {
        Job job = start("single");  // wakes the worker
        auto paused = pause_job(app_->handle(), job.id);
        ASSERT_TRUE(paused) << paused.error().chain();
        ASSERT_EQ(paused->state, JobState::paused) << "round " << round;
        // Whatever the worker was doing with it, the job stays paused and is never made.
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(1ms);
            ASSERT_EQ(app_->books().read_job(job.id)->state, JobState::paused) << "round " << round;
        }
        for (int i = 0; i < 2000 && app_->books().current_job(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(app_->books().read_job(job.id)->state, JobState::paused) << "round " << round;
        EXPECT_FALSE(fs::exists(job.output)) << "round " << round;
    }
}

TEST_F(Worker, AStoppedSynthesisGoesOnFromItsPiece) {
    Job job = start("chapters");
    std::atomic<int> pieces{0};
    app_->start_worker({.after_piece = [&](const Job&) {
        // A cancel without a request for this job, as a pause of another job would leave.
        if (pieces++ == 0) {
            app_->books().request_pause("a1-000");
            app_->books().engine_cancel->store(true);
        }
    }});
    ASSERT_TRUE(app_->wait_state(job.id, JobState::done));
    auto done = app_->books().read_job(job.id);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(app_->awake().held, 0);
}

TEST_F(Worker, DeleteEndsQuietlyAndKeepsTheOutput) {
    Job job = start("chapters");
    std::future<Status> deleted;  // set by the worker before it raises `delete_sent`
    std::atomic<bool> delete_sent{false};
    std::atomic<int> chapters{0};
    app_->start_worker({.after_chapter = [&](const Job& j) {
        if (chapters++ != 0) return;
        deleted = std::async(std::launch::async,
                             [&, id = j.id] { return delete_job(app_->handle(), id); });
        delete_sent = true;
        while (!app_->books().stop_requested(j.id)) std::this_thread::sleep_for(1ms);
    }});
    for (int i = 0; i < 12000 && !delete_sent; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(delete_sent);
    ASSERT_TRUE(deleted.valid());
    ASSERT_TRUE(deleted.get());
    EXPECT_FALSE(fs::exists(job_dir(job)));
    EXPECT_TRUE(fs::exists(out_ / "Book" / "01 - One.m4a"));
    app_->stop_worker();
    for (const auto& [event, payload] : app_->events().events())
        EXPECT_EQ(payload.find("\"error\""), payload.find("\"error\":null")) << payload;
    for (const auto& n : app_->notices()) EXPECT_NE(n.first, "Couldn't finish the audiobook");
    EXPECT_EQ(app_->awake().held, 0);
    auto again = delete_job(app_->handle(), job.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Couldn't delete it");
}

TEST_F(Worker, PauseGivesUpOnAWorkerThatNeverLetsGo) {
    Job job = start("single");
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    int sleeps = 0;
    app_->books().system().monotonic = [now] { return *now; };
    app_->books().system().sleep = [now, &sleeps](std::chrono::milliseconds d) {
        ++sleeps;
        *now += d;
    };
    app_->books().set_current_job(job.id);
    auto paused = pause_job(app_->handle(), job.id);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, JobState::paused);
    EXPECT_EQ(sleeps, 400);  // 20 s in steps of 50 ms
    EXPECT_TRUE(app_->books().engine_cancel->load());
    EXPECT_TRUE(audiobook_busy(app_->handle()));
    app_->books().set_current_job(std::nullopt);
    EXPECT_FALSE(audiobook_busy(app_->handle()));
    AppHandle unregistered = app_->handle();
    unregistered.audiobooks = nullptr;
    EXPECT_FALSE(audiobook_busy(unregistered));
}

TEST_F(Worker, ADeletedVoiceFailsTheJob) {
    Job job = start("single");
    ASSERT_TRUE(app_->state().voices.remove(voice_));
    app_->state().voice_cache.lock()->clear();
    testing::internal::CaptureStderr();
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(job.id, JobState::error));
    app_->stop_worker();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("audiobook " + job.id + ": The voice for this audiobook was deleted.\n"),
              std::string::npos)
        << err;
    auto failed = app_->books().read_job(job.id);
    EXPECT_EQ(failed->error, "The voice for this audiobook was deleted.");
    EXPECT_EQ(app_->notices().back(), (std::pair<std::string, std::string>{
                                          "Couldn't finish the audiobook",
                                          "Book: The voice for this audiobook was deleted."}));
    EXPECT_EQ(app_->awake().held, 0);
    auto resumed = resume_job(app_->handle(), job.id);
    EXPECT_EQ(resumed->state, JobState::queued);
    EXPECT_EQ(resumed->error, std::nullopt);
}

// A book whose file finds the disk full: the notice says that it could not be finished and why,
// each once, in the interface language's own sentences.
TEST_F(Worker, AFullDiskIsToldOnceInTheInterfaceLanguage) {
    const fs::path disk = app_->app().root() / "disk";
    if (auto why = mount_small_disk(disk, 64 * 1024))
        GTEST_SKIP() << "no small disk could be mounted (" << *why << ")";
    const SmallDiskUnmount unmount{disk};
    {
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    out_ = disk;
    struct Case {
        const char* lang;
        std::string error, notice;
    };
    const Case cases[] = {
        {"en", "Couldn't finish the audiobook: The disk is full.",
         "Couldn't finish the audiobook. Book: The disk is full."},
        {"ja",
         "\u30aa\u30fc\u30c7\u30a3\u30aa\u30d6\u30c3\u30af\u3092\u5b8c\u6210\u3067\u304d"
         "\u307e\u305b\u3093\u3067\u3057\u305f\uff1a\u30c7\u30a3\u30b9\u30af\u304c\u3044"
         "\u3063\u3071\u3044\u3067\u3059\u3002",
         "\u30aa\u30fc\u30c7\u30a3\u30aa\u30d6\u30c3\u30af\u3092\u5b8c\u6210\u3067\u304d"
         "\u307e\u305b\u3093\u3067\u3057\u305f\u3002Book\uff1a\u30c7\u30a3\u30b9\u30af\u304c"
         "\u3044\u3063\u3071\u3044\u3067\u3059\u3002"},
    };
    app_->set_translate(i18n::translator());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        i18n::set_language(c.lang);
        Job job = start("single");
        app_->start_worker();
        const bool failed = app_->wait_state(job.id, JobState::error);
        app_->stop_worker();
        i18n::set_language("en");
        ASSERT_TRUE(failed);
        EXPECT_EQ(app_->books().read_job(job.id)->error, c.error);
        const auto events = app_->events().events();
        const auto notice = std::ranges::find(events | std::views::reverse, std::string("notice"),
                                              &std::pair<std::string, std::string>::first);
        ASSERT_NE(notice, std::ranges::end(events | std::views::reverse));
        auto shown = parse_json(notice->second);
        ASSERT_TRUE(shown && shown->is_string()) << notice->second;
        EXPECT_EQ(shown->get<std::string>(), c.notice);
    }
}

TEST_F(Worker, AFailureInTheLibrarysWordsShowsOursAndLogsTheirs) {
    qt_fake_reset();
    script_voice_ref();
    static const qt_fake_chunk chunk = {1200, 0.2f};
    qt_fake_push_take(&chunk, 1, 0, nullptr);
    qt_fake_push_take(&chunk, 1, -3, "GetElementType is not implemented");
    Job job = start("single");
    testing::internal::CaptureStderr();
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(job.id, JobState::error));
    app_->stop_worker();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("audiobook " + job.id + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("GetElementType is not implemented"), std::string::npos) << err;
    auto failed = app_->books().read_job(job.id);
    EXPECT_EQ(failed->error, "Couldn't finish the audiobook");
    EXPECT_EQ(failed->pieces_done, 1u);
    // The title says it; the text names the book, without the title again.
    EXPECT_EQ(app_->notices().back(),
              (std::pair<std::string, std::string>{"Couldn't finish the audiobook", "Book"}));
    for (const auto& [event, payload] : app_->events().events())
        EXPECT_EQ(payload.find("GetElementType"), std::string::npos) << payload;
}

// Quitting while a book is made: the worker stops at its next safe point and lets go, the job
// stays "running" with its finished pieces, as a restart expects it, and nothing is reported.
// The job's progress as the front end shows it, from every "audiobook" event with the moment it
// came: the share made, the time left at the pace of the work so far, the chapter's share.
struct Seen {
    std::chrono::steady_clock::time_point at;
    Job job;
    double share() const { return job.chars_total ? double(job.chars_done) / job.chars_total : 0; }
    double secs_left() const {
        return job.chars_done
                   ? job.render_secs / job.chars_done * (job.chars_total - job.chars_done)
                   : 0;
    }
};

// The processor time of the whole process, as a steady clock: it moves with the work done and not
// with the waits for a processor that a busy machine or a sanitizer's slower code adds, which come
// and go while a job runs and would make any pace measured by the wall clock change under it.
std::chrono::steady_clock::time_point work_clock() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) +
                                                 std::chrono::nanoseconds(t.tv_nsec));
}

// A scripted engine that speaks at once, each piece twenty seconds long: nearly all the work is the
// chapters' time stretch, watermark and encoding, as with a fast engine on a slow computer. The
// worker and the test both tell time by the work clock.
TEST_F(Worker, TheEstimatesFollowTheWholeWorkOfTheJob) {
    make_app(work_clock);
    qt_fake_reset();
    const std::vector<qt_fake_chunk> pace(20, qt_fake_chunk{24'000, 0.2f});
    qt_fake_push_takes(pace.data(), static_cast<std::int32_t>(pace.size()), 0, nullptr, 1000);
    std::string chapter;
    for (int i = 0; i < kPacedPieces; ++i)
        chapter += "Sentence " + std::to_string(i) +
                   " of this chapter runs on for a good while, so that it fills most of a piece "
                   "of speech by itself and the chunker gives it a piece of its own here. ";
    const fs::path source = app_->app().root() / "paced.txt";
    ASSERT_TRUE(write_file(source, "x"));
    const auto doc =
        app_->state().library.add(source, {"Paced", "", {{"One", chapter}, {"Two", chapter}}});
    ASSERT_TRUE(doc) << doc.error().chain();

    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> times;
    const std::size_t before = app_->events().count();
    app_->events().on_emit = [&](std::string_view) {
        std::lock_guard lock(mu);
        times.push_back(work_clock());
    };
    auto job = start_job(app_->handle(), doc->id, voice_, AudiobookFormat::single, out_);
    ASSERT_TRUE(job) << job.error().chain();
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(job->id, JobState::done, 300s));
    app_->stop_worker();

    std::vector<Seen> seen;
    {
        std::lock_guard lock(mu);
        const auto events = app_->events().events();
        ASSERT_EQ(events.size(), before + times.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (events[before + i].first != "audiobook") continue;
            auto j = read_job_json(events[before + i].second);
            ASSERT_TRUE(j) << events[before + i].second;
            if (j->id == job->id) seen.push_back({times[i], *j});
        }
    }
    ASSERT_FALSE(seen.empty());
    const Seen& done = seen.back();
    ASSERT_EQ(done.job.state, JobState::done);
    // A finished job's count reaches its total: its bar is full.
    EXPECT_EQ(done.job.chars_done, done.job.chars_total);
    const auto first = std::find_if(seen.begin(), seen.end(),
                                    [](const Seen& s) { return s.job.state == JobState::running; });
    ASSERT_NE(first, seen.end());
    const double took = std::chrono::duration<double>(done.at - first->at).count();
    // The seconds worked are the job's time, its encoding included.
    EXPECT_GT(done.job.render_secs, 0.5 * took) << "of " << took << " s";

    // The time left, at every event from a fifth to four fifths of the way, is the time the job
    // then still took, within a factor of three either way.
    int judged = 0;
    for (const Seen& s : seen) {
        if (s.job.state != JobState::running || s.share() < 0.2 || s.share() > 0.8) continue;
        const double left = std::chrono::duration<double>(done.at - s.at).count();
        ++judged;
        EXPECT_GT(s.secs_left(), left / 3)
            << "at " << s.share() * 100 << " %, " << left << " s left";
        EXPECT_LT(s.secs_left(), left * 3)
            << "at " << s.share() * 100 << " %, " << left << " s left";
    }
    EXPECT_GE(judged, 2) << [&] {
        std::string all;
        for (const Seen& s : seen)
            all += fmt::format("{} {}/{} {:.0f}% {:.1f}s left at {:.1f}s\n",
                               job_state_word(s.job.state), s.job.pieces_done, s.job.pieces_total,
                               s.share() * 100, s.secs_left(),
                               std::chrono::duration<double>(s.at - first->at).count());
        return all;
    }();

    // The chapter's share moves with its pieces: the last share a chapter shows before it is
    // stored stands for less than half of the chapter's time.
    for (std::uint64_t c = 0; c < 2; ++c) {
        std::optional<std::chrono::steady_clock::time_point> begun, last_piece, ended;
        for (const Seen& s : seen) {
            if (s.job.current == c && s.job.state == JobState::running) {
                if (!begun) begun = s.at;
                if (s.job.pieces_done > 0) last_piece = s.at;
            }
            if (s.job.current == c + 1 && !ended) ended = s.at;
        }
        ASSERT_TRUE(begun && ended) << c;
        // A chapter made within a few events' time shows no standing share to judge.
        const auto whole = *ended - *begun;
        if (whole < 2s) continue;
        EXPECT_TRUE(last_piece && *ended - *last_piece < whole / 2)
            << "chapter " << c << ": its share stood still for most of its "
            << std::chrono::duration<double>(whole).count() << " s";
    }
}

// The seconds worked count every step of the job: each piece's speech, and each chapter's
// stretch, watermark and encoding when it is finished. The worker's clock here moves one second
// with every run of the watermark model and stands still otherwise, so the job's seconds are
// exactly its watermark runs when every run falls inside the time counted.
TEST_F(Worker, TheSecondsWorkedTakeInEveryChaptersFinishingSteps) {
    const auto base = std::chrono::steady_clock::now();
    const auto runs = [] { return fake_engine()->watermarker()->model_runs(); };
    make_app([base, runs] { return base + std::chrono::seconds(runs()); });
    const std::string chapter = kBook.chapters[0].text;
    const fs::path source = app_->app().root() / "two.txt";
    ASSERT_TRUE(write_file(source, "two"));
    const auto doc =
        app_->state().library.add(source, {"Two", "", {{"One", chapter}, {"Two", chapter}}});
    ASSERT_TRUE(doc) << doc.error().chain();
    auto job = start_job(app_->handle(), doc->id, voice_, AudiobookFormat::chapters, out_);
    ASSERT_TRUE(job) << job.error().chain();
    std::size_t before_finish = 0, at_chapters = 0;
    WorkerHooks hooks;
    hooks.after_piece = [&](const Job&) { before_finish = runs(); };
    hooks.after_chapter = [&](const Job&) { at_chapters += runs() > before_finish ? 1 : 0; };
    const std::size_t at_start = runs();
    app_->start_worker(hooks);
    ASSERT_TRUE(app_->wait_state(job->id, JobState::done));
    app_->stop_worker();
    const std::size_t worked = runs() - at_start;
    // Both chapters ran the watermark after their last piece had been spoken.
    ASSERT_EQ(at_chapters, 2u);
    auto done = app_->books().read_job(job->id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->render_secs, static_cast<float>(worked));
}

// Pronunciation rules that make the spoken text longer or shorter change the pieces, not the
// chapter: the progress is counted in the chapter's own characters, so at its last piece a
// chapter's count has reached its end, and it never runs past it or back.
TEST_F(Worker, ProgressCountsTheChaptersCharactersWhateverTheRulesMakeOfThem) {
    struct Case {
        const char* name;
        Pronunciation rule;
    };
    const std::vector<Case> cases = {
        {"longer", {"sentence", "sentence said with many more words than the one it stands for"}},
        {"shorter", {"sentence", "s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        app_->state().settings.lock()->pronunciations = {c.rule};
        Job job = start("chapters");
        ASSERT_EQ(job.rules.size(), 1u);
        const std::uint64_t first = job.chapters[0].chars;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (chapter, chars_done)
        std::vector<std::uint64_t> at_chapter_end;
        std::mutex mu;
        WorkerHooks hooks;
        hooks.after_piece = [&](const Job& j) {
            std::lock_guard lock(mu);
            seen.emplace_back(j.current, j.chars_done);
        };
        hooks.after_chapter = [&](const Job& j) {
            std::lock_guard lock(mu);
            at_chapter_end.push_back(j.chars_done);
        };
        app_->start_worker(hooks);
        ASSERT_TRUE(app_->wait_state(job.id, JobState::done));
        app_->stop_worker();
        std::lock_guard lock(mu);
        EXPECT_EQ(at_chapter_end, (std::vector<std::uint64_t>{first, job.chars_total}));
        ASSERT_GT(seen.size(), 2u);
        std::uint64_t last = 0;
        for (const auto& [chapter, chars] : seen) {
            EXPECT_GE(chars, last);
            EXPECT_LE(chars, chapter == 0 ? first : job.chars_total);
            last = chars;
        }
        // Within the first chapter the count moves with its pieces.
        EXPECT_GT(seen[1].second, 0u);
        EXPECT_LT(seen[1].second, first);
        auto done = app_->books().read_job(job.id);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->chars_done, done->chars_total);
    }
}

TEST_F(Worker, QuittingLeavesTheJobRunningForTheNextStart) {
    struct Case {
        const char* moment;
        bool at_chapter;
    };
    for (const Case c : {Case{"after a piece", false}, Case{"after a chapter", true}}) {
        SCOPED_TRACE(c.moment);
        TearDown();
        SetUp();
        Job job = start("single");
        std::future<bool> quit;
        auto begin_quit = [&] {
            if (!quit.valid())
                quit =
                    std::async(std::launch::async, [&] { return app_->state().workers.quit(10s); });
            // The worker goes on only once the quit has begun.
            while (!app_->state().workers.quitting()) std::this_thread::sleep_for(1ms);
        };
        WorkerHooks hooks;
        if (c.at_chapter)
            hooks.after_chapter = [&](const Job&) { begin_quit(); };
        else
            hooks.after_piece = [&](const Job&) { begin_quit(); };
        app_->start_worker(hooks);
        ASSERT_TRUE(app_->wait_state(job.id, JobState::running));
        for (int i = 0; i < 1000 && !quit.valid(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(quit.valid());
        EXPECT_TRUE(quit.get());
        app_->stop_worker();
        auto left = app_->books().read_job(job.id);
        ASSERT_TRUE(left);
        EXPECT_EQ(left->state, JobState::running);
        EXPECT_EQ(left->error, std::nullopt);
        EXPECT_FALSE(app_->books().current_job());
        if (c.at_chapter) {
            EXPECT_EQ(left->current, 1u);
        } else {
            EXPECT_EQ(left->current, 0u);
            EXPECT_GE(left->pieces_done, 1u);
        }
        EXPECT_EQ(app_->awake().held, 0);
        for (const auto& n : app_->notices()) EXPECT_NE(n.first, "Couldn't finish the audiobook");
        for (const auto& [event, payload] : app_->events().events())
            EXPECT_EQ(payload.find("\"state\":\"error\""), std::string::npos) << payload;
        // No job is taken up again in the ending program.
        app_->start_worker();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(app_->books().read_job(job.id)->state, JobState::running);
        app_->stop_worker();
    }
}

TEST_F(Worker, CarriesOnAfterARestartAndSkipsDamagedJobs) {
    // The uninterrupted run.
    Job whole = start("single");
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(whole.id, JobState::done));
    app_->stop_worker();
    const std::string whole_m4b = *read_file(whole.output, 1 << 26);

    // A run stopped after two pieces and left "running", with a damaged job beside it and a
    // partial.pcm longer than recorded.
    Job job = start("single");
    ASSERT_TRUE(pause_job(app_->handle(), job.id));
    fs::create_directories(app_->books().root_dir() / "a1-000");
    ASSERT_TRUE(write_file(app_->books().root_dir() / "a1-000" / "job.json", "{\"id\":"));
    std::atomic<int> pieces{0};
    ASSERT_TRUE(resume_job(app_->handle(), job.id));
    app_->start_worker({.after_piece = [&](const Job& j) {
        if (++pieces == 1) app_->books().request_pause(j.id);
    }});
    ASSERT_TRUE(app_->wait_state(job.id, JobState::paused));
    app_->stop_worker();
    auto left = app_->books().read_job(job.id);
    ASSERT_EQ(left->pieces_done, 1u);
    ASSERT_EQ(left->current, 0u);
    left->state = JobState::running;
    ASSERT_TRUE(app_->books().save_job(*left));
    {
        auto f = File::open_append(job_dir(job) / "partial.pcm");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write(std::string(1000, '\x11')));
    }

    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(job.id, JobState::done));
    app_->stop_worker();
    int carried = 0;
    for (const auto& n : app_->notices())
        if (n == std::pair<std::string, std::string>{"Tallowby",
                                                     "Carrying on with your audiobook: Book"})
            ++carried;
    EXPECT_EQ(carried, 1);
    auto carried_m4b = read_file(job.output, 1 << 26);
    ASSERT_TRUE(carried_m4b);
    EXPECT_EQ(carried_m4b->size(), whole_m4b.size());
    EXPECT_EQ(chapter_secs(job_dir(job), 0), chapter_secs(job_dir(whole), 0));
    EXPECT_EQ(chapter_secs(job_dir(job), 1), chapter_secs(job_dir(whole), 1));
    EXPECT_FALSE(fs::exists(job_dir(job) / "000.aac"));

    // A partial.pcm shorter than recorded is never padded: the chapter starts again.
    Job short_one = start("single");
    ASSERT_TRUE(pause_job(app_->handle(), short_one.id));
    auto s = app_->books().read_job(short_one.id);
    s->state = JobState::running;
    s->pieces_done = 1;
    s->partial_samples = 100000;
    ASSERT_TRUE(app_->books().save_job(*s));
    ASSERT_TRUE(write_file(job_dir(short_one) / "partial.pcm", std::string(10, '\x7f')));
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(short_one.id, JobState::done));
    EXPECT_EQ(chapter_secs(job_dir(short_one), 0), chapter_secs(job_dir(whole), 0));
}

}  // namespace
}  // namespace quenlo
