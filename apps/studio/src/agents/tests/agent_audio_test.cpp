// Agent audio jobs: the request checks, the registry, and renders read back from the disk.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "apps/studio/src/agents/agent_audio.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "platform/system/testing/listing.h"
#include "platform/system/testing/unprivileged.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The service's threads start in the fixture: the process takes its own mount namespace before,
// so that a small disk mounted in a test is seen by them.
const std::optional<std::string> kPrivateMounts = enter_private_mounts();

// Holds the job worker until it goes out of scope or is opened.
class WorkerGate {
  public:
    // The queued task keeps its own shared future and waits on it, so jobs enqueued after the gate
    // stay behind it until open() is called.
    explicit WorkerGate(Jobs& jobs) {
        jobs.enqueue([f = open_.get_future().share()] { f.wait(); });
    }
    // Opening here covers the ways out that skip the explicit open(), such as the early return of
    // a failed ASSERT.
    ~WorkerGate() { open(); }
    void open() {
        // A second set_value on the same promise throws, and the destructor calls open() again
        // after a test has opened the gate itself; the flag makes the repeat do nothing.
        if (!opened_) open_.set_value();
        opened_ = true;
    }

  private:
    std::promise<void> open_;
    bool opened_ = false;
};

TEST(FileSlug, KeepsLettersAndDigitsOfAnyScript) {
    const std::string sixty(60, 'a');
    // Runs of other characters become one hyphen, hyphens at the ends are dropped and the length
    // stops at 50. In the fifth row, 49 letters plus "-b" make 51 characters; the cut at 50 would
    // leave a trailing hyphen, so 49 letters remain. A text with nothing to keep gives the
    // fallback.
    const std::pair<std::string, std::string> cases[] = {
        {"Intro: Part 1!", "Intro-Part-1"},
        {"  ...  ", "fallback"},
        {"", "fallback"},
        {sixty, std::string(50, 'a')},
        {std::string(49, 'a') + "-b", std::string(49, 'a')},
        {"Ünïcödé Straße", "Ünïcödé-Straße"},
        {"日本語 テキスト", "日本語-テキスト"},
        {"--a--b--", "a-b"},
        {"MiXeD 42", "MiXeD-42"},
    };
    for (const auto& [text, slug] : cases) EXPECT_EQ(file_slug(text, "fallback"), slug) << text;
}

TEST(Captions, TimesAndTextOfEachBlock) {
    // The start times are given by hand and not derived from the lengths, so the captions must use
    // them as they stand. The third start, 3725.5, is 1 hour, 2 minutes and 5.5 seconds, which
    // exercises every part of the time stamp.
    const std::vector<Made> files = {
        {"/a/001.wav", 2.34, 0.0, "Anna", "First line."},
        {"/a/002.wav", 1.0, 2.74, "Anna", "  Second  line\nwith\t breaks  "},
        {"/a/003.wav", 0.25, 3725.5, "Bo", "Late."},
    };
    // An end time is the start plus the length: 2.74 + 1.0 gives 00:00:03,740. Blanks, tabs and
    // line breaks within a text shrink to one space, since an empty line would end an SRT block
    // early.
    EXPECT_EQ(write_captions_srt(files),
              "1\n00:00:00,000 --> 00:00:02,340\nFirst line.\n\n"
              "2\n00:00:02,740 --> 00:00:03,740\nSecond line with breaks\n\n"
              "3\n01:02:05,500 --> 01:02:05,750\nLate.\n\n");
    // The argument is a count of samples at 24,000 a second: 56,160 / 24,000 is 2.34. The result
    // has two decimals, so 119 samples (0.00496 s) fall to zero while 120 reach 0.01.
    EXPECT_EQ(rounded_seconds(24000 * 2 + 8160), 2.34);
    EXPECT_EQ(rounded_seconds(120), 0.01);  // 0.005 rounds away from zero
    EXPECT_EQ(rounded_seconds(119), 0.0);
}

TEST(JobRegistry, FiftyFinishedJobsAreRememberedButNoUnfinishedOneIsForgotten) {
    Jobs jobs;
    // Each job gets a cancel flag of its own; these checks look just at which records survive, so
    // the flag is not kept.
    auto add = [&](const std::string& id, const std::string& state) {
        AgentJob j;
        j.id = id;
        j.state = state;
        jobs.register_job(j, std::make_shared<std::atomic<bool>>(false));
    };
    // The oldest job, d0, is unfinished and the other 49 are done. The 51st registration must drop
    // one record: it passes over d0 and takes d1, the oldest finished one.
    for (int i = 0; i < 50; ++i) add("d" + std::to_string(i), i == 0 ? "working" : "done");
    add("new", "waiting");
    EXPECT_EQ(jobs.order().size(), 50u);
    EXPECT_TRUE(jobs.status("d0"));  // working: kept
    EXPECT_FALSE(jobs.status("d1"));
    EXPECT_TRUE(jobs.status("d2"));

    // With no finished job to drop, the registry grows past fifty. These jobs leave the state at
    // its default, which therefore has to count as unfinished.
    Jobs busy;
    for (int i = 0; i < 50; ++i) {
        AgentJob j;
        j.id = "w" + std::to_string(i);
        busy.register_job(j, std::make_shared<std::atomic<bool>>(false));
    }
    AgentJob last;
    last.id = "last";
    busy.register_job(last, std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(busy.order().size(), 51u);
    EXPECT_TRUE(busy.status("w0"));

    // Cancelling raises the flag and leaves the record; a finished job stays finished.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    AgentJob done;
    done.id = "fin";
    busy.register_job(done, flag);
    // Finishing with true is what gives the "done" state checked below. The cancel that follows
    // still raises the flag but must not turn that state into "cancelled".
    busy.finish("fin", true);
    auto c = busy.cancel("fin");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, "done");
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(busy.cancel("unknown"));
}

class AudioJobTest : public ServiceTest {
  protected:
    // The settings and the clock are in place before start(), so the service never runs with the
    // defaults in these tests.
    void SetUp() override {
        ServiceTest::SetUp();
        state().settings.lock()->agents_enabled = true;
        state().settings.lock()->audiobook_dir = (app_.root() / "books").string();
        // A clock that stands still at 1000 makes names exact: job ids begin with "1000-", a
        // script's folder is "narration-1000", and two jobs with one name are sure to collide.
        set_agent_job_clock([] { return std::uint64_t{1000}; });
        start();
    }
    // The clock is set outside the fixture's state and would carry over into later tests. It is
    // put back last, so whatever runs during the teardown still sees the fixed time.
    void TearDown() override {
        ServiceTest::TearDown();
        set_agent_job_clock({});
    }
    // Holds for the audiobook folder chosen in SetUp; tests that point the setting elsewhere build
    // their own paths.
    fs::path agent_dir() const { return app_.root() / "books" / "Agent audio"; }
    // Polls every 10 ms, up to 1000 times, so a stuck job fails after about ten seconds. An id the
    // registry doesn't know is polled just as long.
    AgentJob wait_final(const std::string& id) {
        for (int i = 0; i < 1000; ++i) {
            auto j = agent_job_status(state().jobs, id);
            if (j && j->state != "waiting" && j->state != "working") return *j;
            std::this_thread::sleep_for(10ms);
        }
        // The failure is not fatal, and the caller goes on with a default job. Callers that index
        // into the files check the count first or use at(), which throws on an empty list.
        ADD_FAILURE() << "job " << id << " did not end";
        return {};
    }
    // Returns an empty string when the answer has no id; wait_final then runs to its limit, so the
    // status failure reported here is the one to read first.
    std::string post_job(const std::string& body) {
        Answer a = call("POST", "/v1/audio/files", body);
        EXPECT_EQ(a.status, 200) << a.body;
        auto doc = parse_json(a.body);
        return doc && doc->contains("id") ? (*doc)["id"].get<std::string>() : "";
    }
};

TEST_F(AudioJobTest, RefusalsRegisterNothing) {
    // With the worker held, an accepted job can't start, so the "waiting" answer and the cancels
    // further down don't depend on timing.
    WorkerGate gate(state().jobs);
    const std::string line = R"({"text":"Hi."})";
    std::string many = R"({"script":true,"lines":[)";
    // One line more than the 1000 allowed.
    for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + line;
    many += "]}";
    // Two of these make exactly the 200,000 characters allowed. The refused case adds a single
    // "b"; the same pair without it is accepted below.
    const std::string half(100'000, 'a');
    const std::string err = R"({"error":{"message":)";
    // No voice exists yet, so the rows also fix the order of the checks: text, format, line count
    // and length are refused before the missing voice is mentioned. The blank in the second row is
    // an ideographic space, which counts as no text. The format is matched as sent, with case and
    // blanks, while the voice name is trimmed before it is quoted.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"lines":[]})", "There's no text to say on one of the lines."},
        {R"({"script":true,"lines":[{"text":"Hi."},{"text":" \u3000 "}]})",
         "There's no text to say on one of the lines."},
        {R"({"format":"MP3","lines":[{"text":"Hi."}]})",
         "Unknown format MP3. Use m4a, wav or mp3."},
        {R"({"format":" wav","lines":[{"text":"Hi."}]})",
         "Unknown format  wav. Use m4a, wav or mp3."},
        {R"({"lines":[{"text":"Hi."},{"text":"Ho."}]})", R"(Several lines need "script": true.)"},
        {many, "Too many lines (the most is 1000)."},
        {R"({"script":true,"lines":[{"text":")" + half + R"("},{"text":")" + half + R"(b"}]})",
         "Too long (the most is 200000 characters)."},
        {R"({"voice":"Anna","lines":[{"text":"Hi.","voice":"  Nobody "}]})",
         R"(There's no voice called "Nobody". list_voices shows them all.)"},
        {R"({"lines":[{"text":"Hi."}]})", "Set up a voice first."},
    };
    for (const auto& [body, text] : cases) {
        Answer a = call("POST", "/v1/audio/files", body);
        EXPECT_EQ(a.status, 400) << text;
        // The message goes through the JSON writer because some of them contain quotation marks,
        // which are escaped in the body.
        std::string want = err;
        append_json_string(want, text);
        EXPECT_EQ(a.body, want + "}}");
    }
    // The first accepted job below is 1000-1, so a refusal uses up no number either.
    EXPECT_TRUE(state().jobs.order().empty());

    // Accepted: the limits exactly, a blank line voice falling back to the request's voice, and
    // 100,000 two-byte characters counted as characters.
    set_active(make_voice("Anna").id);
    std::string two_byte;
    for (int i = 0; i < 100'000; ++i) two_byte += "\xc3\xa9";
    EXPECT_EQ(post_job(R"({"script":true,"lines":[{"text":")" + half + R"("},{"text":")" + half +
                       R"("}]})"),
              "1000-1");
    // The voice is found although its name is written in lower case.
    EXPECT_EQ(post_job(R"({"voice":"anna","lines":[{"text":"Hi.","voice":"  "}]})"), "1000-2");
    EXPECT_EQ(post_job(R"({"format":"aac","lines":[{"text":")" + two_byte + R"("}]})"), "1000-3");
    // While another job holds the worker, a new job answers "waiting" with nothing made.
    Answer poll = call("GET", "/v1/audio/files/1000-2");
    // The whole body is compared: fields with no value yet, such as the length or the combined
    // file, are left out and not written as null.
    EXPECT_EQ(poll.body, R"({"id":"1000-2","state":"waiting","done":0,"total":1,"files":[]})");
    // Cancelled while waiting: it stops at its first line.
    call("POST", "/v1/audio/files/1000-1/cancel");
    call("POST", "/v1/audio/files/1000-3/cancel");
    script_takes(1, 2400);  // the engine looks at the flag while it speaks
    // Opened by hand, since the destructor would run only after wait_final had used up its ten
    // seconds.
    gate.open();
    EXPECT_EQ(wait_final("1000-1").state, "cancelled");
}

TEST_F(AudioJobTest, AWavScriptWritesLinesCombinedCaptionsAndManifest) {
    set_active(make_voice("Anna").id);
    // Each take has 32,160 samples, or 1.34 s. The checks below compare starts and lengths with
    // one another instead of with that number.
    script_takes(10, 24'000 + 8160);
    const std::string id = post_job(
        R"({"script":true,"format":"wav","source":"Codex","lines":[{"text":"First line."},)"
        R"({"text":"Second  line\nhere.","name":"Anna"}]})");
    EXPECT_TRUE(id.starts_with("1000-")) << id;
    const AgentJob job = wait_final(id);
    // Fatal on purpose, with the size check below: the lines after them index two files and
    // dereference the optional length.
    ASSERT_EQ(job.state, "done") << job.error.value_or("");
    const fs::path dir = agent_dir() / "narration-1000";
    ASSERT_EQ(job.files.size(), 2u);
    EXPECT_EQ(job.done, 2u);
    EXPECT_EQ(job.files[0].path, (dir / "001.wav").string());
    // A line's name follows its three-digit number; the first line has none, so its file is just
    // the number.
    EXPECT_EQ(job.files[1].path, (dir / "002-Anna.wav").string());
    EXPECT_EQ(job.files[0].start, 0.0);
    // Lines are set 0.4 s apart, so a first line of 1.34 s would put the second at 1.74.
    EXPECT_DOUBLE_EQ(job.files[1].start, job.files[0].seconds + 0.4);
    EXPECT_EQ(job.files[0].voice, "Anna");
    EXPECT_EQ(job.combined, (dir / "all.wav").string());
    EXPECT_EQ(job.captions, (dir / "all.srt").string());
    EXPECT_EQ(job.manifest, (dir / "manifest.json").string());
    // The total ends with the last line: it includes the pause between the two but none after the
    // second.
    EXPECT_DOUBLE_EQ(*job.seconds, job.files[1].start + job.files[1].seconds);
    // A plain WAV header takes 44 bytes, so a larger file holds at least some samples.
    for (const char* name : {"001.wav", "002-Anna.wav", "all.wav"})
        EXPECT_GT(fs::file_size(dir / name), 44u) << name;
    EXPECT_EQ(*read_file(dir / "all.srt"), write_captions_srt(job.files));
    // The captions fold the blanks and the line break of the second line, whereas the history
    // entry checked below keeps the text as it was sent.
    EXPECT_NE(read_file(dir / "all.srt")->find("\nSecond line here.\n"), std::string::npos);
    auto manifest = parse_json(*read_file(dir / "manifest.json"));
    ASSERT_TRUE(manifest);
    // Collected in the order they were read, which is not alphabetical, so both the writer and the
    // parser have to keep the order of the keys.
    std::vector<std::string> keys;
    for (const auto& [k, v] : manifest->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"seconds", "combined", "captions", "lines"}));
    EXPECT_EQ((*manifest)["lines"].size(), 2u);
    EXPECT_FALSE(read_file(dir / "manifest.json")->ends_with("\n"));
    // One history entry with the whole audio.
    auto entries = state().history.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "agent");
    EXPECT_EQ(entries[0].label, "Codex");
    EXPECT_EQ(entries[0].voice_name, "Anna");
    EXPECT_EQ(entries[0].text, "First line.\nSecond  line\nhere.");
    // The record as the service answers it.
    EXPECT_EQ(call("GET", "/v1/audio/files/" + id).body, write_agent_job_json(job));
}

TEST_F(AudioJobTest, SameNameInOneSecondGetsItsOwnFile) {
    set_active(make_voice("Anna").id);
    script_takes(4, 4800);
    const std::string body = R"({"name":"Intro: Part 1!","lines":[{"text":"Hello."}]})";
    // The first job has ended before the second is posted, so its file is already on the disk when
    // the second picks a name, and the second gets "-2".
    const AgentJob first = wait_final(post_job(body));
    const AgentJob second = wait_final(post_job(body));
    ASSERT_EQ(first.state, "done");
    ASSERT_EQ(second.state, "done");
    EXPECT_EQ(first.files.at(0).path, (agent_dir() / "Intro-Part-1-1000.m4a").string());
    EXPECT_EQ(second.files.at(0).path, (agent_dir() / "Intro-Part-1-1000-2.m4a").string());
    // A job that isn't a script makes one file and nothing to combine, yet it still reports its
    // length.
    EXPECT_FALSE(first.combined);
    EXPECT_TRUE(first.seconds);
}

TEST_F(AudioJobTest, StoppedInTheThirdOfFiveLinesIsCancelledWithTwoFiles) {
    set_active(make_voice("Anna").id);
    script_takes(2, 4800);
    // The engine reports a stop in the third line, as it does when the cancel flag is raised.
    const qt_fake_chunk chunk{2400, 0.1f};
    // Takes are used in order: two good ones for the first lines, then this one, which gives 2400
    // samples before the stop. Those samples must not become a third file.
    qt_fake_push_take(&chunk, 1, QT_ERR_STOPPED, nullptr);
    std::string lines;
    for (int i = 1; i <= 5; ++i)
        lines += (i > 1 ? "," : "") + fmt::format(R"({{"text":"Line {}."}})", i);
    const AgentJob job = wait_final(post_job(R"({"script":true,"lines":[)" + lines + "]}"));
    EXPECT_EQ(job.state, "cancelled");
    EXPECT_EQ(job.done, 2u);
    ASSERT_EQ(job.files.size(), 2u);
    // The length covers the lines that were finished, though no combined file is made of them.
    EXPECT_DOUBLE_EQ(*job.seconds, job.files[1].start + job.files[1].seconds);
    EXPECT_FALSE(job.combined);
    EXPECT_FALSE(fs::exists(agent_dir() / "narration-1000" / "all.m4a"));
    EXPECT_FALSE(fs::exists(agent_dir() / "narration-1000" / "003.m4a"));
    auto entries = state().history.list();
    ASSERT_EQ(entries.size(), 1u);
    // A cancelled job still enters the history, with just the lines that were spoken; a failed
    // one, as in the full-disk test below, leaves no entry.
    EXPECT_EQ(entries[0].text, "Line 1.\nLine 2.");
}

TEST_F(AudioJobTest, ASecondLineThatCannotBeSavedFailsTheJob) {
    // Files are made relative to their open folder, so no path is too long for them: the second
    // line finds the disk full instead.
    const fs::path deep = app_.root() / "disk";
    // The optional holds the reason for a failure, so an empty one means success. The same goes
    // for mount_small_disk.
    if (kPrivateMounts)
        GTEST_SKIP() << "no mount namespace of the test's own (" << *kPrivateMounts << ")";
    if (auto why = mount_small_disk(deep, 64 * 1024))
        GTEST_SKIP() << "no small disk could be mounted (" << *why << ")";
    const SmallDiskUnmount unmount{deep};
    set_active(make_voice("Anna").id);
    // At two bytes a sample the first line takes 9,600 bytes and fits on the 64 KiB disk; the
    // second needs 144,000 and can't.
    script_takes(1, 4800);
    script_takes(2, 72'000);
    const std::string name50(50, 'n');
    // Set while the service is already running: the folder is read for the job and not kept from
    // the start.
    state().settings.lock()->audiobook_dir = deep.string();
    const AgentJob job = wait_final(post_job(
        R"({"script":true,"format":"wav","lines":[{"text":"One."},{"text":"Two.","name":")" +
        name50 + R"("}]})"));
    EXPECT_EQ(job.state, "failed");
    EXPECT_TRUE(job.error && job.error->starts_with("Couldn't save ")) << job.error.value_or("");
    // The path and the cause in our words; the system's reason only in the log.
    EXPECT_EQ(job.error.value_or(""), fmt::format("Couldn't save {}: The disk is full.",
                                                  (fs::path(deep) / "Agent audio" /
                                                   "narration-1000" / ("002-" + name50 + ".wav"))
                                                      .string()));
    EXPECT_EQ(job.error_kind, ErrorKind::disk_full);
    // The line saved before the failure stays on the disk and in the record, but the job reports
    // no total length.
    EXPECT_EQ(job.done, 1u);
    EXPECT_FALSE(job.seconds);
    EXPECT_TRUE(fs::exists(job.files.at(0).path));
    EXPECT_TRUE(state().history.list().empty());
}

TEST_F(AudioJobTest, AFullDiskLeavesTheFolderAsItWas) {
    const fs::path disk = app_.root() / "disk";
    if (kPrivateMounts)
        GTEST_SKIP() << "no mount namespace of the test's own (" << *kPrivateMounts
                     << "); the replacing write's own tests hold this with a failing writer";
    if (auto why = mount_small_disk(disk, 64 * 1024))
        GTEST_SKIP() << "no small disk could be mounted (" << *why << ")";
    const SmallDiskUnmount unmount{disk};
    // An earlier file of the user's in the agent folder.
    fs::create_directories(disk / "Agent audio");
    ASSERT_TRUE(write_file(disk / "Agent audio" / "note-999.wav", std::string(20000, 'w')));
    // Taken after the earlier file is written and before any job runs. Comparing the whole listing
    // catches a leftover partial file as well as a change to the earlier one.
    const auto before = listing(disk);
    state().settings.lock()->audiobook_dir = disk.string();
    set_active(make_voice("Anna").id);
    // Three seconds of speech: a WAV of 144 kB, more than the disk holds.
    script_takes(4, 72'000);
    const AgentJob one = wait_final(
        post_job(R"({"format":"wav","name":"note","lines":[{"text":"A private note."}]})"));
    EXPECT_EQ(one.state, "failed");
    EXPECT_EQ(one.error.value_or(""),
              fmt::format("Couldn't save {}: The disk is full.",
                          (disk / "Agent audio" / "note-1000.wav").string()));
    EXPECT_EQ(one.error_kind, ErrorKind::disk_full);
    EXPECT_EQ(listing(disk), before);
    // A script: its folder is made, and no line, combined file or captions stay half-written.
    const AgentJob script =
        wait_final(post_job(R"({"script":true,"format":"wav","lines":[{"text":"One."}]})"));
    EXPECT_EQ(script.state, "failed");
    auto after = before;
    // The script's folder is the one difference allowed; it stays, empty, after the failure.
    after["Agent audio/narration-1000"] = "(folder)";
    EXPECT_EQ(listing(disk), after);
}

TEST_F(AudioJobTest, AFolderOthersCanChangeIsRefusedWithWhatToDo) {
    set_active(make_voice("Anna").id);
    script_takes(8, 4800);
    const fs::path shared = app_.root() / "shared";
    fs::create_directories(shared);
    state().settings.lock()->audiobook_dir = shared.string();
    // The braces take the path of the folder at fault, which is either the chosen folder or the
    // agent folder in it. A string built at run time needs fmt::runtime to serve as a format.
    const std::string refusal =
        "Other users can change the folder {}, so agent audio is not saved there. Choose an "
        "audiobook folder that only you can change.";
    const std::string body = R"({"lines":[{"text":"A private note."}]})";
    // Writable by everyone without the sticky bit: nothing is made in it.
    fs::permissions(shared, fs::perms(0777));
    AgentJob job = wait_final(post_job(body));
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.error.value_or(""), fmt::format(fmt::runtime(refusal), shared.string()));
    // The check comes before anything is created, so not even the agent folder is left behind.
    EXPECT_TRUE(fs::is_empty(shared));
    // With the sticky bit, as /tmp: others cannot take what the program made.
    fs::permissions(shared, fs::perms(01777));
    job = wait_final(post_job(body));
    ASSERT_EQ(job.state, "done") << job.error.value_or("");
    // The agent folder itself opened to everyone is refused too.
    fs::permissions(shared / "Agent audio", fs::perms(0777));
    job = wait_final(post_job(body));
    EXPECT_EQ(job.error.value_or(""),
              fmt::format(fmt::runtime(refusal), (shared / "Agent audio").string()));
    // A sticky folder of another user's: its owner may rename and remove every name in it.
    if (::geteuid() != 0) return;
    // Removes what the accepted job made, so that the refusal has to come from the owner of the
    // shared folder and the emptiness check starts from nothing.
    fs::remove_all(shared / "Agent audio");
    ASSERT_EQ(::chown(shared.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    job = wait_final(post_job(body));
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.error.value_or(""), fmt::format(fmt::runtime(refusal), shared.string()));
    // The streamed part is evaluated only when the check fails, that is, when the listing has a
    // first entry to name.
    EXPECT_TRUE(fs::is_empty(shared)) << listing(shared).begin()->first;
}

// Agent audio is private speech: its folders are 0700 and its files 0600 whatever the umask
// allows, also where the agent folder was made before with more.
TEST_F(AudioJobTest, AgentAudioIsTheUsersAlone) {
    set_active(make_voice("Anna").id);
    script_takes(8, 4800);
    const fs::path books = app_.root() / "books";
    fs::create_directories(books / "Agent audio");
    // Made beforehand with read access for others, so the job has to tighten a folder it didn't
    // create.
    fs::permissions(books / "Agent audio", fs::perms(0755));
    state().settings.lock()->audiobook_dir = books.string();
    // With no umask, a file or folder created with a wider mode keeps it and shows up below. The
    // umask belongs to the whole process, so it is restored before the first ASSERT can leave the
    // test.
    const mode_t umask_was = ::umask(0);
    const AgentJob one = wait_final(post_job(R"({"format":"wav","lines":[{"text":"A note."}]})"));
    const AgentJob script = wait_final(
        post_job(R"({"script":true,"format":"wav","lines":[{"text":"One."},{"text":"Two."}]})"));
    ::umask(umask_was);
    ASSERT_EQ(one.state, "done") << one.error.value_or("");
    ASSERT_EQ(script.state, "done") << script.error.value_or("");
    std::map<std::string, unsigned> modes, expected;
    // The listing names what is inside the folder, so the folder itself is added by hand as ".".
    modes["."] = *platform::file_mode(books / "Agent audio");
    expected["."] = 0700;
    for (const auto& [name, bytes] : listing(books / "Agent audio")) {
        modes[name] = *platform::file_mode(books / "Agent audio" / name);
        expected[name] = bytes == "(folder)" ? 0700 : 0600;
    }
    // A lower bound, so that an empty listing can't make the comparison pass with nothing
    // compared.
    EXPECT_GE(modes.size(), 7u);  // the folder, a file, a script's folder and its four files
    EXPECT_EQ(modes, expected);
}

TEST_F(AudioJobTest, NamesAnotherUserPlantedAreNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs the test to run as root";
    set_active(make_voice("Anna").id);
    script_takes(8, 4800);
    // A shared folder with the sticky bit, where the other user keeps a folder of their own.
    const fs::path shared = app_.root() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    // The other user has to pass through the fixture's root to reach the shared folder.
    fs::permissions(app_.root(), fs::perms(0755));
    state().settings.lock()->audiobook_dir = shared.string();
    const fs::path theirs = shared / "theirs";
    const fs::path mine = app_.root() / "mine";  // a folder of the user's, elsewhere
    fs::create_directories(mine);
    const std::string agent = (shared / "Agent audio").string();
    const auto couldnt = [&](const std::string& why) {
        return fmt::format("Couldn't create the folder {}: {}", agent, why);
    };
    // One arrangement made by the other user, with the exact refusal it must lead to. The
    // untouched folder is where a followed link would have put the audio.
    struct Plant {
        const char* name;
        std::function<void()> plant;
        std::string error;
        fs::path untouched;  // where nothing may be written
    };
    // The fixed clock makes the script's folder name known in advance, so the second row can plant
    // a link at exactly that name. That row is refused already for the owner of the agent folder,
    // before the link matters.
    const Plant plants[] = {
        {"a link in the place of the agent folder",
         [&] { fs::create_symlink(theirs, shared / "Agent audio"); },
         couldnt(agent + " is a link, which is not followed"), theirs},
        {"their own folder in its place, with a link for the script's folder",
         [&] {
             fs::create_directory(shared / "Agent audio");
             fs::create_symlink(theirs, shared / "Agent audio" / "narration-1000");
         },
         couldnt(agent + " belongs to another user"), theirs},
        // The chosen folder itself swapped for a link to another folder of the user's.
        {"a link in the place of the chosen folder",
         [&] { fs::create_symlink(mine, shared / "books"); },
         fmt::format("Couldn't create the folder {}: {}",
                     (shared / "books" / "Agent audio").string(),
                     fmt::format(fmt::runtime(kForeignLinkText), (shared / "books").string())),
         mine},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        // The third row is told apart by its target; it alone goes through a chosen folder that is
        // itself the planted link.
        const bool chosen = p.untouched == mine;
        state().settings.lock()->audiobook_dir = (chosen ? shared / "books" : shared).string();
        // An empty result means the switch of user was not possible, which skips the test; a 1
        // means the planting itself failed. Exceptions are turned into that number inside the
        // function.
        auto planted = run_unprivileged([&] {
            try {
                fs::create_directory(theirs);
                // Opened to everyone, so that permissions alone don't explain why nothing was
                // written there.
                fs::permissions(theirs, fs::perms(0777));
                p.plant();
            } catch (...) {
                return 1;
            }
            return 0;
        });
        if (!planted) GTEST_SKIP() << "the test cannot run as the user nobody";
        ASSERT_EQ(*planted, 0);
        const AgentJob job = wait_final(
            post_job(R"({"script":true,"format":"wav","lines":[{"text":"A private note."}]})"));
        EXPECT_EQ(job.state, "failed");
        EXPECT_EQ(job.error.value_or(""), p.error);
        // Just the link in place of the chosen folder has an error kind of its own; the two
        // refusals about the agent folder are told by their text.
        EXPECT_EQ(job.error_kind, chosen ? ErrorKind::foreign_link : ErrorKind::none);
        EXPECT_TRUE(fs::is_empty(p.untouched));
        // Each round creates these names afresh. For a link, remove_all deletes the link and not
        // the folder it points to.
        fs::remove_all(theirs);
        fs::remove_all(shared / "Agent audio");
        fs::remove_all(shared / "books");
    }
}

// A failure whose cause is a library's or the system's wording shows only our own words.
TEST_F(AudioJobTest, FailuresShowOurOwnWordsOnly) {
    set_active(make_voice("Anna").id);
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        const char* hidden;  // the cause's wording, which must not be shown
    };
    const fs::path blocked = app_.root() / "blocked";
    // The second row points the audiobook folder at a plain file and nothing sets it back, so a
    // row added after it would need to choose its folder again.
    const Row rows[] = {
        {"the speech library fails",
         [] {
             const qt_fake_chunk chunk{2400, 0.1f};
             qt_fake_push_takes(&chunk, 1, QT_ERR_SYNTHESIS, "GetElementType is not implemented",
                                4);
         },
         "Couldn't make the audio", "GetElementType"},
        {"the folder cannot be made",
         [&] {
             script_takes(4, 4800);
             // The temporary stream closes at the end of the statement, so the file exists before
             // the job is posted. Creating a folder below a plain file then fails.
             std::ofstream(blocked) << "a file where the folder should be";
             state().settings.lock()->audiobook_dir = blocked.string();
         },
         fmt::format("Couldn't create the folder {}: The file or folder isn't there.",
                     (blocked / "Agent audio").string()),
         "Not a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the fake engine before arranging, so that failing takes left from the first row
        // can't be met in the second.
        qt_fake_reset();
        row.arrange();
        const AgentJob job = wait_final(post_job(R"({"lines":[{"text":"Hello there."}]})"));
        EXPECT_EQ(job.state, "failed");
        EXPECT_EQ(job.error.value_or(""), row.error);
        EXPECT_EQ(job.error.value_or("").find(row.hidden), std::string::npos);
        EXPECT_TRUE(job.files.empty());
    }
}

TEST(AskBody, ReadsStrictly) {
    auto ask = read_ask_json(R"({"source":"s","script":true,"name":"n","format":"wav","voice":"v",)"
                             R"("lines":[{"text":"a","voice":"w","name":"x"},{"text":"b"}]})");
    ASSERT_TRUE(ask) << ask.error().chain();
    ASSERT_EQ(ask->lines.size(), 2u);
    EXPECT_EQ(ask->lines[0].text, "a");
    EXPECT_EQ(ask->lines[0].voice, "w");
    EXPECT_EQ(ask->lines[0].name, "x");
    EXPECT_EQ(ask->lines[1].text, "b");
    // An absent voice reads as an empty string; a present null is an error, as the table below
    // shows for the text.
    EXPECT_EQ(ask->lines[1].voice, "");
    EXPECT_EQ(ask->voice, "v");
    EXPECT_EQ(ask->format, "wav");
    EXPECT_EQ(ask->name, "n");
    EXPECT_TRUE(ask->script);
    EXPECT_EQ(ask->source, "s");

    struct Case {
        const char* text;
        const char* error;
    };
    // The last row has two faults, and the one in the lines is reported although the source comes
    // first in the body: the order of the checks is the reader's, not the sender's.
    const Case cases[] = {
        {"[]", "the body is not an object"},
        {"{}", "missing field `lines`"},
        {R"({"lines":{}})", "`lines` is not a list"},
        {R"({"lines":[1]})", "a line is not an object"},
        {R"({"lines":[{}]})", "missing field `text`"},
        {R"({"lines":[{"text":null}]})", "invalid type for `text`: null, expected a string"},
        {R"({"lines":[{"text":"a","voice":1}]})",
         "invalid type for `voice`: number, expected a string"},
        {R"({"lines":[{"text":"a","name":"n","name":"m"}]})", "duplicate field `name`"},
        {R"({"lines":[{"text":"a"}],"script":"yes"})",
         "invalid type for `script`: string, expected a boolean"},
        {R"({"lines":[{"text":"a"}],"format":1})",
         "invalid type for `format`: number, expected a string"},
        {R"({"lines":[{"text":"a"}],"source":false})",
         "invalid type for `source`: boolean, expected a string"},
        {R"({"source":false,"lines":[{"text":2}]})",
         "invalid type for `text`: number, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read_ask_json(c.text);
        // Fatal, because asking a successful result for its error is not allowed.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quenlo
