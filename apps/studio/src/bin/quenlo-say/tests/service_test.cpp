// The companion against the real local speech service, run in this process on the scripted
// engine with the player on the null device; the companion and the MCP client are real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <thread>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "apps/studio/src/bin/quenlo-say/tests/companion_harness.h"
#include "platform/system/testing/unprivileged.h"

namespace quenlo {
namespace {

using say::harness::Env;
using say::harness::Outcome;
using say::harness::run_program;
using say::harness::TempDir;

// Starts the service with agents turned on and gives each test its own copy of the companion.
// Tests add the voice themselves, because a service without one refuses to speak and some of them
// check just that.
class CompanionServiceTest : public ServiceTest {
  protected:
    // The settings are in place before start(), so the first request already finds them. The
    // executable is copied into the temporary folder because the companion writes its log beside
    // itself; this way each test reads a log of its own.
    void SetUp() override {
        ServiceTest::SetUp();
        state().settings.lock()->agents_enabled = true;
        state().settings.lock()->audiobook_dir = (app_.root() / "books").string();
        start();
        std::filesystem::create_directories(work_);
        std::filesystem::copy_file(QUENLO_SAY_EXE, exe_);
    }
    // The full environment of a run: nothing is inherited from the test, so port and key can come
    // only from here. port() is read on each call, after SetUp has started the service.
    Env env() {
        return {{"PATH", "/usr/bin:/bin"},
                {"QUENLO_PORT", std::to_string(port())},
                {"QUENLO_KEY", kTestKey}};
    }
    // Runs the companion with work_ as its current folder, so a relative name such as "a.WAV"
    // after --out ends up there. `words` is taken by value because the program's path is put in
    // front of it.
    Outcome say(std::vector<std::string> words, const std::string& input = "") {
        words.insert(words.begin(), exe_.string());
        return run_program(words, env(), input, tmp_.path, work_);
    }
    // The official MCP client's report of one run of `calls`.
    Json sdk_client(const Json& calls) {
        // The client script takes port and key as arguments and starts the companion itself. Every
        // call of this method is therefore a new session, with nothing kept from an earlier one.
        const std::string folder = QUENLO_SAY_TESTS "/mcp_client";
        const Outcome run =
            run_program({"/usr/bin/node", folder + "/mcp_client.mjs", exe_.string(),
                         std::to_string(port()), kTestKey, write_json(calls, false)},
                        {{"PATH", "/usr/bin:/bin"}}, "", tmp_.path);
        EXPECT_EQ(run.code, 0) << run.err;
        auto report = parse_json(run.out);
        EXPECT_TRUE(report) << run.out << run.err;
        return report ? *report : Json::object();
    }
    static Json call(std::string_view name, Json arguments = Json::object()) {
        Json c = Json::object();
        c["name"] = std::string(name);
        c["arguments"] = std::move(arguments);
        return c;
    }
    // Asks ffprobe for the container it finds in the file's content, so a wrong format under a
    // right extension shows. `p=0` leaves out the section name, and a WAV file gives just "wav\n".
    std::string probe(const std::filesystem::path& file) {
        return run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                            "format=format_name", "-of", "csv=p=0", file.string()},
                           {{"PATH", "/usr/bin"}}, "", tmp_.path)
            .out;
    }

    // tmp_ must stay the first of the three: members are initialized in the order of declaration,
    // and both paths are built from it.
    TempDir tmp_;
    std::filesystem::path work_ = tmp_.path / "work";
    std::filesystem::path exe_ = tmp_.path / "quenlo-say";
};

// Goes through the plain command line: words said aloud, words saved to a file, and the errors for
// an unknown voice and a missing file name. Success in speaking prints nothing at all; saving
// prints one line with the name and the length.
TEST_F(CompanionServiceTest, SaysAndMakesFiles) {
    set_active(make_voice("Anna").id);
    script_takes(20, 12'000);
    Outcome run = say({"hello", "there"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");

    // The upper-case extension must still select WAV, while the name is kept and printed as typed.
    // The length varies, so the pattern fixes only its form, one decimal and a unit, as in "a.WAV
    // (1.5 s)".
    run = say({"--out", "a.WAV", "hello"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex("a\\.WAV \\([0-9]+\\.[0-9] s\\)\n")))
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(probe(work_ / "a.WAV"), "wav\n");

    // A trailing --voice is a word to say.
    const int before = qt_fake_synth_count();
    run = say({"--out", "b.wav", "--voice"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto texts = spoken_texts();
    // More texts than the count taken before the run means that this run added at least one, so
    // texts.back() belongs to it and not to the earlier "hello".
    ASSERT_GT(static_cast<int>(texts.size()), before);
    EXPECT_NE(texts.back().find("voice"), std::string::npos) << texts.back();

    run = say({"--out", "c.wav", "--voice", "Nobody", "hi"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "There's no voice called \"Nobody\". list_voices shows them all.\n");
    run = say({"--out"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "--out needs a file name.\n");
}

// The user's own file on a small disk of its own (a tmpfs in a private mount namespace): a made
// file that does not fit leaves the old file and the folder as they were, and the error names the
// user's file and the cause.
TEST_F(CompanionServiceTest, OutOntoAFullDiskKeepsTheUsersFile) {
    set_active(make_voice("Anna").id);
    script_takes(20, 12'000);
    const auto small = tmp_.path / "small";
    std::filesystem::create_directories(small);
    // Root can make a mount namespace directly. Another user needs -U and -r as well, for a user
    // namespace in which it counts as root and may mount. The trial with /bin/true finds out
    // whether the system allows this, and the test is skipped if not.
    const std::string unshare = ::geteuid() == 0 ? "-m" : "-Urm";
    if (run_program({"/usr/bin/unshare", unshare, "/bin/true"}, env(), "", tmp_.path).code != 0)
        GTEST_SKIP() << "no private mount namespace here";
    // sh -c passes the companion as $0, the folder as $1 and the size as $2. Status 99 is kept for
    // a failed mount; the companion's own status is printed instead, so the two cannot be
    // confused. `ls -a` would reveal a leftover partial file, and `cat` comes last to show what
    // note.wav holds now.
    const std::string script = R"(
        mount -t tmpfs -o size=$2 tmpfs "$1" || exit 99
        printf 'the old take' > "$1/note.wav"
        "$0" --out "$1/note.wav" "hello there, this is a longer take" 2>&1; echo "status $?"
        ls -a "$1"; cat "$1/note.wav")";
    // Each run has a mount namespace of its own, and the tmpfs goes away with it. The second run
    // thus starts from an empty disk with a fresh "old take", although both use the same folder.
    auto out_on = [&](const std::string& size) {
        return run_program({"/usr/bin/unshare", unshare, "/bin/sh", "-c", script, exe_.string(),
                            small.string(), size},
                           env(), "", tmp_.path);
    };
    const Outcome full = out_on("16k");
    if (full.code == 99) GTEST_SKIP() << "no tmpfs in a private mount namespace here";
    // Compared whole: the message, status 1, a listing with note.wav alone, then the old content.
    // The path in the message must be the one the user gave, not that of some temporary file.
    EXPECT_EQ(full.out, "Couldn't save " + (small / "note.wav").string() +
                            ": No space left on device\nstatus 1\n.\n..\nnote.wav\nthe old take");
    // With room, the same run replaces the file.
    const Outcome roomy = out_on("64m");
    EXPECT_TRUE(std::regex_search(roomy.out, std::regex("note\\.wav \\([0-9.]+ s\\)\nstatus 0\n"
                                                        "\\.\n\\.\\.\nnote\\.wav\nRIFF")))
        << roomy.out;
}

// Checks three refusals in turn, each with its own sentence. There is still no voice when agents
// are turned off, so the second message also shows that the switch is checked before the voice. It
// takes effect without restarting the service.
TEST_F(CompanionServiceTest, RefusalsAndAStoppedService) {
    Outcome run = say({"hello"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Set up a voice first.\n");

    state().settings.lock()->agents_enabled = false;
    run = say({"hello"});
    EXPECT_EQ(run.err, "AI agents are turned off in Tallowby settings.\n");

    const auto p = std::to_string(port());
    // Stopping the service is not enough by itself: the wait lets its threads finish, so that the
    // next run meets a closed port. The message must name the address and port tried; the text
    // after it is the connection's own error and is left open.
    ASSERT_TRUE(set_agent_service(app(), false));
    wait_for_service_threads();
    run = say({"hello"});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.starts_with(
        "Tallowby isn't running. Start it and try again. (127.0.0.1:" + p + ": "))
        << run.err;
}

TEST_F(CompanionServiceTest, AnotherUsersIpv6OnlyListenerBesideTheServiceChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    set_active(make_voice("Anna").id);
    script_takes(20, 12'000);
    // Another user listens on the IPv6 any address of the service's port, IPv6 only: a
    // connection to 127.0.0.1 never reaches it.
    int ready[2], done[2];
    // `ready` carries one byte from the listener to the test, 1 for listening and 0 for failed.
    // `done` carries no data: closing its write end gives the listener end of file and tells it to
    // leave. O_CLOEXEC keeps both pipes out of the programs started meanwhile.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    std::optional<int> other;
    const int service_port = port();
    // run_unprivileged returns only when the listener has ended, so it has its own thread while
    // the test runs the companion. `other` is written there and must not be read before the join.
    std::thread runner([&] {
        other = run_unprivileged([&] {
            ::close(done[1]);  // so the test's close is seen
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            // IPV6_V6ONLY keeps this socket off IPv4. Without it, the IPv6 any address could also
            // claim the port for IPv4 and clash with the service, and the bind would fail.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(service_port));
            a.sin6_addr = in6addr_any;
            const char byte =
                ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0
                    ? 1
                    : 0;
            // The byte is sent in either case, so the test does not wait for a listener that
            // failed. After success the read blocks until the test closes `done`. Nothing here
            // accepts a connection, so a companion that reached this socket would get no answer.
            if (::write(ready[1], &byte, 1) != 1 || byte == 0) return 2;
            char end;
            (void)::read(done[0], &end, 1);
            return 0;
        });
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1) << "the other user could not listen beside the service";

    Outcome run = say({"hello"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    run = say({"--cursor-reply"}, R"({"text":"All done."})");
    EXPECT_EQ(run.code, 0);
    // A hook says nothing on the console: a refusal would be in the log beside the companion.
    EXPECT_EQ(say::harness::slurp(tmp_.path / "quenlo-say.log"), "");
    const Json report =
        sdk_client(Json::array({call("speak", {{"text", "Hello from the agent."}})}));
    ASSERT_EQ(report["results"].size(), 1u) << report.dump();
    EXPECT_EQ(report["results"][0]["content"][0]["text"], "Said it out loud.");
    EXPECT_EQ(report["results"][0]["isError"], false);

    ::close(done[1]);
    runner.join();
    // An empty optional does not equal 0, so this fails both when the listener could not be run as
    // another user and when it ended with an error.
    EXPECT_EQ(other, 0);
    for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
}

// The official client, the companion and the real service together, in two sessions: one before a
// voice exists and one after. The voice is added between them while the service keeps running.
TEST_F(CompanionServiceTest, OfficialMcpClient) {
    // No voice yet: the policy's refusal comes back as a tool error.
    Json report = sdk_client(Json::array({call("speak", {{"text", "Hi."}})}));
    ASSERT_EQ(report["results"].size(), 1u);
    EXPECT_EQ(report["results"][0]["content"][0]["text"], "Set up a voice first.");
    EXPECT_EQ(report["results"][0]["isError"], true);
    EXPECT_EQ(report["sentVersion"], report["answeredVersion"]);
    const auto golden = parse_json(say::harness::slurp(QUENLO_SAY_TESTS "/tools_list.golden.json"));
    ASSERT_TRUE(golden);
    EXPECT_EQ(write_json(report["rawToolsList"], false), write_json(*golden, false));

    set_active(make_voice("Anna").id);
    script_takes(20, 12'000);
    report = sdk_client(Json::array({call("speak", {{"text", "Hello from the agent."}}),
                                     call("list_voices"), call("stop_speaking"),
                                     call("create_audio", {{"text", "A file."}, {"format", "wav"}}),
                                     call("Speak", {{"text", "x"}})}));
    const Json& results = report["results"];
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0]["content"][0]["text"], "Said it out loud.");
    EXPECT_EQ(results[0]["isError"], false);
    // The tool's answer is itself JSON inside a text field, so it is parsed a second time before
    // its members can be read. The job below is unpacked in the same way.
    const auto voices = parse_json(results[1]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(voices);
    EXPECT_EQ((*voices)["voices"][0]["name"], "Anna");
    EXPECT_EQ(results[2]["content"][0]["text"], "Stopped.");
    ASSERT_EQ(results[3]["isError"], false) << results[3].dump();
    const auto job = parse_json(results[3]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(job);
    // create_audio has to wait for the job: its answer already says "done" and names a file that
    // exists, which is then checked by extension and by content.
    EXPECT_EQ((*job)["state"], "done");
    const std::filesystem::path made = (*job)["files"][0]["path"].get<std::string>();
    EXPECT_EQ(made.extension(), ".wav");
    EXPECT_EQ(probe(made), "wav\n");
    EXPECT_EQ(results[4]["content"][0]["text"], "Unknown tool Speak");
    EXPECT_EQ(results[4]["isError"], true);
    EXPECT_EQ(report["stderr"], "");
}

}  // namespace
}  // namespace quenlo
