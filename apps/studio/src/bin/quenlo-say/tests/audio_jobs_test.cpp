// Waiting for audio jobs on a fake clock, the agent's job text, and --out through the executable.
#include <gtest/gtest.h>

#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"
#include "apps/studio/src/bin/quenlo-say/tests/companion_harness.h"

namespace quenlo::say {
namespace {

using namespace harness;
using namespace std::chrono_literals;

// Time moves only when the wait sleeps, and by `request_cost` at each reading (the wait reads the
// clock once before the first poll and once after each).
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    std::chrono::milliseconds request_cost{0};
    std::vector<std::chrono::milliseconds> sleeps;
    WaitClock clock() {
        return {[this] {
                    t += request_cost;
                    return t;
                },
                [this](std::chrono::milliseconds d) {
                    sleeps.push_back(d);
                    t += d;
                }};
    }
};

std::string job(std::string_view state, std::string_view extra = "") {
    return fmt::format(R"({{"id":"1-1","state":"{}","done":0,"total":1,"files":[]{}}})", state,
                       extra);
}

TEST(CompanionJobs, WaitOnAFakeClock) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        std::uint64_t limit;
        std::size_t polls;
        std::string result;  // the state, or the error text after "error: "
    } cases[] = {
        {"waiting, working, done", {job("waiting"), job("working"), job("done")}, 40, 3, "done"},
        {"cancelled", {job("working"), job("cancelled")}, 40, 2, "cancelled"},
        {"failed with its error",
         {job("working"), job("failed", R"(,"error":"Disk full.")")},
         40,
         2,
         "error: Disk full."},
        {"failed, empty error",
         {job("failed", R"(,"error":"")")},
         40,
         1,
         "error: Making the audio failed."},
        {"failed, no error", {job("failed")}, 40, 1, "error: Making the audio failed."},
        {"never finishing", {job("working")}, 2, 8, "working"},  // polls at 0, 0.3 .. 2.1 s
        {"no state", {R"({"id":"1-1"})"}, 1, 5, ""},
        {"limit 0", {job("waiting")}, 0, 1, "waiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json answers = Json::array();
        for (const auto& a : c.answers) answers.push_back(answer(200, a));
        Json script = Json::object();
        script["GET /v1/audio/files/1-1"] = answers;
        // A stub of its own for each case, whose turns start afresh.
        Stub stub(tmp.path / ("stub-" + c.name));
        set_service_override({stub.port(), "k"});
        stub.answers(script);
        FakeClock fake;
        auto result = wait_for_audio_job("1-1", c.limit, fake.clock());
        const auto polls = stub.requests().size();
        EXPECT_EQ(polls, c.polls);
        EXPECT_EQ(fake.sleeps.size(), polls - 1);
        for (const auto& s : fake.sleeps) EXPECT_EQ(s, 300ms);
        if (c.result.starts_with("error: ")) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.result.substr(7));
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->value("state", ""), c.result);
        }
    }
}

TEST(CompanionJobs, SlowRequestsCountTowardsTheLimitAndFailuresEndTheWait) {
    TempDir tmp;
    Stub stub(tmp.path / "stub");
    set_service_override({stub.port(), "k"});
    stub.answers({{"GET /v1/audio/files/1-1", {answer(200, job("working"))}}});
    FakeClock fake;
    // Each poll takes 0.7 s, then the 0.3 s pause: polls end at 0.7, 1.7, 2.7 and 3.7 s.
    fake.request_cost = 700ms;
    auto result = wait_for_audio_job("1-1", 3, fake.clock());
    ASSERT_TRUE(result);
    EXPECT_EQ(stub.requests().size(), 4u);

    stub.clear();
    stub.answers(
        {{"GET /v1/audio/files/2-1", {answer(200, job("working")), Json{{"close", true}}}}});
    FakeClock again;
    result = wait_for_audio_job("2-1", 40, again.clock());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Tallowby refused the request.");
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(CompanionJobs, AnswerTextAndPathSegments) {
    EXPECT_EQ(job_answer_text(Json::parse(job("done"))),
              "{\n  \"id\": \"1-1\",\n  \"state\": \"done\",\n  \"done\": 0,\n  \"total\": 1,\n"
              "  \"files\": []\n}");
    const std::string next = "Still making it. Call check_audio with this id in a little while.";
    EXPECT_EQ(job_answer_text(Json::parse(R"({"state":"working","files":{}})")),
              "{\n  \"state\": \"working\",\n  \"files\": {},\n  \"next\": \"" + next + "\"\n}");
    EXPECT_EQ(job_answer_text(Json::parse(R"({"next":1,"state":"waiting"})")),
              "{\n  \"next\": \"" + next + "\",\n  \"state\": \"waiting\"\n}");
    EXPECT_EQ(job_answer_text(Json::parse(R"({"state":1.5})")), "{\n  \"state\": 1.5\n}");
    EXPECT_EQ(path_segment("12-3"), "12-3");
    EXPECT_EQ(path_segment("a/b c?é~._"), "a%2Fb%20c%3F%C3%A9~._");
}

// A small 16-bit mono WAV of `seconds` of silence at 24 kHz.
std::string wav(double seconds) {
    const auto samples = static_cast<std::uint32_t>(seconds * 24000);
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + u32(36 + samples * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(24000) +
           u32(48000) + u16(2) + u16(16) + "data" + u32(samples * 2) +
           std::string(samples * 2, '\0');
}

TEST(CompanionJobs, OutCopiesTheMadeFile) {
    Sandbox box;
    const auto made = box.tmp.path / "made.wav";
    spit(made, wav(0.5));
    const std::string done = fmt::format(
        R"({{"id":"7-1","state":"done","done":1,"total":1,"files":[{{"path":{},"seconds":3.04,"start":0.0,"voice":"V","text":"t"}}],"seconds":3.04}})",
        write_json(Json(made.string()), false));
    box.stub.answers({{"POST /v1/audio/files", {answer(200, R"({"id":"7-1","state":"waiting"})")}},
                      {"GET /v1/audio/files/7-1", {answer(200, done)}}});
    const auto work = box.tmp.path / "work";
    std::filesystem::create_directories(work);
    auto out = [&](std::vector<std::string> words, std::string input = "") {
        box.stub.clear();
        words.insert(words.begin(), {box.exe.string(), "--out"});
        return run_program(words, box.env(), input, box.tmp.path, work);
    };
    struct Case {
        std::vector<std::string> words;
        std::string input;
        std::string file;
        std::string body;
    } cases[] = {
        {{"a.WAV", "hello", "there"},
         "",
         "a.WAV",
         R"({"lines":[{"text":"hello there"}],"voice":"","format":"wav","name":"a","source":"command line"})"},
        {{"b.mp3", "--voice", "Linnea", "hi"},
         "",
         "b.mp3",
         R"({"lines":[{"text":"hi"}],"voice":"Linnea","format":"mp3","name":"b","source":"command line"})"},
        {{"c.m4a", "--voice"},
         "",
         "c.m4a",
         R"({"lines":[{"text":"--voice"}],"voice":"","format":"m4a","name":"c","source":"command line"})"},
        {{"noext"},
         "from\nstdin ",
         "noext",
         R"({"lines":[{"text":"from\nstdin "}],"voice":"","format":"m4a","name":"noext","source":"command line"})"},
        {{"d.wav", "--stdin"},
         "piped",
         "d.wav",
         R"({"lines":[{"text":"piped"}],"voice":"","format":"wav","name":"d","source":"command line"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome run = out(c.words, c.input);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, c.file + " (3.0 s)\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(slurp(work / c.file), slurp(made));
        const auto requests = box.stub.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(write_json(Stub::body(requests[0]), false), c.body);
    }
    const Outcome probe =
        run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name",
                     "-of", "csv=p=0", (work / "a.WAV").string()},
                    {{"PATH", "/usr/bin"}}, "", box.tmp.path);
    EXPECT_EQ(probe.out, "wav\n");
    EXPECT_TRUE(std::filesystem::exists(made));  // the made file stays
}

TEST(CompanionJobs, OutFailures) {
    Sandbox box;
    const std::string no_file = R"({"id":"7-1","state":"done","files":[]})";
    box.stub.answers(
        {{"POST /v1/audio/files",
          {answer(200, R"({"id":5})"), answer(200, R"({"id":"7-1"})"),
           answer(200, R"({"id":"7-2"})"), answer(200, R"({"id":"7-3"})")}},
         {"GET /v1/audio/files/7-1", {answer(200, no_file)}},
         {"GET /v1/audio/files/7-2", {answer(200, R"({"state":"failed","error":""})")}},
         {"GET /v1/audio/files/7-3",
          {answer(200,
                  R"({"state":"done","files":[{"path":"/nonexistent/x.wav","seconds":1}]})")}}});
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--out"}, "--out needs a file name.\n"},
        {{"--out", "a.wav", "x"}, "Tallowby didn't start the job.\n"},
        {{"--out", "a.wav", "x"}, "Tallowby made no file.\n"},
        {{"--out", "a.wav", "x"}, "Couldn't make a.wav.\n"},
        {{"--out", "a.wav", "x"}, "Couldn't save a.wav: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = box.say(c.words);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    // Standard input that cannot be read, here a folder, is said to be so.
    const Outcome unreadable = run_program({"/bin/sh", "-c", "exec \"$0\" --out a.wav < \"$1\"",
                                            box.exe.string(), box.tmp.path.string()},
                                           box.env(), "", box.tmp.path);
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "couldn't read standard input\n");
    const auto port = std::to_string(closed_port());
    const Outcome down = box.say({"--port", port, "--key", "k", "--out", "a.wav", "x"});
    EXPECT_EQ(down.code, 1);
    EXPECT_TRUE(down.err.starts_with("Tallowby isn't running.")) << down.err;
    EXPECT_NE(box.log().find(" --out vars=[\"QUENLO_DATA\"]: Tallowby isn't running."),
              std::string::npos);
}

}  // namespace
}  // namespace quenlo::say
