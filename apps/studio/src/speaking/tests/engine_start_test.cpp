/*
 * Runs the engine's start thread function on the calling thread against real model files and
 * checks what it publishes, what it downloads and what it leaves in the app state. A test first
 * arranges the models directory, the environment and the options, then calls the start, then reads
 * back the recorded status events, the model server's request log and the state. The server and
 * one spoken recording are shared by the whole suite, while the app, sink and options are new for
 * each test. Environment variables and captured standard error belong to the process, so they have
 * to be reset between uses.
 */
#include "apps/studio/src/speaking/engine_start.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/model_server.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "base/json.h"
#include "platform/system/files.h"
#include "platform/system/process.h"
#include "voice-engine/engine.h"
#include "voice-engine/tests/runtime_memory.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Source of both the files the server hands out and those place_models copies, so a downloaded
// file and a placed one come from the same directory.
const fs::path kBuildModels = QUENLO_MODELS_DIR;
// Spoken to make the recording and also written beside it as its transcript, so the two agree; the
// import test compares the stored transcript with it.
constexpr const char* kTranscript = "Hello there. This is my own voice, recorded for a short test.";

// The "status" events as "state" or "state done/total"; the progress states between the first and
// the last downloading state folded into one "downloading …" entry.
Strings status_sequence(const RecordingSink& sink) {
    // Entries stand in the order published: a download of 300 bytes opens with "downloading
    // 0/300", a failure reads like "download-error network", and other states stand bare.
    Strings out;
    for (const auto& [event, payload] : sink.events()) {
        if (event != "status") continue;
        Json v = *parse_json(payload);
        std::string s = v["state"].get<std::string>();
        if (s == "downloading") {
            s += fmt::format(" {}/{}", v["done"].get<std::uint64_t>(),
                             v["total"].get<std::uint64_t>());
        }
        if (s == "download-error") s += " " + v["code"].get<std::string>();
        out.push_back(s);
    }
    return out;
}

// Searches from the newest event backwards, so later events of other kinds do not hide the last
// status.
Json last_status(const RecordingSink& sink) {
    // Kept in a local so that rbegin and rend belong to the same container.
    const auto events = sink.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->first == "status") return *parse_json(it->second);
    }
    // No status event gives a null Json.
    return Json();
}

// downloading (0, total), progress with done never falling, downloading (total, total) once or
// more, loading, ready.
void expect_downloaded(const Strings& seq, std::uint64_t total) {
    // Four is the shortest valid run: the opening 0, the full total, loading and ready. It also
    // keeps the indices counted from the end in range. A failed ASSERT here leaves this helper,
    // not the test that called it.
    ASSERT_GE(seq.size(), 4u) << testing::PrintToString(seq);
    EXPECT_EQ(seq.front(), fmt::format("downloading 0/{}", total));
    EXPECT_EQ(seq[seq.size() - 3], fmt::format("downloading {}/{}", total, total));
    EXPECT_EQ(seq[seq.size() - 2], "loading");
    EXPECT_EQ(seq.back(), "ready");
    std::uint64_t last = 0;
    // Stops before loading and ready: with four entries it visits 0 and 1. Each visited entry must
    // parse as two numbers, so another state among the downloads fails.
    for (std::size_t i = 0; i + 2 < seq.size(); ++i) {
        std::uint64_t done = 0, of = 0;
        ASSERT_EQ(std::sscanf(seq[i].c_str(), "downloading %lu/%lu", &done, &of), 2) << seq[i];
        EXPECT_EQ(of, total);
        // Equal counts are allowed, since the full total may be published more than once.
        EXPECT_GE(done, last) << seq[i];
        last = done;
    }
}

// Tests call engine_start_thread directly, so everything it publishes before returning is in the
// sink when the checks run.
class EngineStart : public testing::Test {
  protected:
    // Runs once for the suite, because starting the server and making the recording are costly. It
    // needs espeak-ng and ffmpeg on the path; without them the assertions below fail.
    static void SetUpTestSuite() {
        server_ = new ModelServer(kBuildModels);
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        recording_ = new fs::path(fs::path(testing::TempDir()) /
                                  ("engine_start_voice_" + std::to_string(getpid())));
        fs::create_directories(*recording_);
        const fs::path wav = *recording_ / "my-voice.wav";
        auto spoke = platform::run_program({"espeak-ng", "-w", wav.string(), kTranscript},
                                           {.quiet = true, .no_input = true});
        ASSERT_TRUE(spoke && *spoke == 0);
        // Only the AAC file is handed to the import; the WAV is just the encoder's input.
        auto encoded = platform::run_program(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", "aac", "-b:a",
             "96k", (*recording_ / "my-voice.m4a").string()},
            {.quiet = true, .no_input = true});
        ASSERT_TRUE(encoded && *encoded == 0);
    }
    static void TearDownTestSuite() {
        delete server_;
        // With an error code remove_all reports a failure instead of throwing, so a leftover
        // directory does not end the run.
        std::error_code ec;
        fs::remove_all(*recording_, ec);
        delete recording_;
    }

    void SetUp() override {
        ASSERT_NE(server_->port(), 0);
        ::unsetenv("QUENLO_NO_IMPORT");
        ::unsetenv("QUENLO_MODEL_URL");
        // The test's name becomes a part of the URL, which lets requested() pick this test's
        // requests out of the log of the shared server.
        token_ = testing::UnitTest::GetInstance()->current_test_info()->name();
        // A fixed language makes the language pack request predictable: the tokenizer test expects
        // exactly "fr".
        options_.current_language = [] { return std::string("fr"); };
        options_.install_language_pack = [this](const std::string& lang) {
            packs_asked_.push_back(lang);
        };
        // Returns at once, so waits that go through this hook cost the tests no time.
        options_.download.sleep = [](std::chrono::seconds, const std::stop_token&) {};
        // Gives no figure, so the outcome does not hang on how full the test machine's disk is.
        options_.download.free_space = [](const fs::path&) {
            return std::optional<std::uint64_t>();
        };
        // Every progress call lies 300 ms after the one before: each is published.
        options_.clock = [this] { return now_ += 300ms; };
    }
    // The variable belongs to the process and would otherwise point later code at this test's URL.
    void TearDown() override { ::unsetenv("QUENLO_MODEL_URL"); }

    // Translation hands the text back unchanged, so messages can be compared as they are. Tests
    // that need a sink of their own build a handle from the same state and this translate.
    AppHandle handle() {
        return AppHandle{
            app_.state(), sink_, [](std::string_view s) { return std::string(s); }, {}};
    }
    fs::path models() const { return app_.root() / "models"; }
    // The numbers index MODEL_FILES. Files already there are overwritten, so this also works after
    // an earlier start has left something behind.
    void place_models(std::initializer_list<int> which) const {
        fs::create_directories(models());
        for (int i : which) {
            fs::copy_file(kBuildModels / MODEL_FILES[i].name, models() / MODEL_FILES[i].name,
                          fs::copy_options::overwrite_existing);
        }
    }
    // The mode is the last part of the URL and picks how the server answers; it stays in force
    // until the next serve or the end of the test.
    void serve(const std::string& mode) const {
        ::setenv("QUENLO_MODEL_URL", (server_->base() + token_ + "/" + mode + "/").c_str(), 1);
    }
    // The file names the server was asked for under this test's token.
    Strings requested() const {
        // A file asked for twice appears twice, so comparing with a list of one name also shows
        // that it was requested just once.
        Strings names;
        for (const auto& r : server_->log(token_))
            names.push_back(fs::path(r["path"].get<std::string>()).filename().string());
        return names;
    }
    void place_recording(bool with_transcript) const {
        fs::create_directories(app_.root() / "voice");
        fs::copy_file(*recording_ / "my-voice.m4a", app_.root() / "voice" / "my-voice.m4a",
                      fs::copy_options::overwrite_existing);
        if (with_transcript) {
            ASSERT_TRUE(write_file(app_.root() / "voice" / "my-voice.txt", kTranscript));
        }
    }
    // The lock is held only until the size has been read.
    std::size_t cached_voices() { return app_.state().voice_cache.lock()->size(); }

    // Plain pointers, made and deleted by the suite's set-up and tear-down, so neither object
    // waits for the destruction of statics at exit.
    static inline ModelServer* server_ = nullptr;
    static inline fs::path* recording_ = nullptr;
    std::string token_;
    TestApp app_{"engine_start"};
    RecordingSink sink_;
    EngineStartOptions options_;
    Strings packs_asked_;
    // Moves only when the clock option is called, so progress timing does not depend on the
    // machine's speed.
    std::chrono::steady_clock::time_point now_{};
};

TEST_F(EngineStart, ModelsPresentPublishesOnlyReadyAndNoWarmUpWithoutAVoice) {
    place_models({0, 1, 2});
    engine_start_thread(handle(), options_);
    // With every file in place neither downloading nor loading is published, unlike after a
    // download.
    EXPECT_EQ(status_sequence(sink_), Strings{"ready"});
    EXPECT_TRUE(packs_asked_.empty());
    EXPECT_TRUE(std::holds_alternative<EngineReady>(app_.state().engine_state.copy()));
    EXPECT_EQ(cached_voices(), 0u);  // no active voice, no warm-up
}

TEST_F(EngineStart, OnlyTheMissingTokenizerIsDownloaded) {
    place_models({0, 2});
    serve("ok");
    engine_start_thread(handle(), options_);
    // The total covers only what is missing: here the size of file 1, not of all three.
    expect_downloaded(status_sequence(sink_), MODEL_FILES[1].size);
    EXPECT_EQ(requested(), Strings{MODEL_FILES[1].name});
    EXPECT_EQ(packs_asked_, Strings{"fr"});
    EXPECT_TRUE(model_file_ok(models(), MODEL_FILES[1]));
}

TEST_F(EngineStart, ATalkerOfTheWrongSizeIsDownloadedAgain) {
    place_models({1, 2});
    // The file exists but holds five bytes, so a check for existence alone would wrongly pass it.
    ASSERT_TRUE(write_file(models() / MODEL_FILES[0].name, "short"));
    serve("slow");
    engine_start_thread(handle(), options_);
    expect_downloaded(status_sequence(sink_), MODEL_FILES[0].size);
    EXPECT_EQ(requested(), Strings{MODEL_FILES[0].name});
    EXPECT_TRUE(model_file_ok(models(), MODEL_FILES[0]));
}

TEST_F(EngineStart, AFailedDownloadIsReportedOnStandardErrorAndAsTheState) {
    struct Case {
        std::string mode;
        std::string code;
        bool progress;  // bytes arrive before the failure
    };
    const Case cases[] = {{"status-404", "network", false}, {"corrupt", "damaged", true}};
    // Each case starts with no models at all, so the announced total is the sum of all the files.
    std::uint64_t total = 0;
    for (const ModelFile& f : MODEL_FILES) total += f.size;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Clears whatever the previous case left, so that the total holds for the second case too.
        fs::remove_all(models());
        serve(c.mode);
        // A sink for each case keeps the first failure's events out of the second sequence.
        RecordingSink sink;
        AppHandle app{app_.state(), sink, handle().translate, {}};
        testing::internal::CaptureStderr();
        engine_start_thread(app, options_);
        const std::string err = testing::internal::GetCapturedStderr();

        Strings seq = status_sequence(sink);
        // The opening 0 and the error make two entries; a corrupt file also needs at least one
        // progress entry between them, which makes three.
        ASSERT_GE(seq.size(), c.progress ? 3u : 2u) << testing::PrintToString(seq);
        EXPECT_EQ(seq.front(), fmt::format("downloading 0/{}", total));
        EXPECT_EQ(seq.back(), "download-error " + c.code);
        for (std::size_t i = 1; i + 1 < seq.size(); ++i) {
            EXPECT_TRUE(seq[i].starts_with("downloading")) << seq[i];
        }
        auto state = app_.state().engine_state.copy();
        ASSERT_TRUE(std::holds_alternative<EngineDownloadFailed>(state));
        const std::string text = std::get<EngineDownloadFailed>(state).error.message();
        // One text has to appear in three places: on standard error behind its prefix, in the
        // engine state and in the published event.
        EXPECT_EQ(err, "model download: " + text + "\n");
        EXPECT_EQ(last_status(sink)["message"], text);
    }
}

TEST_F(EngineStart, ARetryFetchesOnlyWhatIsStillMissing) {
    serve("status-404");
    testing::internal::CaptureStderr();
    engine_start_thread(handle(), options_);
    // The text is dropped, but the call is needed to end the capture: GoogleTest allows only one
    // capture of standard error at a time.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<EngineDownloadFailed>(app_.state().engine_state.copy()));

    // The log keeps growing under one token, so the retry's requests are those past this count.
    const std::size_t asked_before = requested().size();

    // Two files put in place by hand: the retry downloads the third.
    place_models({0, 2});
    serve("ok");
    RecordingSink partly;
    engine_start_thread(AppHandle{app_.state(), partly, handle().translate, {}}, options_);
    expect_downloaded(status_sequence(partly), MODEL_FILES[1].size);
    const Strings asked = requested();
    ASSERT_GE(asked.size(), asked_before);
    EXPECT_EQ(Strings(asked.begin() + asked_before, asked.end()), Strings{MODEL_FILES[1].name});
}

TEST_F(EngineStart, ARetryAfterTheFilesWereCompletedByHandGoesStraightToReady) {
    serve("status-404");
    testing::internal::CaptureStderr();
    engine_start_thread(handle(), options_);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<EngineDownloadFailed>(app_.state().engine_state.copy()));

    // The URL still leads to the failing mode, so a retry that asked the server for anything would
    // not end in a lone ready.
    place_models({0, 1, 2});
    RecordingSink retry_sink;
    testing::internal::CaptureStderr();
    engine_start_thread(AppHandle{app_.state(), retry_sink, handle().translate, {}}, options_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status_sequence(retry_sink), Strings{"ready"});
}

// The program's exit cancels a download in flight, through the token or through the runner that
// carries the download: the thread ends with no message and no state.
TEST_F(EngineStart, ACancelledDownloadEndsQuietly) {
    // Both rounds share this directory: file 1 must still be missing after the first cancellation,
    // or the second round would have nothing to download.
    place_models({0, 2});
    serve("trickle");
    for (bool through_runner : {false, true}) {
        SCOPED_TRACE(through_runner ? "runner" : "token");
        RecordingSink sink;
        AppHandle app{app_.state(), sink, handle().translate, {}};
        std::stop_source stop;
        DownloadRunner runner;
        // A copy for each round, so the token and the runner's address do not carry over into
        // options_.
        EngineStartOptions options = options_;
        // Set in both rounds, but in the runner round nobody requests a stop, so only the runner
        // can end the download.
        options.download.cancel = stop.get_token();
        if (through_runner) options.runner = &runner;
        // Declared after the sink, the stop source and the runner it refers to, so it is joined
        // before they are destroyed.
        std::jthread canceller([&] {
            // Waits for the first event so that the cancellation cannot come before the download
            // has been announced; the pause then lets the transfer get going.
            sink.wait_for(1);
            std::this_thread::sleep_for(300ms);
            if (through_runner) {
                runner.cancel();
            } else {
                stop.request_stop();
            }
        });
        testing::internal::CaptureStderr();
        engine_start_thread(app, options);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        Strings seq = status_sequence(sink);
        ASSERT_FALSE(seq.empty());
        for (const std::string& s : seq) EXPECT_TRUE(s.starts_with("downloading")) << s;
        // A cancellation is not a failure: the state stays at downloading instead of turning into
        // EngineDownloadFailed.
        EXPECT_TRUE(std::holds_alternative<EngineDownloading>(app_.state().engine_state.copy()));
    }
}

// Through a runner the download is the same: the missing file arrives, loading, ready.
TEST_F(EngineStart, ADownloadThroughARunner) {
    place_models({0, 1});
    serve("ok");
    DownloadRunner runner;
    options_.runner = &runner;
    engine_start_thread(handle(), options_);
    expect_downloaded(status_sequence(sink_), MODEL_FILES[2].size);
    EXPECT_EQ(requested(), Strings{MODEL_FILES[2].name});
}

// Run in a fresh process, where ONNX Runtime has not been loaded yet: a runtime that cannot be
// loaded fails the engine load with a chain of three messages.
TEST_F(EngineStart, ALoadFailureCarriesEveryCauseAndImportsNothing) {
    // This style starts the test binary anew for the child and runs this test up to the death
    // statement, which gives the fresh process the test needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    place_models({0, 1, 2});
    place_recording(true);
    // The child reports through its exit code, since the parent does not see its expectations. A
    // direct load first yields the three messages, say a, b and c, and the published text must
    // then be "a: b: c". The "published" line is printed after the capture has ended, so it
    // reaches the real standard error, where the pattern is matched.
    EXPECT_EXIT(
        {
            ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
            auto direct =
                Engine::load(models() / MODEL_FILES[0].name, models() / MODEL_FILES[1].name,
                             models() / MODEL_FILES[2].name);
            const Strings messages = direct ? Strings{} : direct.error().messages();
            testing::internal::CaptureStderr();
            engine_start_thread(handle(), options_);
            const std::string err = testing::internal::GetCapturedStderr();
            const bool ok = messages.size() == 3 && err.empty() &&
                            status_sequence(sink_) == Strings{"error"} &&
                            last_status(sink_)["message"] ==
                                messages[0] + ": " + messages[1] + ": " + messages[2] &&
                            app_.state().voices.user_voices().empty();
            std::fprintf(stderr, "published: %s\n", last_status(sink_).dump().c_str());
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "published: .*\"state\":\"error\",\"message\":\"load the watermark model [^:]+: load "
        "ONNX Runtime from /nonexistent/libonnxruntime.so.1: [^\"]+\"");
}

// The import lands before ready is published; the warm-up then loads the new active voice.
class ReadySeesTheImport final : public EventSink {
  public:
    explicit ReadySeesTheImport(AppState& state) : state_(state) {}
    void emit(std::string_view event, std::string_view payload) override {
        // Counted before the event is passed on, so the number shows the voice store as it was at
        // the moment of publishing.
        if (event == "status") voices_at_status.push_back(state_.voices.user_voices().size());
        sink.emit(event, payload);
    }
    RecordingSink sink;
    std::vector<std::size_t> voices_at_status;

  private:
    AppState& state_;
};

TEST_F(EngineStart, FirstRunImportMakesTheActiveVoiceBeforeReadyThenWarmsUp) {
    place_models({0, 1, 2});
    place_recording(true);
    ReadySeesTheImport sink(app_.state());
    engine_start_thread(AppHandle{app_.state(), sink, handle().translate, {}}, options_);
    EXPECT_EQ(status_sequence(sink.sink), Strings{"ready"});
    // One element means one status event, and its value 1 means the imported voice was already
    // stored when ready went out.
    EXPECT_EQ(sink.voices_at_status, std::vector<std::size_t>{1});

    auto voices = app_.state().voices.user_voices();
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].name, "My voice");
    EXPECT_EQ(voices[0].consent.kind, "own");
    EXPECT_EQ(voices[0].transcript, kTranscript);
    EXPECT_EQ(app_.state().settings.lock()->active_voice, voices[0].id);
    // Loaded again from disk, which shows that the choice was saved and not only set in memory.
    EXPECT_EQ(Settings::load(app_.data()).active_voice, voices[0].id);
    // The warm-up took the active voice through the voice cache.
    EXPECT_EQ(app_.state().voice_cache.lock()->count(voices[0].id), 1u);
}

// Loading the runtime and making its first session brings some 20 MB of its code into memory,
// once; after the start the program holds no more of it than its written tables.
TEST_F(EngineStart, TheRuntimesStartCodeLeavesMemoryOnceReady) {
    place_models({0, 1, 2});
    engine_start_thread(handle(), options_);
    ASSERT_EQ(status_sequence(sink_), Strings{"ready"});
    // The limit is 4 MB, far below the start code's size but with room for the tables that stay.
    EXPECT_LT(runtime_resident_kb(), 4096u);
}

TEST_F(EngineStart, NoWarmUpWhenTheActiveVoiceCannotBeMade) {
    place_models({0, 1, 2});
    // An id that no stored voice has. The start must still end in ready, with the failed warm-up
    // leaving nothing in the cache.
    app_.state().settings.lock()->active_voice = "0000000000000-dead";
    engine_start_thread(handle(), options_);
    EXPECT_EQ(status_sequence(sink_), Strings{"ready"});
    EXPECT_EQ(cached_voices(), 0u);
}

TEST_F(EngineStart, FirstRunImportIsSkipped) {
    // Loaded once and shared by all the cases, which call first_run_import directly instead of
    // going through the start thread.
    auto engine =
        Engine::load(kBuildModels / MODEL_FILES[0].name, kBuildModels / MODEL_FILES[1].name,
                     kBuildModels / MODEL_FILES[2].name);
    ASSERT_TRUE(engine) << engine.error().chain();
    struct Case {
        const char* name;
        // No value leaves the variable unset. The "0" case shows that being set is what counts,
        // not what it is set to.
        std::optional<std::string> no_import;
        bool transcript;
        std::string transcript_bytes;
    };
    // In the last case the byte E9 would open a three-byte UTF-8 sequence, but the text ends
    // there, so it is invalid.
    const Case cases[] = {
        {"QUENLO_NO_IMPORT empty", "", true, kTranscript},
        {"QUENLO_NO_IMPORT 0", "0", true, kTranscript},
        {"no transcript", std::nullopt, false, ""},
        {"transcript not UTF-8", std::nullopt, true, "caf\xe9"},
    };
    for (const Case& c : cases) {
        // The position in the array names the app, import_skip_0 to import_skip_3, so no case
        // finds another's files or voices.
        TestApp app(std::string("import_skip_") + std::to_string(&c - cases));
        fs::create_directories(app.root() / "voice");
        fs::copy_file(*recording_ / "my-voice.m4a", app.root() / "voice" / "my-voice.m4a");
        if (c.transcript) {
            ASSERT_TRUE(write_file(app.root() / "voice" / "my-voice.txt", c.transcript_bytes));
        }
        if (c.no_import) ::setenv("QUENLO_NO_IMPORT", c.no_import->c_str(), 1);
        first_run_import(app.state(), **engine);
        ::unsetenv("QUENLO_NO_IMPORT");
        EXPECT_TRUE(app.state().voices.user_voices().empty()) << c.name;
        EXPECT_FALSE(app.state().settings.lock()->active_voice) << c.name;
    }

    // A user voice already there: no second import, the active voice stays.
    TestApp app("import_existing");
    fs::create_directories(app.root() / "voice");
    fs::copy_file(*recording_ / "my-voice.m4a", app.root() / "voice" / "my-voice.m4a");
    ASSERT_TRUE(write_file(app.root() / "voice" / "my-voice.txt", kTranscript));
    // Also the counterpart to the cases above: the same recording with a good transcript and no
    // variable is imported, so those were not skipped because of a bad recording.
    first_run_import(app.state(), **engine);
    ASSERT_EQ(app.state().voices.user_voices().size(), 1u);
    // Differs from the imported voice's id, so a second import that set the active voice again
    // would show.
    app.state().settings.lock()->active_voice = "other";
    first_run_import(app.state(), **engine);
    EXPECT_EQ(app.state().voices.user_voices().size(), 1u);
    EXPECT_EQ(app.state().settings.lock()->active_voice, "other");
}

// settings.json cannot be written: the voice is made and active for this run only.
TEST_F(EngineStart, AnImportWhoseSettingsCannotBeSavedStaysActiveForThisRun) {
    place_models({0, 1, 2});
    place_recording(true);
    // A directory with an entry in it takes the place of the temporary settings file: it cannot be
    // opened for writing, nor removed as an empty one could.
    fs::create_directories(app_.data() / "settings.tmp" / "blocker");
    engine_start_thread(handle(), options_);
    EXPECT_EQ(status_sequence(sink_), Strings{"ready"});
    auto voices = app_.state().voices.user_voices();
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(app_.state().settings.lock()->active_voice, voices[0].id);
    // Nothing reached the disk, so the next run would start without an active voice, although the
    // state in memory has one.
    EXPECT_FALSE(Settings::load(app_.data()).active_voice);
}

}  // namespace
}  // namespace quenlo
