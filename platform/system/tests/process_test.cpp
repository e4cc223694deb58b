#include "platform/system/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMax = 1 << 20;

// A shell is the program under test here; the facility itself never goes through one.
std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

TEST(RunProgram, GivesTheExitCode) {
    EXPECT_EQ(run_program({"true"}), 0);
    EXPECT_EQ(run_program({"false"}), 1);
    EXPECT_EQ(run_program(sh("exit 42")), 42);
}

TEST(RunProgram, FailuresToStartAndSignalsAreErrors) {
    auto missing = run_program({"quenlo-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              "start quenlo-no-such-program: No such file or directory (os error 2)");
    // The program is not installed: that, not a missing file, is what the user is told.
    EXPECT_EQ(missing.error().kind(), ErrorKind::no_program);
    EXPECT_EQ(missing.error().kind_covers(), 2u);

    EXPECT_EQ(run_program({}).error().chain(), "no program to run");

    auto killed = program_output(sh("kill -TERM $$"), kMax);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().chain(), "sh was ended by signal 15");
}

TEST(RunProgram, OptionsJoinTheStreamsToDevNull) {
    // The shell looks at where its own descriptors lead.
    auto leads = [](int fd) {
        return "[ \"$(readlink /proc/$$/fd/" + std::to_string(fd) + ")\" = /dev/null ]";
    };
    EXPECT_EQ(run_program(sh(leads(1) + " && " + leads(2)), {.quiet = true}), 0);
    EXPECT_EQ(run_program(sh(leads(0)), {.no_input = true}), 0);
    EXPECT_EQ(program_output(sh(leads(0)), kMax, {.no_input = true})->exit_code, 0);
}

TEST(ProgramOutput, ArgumentsArriveUntouched) {
    auto r = program_output({"printf", "%s|", "a b", "$HOME", "*", "'", ""}, kMax);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "a b|$HOME|*|'||");
    EXPECT_EQ(r->err, "");
}

TEST(ProgramOutput, ReadsBothStreamsAsTheyCome) {
    // Far more than a pipe holds goes to the error stream before anything goes to the output.
    auto r = program_output(sh("head -c 300000 /dev/zero >&2; echo done; exit 3"), kMax);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_EQ(r->err, std::string(300000, '\0'));
}

TEST(ProgramOutput, TooMuchOutputEndsTheProgram) {
    auto r = program_output({"yes"}, 1000);  // would write for ever
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "yes wrote more than 1000 bytes");

    auto exact = program_output({"head", "-c", "1000", "/dev/zero"}, 1000);
    ASSERT_TRUE(exact) << exact.error().chain();
    EXPECT_EQ(exact->out.size(), 1000u);
}

TEST(ProgramOutput, RunsInTheGivenFolder) {
    const fs::path folder = fs::canonical(testing::TempDir());
    auto r = program_output({"pwd"}, kMax, {.folder = folder});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->out, folder.string() + "\n");

    auto missing = run_program({"pwd"}, {.folder = folder / "quenlo-no-such-folder"});
    EXPECT_FALSE(missing);
}

TEST(ProgramOutput, EnvironmentOverridesReplaceOursAndKeepTheRest) {
    ::setenv("QUENLO_PROCESS_TEST_KEPT", "kept", 1);
    ::setenv("QUENLO_PROCESS_TEST_SET", "ours", 1);
    RunOptions options;
    options.environment = {{"QUENLO_PROCESS_TEST_SET", "theirs"},
                           {"QUENLO_PROCESS_TEST_NEW", "a b"}};
    auto out = program_output(
        sh("printf '%s|%s|%s|%s' \"$QUENLO_PROCESS_TEST_KEPT\" \"$QUENLO_PROCESS_TEST_SET\" "
           "\"$QUENLO_PROCESS_TEST_NEW\" \"$(env | grep -c '^QUENLO_PROCESS_TEST_SET=')\""),
        kMax, options);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->out, "kept|theirs|a b|1");
    // Without overrides the program sees ours.
    auto plain = program_output(sh("printf %s \"$QUENLO_PROCESS_TEST_SET\""), kMax);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->out, "ours");
    ::unsetenv("QUENLO_PROCESS_TEST_KEPT");
    ::unsetenv("QUENLO_PROCESS_TEST_SET");
}

TEST(RunCaptured, TellsHowTheProgramEnded) {
    using namespace std::chrono_literals;
    struct Case {
        std::vector<std::string> argv;
        std::size_t max;
        std::chrono::milliseconds limit;
        CapturedRun::End end;
    };
    const Case cases[] = {
        {sh("echo hi; exit 3"), kMax, 0ms, CapturedRun::End::exited},
        // Under a time limit, ending a while after closing its streams.
        {sh("echo hi; exec >&- 2>&-; sleep 0.2; exit 3"), kMax, 20s, CapturedRun::End::exited},
        {sh("kill -SEGV $$"), kMax, 0ms, CapturedRun::End::signalled},
        {sh("head -c 5000 /dev/zero"), 100, 0ms, CapturedRun::End::too_much_output},
        // Still writing when time runs out, and silent with its streams closed.
        {sh("sleep 30"), kMax, 200ms, CapturedRun::End::timed_out},
        {sh("exec >&- 2>&-; sleep 30"), kMax, 200ms, CapturedRun::End::timed_out},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto run = run_captured(c.argv, c.max, {.no_input = true, .time_limit = c.limit});
        ASSERT_TRUE(run) << c.argv.back() << ": " << run.error().chain();
        EXPECT_EQ(run->end, c.end) << c.argv.back();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.argv.back();
        if (c.end == CapturedRun::End::exited) {
            EXPECT_EQ(run->exit_code, 3);
            EXPECT_EQ(run->out, "hi\n");
        }
        if (c.end == CapturedRun::End::signalled) {
            EXPECT_EQ(run->signal, SIGSEGV);
        }
    }
}

TEST(RunCaptured, OwnGroupEndsWhatTheProgramStartedAtTheLimit) {
    using namespace std::chrono_literals;
    for (bool own_group : {false, true}) {
        // The program's child keeps the streams open and outlives it unless its group is ended.
        auto run = run_captured(sh("sleep 30 & echo $!; wait"), kMax,
                                {.no_input = true, .time_limit = 5s, .own_group = own_group});
        ASSERT_TRUE(run) << run.error().chain();
        EXPECT_EQ(run->end, CapturedRun::End::timed_out);
        const pid_t child = static_cast<pid_t>(std::stoi(run->out));
        bool alive = true;
        for (int i = 0; i < 100 && alive; ++i) {
            // Gone, or a zombie waiting for its new parent.
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            alive = !text.empty() && text.substr(text.rfind(") ") + 2, 1) != "Z";
            if (alive && !own_group) break;
            if (alive) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(alive, !own_group) << "own_group " << own_group;
        if (alive) ::kill(child, SIGKILL);
    }
}

}  // namespace
}  // namespace quenlo::platform

namespace quenlo::platform {
namespace {

TEST(StartProgram, ReturnsAtOnceAndTheProgramRunsOn) {
    auto dir = fs::temp_directory_path() / ("quenlo_start_" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto mark = dir / "mark";
    auto started = std::chrono::steady_clock::now();
    // The program runs for seconds: returning long before it ends shows the call did not wait.
    ASSERT_TRUE(start_program(sh("sleep 4; echo done > '" + mark.string() + "'")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(mark));
    for (int i = 0; i < 3000 && !fs::exists(mark); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(mark));
    // The program is collected without us: no child stays behind.
    for (int i = 0; i < 100 && waitpid(-1, nullptr, WNOHANG) != -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    fs::remove_all(dir);
}

TEST(StartProgram, AProgramThatCannotStartIsAnError) {
    EXPECT_FALSE(start_program({"quenlo-no-such-program"}));
    EXPECT_FALSE(start_program({}));
}

// A quick failure is an error; a success or a program still running after the wait is not.
TEST(StartProgramChecked, AQuickFailureIsAnErrorAndALongRunIsLeftRunning) {
    // The wait ends as soon as the program does, so a long one costs nothing here and holds on a
    // busy machine, where starting a shell can take longer than a second.
    const auto quick = std::chrono::seconds(20);
    EXPECT_TRUE(start_program_checked({"true"}, {}, quick));
    auto failed = start_program_checked(sh("exit 3"), {}, quick);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "sh ended with exit code 3");
    EXPECT_FALSE(start_program_checked(sh("kill -9 $$"), {}, quick));
    EXPECT_FALSE(start_program_checked({"quenlo-no-such-program"}, {}, quick));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(start_program_checked({"sleep", "60"}, {}, std::chrono::milliseconds(500)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quenlo::platform
