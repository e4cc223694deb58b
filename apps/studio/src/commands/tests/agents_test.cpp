// Connecting and disconnecting the agents and saving the agents' settings, through
// dispatch_command, with the agents' files below a scratch home and a fake `claude` on PATH.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/commands/dispatch.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/dispatch_call.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "base/json.h"
#include "platform/net/http_server.h"
#include "platform/system/tests/small_disk.h"
#include "platform/system/threads.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Answer;

// Before any thread starts, so that the small disks mounted later are seen by the service's.
const std::optional<std::string> kPrivateMounts = enter_private_mounts();

// Parent folders are made first, since an ofstream doesn't create them. An existing file is
// replaced, and the temporary stream is closed at the end of the statement, so the bytes are
// readable by the next line.
void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// SetUp points the environment into a home folder beside the test's data folder, so connecting an
// agent writes there. The translate function wraps a text with mark(), which shows as ‹ › in an
// answer, so a test can tell translated parts from untranslated ones.
class ConnectCommands : public testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        auto exe = platform::current_executable();
        ASSERT_TRUE(exe);
        // Connecting looks for the companion beside the running executable, here the test binary.
        // Writing it in each SetUp also puts it back after the test that removes it.
        put(exe->parent_path() / "quenlo-say", "#!/bin/sh\nexit 0\n");
        home_ = app_.data().parent_path() / "home";
        fs::create_directories(home_ / "bin");
        put(home_ / "bin" / "claude", "#!/bin/sh\nexit 0\n");
        fs::permissions(home_ / "bin" / "claude", fs::perms(0755));
        path_ = std::getenv("PATH");
        // The scratch folder goes first, so the fake `claude` is found before an installed one.
        // The old value stays behind it for the other programs.
        setenv("PATH", ((home_ / "bin").string() + ":" + path_).c_str(), 1);
        for (const char* name : {"HOME", "QUENLO_HOME"}) setenv(name, home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
        setenv("HERMES_HOME", (home_ / "hermes").c_str(), 1);
        // With these unset, the Claude app's folder is looked for under the scratch home, which is
        // where the first test makes it.
        for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}) unsetenv(name);
        // Port 0 lets the system pick a free port. The listener is closed again once the number is
        // read, so that the agent service can bind that port when a command starts it.
        auto listener = platform::HttpServer::bind_local(0);
        ASSERT_TRUE(listener);
        const std::uint16_t port = (*listener)->port();
        listener->reset();
        app_.state().agent.replace(AgentInfo{port, "qn-" + std::string(48, 'b')});
    }
    void TearDown() override {
        (void)set_agent_service(env_.app, false);
        // At most 3000 waits of 10 ms, so 30 seconds, for the service's threads to end before the
        // fixture's members are destroyed.
        for (int i = 0; i < 3000 && agent_service_threads() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        // Without this the next SetUp would read the changed value and put its own folder in front
        // of this test's.
        setenv("PATH", path_.c_str(), 1);
    }

    // The answer comes back as one text: its kind, a space and the data, as in `json null` or
    // `error Unknown agent.`
    std::string ask(std::string_view name, std::string args = "{}") {
        return ask_command(env_, name, std::move(args), 30s);
    }
    Json info() {
        auto answer = ask("get_info");
        EXPECT_TRUE(answer.starts_with("json ")) << answer;
        // Skips the five characters of `json `.
        return parse_json(answer.substr(5)).value();
    }
    bool service_running() { return *app_.state().agent_server.lock() != nullptr; }

    TestApp app_{testing::UnitTest::GetInstance()->current_test_info()->name()};
    RecordingSink events_;
    // Declared after the state and the sink, so it is destroyed before them: its destructor waits
    // for running tasks while both still exist.
    TaskPool pool_;
    CommandEnv env_{
        .app = AppHandle{app_.state(), events_, [](std::string_view t) { return mark(t); },
                         [](std::string, std::string) {}},
        .open_dialog = {},
        .recorder = {},
        .tasks = pool_,
        .version = "1.2.0",
        .autostart_enabled = [] { return false; },
        .hotkeys = nullptr,
    };
    fs::path home_;
    std::string path_;
};

// Puts the flags of the five agents into one comparable line, with a letter for a set flag and `-`
// for an unset one. An agent with replies and alerts but no tool gives `ra-`. Each entry ends in a
// space, so the expected texts do too.
std::string links(const Json& info) {
    std::string out;
    for (const char* key : {"claude", "codex", "claude_app", "cursor", "hermes"})
        out += fmt::format("{}={}{}{} ", key, info[key]["replies"].get<bool>() ? 'r' : '-',
                           info[key]["alerts"].get<bool>() ? 'a' : '-',
                           info[key]["tool"].get<bool>() ? 't' : '-');
    for (const char* key : {"claude_app_installed", "cursor_installed", "hermes_installed"})
        out += fmt::format("{}={} ", key, info[key].get<bool>());
    return out;
}

TEST_F(ConnectCommands, AllFiveConnectAndDisconnect) {
    // The folder alone makes the Claude app count as installed, as the config file below does for
    // Hermes. Nothing is made for Cursor, so it starts as not installed.
    fs::create_directories(home_ / "AppData" / "Roaming" / "Claude");
    put(home_ / ".hermes" / "config.yaml", "model: x\n");
    EXPECT_EQ(links(info()),
              "claude=--- codex=--- claude_app=--- cursor=--- hermes=--- "
              "claude_app_installed=true cursor_installed=false hermes_installed=true ");
    for (const char* name : {"claude", "claude-app", "codex", "cursor", "hermes"}) {
        const std::string answer = ask("connect_agent", fmt::format(R"({{"name":"{}"}})", name));
        EXPECT_TRUE(answer.starts_with("json \"‹")) << name << ": " << answer;
    }
    EXPECT_TRUE(service_running());
    // Connecting an agent also turns the agents' setting on and starts the service; no separate
    // command did it here.
    EXPECT_TRUE(app_.state().settings.copy().agents_enabled);
    // The fake claude registers nothing in .claude.json.
    EXPECT_EQ(links(info()),
              "claude=ra- codex=rat claude_app=--t cursor=r-t hermes=-at "
              "claude_app_installed=true cursor_installed=true hermes_installed=true ");
    for (const char* name : {"claude", "claude-app", "codex", "cursor", "hermes"})
        EXPECT_EQ(ask("disconnect_agent", fmt::format(R"({{"name":"{}"}})", name)), "json null")
            << name;
    // The links are all gone, yet cursor_installed stays true: connecting made what marks Cursor
    // as installed, and disconnecting doesn't take that away.
    EXPECT_EQ(links(info()),
              "claude=--- codex=--- claude_app=--- cursor=--- hermes=--- "
              "claude_app_installed=true cursor_installed=true hermes_installed=true ");
    // The service stays as it was.
    EXPECT_TRUE(service_running());
    // A second disconnect finds nothing and succeeds.
    EXPECT_EQ(ask("disconnect_agent", R"({"name":"codex"})"), "json null");
}

TEST_F(ConnectCommands, ConnectAndDisconnectNameTheFilesTheyTightenedOrLeftAlone) {
    const fs::path yaml = home_ / ".hermes" / "config.yaml";
    put(yaml, "model: x\n");
    // Readable by group and others, so the connect has to tighten it, because it writes the
    // service key into this file. The second sentence of the answer reports that.
    fs::permissions(yaml, fs::perms(0644));
    EXPECT_EQ(ask("connect_agent", R"({"name":"hermes"})"),
              fmt::format("json \"‹Hermes can speak when you ask it to, and will tell you when it "
                          "needs your approval or has a question. Restart Hermes and approve "
                          "Tallowby's hooks when it asks.› ‹Only you can read {} now, since it "
                          "holds the service key.›\"",
                          yaml.string()));
    // The user saves it as UTF-16: the disconnect leaves it and says which file.
    put(yaml, std::string("\xff\xfe"
                          "a\0:\0",
                          6));
    // The answer is still a success, with a text in place of null: a file that can't be edited is
    // left alone and named, and doesn't fail the disconnect.
    EXPECT_EQ(ask("disconnect_agent", R"({"name":"hermes"})"),
              fmt::format("json \"‹Left as it was: {} isn't UTF-8 text›\"", yaml.string()));
}

TEST_F(ConnectCommands, WithoutTheCompanionTheAnswerSaysHowToGetIt) {
    const fs::path say = platform::current_executable()->parent_path() / "quenlo-say";
    // Takes away the file SetUp wrote, so the connect fails while looking for its companion.
    fs::remove(say);
    EXPECT_EQ(ask("connect_agent", R"({"name":"claude"})"),
              fmt::format("error \u2039Couldn't connect Claude Code\u203a\n\u2039{} is missing "
                          "next to the app\u203a\n\u2039Build it with "
                          "\u201ccmake --build build --target quenlo-say\u201d, or install the "
                          "program again.\u203a",
                          say.string()));
}

TEST_F(ConnectCommands, UnknownNamesAndFailuresAreErrors) {
    EXPECT_FALSE(service_running());
    // Names are compared exactly, so a capital C is enough to be unknown. The text has no ‹ ›
    // around it: it is not translated.
    EXPECT_EQ(ask("connect_agent", R"({"name":"Claude"})"), "error Unknown agent.");
    // The name is checked first: the service and the agents' setting are left as they were.
    EXPECT_FALSE(service_running());
    // Read from the data folder, not from memory, to show that nothing was saved either.
    EXPECT_FALSE(Settings::load(app_.data()).agents_enabled);
    EXPECT_EQ(ask("disconnect_agent", R"({"name":"Claude"})"), "error Unknown agent.");
    // Hermes without a config.yaml: the installer's error.
    EXPECT_EQ(ask("connect_agent", R"({"name":"hermes"})"),
              "error ‹Couldn't connect Hermes Agent›\nHermes Agent's config.yaml wasn't found.");
}

// A file that cannot be written is named with the agent, as a save names its file: on a read-only
// disk, and a read-only file of its own.
TEST_F(ConnectCommands, AFileThatCannotBeWrittenIsNamedWithTheAgent) {
    // kPrivateMounts holds the reason when the private mount namespace could not be set up, and is
    // empty on success. Mounting needs that namespace, so the test is skipped without it.
    if (kPrivateMounts)
        GTEST_SKIP() << "no mount namespace of the test's own (" << *kPrivateMounts << ")";
    const fs::path codex = home_ / ".codex";
    if (auto why = mount_small_disk(codex, 64 * 1024))
        GTEST_SKIP() << "no small disk could be mounted (" << *why << ")";
    // Stands right after the mount so that the disk is unmounted on every way out, also when the
    // ASSERT below returns early.
    SmallDiskUnmount unmount{codex};
    // Returns an error text on failure and nothing on success, hence ASSERT_FALSE.
    ASSERT_FALSE(remount_read_only(codex));
    EXPECT_EQ(ask("connect_agent", R"({"name":"codex"})"),
              fmt::format("error ‹Couldn't connect Codex›\n‹Couldn't save {}›\n‹That disk or "
                          "folder is read-only.›",
                          (codex / "config.toml").string()));

    const fs::path cursor = home_ / ".cursor" / "mcp.json";
    put(cursor, "{}\n");
    // The folder stays writable, so replacing the file by a rename could succeed on POSIX. The
    // refusal must come from the mode of the file itself, and its message differs from that for a
    // read-only disk.
    fs::permissions(cursor, fs::perms(0444));
    EXPECT_EQ(ask("connect_agent", R"({"name":"cursor"})"),
              fmt::format("error ‹Couldn't connect Cursor›\n‹{} is read-only.›", cursor.string()));
}

TEST_F(ConnectCommands, SaveAgentSettings) {
    {
        // Sets values that the first save must treat differently: the alerts are to survive a
        // null, the voice is to be cleared by an empty text.
        auto s = app_.state().settings.lock();
        s->agent_alerts = false;
        s->agent_voice = "v1";
    }
    ASSERT_EQ(
        ask("save_agent_settings", R"({"enabled":true,"reply":"loud","voice":"","alerts":null})"),
        "json null");
    Settings saved = Settings::load(app_.data());
    EXPECT_TRUE(saved.agents_enabled);
    // "loud" is no known reply mode; it is saved as "short" and doesn't fail the command.
    EXPECT_EQ(saved.agent_reply.word(), "short");
    EXPECT_EQ(saved.agent_voice, std::nullopt);
    EXPECT_FALSE(saved.agent_alerts);
    EXPECT_TRUE(service_running());

    ASSERT_EQ(ask("save_agent_settings",
                  R"({"enabled":false,"reply":"full","voice":"v2","alerts":true})"),
              "json null");
    saved = Settings::load(app_.data());
    EXPECT_FALSE(saved.agents_enabled);
    EXPECT_EQ(saved.agent_reply.word(), "full");
    EXPECT_EQ(saved.agent_voice, "v2");
    EXPECT_TRUE(saved.agent_alerts);
    // Saving with enabled false stops the service again, just as the first save started it.
    EXPECT_FALSE(service_running());

    // A voice left out clears the stored "v2", just as an empty one does, whereas the null alerts
    // above kept their value.
    ASSERT_EQ(ask("save_agent_settings", R"({"enabled":false,"reply":"off"})"), "json null");
    EXPECT_EQ(Settings::load(app_.data()).agent_voice, std::nullopt);
    EXPECT_EQ(Settings::load(app_.data()).agent_reply.word(), "off");
}

}  // namespace
}  // namespace quenlo
