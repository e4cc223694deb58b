// Waiting for audio jobs on a fake clock, the agent's job text, and --out through the executable.
#include <gtest/gtest.h>

#include <algorithm>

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

// The names in a folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A stub whose job makes `made` (a file of `bytes` bytes), or fails with `error`.
void script_job(Sandbox& box, const std::filesystem::path& made, std::size_t bytes) {
    spit(made, std::string(bytes, 'n'));
    box.stub.answers(
        {{"POST /v1/audio/files", {answer(200, R"({"id":"7-1","state":"waiting"})")}},
         {"GET /v1/audio/files/7-1",
          {answer(200, fmt::format(R"({{"state":"done","files":[{{"path":{},"seconds":1}}]}})",
                                   write_json(Json(made.string()), false)))}}});
}

TEST(CompanionJobs, OutReplacesTheUsersFileWhole) {
    Sandbox box;
    const auto made = box.tmp.path / "made.wav";
    script_job(box, made, 300'000);
    const auto work = box.tmp.path / "work";
    std::filesystem::create_directories(work);
    const auto note = work / "note.wav";
    spit(note, "the user's old take");
    std::filesystem::permissions(note, std::filesystem::perms(0640));
    const auto before = listing(work);
    const Outcome run = box.say({"--out", note.string(), "hello"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(slurp(note), slurp(made));
    // The file keeps its mode, and no temporary file is left.
    EXPECT_EQ(std::filesystem::status(note).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(listing(work), before);

    // Through a symbolic link the file it names is replaced, and the link stays.
    const auto link = work / "link.wav";
    std::filesystem::create_symlink("note.wav", link);
    spit(note, "old again");
    const Outcome through = box.say({"--out", link.string(), "hello"});
    EXPECT_EQ(through.code, 0) << through.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(slurp(note), slurp(made));
}

// A signal that ends the companion while --out copies the made file acts once the copy is whole
// under the file's name: no temporary file is left beside it.
TEST(CompanionJobs, ASignalDuringTheCopyLeavesNoTemporaryFile) {
    Sandbox box;
    const auto made = box.tmp.path / "made.wav";
    script_job(box, made, 300'000);
    const auto work = box.tmp.path / "work";
    std::filesystem::create_directories(work);
    const auto note = work / "note.wav";
    spit(note, "the user's old take");
    const auto before = listing(work);
    Env env = box.env();
    preload(env, QUENLO_SAY_SIGNAL_IN_COPY);
    const Outcome run =
        run_program({box.exe.string(), "--out", note.string(), "hello"}, env, "", box.tmp.path);
    EXPECT_EQ(run.code, 128 + SIGTERM) << run.err;
    EXPECT_EQ(listing(work), before);
    EXPECT_EQ(slurp(note), slurp(made));
}

// Runs the companion's --out into `note` under `limit` (a shell's ulimit -f, in blocks of 512
// bytes), a write past it failing with EFBIG rather than ending the process.
Outcome out_with_file_limit(Sandbox& box, const std::filesystem::path& note, int blocks) {
    return run_program(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f \"$1\"; exec \"$0\" --out \"$2\" hi",
         box.exe.string(), std::to_string(blocks), note.string()},
        box.env(), "", box.tmp.path);
}

TEST(CompanionJobs, AFailedSaveLeavesTheUsersFileAsItWas) {
    Sandbox box;
    const auto made = box.tmp.path / "made.wav";
    script_job(box, made, 300'000);
    const auto work = box.tmp.path / "work";
    std::filesystem::create_directories(work);
    const auto note = work / "note.wav";
    const std::string old = "the user's old take, which must survive";
    struct Case {
        std::string name;
        bool exists;
    } cases[] = {{"an existing file", true}, {"a new file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(note);
        if (c.exists) spit(note, old);
        const auto before = listing(work);
        // 64 blocks: 32 KiB of the 300 KB made file fit, and the write after them fails.
        const Outcome run = out_with_file_limit(box, note, 64);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "Couldn't save " + note.string() + ": File too large\n");
        EXPECT_EQ(listing(work), before);  // no temporary file, no empty file
        if (c.exists) {
            EXPECT_EQ(slurp(note), old);
        }
    }
    // Room for the whole file: saved.
    const Outcome roomy = out_with_file_limit(box, note, 1000);
    EXPECT_EQ(roomy.code, 0) << roomy.err;
    EXPECT_EQ(slurp(note), slurp(made));
}

// Runs `script` as root of a private mount namespace (a user namespace of its own when the tests
// are not root), with $0 the companion and $1 a folder to mount a small disk on; none when the
// system gives no such namespace.
std::optional<Outcome> in_mount_namespace(Sandbox& box, const std::string& script,
                                          const std::filesystem::path& folder) {
    const std::string unshare = ::geteuid() == 0 ? "-m" : "-Urm";
    const Outcome probe =
        run_program({"/usr/bin/unshare", unshare, "/bin/true"}, box.env(), "", box.tmp.path);
    if (probe.code != 0) return std::nullopt;
    return run_program(
        {"/usr/bin/unshare", unshare, "/bin/sh", "-c", script, box.exe.string(), folder.string()},
        box.env(), "", box.tmp.path);
}

TEST(CompanionJobs, OutOntoAFullDiskLeavesTheFileAndNamesItWithTheCause) {
    Sandbox box;
    const auto made = box.tmp.path / "made.wav";
    script_job(box, made, 300'000);
    const auto small = box.tmp.path / "small";
    std::filesystem::create_directories(small);
    // A 128 KiB disk with the user's file on it; the made file does not fit. Inside the namespace
    // the script prints the folder before and after, the run's status and error, and the file.
    const std::string script = R"(
        mount -t tmpfs -o size=128k tmpfs "$1" || exit 99
        printf 'the old take' > "$1/note.wav"
        ls -a "$1"; echo --
        "$0" --out "$1/note.wav" hi 2>&1; echo "status $?"; echo --
        ls -a "$1"; echo --
        cat "$1/note.wav")";
    const auto run = in_mount_namespace(box, script, small);
    if (!run || run->code == 99) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    const std::string listing_text = ".\n..\nnote.wav\n";
    EXPECT_EQ(run->out, listing_text + "--\nCouldn't save " + (small / "note.wav").string() +
                            ": No space left on device\nstatus 1\n--\n" + listing_text +
                            "--\nthe old take");

    // The service could not make its copy on the same full disk: the user's file and the cause.
    box.stub.answers(
        {{"POST /v1/audio/files", {answer(200, R"({"id":"7-1","state":"waiting"})")}},
         {"GET /v1/audio/files/7-1",
          {answer(200,
                  R"({"state":"failed","error":"Couldn't save /data/Agent audio/note-1.wav"})")}}});
    const std::string full = R"(
        mount -t tmpfs -o size=128k tmpfs "$1" || exit 99
        dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null
        "$0" --out "$1/note.wav" hi 2>&1; echo "status $?"
        ls -a "$1")";
    const auto failed = in_mount_namespace(box, full, small);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->out, "Couldn't save " + (small / "note.wav").string() +
                               ": No space left on device\nstatus 1\n.\n..\nfiller\n");
}

TEST(CompanionJobs, OutFailures) {
    Sandbox box;
    const std::string no_file = R"({"id":"7-1","state":"done","files":[]})";
    box.stub.answers(
        {{"POST /v1/audio/files",
          {answer(200, R"({"id":5})"), answer(200, R"({"id":"7-1"})"),
           answer(200, R"({"id":"7-2"})"), answer(200, R"({"id":"7-2"})"),
           answer(200, R"({"id":"7-2"})"), answer(200, R"({"id":"7-3"})")}},
         {"GET /v1/audio/files/7-1", {answer(200, no_file)}},
         {"GET /v1/audio/files/7-2",
          {answer(200, R"({"state":"failed","error":""})"),
           answer(
               200,
               R"({"state":"failed","error":"Couldn't save /data/Agent audio/a-1.wav: Permission denied"})"),
           answer(200, R"({"state":"failed","error":"Couldn't save /data/Agent audio/a-1.wav: The )"
                       R"(disk is full.","error_kind":"disk_full"})")}},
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
        // The service's own copy is not the user's file: the user's file is named.
        {{"--out", "a.wav", "x"},
         "Couldn't make a.wav: Couldn't save /data/Agent audio/a-1.wav: Permission denied\n"},
        // The service's disk ran full, though the user's folder has room: the user's file and the
        // cause, not the service's copy.
        {{"--out", "a.wav", "x"}, "Couldn't save a.wav: No space left on device\n"},
        {{"--out", "a.wav", "x"}, "Couldn't save a.wav: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = box.say(c.words);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    // A folder that cannot take the file is told before anything is made.
    box.stub.clear();
    const Outcome no_folder = box.say({"--out", "/nonexistent/folder/a.wav", "x"});
    EXPECT_EQ(no_folder.code, 1);
    EXPECT_EQ(no_folder.err,
              "Couldn't save /nonexistent/folder/a.wav: No such file or directory\n");
    EXPECT_TRUE(box.stub.requests().empty());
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
