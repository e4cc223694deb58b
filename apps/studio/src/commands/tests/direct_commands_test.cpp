// The commands the dispatcher runs itself, through dispatch_command over real stores in a fresh
// data folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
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
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/commands/dispatch.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/updates/language_pack_install.h"
#include "apps/studio/src/testing/dispatch_call.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "base/ids.h"
#include "base/json.h"
#include "platform/net/http_server.h"
#include "platform/net/testing/raw_client.h"
#include "platform/shell/fake_hotkeys.h"
#include "voice-engine/text.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Answer;

// Builds the expected answers for tests of the shortcut, language, clip, agent, download and info
// commands. The tests send a command with ask(), then compare its answer with the settings in
// memory, with settings.json and with what the fake hotkeys registered. Several of them make the
// save fail, which shows whether a command changes the memory and the running program before or
// after it writes the file. The interface language, the reading languages and the environment
// belong to the whole process, so the fixture sets them up and puts them back around each test.
std::string ok_json(std::string_view s) { return "json " + std::string(s); }
// For an error of a single translated line. An untranslated detail has to be appended by the test,
// after a newline.
std::string error(std::string_view s) { return "error " + mark(s); }

class DirectCommands : public testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        // Gives "auto" a known system language, and one that differs from the "en" set above, so a
        // test can see which of the two was applied.
        setenv("LANGUAGE", "de", 1);
        // The agents' files are looked for below an empty home, never the user's.
        setenv("QUENLO_HOME", (app_.data().parent_path() / "home").c_str(), 1);
    }
    void TearDown() override {
        (void)set_agent_service(env_.app, false);
        // Waits up to 30 seconds (3000 times 10 ms) for the service's threads, so that none is
        // left when the fixture's state goes.
        for (int i = 0; i < 3000 && agent_service_threads() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        // Language changes start voice-pack installs whose threads use the state.
        wait_for_language_pack_installs();
        unsetenv("QUENLO_HOME");
        unsetenv("LANGUAGE");
        i18n::set_language("en");
        // Clears the languages a test switched on, which would otherwise still be enabled in the
        // next one.
        i18n::apply_reading_languages({});
    }

    std::string ask(std::string_view name, std::string args = "{}") {
        return ask_command(env_, name, std::move(args), 60s);
    }
    // Loads the file anew at each call, so it shows what the last successful save wrote, whatever
    // the memory holds.
    Settings on_disk() const { return Settings::load(app_.data()); }
    Settings in_memory() { return app_.state().settings.copy(); }
    // The next save fails: the temporary file's name is taken by a folder.
    void break_saves() { fs::create_directories(app_.data() / "settings.tmp"); }
    Json info() {
        auto answer = ask("get_info");
        EXPECT_TRUE(answer.starts_with("json ")) << answer;
        // The first five characters are `json `.
        return parse_json(answer.substr(5)).value();
    }

    TestApp app_{testing::UnitTest::GetInstance()->current_test_info()->name()};
    RecordingSink events_;
    TaskPool pool_;
    platform::FakeHotkeys hotkeys_;
    CommandEnv env_{
        .app = AppHandle{app_.state(), events_, [](std::string_view t) { return mark(t); },
                         [](std::string, std::string) {}},
        .open_dialog = {},
        .recorder = {},
        .tasks = pool_,
        .version = "1.2.0",
        .autostart_enabled = [] { return true; },
        .hotkeys = &hotkeys_,
    };
};

TEST_F(DirectCommands, OnlyReadClipAndScreenCanBeSwitched) {
    // The action is matched exactly: a capital letter or a trailing space is refused as firmly as
    // "stop", which is a shortcut but can't be switched off.
    for (const char* action : {"stop", "Read", "read ", ""}) {
        for (const char* enabled : {"true", "false"}) {
            EXPECT_EQ(ask("set_shortcut_enabled",
                          fmt::format(R"({{"action":"{}","enabled":{}}})", action, enabled)),
                      error("That shortcut can't be turned off."))
                << action << " " << enabled;
        }
    }
    EXPECT_TRUE(in_memory().shortcuts_off.empty());
    // The refusal comes before any save, so the settings file was never made.
    EXPECT_FALSE(fs::exists(app_.data() / "settings.json"));
    EXPECT_EQ(hotkeys_.register_calls() + hotkeys_.unregister_calls(), 0);
}

TEST_F(DirectCommands, ClipOffTwiceIsOffOnceAndOnRegistersItsKeys) {
    const std::string off = R"({"action":"clip","enabled":false})";
    const std::string on = R"({"action":"clip","enabled":true})";
    // The clip shortcut counts as on by default, but nothing is registered yet, so turning it on
    // still registers its keys.
    ASSERT_EQ(ask("set_shortcut_enabled", on), ok_json("null"));
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+V"));
    ASSERT_EQ(ask("set_shortcut_enabled", off), ok_json("null"));
    ASSERT_EQ(ask("set_shortcut_enabled", off), ok_json("null"));
    EXPECT_FALSE(hotkeys_.is_registered("Ctrl+Alt+V"));
    EXPECT_FALSE(app_.state().shortcuts.copy().contains(ShortcutAction::clip));
    // Turning it off a second time doesn't add a second entry to the list.
    EXPECT_EQ(on_disk().shortcuts_off, std::vector<std::string>{"clip"});
    EXPECT_EQ(hotkeys_.unregister_calls(), 1);  // the second time there was nothing to drop

    ASSERT_EQ(ask("set_shortcut_enabled", on), ok_json("null"));
    EXPECT_TRUE(hotkeys_.is_registered("Ctrl+Alt+V"));
    EXPECT_TRUE(on_disk().shortcuts_off.empty());
    // Turning a shortcut off leaves its stored keys alone, which is how it comes back with the
    // same ones.
    EXPECT_EQ(on_disk().shortcut_clip, "Ctrl+Alt+V");
}

TEST_F(DirectCommands, ScreenOffClearsItsFailedRegistration) {
    // Two errors are planted, so the test can tell that turning off "screen" removes its own entry
    // and leaves that of "read".
    app_.state().shortcut_errors.lock()->emplace("screen", "held elsewhere");
    app_.state().shortcut_errors.lock()->emplace("read", "other");
    ASSERT_EQ(ask("set_shortcut_enabled", R"({"action":"screen","enabled":false})"),
              ok_json("null"));
    EXPECT_EQ(info()["shortcut_errors"], Json::parse(R"({"read":"other"})"));
}

TEST_F(DirectCommands, ARefusedRegistrationLeavesTheShortcutOff) {
    ASSERT_EQ(ask("set_shortcut_enabled", R"({"action":"screen","enabled":false})"),
              ok_json("null"));
    // From here on the fake refuses these keys, as the system does when another program holds
    // them.
    hotkeys_.refuse("Ctrl+Alt+O");
    EXPECT_EQ(ask("set_shortcut_enabled", R"({"action":"screen","enabled":true})"),
              error("Ctrl+Alt+O is already used by another app. Try a different one."));
    // The keys are registered before the setting changes. A refusal therefore leaves "screen" in
    // the list of shortcuts turned off, on disk and in memory.
    EXPECT_EQ(on_disk().shortcuts_off, std::vector<std::string>{"screen"});
    EXPECT_EQ(in_memory().shortcuts_off, std::vector<std::string>{"screen"});
    EXPECT_TRUE(app_.state().shortcuts.copy().empty());
}

TEST_F(DirectCommands, WithoutTheHotkeyFacilityOnlyOffWorks) {
    env_.hotkeys = nullptr;
    // Planted by hand, since nothing can be registered without the facility. Turning the action
    // off must still remove it from the active ones.
    app_.state().shortcuts.lock()->emplace(ShortcutAction::read, Shortcut{1, 2});
    ASSERT_EQ(ask("set_shortcut_enabled", R"({"action":"read","enabled":false})"), ok_json("null"));
    EXPECT_TRUE(app_.state().shortcuts.copy().empty());
    // The heading is translated and the detail on the second line is not. The shortcut stays off,
    // as the check below shows.
    EXPECT_EQ(ask("set_shortcut_enabled", R"({"action":"read","enabled":true})"),
              "error " + mark(kGeneralFailure) + "\nglobal shortcuts not set up");
    EXPECT_EQ(on_disk().shortcuts_off, std::vector<std::string>{"read"});
}

TEST_F(DirectCommands, AFailedSaveKeepsTheSwitchInMemory) {
    break_saves();
    const std::string answer = ask("set_shortcut_enabled", R"({"action":"read","enabled":false})");
    EXPECT_TRUE(answer.starts_with("error ‹")) << answer;
    // The memory is changed before the save and isn't rolled back: the caller gets the error, but
    // the switch holds for the running program.
    EXPECT_EQ(in_memory().shortcuts_off, std::vector<std::string>{"read"});
}

TEST_F(DirectCommands, UiLanguageIsStoredAsGivenAndResolved) {
    // LANGUAGE=de: "auto" and an unknown code both resolve to German.
    struct Row {
        const char* lang;
        const char* answer;
    };
    // Each row has the code that is sent and the quoted answer, which is the language it resolves
    // to. "xx" is stored as "xx" and still answers "de".
    for (const Row& row : {Row{"auto", "\"de\""}, Row{"xx", "\"de\""}, Row{"fr", "\"fr\""}}) {
        EXPECT_EQ(ask("set_ui_language", fmt::format(R"({{"lang":"{}"}})", row.lang)),
                  ok_json(row.answer))
            << row.lang;
        EXPECT_EQ(on_disk().ui_language, row.lang);
        // Takes the two letters out of the quoted answer, so "de" in quotes gives de.
        EXPECT_EQ(i18n::current_language(), std::string_view(row.answer).substr(1, 2));
        // The interface language is enabled for reading as well, without being in the list of
        // reading languages.
        EXPECT_TRUE(language_enabled(lang_from_code(i18n::current_language())));
    }
}

TEST_F(DirectCommands, AFailedUiLanguageSaveAppliesNothing) {
    break_saves();
    const std::string answer = ask("set_ui_language", R"({"lang":"fr"})");
    EXPECT_TRUE(answer.starts_with("error ‹")) << answer;
    // The new value is in memory before the save is tried, while the switch of the language waits
    // for the save to succeed. After a failure the two differ: "fr" is stored in memory and "en"
    // is in use.
    EXPECT_EQ(in_memory().ui_language, "fr");
    EXPECT_EQ(i18n::current_language(), "en");
}

TEST_F(DirectCommands, ReadingLanguagesAreStoredUnchangedAndTheKnownOnesApplied) {
    // One language twice and one unknown code: the list is stored as it came, and the unknown code
    // is passed over when the list is applied.
    ASSERT_EQ(ask("set_reading_languages", R"({"langs":["fr","fr","zz"]})"), ok_json("null"));
    EXPECT_EQ(on_disk().reading_languages, (std::vector<std::string>{"fr", "fr", "zz"}));
    EXPECT_TRUE(language_enabled(Language::Fr));
    EXPECT_TRUE(language_enabled(Language::En));  // the interface language
    EXPECT_FALSE(language_enabled(Language::De));

    // With the save failing, this command behaves unlike set_ui_language: the languages are
    // applied even though the error is returned.
    break_saves();
    const std::string answer = ask("set_reading_languages", R"({"langs":["de"]})");
    EXPECT_TRUE(answer.starts_with("error ‹")) << answer;
    EXPECT_TRUE(language_enabled(Language::De));  // in use all the same
    EXPECT_EQ(in_memory().reading_languages, std::vector<std::string>{"de"});
}

TEST_F(DirectCommands, ClipAutoPasteIsSaved) {
    // Both values are tried, because one of them equals the default and could be read back without
    // ever having been written.
    ASSERT_EQ(ask("set_clip_auto_paste", R"({"enabled":false})"), ok_json("null"));
    EXPECT_FALSE(on_disk().clip_auto_paste);
    ASSERT_EQ(ask("set_clip_auto_paste", R"({"enabled":true})"), ok_json("null"));
    EXPECT_TRUE(on_disk().clip_auto_paste);
}

TEST_F(DirectCommands, InfoReportsTheUpdateOnceAndTheSetUpFacilities) {
    app_.state().updated_from.replace("1.1.0");
    Json first = info();
    EXPECT_EQ(first["updated_from"], "1.1.0");
    EXPECT_EQ(first["version"], "1.2.0");
    EXPECT_EQ(first["autostart"], true);
    // The agents are looked for below a home folder that doesn't exist, so no link is found.
    EXPECT_EQ(first["claude"], Json::parse(R"({"replies":false,"alerts":false,"tool":false})"));
    EXPECT_EQ(first["hermes_installed"], false);
    // get_info takes the value out of the state as it reads it, so just the first answer after an
    // update carries it.
    EXPECT_TRUE(info()["updated_from"].is_null());

    // An empty function stands for a missing facility, and get_info then reports false without
    // calling it.
    env_.autostart_enabled = {};
    EXPECT_EQ(info()["autostart"], false);
}

// get_info reads Claude's 20 MB state file; the read is held at its start until the test lets
// it go. Meanwhile the calling (window) thread is free and a request to the speech service
// passes its agents check under the settings lock; the answer is the one given unheld.
TEST_F(DirectCommands, InfoReadsTheAgentsFilesOffTheWindowAndWithNoLockHeld) {
    const fs::path home = app_.data().parent_path() / "home";
    fs::create_directories(home);
    // The entry under mcpServers is what makes claude.tool true. The padding is 20 << 20, so
    // 20,971,520 bytes, enough to make reading the file noticeably long.
    std::ofstream(home / ".claude.json", std::ios::binary)
        << R"({"mcpServers":{"quenlo":{"command":"quenlo-say"}},"pad":")"
        << std::string(20u << 20, 'x') << R"("})";
    const std::string key = "qn-" + std::string(48, 'c');
    // Borrows a free port from the system and gives it back before the service is started on it.
    auto free = platform::HttpServer::bind_local(0);
    ASSERT_TRUE(free);
    const std::uint16_t port = (*free)->port();
    free->reset();
    app_.state().agent.replace(AgentInfo{port, key});
    ASSERT_TRUE(set_agent_service(env_.app, true));
    // The answer without any hold-up, kept for the comparison at the end.
    const Json unheld = info();
    EXPECT_TRUE(unheld["claude"]["tool"].get<bool>());

    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by mu: `reading` tells the test that the task has begun, `release`
    // lets the task go on.
    bool reading = false, release = false;
    // Replaces the reading of the agents' files in get_info. It waits at the very point where the
    // files would be read, then does the real reading, so the answer can still be compared.
    env_.agent_links = [&](AppInfo& links) {
        {
            std::unique_lock lock(mu);
            reading = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        read_agent_links(links);
    };
    // Shared with the responder, which is called from a pool thread once the answer is ready.
    auto slot = std::make_shared<AnswerSlot>();
    std::atomic<bool> dispatched{false};
    // Plays the window's thread. If the dispatcher ran the body in place, this thread alone would
    // be stuck, and the test would report it where it might otherwise hang.
    std::thread window([&] {
        shell::CommandCall call{"main", "get_info", false, "{}",
                                shell::Responder([slot](Answer a) { slot->set(std::move(a)); })};
        EXPECT_TRUE(dispatch_command(env_, call));
        dispatched = true;
    });
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return reading; }));
    }
    // Gives the dispatch up to 5 seconds (500 times 10 ms) to return while the reading is still
    // held, which shows that it doesn't wait for the body.
    for (int i = 0; i < 500 && !dispatched; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dispatched);
    {
        // The service takes the settings lock for its check of the agents. A 200 within the time
        // limit shows that the held get_info has not locked the settings.
        testing_net::RawClient client(port);
        client.send(fmt::format(
            "GET /v1/voices HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
            port, key));
        EXPECT_EQ(testing_net::status_of(client.read_all(10s)), 200);
    }
    EXPECT_EQ(slot->count(), 0);  // still held

    {
        // Changed under the mutex, so the waiting task can't miss it between testing the condition
        // and going to sleep.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    window.join();
    auto held = slot->wait(10s);
    ASSERT_TRUE(held) << "no answer";
    ASSERT_EQ(held->kind, Answer::Kind::json) << held->data;
    // Compares the whole answer, so holding up the reading changed nothing in it.
    EXPECT_EQ(parse_json(held->data).value(), unheld);
}

TEST_F(DirectCommands, AgentVoiceNeedsAKnownVoiceUnlessEmpty) {
    // Empty for an agent without an entry: still saved.
    ASSERT_EQ(ask("set_agent_voice", R"({"agent":"codex","voice":""})"), ok_json("null"));
    EXPECT_TRUE(fs::exists(app_.data() / "settings.json"));
    EXPECT_TRUE(on_disk().agent_voices.empty());

    // A well-formed id, made from fixed numbers so that it is the same in each run.
    const std::string id = make_voice_id(1700000000, 7);
    // The voice consists of its folder and metadata alone; the command needs no recording to
    // accept it as known.
    fs::create_directories(VoiceStore::voice_dir(app_.data(), id).value());
    ASSERT_TRUE(VoiceStore::write_meta(app_.data(), VoiceMeta{.id = id,
                                                              .name = "Mine",
                                                              .transcript = {},
                                                              .consent = {.kind = "own"},
                                                              .category = {},
                                                              .summary = {},
                                                              .gender = {}}));
    // The agent's name is free text, unlike that of connect_agent: "any name" is stored as a key.
    ASSERT_EQ(ask("set_agent_voice", fmt::format(R"({{"agent":"any name","voice":"{}"}})", id)),
              ok_json("null"));
    EXPECT_EQ(on_disk().agent_voices, (std::map<std::string, std::string>{{"any name", id}}));
    // An empty voice removes the entry; it isn't stored as an empty text.
    ASSERT_EQ(ask("set_agent_voice", R"({"agent":"any name","voice":""})"), ok_json("null"));
    EXPECT_TRUE(on_disk().agent_voices.empty());

    // The first id belongs to no voice and the second contains a path. Both are refused, and
    // neither reaches the settings in memory.
    const std::string unknown = ask("set_agent_voice", R"({"agent":"codex","voice":"nobody"})");
    EXPECT_TRUE(unknown.starts_with("error ‹")) << unknown;
    const std::string bad = ask("set_agent_voice", R"({"agent":"codex","voice":"../x"})");
    EXPECT_TRUE(bad.starts_with("error ‹")) << bad;
    EXPECT_TRUE(in_memory().agent_voices.empty());
}

TEST_F(DirectCommands, QuietHoursKeepATimeThatIsNoClockTime) {
    // The two times are judged apart. "25:00" is no clock time, so the start keeps its earlier
    // "22:00", while " 7:5 " counts as a time and is stored with its spaces.
    ASSERT_EQ(
        ask("save_agent_quiet", R"({"hours":true,"from":"25:00","to":" 7:5 ","watching":true})"),
        ok_json("null"));
    Settings s = on_disk();
    EXPECT_TRUE(s.quiet_hours);
    EXPECT_EQ(s.quiet_from, "22:00");
    EXPECT_EQ(s.quiet_to, " 7:5 ");
    EXPECT_TRUE(s.quiet_when_watching);
    // An hour or minute past its range, a missing or surplus part, a minus sign, an empty text and
    // a space after the colon: each leaves the earlier time in place. Spaces at the ends and a
    // leading plus are accepted, as " 7:5 " and "+8:00" show.
    for (const char* bad : {"24:00", "7:60", "7", "7:00:00", "-1:00", "", "7: 5"}) {
        ASSERT_EQ(ask("save_agent_quiet", fmt::format(R"({{"hours":false,"from":"+8:00","to":"{}",)"
                                                      R"("watching":false}})",
                                                      bad)),
                  ok_json("null"));
        EXPECT_EQ(on_disk().quiet_to, " 7:5 ") << bad;
        // The valid start was saved by the same call whose end was rejected, so one bad field
        // doesn't stop the other.
        EXPECT_EQ(on_disk().quiet_from, "+8:00");
    }
}

TEST_F(DirectCommands, RetryDownloadStartsOnlyFromAFailedDownload) {
    // The models folder cannot be made: a download fails at once, without a network.
    std::ofstream(app_.state().models_dir) << "in the way";
    // In these states the command answers null, as it does for a real retry, but starts no thread.
    for (EngineState state : {EngineState(EngineLoading{}), EngineState(EngineFailed{"broke"}),
                              EngineState(EngineDownloading{1, 2})}) {
        app_.state().engine_state.replace(state);
        EXPECT_EQ(ask("retry_download"), ok_json("null"));
    }
    // Time for a thread started by mistake to send its first event; without the pause the count
    // could be zero merely because it was read too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_.count(), 0u);

    // The only state from which the retry starts. The body checks it before it starts its thread.
    app_.state().engine_state.replace(EngineDownloadFailed{model_download_error("offline")});
    EXPECT_EQ(ask("retry_download"), ok_json("null"));
    // Two events are expected: the change to downloading, then the error caused by the file that
    // blocks the models folder.
    ASSERT_TRUE(events_.wait_for(2));
    auto events = events_.events();
    EXPECT_EQ(events[0].first, "status");
    EXPECT_NE(events[0].second.find("\"downloading\""), std::string::npos) << events[0].second;
    EXPECT_NE(events[1].second.find("\"download-error\""), std::string::npos) << events[1].second;
    // The state is back at the failed download, so the user can retry once more.
    EXPECT_TRUE(std::holds_alternative<EngineDownloadFailed>(app_.state().engine_state.copy()));
    std::this_thread::sleep_for(100ms);  // the thread ends right after its last event
}

TEST_F(DirectCommands, AudiobookFolderLabelNamesTheChosenFolder) {
    // The folder doesn't exist and lies outside the home; its label is the whole path, and asking
    // for it needs no such folder on the disk.
    app_.state().settings.lock()->audiobook_dir = "/nowhere/books";
    EXPECT_EQ(ask("audiobook_folder_label"), ok_json("\"/nowhere/books\""));
    EXPECT_EQ(info()["audiobook_folder"], "/nowhere/books");
}

}  // namespace
}  // namespace quenlo
