// Quitting the real program while it makes an audiobook, at random moments, from the tray's menu
// over D-Bus and by SIGTERM: every quit ends with code 0 and leaves the job as a restart expects
// it, the next start carries on, and the finished M4B has every chapter.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "apps/studio/src/tests/window_support.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 20;
const char* const kTitles[] = {"The Harbour", "The Storm", "The Morning"};
const char* const kTexts[] = {
    "The boats came in at dusk, one after another, their lamps swinging over the black water. "
    "On the quay the fishermen called to each other and pulled the ropes tight. "
    "Nobody spoke of the weather, though everyone had seen the sky.",
    "The wind rose in the night and the lamps went out along the harbour wall. "
    "Waves climbed the steps and ran back down them. "
    "In the houses above, people lay awake and listened to the shutters.",
    "By morning the sea was flat and grey again. "
    "The boats were all there, knocking gently against the posts. "
    "Someone laughed on the quay, and the day began."};

enum class Way { tray, sigterm };

class QuitWindow : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(display_.name().empty());
        home_ = fresh_dir("quit");
        env_ = desktop_env(display_, home_);
        ASSERT_TRUE(start_session_bus(bus_, env_, home_)) << read_text(home_ / "bus.txt");
        fs::create_directories(home_ / "quenlo-data" / "audiobooks");
        // A voice is set, so that nothing asks for one first.
        std::ofstream(home_ / "quenlo-data" / "settings.json")
            << R"({"active_voice": "preset-noah"})";
    }
    void TearDown() override {
        studio_.stop();
        bus_.stop();
    }

    int tool(const std::vector<std::string>& argv, const std::string& out = {}) {
        return run_tool(argv, env_, out);
    }

    fs::path job_dir() const { return home_ / "quenlo-data" / "audiobooks" / job_id_; }

    // A queued book of three chapters, as the Audiobooks screen leaves one.
    void queue_book(int number) {
        job_id_ = "a17000000" + std::to_string(10 + number) + "-000";
        output_ = home_ / "out" / ("Harbour Lights " + std::to_string(number) + ".m4b");
        fs::create_directories(job_dir());
        fs::create_directories(output_.parent_path());
        Json chapters = Json::array();
        std::size_t chars = 0;
        for (std::size_t k = 0; k < std::size(kTitles); ++k) {
            const std::string text = kTexts[k];
            std::ofstream(job_dir() / fmt::format("text-{:03}.txt", k)) << text;
            chapters.push_back(
                {{"title", kTitles[k]}, {"chars", text.size()}, {"secs", 0.0}, {"done", false}});
            chars += text.size();
        }
        const Json job = {{"id", job_id_},
                          {"doc_id", "d1"},
                          {"title", "Harbour Lights"},
                          {"author", "Jo Writer"},
                          {"voice_id", "preset-noah"},
                          {"voice_name", "Noah"},
                          {"speed", 1.0},
                          {"rules", Json::array()},
                          {"format", "single"},
                          {"output", output_.string()},
                          {"chapters", chapters},
                          {"current", 0},
                          {"pieces_done", 0},
                          {"pieces_total", 0},
                          {"partial_samples", 0},
                          {"state", "queued"},
                          {"error", nullptr},
                          {"created", 1700000000 + number},
                          {"finished", 0},
                          {"chars_total", chars},
                          {"chars_done", 0},
                          {"render_secs", 0.0}};
        std::ofstream(job_dir() / "job.json") << job.dump(2);
    }
    Json job_json() const { return Json::parse(read_text(job_dir() / "job.json"), nullptr, false); }

    void start(int round) {
        log_ = home_ / ("studio-" + std::to_string(round) + ".log");
        studio_ = Child({QUENLO_STUDIO}, env_, -1, log_.string());
    }

    // The chapters of the finished M4B, as ffprobe reads them: title, start and end in seconds.
    void expect_every_chapter() {
        const auto out = home_ / "probe.json";
        ASSERT_EQ(tool({"ffprobe", "-v", "error", "-show_chapters", "-show_format", "-of", "json",
                        output_.string()},
                       out.string()),
                  0)
            << read_text(out);
        const Json probe = Json::parse(read_text(out), nullptr, false);
        ASSERT_TRUE(probe.is_object()) << read_text(out);
        const Json& chapters = probe["chapters"];
        ASSERT_EQ(chapters.size(), std::size(kTitles)) << probe.dump();
        double end = 0;
        for (std::size_t k = 0; k < std::size(kTitles); ++k) {
            EXPECT_EQ(chapters[k]["tags"]["title"], kTitles[k]) << probe.dump();
            const double from = std::stod(chapters[k]["start_time"].get<std::string>());
            const double to = std::stod(chapters[k]["end_time"].get<std::string>());
            EXPECT_NEAR(from, end, 0.01) << probe.dump();
            // Every chapter holds its few seconds of speech.
            EXPECT_GT(to - from, 2.0) << probe.dump();
            end = to;
        }
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), end, 0.1);
    }

    // Rounds of start and quit at a random moment of the book; a book that gets done is checked
    // and followed by the next.
    void rounds(Way way) {
        const auto seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        int books = 0;
        queue_book(books);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            start(round);
            // Both ways wait for the tray: before the program's main runs, a signal meets the
            // system's default action, which no program can change.
            TrayItem item;
            ASSERT_TRUE(eventually(
                [&] {
                    return !(item = tray_item(env_, home_, studio_.pid(), "Quit Tallowby"))
                                .owner.empty();
                },
                120s, 10ms))
                << read_text(log_);
            // Quits land anywhere from the start of the job to its end: in a synthesis, between
            // pieces, while a chapter is encoded or the book assembled.
            ASSERT_TRUE(eventually([&] { return job_json()["state"] != "queued"; }, 120s, 10ms))
                << read_text(log_);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random)));
            if (way == Way::tray)
                click_tray_item(env_, home_, item);
            else
                ::kill(studio_.pid(), SIGTERM);
            ASSERT_EQ(studio_.wait(30s), 0) << read_text(log_);
            // No abort, no critical warning, and no failure of the book.
            const std::string log = read_text(log_);
            for (const char* word : {"terminate", "CRITICAL", "audiobook a"})
                EXPECT_EQ(log.find(word), std::string::npos) << log;
            const Json job = job_json();
            ASSERT_TRUE(job.is_object());
            EXPECT_TRUE(job["error"].is_null()) << job.dump();
            ASSERT_TRUE(job["state"] == "running" || job["state"] == "done") << job.dump();
            if (job["state"] == "done") {
                expect_every_chapter();
                queue_book(++books);
            }
        }
        // The book left by the last quit is carried on to its end.
        start(kRounds);
        EXPECT_TRUE(eventually([&] { return job_json()["state"] == "done"; }, 120s, 10ms))
            << job_json().dump() << read_text(log_);
        expect_every_chapter();
        ::kill(studio_.pid(), SIGTERM);
        EXPECT_EQ(studio_.wait(30s), 0) << read_text(log_);
    }

    Display display_;
    fs::path home_, log_, output_;
    std::string job_id_;
    Env env_;
    Child bus_;
    Child studio_;
};

TEST_F(QuitWindow, QuitFromTheTrayMenuAtAnyMomentOfAnAudiobook) { rounds(Way::tray); }

TEST_F(QuitWindow, SigtermAtAnyMomentOfAnAudiobook) { rounds(Way::sigterm); }

}  // namespace
}  // namespace quenlo::testing_window
