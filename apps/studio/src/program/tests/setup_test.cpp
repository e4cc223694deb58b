/*
 * Runs setup's steps before registration against real folders in the temporary directory, and
 * checks the folder rules they rest on. Most tests make a fresh root named after the test and the
 * process, point the environment into it, call the function and look at both the returned state
 * and the disk. The pure rules, such as history limits, folder labels and data folders, are
 * checked as tables of cases. The root is removed at the end of a test, so one stopped early by a
 * failed assertion leaves its folder behind.
 */
#include "apps/studio/src/program/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "apps/studio/src/state/i18n.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
    auto dir =
        fs::temp_directory_path() / ("quenlo_setup_" + name + "_" + std::to_string(getpid()));
    // Process numbers are reused, so a folder left by an earlier run may have this very name; its
    // content would spoil tests that expect missing files.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Data, home and working folder all lie under the root, so `prepare_app` works on the test's
// folders and not on the user's own. No executable is set, so the install folder can come only
// from the working folder.
SetupEnv temp_env(const fs::path& root) {
    SetupEnv env;
    env.folders = {.quenlo_data = (root / "data").string(),
                   .xdg_data_home = std::nullopt,
                   .home = (root / "home").string()};
    env.working_dir = root / "cwd";
    fs::create_directories(env.working_dir);
    env.version = "1.2.0";
    return env;
}

TEST(Setup, PreparesAPrivateDataFolderWithRealStores) {
    auto root = fresh_dir("prepare");
    SetupEnv env = temp_env(root);
    fs::create_directories(root / "data");
    fs::remove(root / "data");  // missing: setup creates it
    auto first = prepare_app(env);
    ASSERT_TRUE(first) << first.error().chain();
    AppState& state = *first->state;

    EXPECT_EQ(state.data_dir, root / "data");
    EXPECT_EQ(platform::file_mode(root / "data"), 0700u);
    for (const char* store : {"voices", "history", "library", "audiobooks"})
        EXPECT_TRUE(fs::is_directory(root / "data" / store)) << store;
    EXPECT_EQ(state.install_dir, env.working_dir);  // no presets anywhere
    EXPECT_EQ(state.languages_dir, root / "data" / "languages");
    // The models path is built from the local data folder under the home, not from the data folder
    // the environment names, so the two can lie in different places.
    EXPECT_EQ(state.models_dir,
              model_folder(env.working_dir, root / "home/.local/share/app.quenlo.studio"));
    ASSERT_TRUE(first->updates);
    // The exact text pins the field order and the nulls as well as the values of an idle updater.
    EXPECT_EQ(update_status_json(first->updates->snapshot()),
              R"({"state":"idle","current":"1.2.0","version":null,"notes":null,"done":0,)"
              R"("total":0,"checked_at":0,"error":null})");
    EXPECT_FALSE(first->updates->pending.copy().has_value());
    EXPECT_FALSE(first->updates->busy.load());
    EXPECT_FALSE(first->has_active_voice);
    EXPECT_FALSE(state.updated_from.copy().has_value());

    AgentInfo agent = state.agent.copy();
    EXPECT_EQ(agent.port, 47821);
    // "qn-" is 3 characters and the 48 hex digits bring it to 51.
    EXPECT_EQ(agent.key.size(), 51u);
    EXPECT_TRUE(std::regex_match(agent.key, std::regex("qn-[0-9a-f]{48}")));
    EXPECT_EQ(platform::file_mode(root / "data" / "agent.json"), 0600u);

    // A second start keeps the key.
    auto second = prepare_app(env);
    ASSERT_TRUE(second);
    // The second call finds the agent.json the first one wrote, so port and key must come back
    // equal instead of a new key being drawn.
    EXPECT_EQ(second->state->agent.copy(), agent);
    fs::remove_all(root);
}

TEST(Setup, SettingsGiveTheLimitsTheLanguageAndTheHiddenStartFacts) {
    auto root = fresh_dir("settings");
    SetupEnv env = temp_env(root);
    fs::create_directories(root / "data");
    ASSERT_TRUE(write_file(root / "data" / "settings.json",
                           R"({"ui_language": "es", "active_voice": "v1", "agents_enabled": true,)"
                           R"( "history_max_items": 50, "history_max_mb": 0})"));
    auto prepared = prepare_app(env);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    EXPECT_EQ(i18n::current_language(), "es");
    EXPECT_TRUE(prepared->has_active_voice);
    EXPECT_TRUE(prepared->agents_enabled);
    // Only the item limit is on: the size of 0 turns that limit off, and the file gives no age,
    // which here means none.
    EXPECT_EQ(prepared->state->history.limits(), (HistoryLimits{50, std::nullopt, std::nullopt}));
    // The language is shared by the whole process, so it is put back for the tests that run after
    // this one.
    i18n::set_language("en");
    fs::remove_all(root);
}

TEST(Setup, ErrorsNameTheStepThatFailed) {
    auto root = fresh_dir("errors");
    SetupEnv env = temp_env(root);
    fs::create_directories(root / "data");
    // A plain file under the store's name makes it impossible to open that folder, which forces
    // the failure at this step.
    ASSERT_TRUE(write_file(root / "data" / "history", "a file in the way"));
    auto history = prepare_app(env);
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().message(), "open history folder");
    // With the obstacle gone, the next call gets past the history store and reaches the agent key.
    fs::remove(root / "data" / "history");

    // The failed call above left no agent.json, so a key has to be made and the random source is
    // asked.
    env.random = [](std::span<std::byte>) -> Status { return fail("no entropy"); };
    auto random = prepare_app(env);
    ASSERT_FALSE(random);
    // The chain puts the failed step first and its cause after a colon.
    EXPECT_EQ(random.error().chain(), "no randomness for the agent key: no entropy");

    env.folders.home.reset();  // the local folder cannot be determined, even with QUENLO_DATA
    EXPECT_FALSE(prepare_app(env));
    fs::remove_all(root);
}

TEST(Setup, HistoryLimitsFromTheSettings) {
    struct Case {
        bool keep_all;
        std::uint32_t items, mb, days;
        HistoryLimits expected;
    };
    // Keeping everything overrides the three numbers beside it. Otherwise each 0 switches off its
    // own limit, and megabytes become bytes: 2 gives 2,097,152 and 300 gives 314,572,800.
    const Case cases[] = {
        {true, 100, 300, 30, {}},
        {false, 50, 0, 0, {50, std::nullopt, std::nullopt}},
        {false, 0, 2, 7, {std::nullopt, 2 * 1048576u, 7}},
        {false, 100, 300, 0, {100, 300 * 1048576u, std::nullopt}},
        {false, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        Settings s;
        s.history_keep_all = c.keep_all;
        s.history_max_items = c.items;
        s.history_max_mb = c.mb;
        s.history_max_days = c.days;
        EXPECT_EQ(history_limits(s), c.expected)
            << c.keep_all << " " << c.items << " " << c.mb << " " << c.days;
    }
}

TEST(Setup, UpdatedFromIsTakenOnce) {
    auto dir = fresh_dir("updated");
    // No file yet, so there is no text at all, unlike the empty text further down.
    EXPECT_EQ(take_updated_from(dir), std::nullopt);
    ASSERT_TRUE(write_file(dir / "updated-from.txt", " 1.2.0\n"));
    // The blank before and the line end after the version are trimmed.
    EXPECT_EQ(take_updated_from(dir), "1.2.0");
    EXPECT_FALSE(fs::exists(dir / "updated-from.txt"));
    ASSERT_TRUE(write_file(dir / "updated-from.txt", ""));
    EXPECT_EQ(take_updated_from(dir), "");  // still an update
    EXPECT_FALSE(fs::exists(dir / "updated-from.txt"));
    fs::create_directory(dir / "updated-from.txt");  // unreadable: none, and left alone
    EXPECT_EQ(take_updated_from(dir), std::nullopt);
    fs::remove_all(dir);
}

TEST(Setup, InstallFolderWalk) {
    auto root = fresh_dir("install");
    // The assertion inside returns from this lambda only, so a failed write is reported but does
    // not stop the test.
    auto with_presets = [](const fs::path& dir) {
        fs::create_directories(dir / "presets");
        ASSERT_TRUE(write_file(dir / "presets" / "voices.json", "[]"));
    };
    const fs::path cwd = root / "cwd", app = root / "app", bare = root / "bare";
    with_presets(cwd);
    with_presets(app);
    fs::create_directories(app / "lib" / "bin");
    fs::create_directories(bare / "bin");
    // This folder is an ancestor of both program folders, so a search that looked only for
    // "presets" would wrongly stop at the root.
    fs::create_directories(root / "presets");  // a presets folder without voices.json

    EXPECT_EQ(find_install_dir(cwd, app / "lib" / "bin" / "studio"), cwd);   // the cwd wins
    EXPECT_EQ(find_install_dir(bare, app / "lib" / "bin" / "studio"), app);  // two levels up
    // The walk begins with the executable's own folder, so presets right beside it are found.
    EXPECT_EQ(find_install_dir(bare, app / "studio"), app);
    EXPECT_EQ(find_install_dir(bare, bare / "bin" / "studio"), bare);  // nothing: the cwd
    EXPECT_EQ(find_install_dir(bare, std::nullopt), bare);
    EXPECT_EQ(find_install_dir(fs::path(), std::nullopt), fs::path());
    // A relative executable path with no presets above it ends the walk, and the empty working
    // folder is returned as it is.
    EXPECT_EQ(find_install_dir(fs::path(), fs::path("relative/studio")), fs::path());
    fs::remove_all(root);
}

TEST(Setup, FolderLabel) {
    const fs::path profile = "/home/ann";
    struct Case {
        std::string path;
        std::string expected;
    };
    // Folders below the home lose its prefix and are joined by U+203A; a trailing slash there
    // makes no difference. The home itself and paths outside it stay unchanged. "/home/anna"
    // shares the leading letters of "/home/ann" but is another folder, so whole components must be
    // compared.
    const Case cases[] = {
        {"/home/ann", "/home/ann"},
        {"/home/ann/", "/home/ann/"},
        {"/home/ann/Music", "Music"},
        {"/home/ann/Music/Tallowby", "Music \u203A Tallowby"},
        {"/home/ann/Music/Tallowby/", "Music \u203A Tallowby"},
        {"/home/anna/Music", "/home/anna/Music"},
        {"/media/disk/Books", "/media/disk/Books"},
        {"relative/Books", "relative/Books"},
        {" ", " "},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_label(c.path, profile), c.expected) << c.path;
    // Without a known home folder nothing can be shortened.
    EXPECT_EQ(folder_label("/home/ann/Music", std::nullopt), "/home/ann/Music");
}

TEST(Setup, AudiobookFolder) {
    auto root = fresh_dir("audiobooks");
    SetupEnv env = temp_env(root);
    auto prepared = prepare_app(env);
    ASSERT_TRUE(prepared);
    AppState& state = *prepared->state;
    const fs::path home = root / "home", config = root / "config";
    fs::create_directories(config);
    // The home and configuration folders are passed in, so the lookup does not depend on the
    // desktop settings of the machine running the test.
    platform::KnownFoldersEnv folders{home.string(), config.string()};

    state.settings.lock()->audiobook_dir = " ";
    // Only an empty setting means "not chosen"; a single blank is kept as the user's value.
    EXPECT_EQ(audiobook_folder(state, folders), " ");
    state.settings.lock()->audiobook_dir.clear();
    // There is no user-dirs.dirs yet, so the folder goes directly under the home.
    EXPECT_EQ(audiobook_folder(state, folders), (home / "Tallowby").string());
    ASSERT_TRUE(
        write_file(config / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"));
    // With no music entry, the documents folder is the next choice.
    EXPECT_EQ(audiobook_folder(state, folders), (home / "Docs" / "Tallowby").string());
    ASSERT_TRUE(write_file(config / "user-dirs.dirs",
                           "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_MUSIC_DIR=\"/srv/Musik\"\n"));
    // The music folder wins over documents when both are named, and an absolute path outside the
    // home is taken as written.
    EXPECT_EQ(audiobook_folder(state, folders), "/srv/Musik/Tallowby");
    // A folder turned off points at the home folder itself.
    ASSERT_TRUE(write_file(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/\"\n"));
    EXPECT_EQ(audiobook_folder(state, folders), (home / "Tallowby").string());
    fs::remove_all(root);
}

TEST(Setup, UserDirsLines) {
    // Three entries survive. Blanks around the name and the equals sign, escaped quotes and a
    // carriage return are accepted. Skipped are the comment, the unquoted value, the relative
    // path, "$HOMEWORK", which only begins like "$HOME", and the entry whose name is empty.
    auto dirs = platform::parse_user_dirs(
        "# comment\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "  XDG_MUSIC_DIR = \"/data/My \\\"Music\\\"\"\r\n"
        "XDG_DOWNLOAD_DIR=$HOME/unquoted\n"
        "XDG_TEMPLATES_DIR=\"relative/path\"\n"
        "XDG_PUBLICSHARE_DIR=\"$HOMEWORK/x\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
        "XDG__DIR=\"/x\"\n",
        "/home/ann");
    std::map<std::string, fs::path> expected = {
        {"DESKTOP", "/home/ann/Schreibtisch"},
        {"MUSIC", "/data/My \"Music\""},
        {"DOCUMENTS", "/home/ann"},
    };
    EXPECT_EQ(dirs, expected);
}

TEST(Setup, DesktopFolder) {
    auto root = fresh_dir("desktop");
    const fs::path home = root / "home";
    fs::create_directories(home / ".config");
    using platform::KnownFolder;
    EXPECT_EQ(platform::known_folder(KnownFolder::profile, {home.string(), std::nullopt}), home);
    // The desktop has a default under the home when no file names it.
    EXPECT_EQ(platform::known_folder(KnownFolder::desktop, {home.string(), std::nullopt}),
              home / "Desktop");
    ASSERT_TRUE(
        write_file(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"));
    EXPECT_EQ(platform::known_folder(KnownFolder::desktop, {home.string(), std::nullopt}),
              home / "Bureau");
    // A relative XDG_CONFIG_HOME is ignored; an absolute one replaces ~/.config.
    EXPECT_EQ(platform::known_folder(KnownFolder::desktop, {home.string(), "elsewhere"}),
              home / "Bureau");
    // The other configuration folder has no user-dirs.dirs, so the default returns and the entry
    // under ~/.config is not consulted.
    EXPECT_EQ(
        platform::known_folder(KnownFolder::desktop, {home.string(), (root / "cfg").string()}),
        home / "Desktop");
    // The music folder has no such default: without an entry there is none, and the caller has to
    // choose a fallback.
    EXPECT_EQ(platform::known_folder(KnownFolder::music, {home.string(), std::nullopt}),
              std::nullopt);
    fs::remove_all(root);
}

TEST(Setup, DataFolderRule) {
    struct Case {
        DataDirEnv env;
        std::optional<std::string> data, local;  // none: an error
    };
    // The program's own variable decides the data folder whenever it is set, even to an empty
    // text, but does not move the local folder. Next comes an absolute XDG_DATA_HOME, then
    // .local/share under the home; an empty or relative XDG_DATA_HOME counts as unset. In the last
    // row the data folder is known while the local one is an error.
    const Case cases[] = {
        {{"/q", "/x", "/h"}, "/q", "/x/app.quenlo.studio"},
        {{"", std::nullopt, "/h"}, "", "/h/.local/share/app.quenlo.studio"},
        {{std::nullopt, "/x", std::nullopt}, "/x/app.quenlo.studio", "/x/app.quenlo.studio"},
        {{std::nullopt, "", "/h"},
         "/h/.local/share/app.quenlo.studio",
         "/h/.local/share/app.quenlo.studio"},
        {{std::nullopt, "rel", "/h"},
         "/h/.local/share/app.quenlo.studio",
         "/h/.local/share/app.quenlo.studio"},
        {{std::nullopt, std::nullopt, ""}, std::nullopt, std::nullopt},
        {{"/q", std::nullopt, std::nullopt}, "/q", std::nullopt},
    };
    for (const Case& c : cases) {
        auto data = data_dir(c.env);
        auto local = local_data_dir(c.env);
        SCOPED_TRACE(c.env.quenlo_data.value_or("(unset)"));
        // Asserted before the values are read: after it, a present result means the row has an
        // expected value to dereference.
        ASSERT_EQ(data.has_value(), c.data.has_value());
        if (data) {
            EXPECT_EQ(data->string(), *c.data);
        }
        ASSERT_EQ(local.has_value(), c.local.has_value());
        if (local) {
            EXPECT_EQ(local->string(), *c.local);
        }
    }
}

}  // namespace
}  // namespace quenlo
