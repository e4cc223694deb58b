// A real book end to end: an EPUB made here goes into the library, the worker reads it with our
// speech library, and ffprobe and ffmpeg read the M4B and the chapter M4A files. Then a separate
// program runs the worker over the same data folder and is killed with SIGKILL at several moments
// and started again; it speaks with the scripted library, whose takes do not depend on what was
// said before, so the carried-on book must equal one made in a single run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/studio/src/audio_files/tests/audiobook_support.h"
#include "apps/studio/src/audio_files/tests/audiofiles_support.h"
#include "docread/lib.h"
#include "docread/tests/book_fixtures.h"
#include "voice-engine/tests/speech_fixture.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;
using testing_fixtures::opf_document;
using testing_fixtures::xhtml_document;

// Entry i here pairs with entry i of kChapterTitle, and the loops below count to a literal 3, so
// both arrays and those loops must change together. The text is pasted into XHTML unescaped, so an
// ampersand or angle bracket would be read as markup.
const char* const kChapterText[] = {
    "The keeper climbed the stairs each evening before the sun went down. He counted the steps "
    "as he went, and there were always one hundred and twelve of them. At the top he lit the "
    "lamp and watched the ships. Some nights the wind was so strong that the glass shook.",
    "In the morning the fog came in from the sea and covered the rocks. The keeper made tea and "
    "wrote in his book what he had seen. Nobody ever read the book, but he wrote in it all the "
    "same.",
    "When the boat came on the first day of the month it brought letters and bread.",
};
// These serve as headings, as expected chapter tags and as part of the expected file names, so a
// title must also be usable in a path.
const char* const kChapterTitle[] = {"The Stairs", "Fog", "The Boat"};

// Gives ffprobe's JSON report on a file. Only errors are logged, and stderr must stay empty, so a
// file that ffprobe reads but complains about still fails the test. If the output is not JSON, the
// parse throws and gtest reports that as a failure.
nlohmann::json probe(const fs::path& file, bool packets = false) {
    std::vector<std::string> args = {"ffprobe", "-v",           "error",         "-of",
                                     "json",    "-show_format", "-show_streams", "-show_chapters"};
    // Makes ffprobe read the whole file and adds nb_read_packets to each stream.
    if (packets) args.push_back("-count_packets");
    args.push_back(file.string());
    auto out = testing_support::run(args);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    return nlohmann::json::parse(out.out);
}

// ffprobe writes times as JSON strings, hence the conversion. The order is that of the report.
std::vector<double> chapter_starts(const nlohmann::json& j) {
    std::vector<double> starts;
    for (const auto& c : j["chapters"])
        starts.push_back(std::stod(c["start_time"].get<std::string>()));
    return starts;
}

class RealBook : public testing::Test {
  protected:
    // Loads the engine once for all tests of the suite. A failed assertion here only leaves this
    // function, with engine_ still null, which is why SetUp checks the pointer before using it.
    static void SetUpTestSuite() {
        auto e = testing_support::load_speech_engine();
        ASSERT_TRUE(e) << e.error().chain();
        engine_ = new std::shared_ptr<const Engine>(*e);
    }
    // Each test gets its own BookApp, with a voice made from an espeak recording and the EPUB
    // already in its library. No worker is started here, so a test can queue jobs first and choose
    // what runs them.
    void SetUp() override {
        ASSERT_NE(engine_, nullptr);
        app_ = std::make_unique<BookApp>("realbook");
        const fs::path root = app_->app().root();
        auto recording = testing_support::espeak_recording(
            "en+m3", testing_support::kRecordingTranscript, root / "rec.wav");
        ASSERT_TRUE(recording) << recording.error().chain();
        auto voice = app_->state().voices.create(**engine_, "Reader", *recording,
                                                 testing_support::kRecordingTranscript, "own");
        ASSERT_TRUE(voice) << voice.error().chain();
        voice_ = voice->meta.id;
        app_->state().engine_state.replace(EngineReady{*engine_});
        // As the program's engine start does: one discarded synthesis before any other.
        auto loaded = app_->state().voices.load_voice(**engine_, voice_);
        ASSERT_TRUE(loaded);
        std::atomic<bool> stop{false};
        (void)(*engine_)->synthesize_auto("Warm up.", *loaded, stop,
                                          [](std::span<const float>) { return true; });

        testing_fixtures::EpubParts parts;
        std::string manifest, spine;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "c" + std::to_string(i) + ".xhtml";
            // The id ties three things together: for i = 0 the manifest maps c0 to c0.xhtml, the
            // spine names c0, and the archive holds OEBPS/c0.xhtml. The href has no folder because
            // EPUB resolves it against the package document.
            manifest += "<item id='c" + std::to_string(i) + "' href='" + name +
                        "' media-type='application/xhtml+xml'/>";
            // The spine sets the reading order, so it must follow the order of kChapterTitle.
            spine += "<itemref idref='c" + std::to_string(i) + "'/>";
            parts.files.emplace_back("OEBPS/" + name,
                                     xhtml_document(std::string("<h1>") + kChapterTitle[i] +
                                                        "</h1><p>" + kChapterText[i] + "</p>",
                                                    kChapterTitle[i]));
        }
        parts.package =
            opf_document("<dc:title>The Lighthouse</dc:title><dc:creator>Jo Writer</dc:creator>",
                         manifest, spine);
        const fs::path epub = root / "lighthouse.epub";
        testing_fixtures::write_epub(epub, parts);
        auto book = open_book(epub);
        ASSERT_TRUE(book) << book.error().chain();
        ASSERT_EQ(book->chapters.size(), 3u);
        auto doc = app_->state().library.add(epub, *book);
        ASSERT_TRUE(doc) << doc.error().chain();
        doc_ = doc->id;
        out_ = root / "out";
    }

    // Queues a job for the fixture's book and voice. It returns a value, so it can't use ASSERT: a
    // failure is recorded and an empty Job comes back.
    Job start(std::string_view format) {
        auto job = start_job(app_->handle(), doc_, voice_, audiobook_format_named(format), out_);
        EXPECT_TRUE(job) << job.error().chain();
        return job ? *job : Job{};
    }
    // The job's working folder, apart from its output; the per-chapter files in it are numbered
    // from 000.
    fs::path job_dir(const Job& j) { return app_->books().root_dir() / j.id; }

    static std::shared_ptr<const Engine>* engine_;
    std::unique_ptr<BookApp> app_;
    std::string voice_, doc_;
    fs::path out_;
};
std::shared_ptr<const Engine>* RealBook::engine_ = nullptr;

TEST_F(RealBook, SingleFileAndChapterFiles) {
    Job single = start("single");
    // Asked for with a capital; the check of format.word() further down expects the lower-case
    // word.
    Job chapters = start("Chapters");
    app_->start_worker();
    ASSERT_TRUE(app_->wait_state(single.id, JobState::done, std::chrono::seconds(300)));
    ASSERT_TRUE(app_->wait_state(chapters.id, JobState::done, std::chrono::seconds(300)));
    app_->stop_worker();

    const auto j = probe(single.output);
    const auto& tags = j["format"]["tags"];
    EXPECT_EQ(tags["major_brand"], "M4B ");
    EXPECT_EQ(tags["title"], "The Lighthouse");
    EXPECT_EQ(tags["album"], "The Lighthouse");
    EXPECT_EQ(tags["artist"], "Jo Writer");
    EXPECT_EQ(tags["genre"], "Audiobook");
    ASSERT_EQ(j["chapters"].size(), 3u);
    double sum = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(j["chapters"][k]["tags"]["title"], kChapterTitle[k]);
        // A chapter must start where the ones before it end, so sum grows only after this check.
        // With chapters of 12, 9.5 and 5 seconds the starts are 0, 12 and 21.5, and the file lasts
        // 26.5.
        EXPECT_NEAR(chapter_starts(j)[k], sum, 1e-3);
        const float secs = chapter_secs(job_dir(single), k);
        EXPECT_GT(secs, 1.0f);
        sum += secs;
    }
    // A hundredth of a second is 480 samples at 48 kHz, less than half of a 1,024-sample AAC
    // frame, so one lost or extra frame would show.
    EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), sum, 0.01);
    std::string errors;
    auto decoded = testing_support::ffmpeg_decode(single.output, 48000, &errors);
    ASSERT_TRUE(decoded) << errors;
    EXPECT_EQ(errors, "");
    // A silent file would also decode without errors; this rules it out.
    EXPECT_GT(testing_support::rms(*decoded), 0.01);
    for (std::size_t k = 0; k < 3; ++k) {
        // Once the single file is made, the encoded chapters are gone from the job folder, but
        // their lengths stay and are what the checks above read.
        EXPECT_FALSE(fs::exists(job_dir(single) / fmt::format("{:03}.aac", k)));
        EXPECT_TRUE(fs::exists(job_dir(single) / fmt::format("{:03}.secs", k)));
    }

    auto tracks = job_tracks(app_->handle(), single.id);
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->chapters.size(), 3u);
    EXPECT_EQ(tracks->tracks.at(0).path, single.output);
    EXPECT_EQ(tracks->tracks.at(0).bytes, fs::file_size(single.output));

    EXPECT_EQ(chapters.format.word(), "chapters");
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // For this format the job's output is a folder. File names count from 1, so k = 0 gives
        // "01 - The Stairs.m4a", while the job folder counts from 0.
        const fs::path file =
            fs::path(chapters.output) / fmt::format("0{} - {}.m4a", k + 1, kChapterTitle[k]);
        const auto c = probe(file);
        const auto& t = c["format"]["tags"];
        EXPECT_EQ(t["major_brand"], "M4A ");
        EXPECT_EQ(t["title"], kChapterTitle[k]);
        EXPECT_EQ(t["album"], "The Lighthouse");
        EXPECT_EQ(t["track"], fmt::format("{}/3", k + 1));
        EXPECT_NEAR(std::stod(c["format"]["duration"].get<std::string>()),
                    chapter_secs(job_dir(chapters), k), 0.01);
        std::string errs;
        ASSERT_TRUE(testing_support::ffmpeg_decode(file, 48000, &errs)) << errs;
        EXPECT_EQ(errs, "");
    }
}

// This app's own worker never starts here: the app queues the jobs, and the separate program does
// the work in the same data folder.
TEST_F(RealBook, CarriesOnAfterBeingKilled) {
    const auto run_program = [&](std::vector<std::string> mode) {
        std::vector<std::string> argv = {AUDIOBOOK_RUN, app_->app().data().string()};
        argv.insert(argv.end(), mode.begin(), mode.end());
        return platform::run_captured(argv, 1 << 20, {.no_input = true});
    };
    // The reference book is finished before the second job is queued, so the kills below fall on
    // the second job alone.
    Job whole = start("single");
    auto uninterrupted = run_program({"none"});
    ASSERT_TRUE(uninterrupted && uninterrupted->exit_code == 0);

    Job killed = start("single");
    const std::string carrying = "NOTICE Tallowby|Carrying on with your audiobook: The Lighthouse";
    struct Run {
        std::vector<std::string> mode;
        bool killed;
    };
    // The order matters, as each run takes up what the killed one before it left behind. The last
    // has no kill and must bring the job to its end.
    const Run runs[] = {
        {{"after-piece", "2"}, true},
        {{"after-chapter", "1"}, true},
        {{"mid-piece", "1"}, true},
        {{"none"}, false},
    };
    int index = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(index);
        auto ran = run_program(r.mode);
        ASSERT_TRUE(ran) << ran.error().chain();
        if (r.killed) {
            // A run that finishes before its kill point exits normally and fails here, so a kill
            // that never happened can't pass unnoticed.
            ASSERT_EQ(ran->end, platform::CapturedRun::End::signalled) << ran->err;
            EXPECT_EQ(ran->signal, 9);
        } else {
            ASSERT_EQ(ran->end, platform::CapturedRun::End::exited) << ran->err;
            EXPECT_EQ(ran->exit_code, 0) << ran->err;
        }
        // Every start after the first finds the job "running" and says so once.
        std::size_t said = 0;
        // Counts every occurrence of the notice; searching on from at + 1 keeps the same match
        // from being found twice.
        for (std::size_t at = ran->out.find(carrying); at != std::string::npos;
             at = ran->out.find(carrying, at + 1))
            ++said;
        EXPECT_EQ(said, index == 0 ? 0u : 1u) << ran->out;
        ++index;
    }
    // The job is read again because another process has changed it since start() returned the copy
    // in killed.
    auto done = app_->books().read_job(killed.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, JobState::done);

    const auto a = probe(whole.output, true);
    const auto b = probe(killed.output, true);
    // Compared exactly, without a tolerance: a frame lost or repeated where a run was carried on
    // would change the duration or the packet count.
    EXPECT_EQ(a["format"]["duration"], b["format"]["duration"]);
    EXPECT_EQ(a["streams"][0]["nb_read_packets"], b["streams"][0]["nb_read_packets"]);
    EXPECT_EQ(chapter_starts(a), chapter_starts(b));
    // Text spoken before a kill must not be counted again or left out when the job is carried on.
    EXPECT_EQ(app_->books().read_job(whole.id)->chars_done, done->chars_done);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(chapter_secs(job_dir(whole), k), chapter_secs(job_dir(killed), k)) << k;
}

}  // namespace
}  // namespace quenlo
