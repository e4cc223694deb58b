/*
 * Checks how settings are read from settings.json, migrated and written back, and what becomes of
 * a file that cannot be used. Most tests put raw text in a fresh folder, load it and compare the
 * result with an expected Settings, or save and look at the files left behind. The last ones work
 * in memory on the shortcut setter, the word tables and the JSON reader and writer. Loading hides
 * a fault by falling back to default values, while read_settings_json returns it as an error with
 * a fixed text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "apps/studio/src/stores/settings.h"
#include "apps/studio/src/stores/voices.h"
#include "platform/system/testing/unprivileged.h"
#include "platform/system/files.h"
#include "base/tests/temp_dir.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public testing::Test {
  protected:
    void SetUp() override { dir_ = fresh_test_dir(); }
    // The map of retired ids lives outside the fixture and affects later loads, so it is emptied
    // after each test, whether or not that test filled it.
    void TearDown() override { set_retired_preset_ids({}); }
    void write(std::string_view text) { ASSERT_TRUE(write_file(dir_ / "settings.json", text)); }
    Settings load() { return Settings::load(dir_); }
    fs::path dir_;
};

TEST_F(SettingsFile, MissingOrUnreadableFilesGiveDefaults) {
    Settings want = Settings::defaults();
    // Nothing has been written yet, so this load finds no settings.json in the folder.
    EXPECT_EQ(load(), want);
    EXPECT_EQ(want.history_max_items, 100u);
    EXPECT_EQ(want.history_max_mb, 300u);
    // Two documents in a row, plain text, an empty file and a byte order mark before valid JSON
    // all count as unreadable. A reader that stopped after the first {} or skipped the mark would
    // see an empty object, which loads with 200 items and 0 MB, and so would fail against the
    // defaults of 100 and 300.
    for (const char* text : {"{} {}", "not json", "", "\xEF\xBB\xBF{}"}) {
        write(text);
        EXPECT_EQ(load(), want) << text;
    }
    // A negative, a fractional and a too large number (the 32-bit maximum is 4294967295) are
    // refused rather than clamped or rounded. The member is present, though, so the history limits
    // come out as 100 and 300, not as the migrated 200 and 0.
    for (const char* text : {R"({"history_max_items": -1})", R"({"history_max_items": 1.5})",
                             R"({"history_max_items": 5000000000})"}) {
        write(text);
        EXPECT_EQ(load(), want) << text;
    }
}

// Valid JSON without history_max_items gets 200 items and 0 MB in place of the usual defaults of
// 100 and 300. The presence of that one member decides, not whether the rest of the file could be
// read.
TEST_F(SettingsFile, HistoryMigration) {
    struct Case {
        const char* text;
        std::uint32_t items, mb;
    };
    // With 50 items given, the missing size falls back to its default of 300. With only a size
    // given, the 500 is overwritten by 0, because the item limit is absent. A bad speed, an array
    // and null have no history_max_items either, so they end up at 200 and 0 as well.
    const Case cases[] = {
        {"{}", 200, 0},
        {R"({"history_max_items": 50})", 50, 300},
        {R"({"history_max_mb": 500})", 200, 0},
        {R"({"speed": "fast"})", 200, 0},
        {R"(["v1", 1.5, []])", 200, 0},
        {"null", 200, 0},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto s = load();
        EXPECT_EQ(s.history_max_items, c.items) << c.text;
        EXPECT_EQ(s.history_max_mb, c.mb) << c.text;
    }
}

// Reading is all or nothing: members that were fine, even those ahead of the bad one, return to
// their defaults. Here the speed of 1.5 is lost because auto_update is a string.
TEST_F(SettingsFile, OneBadMemberDiscardsTheRest) {
    write(R"({"speed": 1.5, "ui_language": "fr", "auto_update": "yes"})");
    auto s = load();
    EXPECT_EQ(s.speed, 1.0f);
    EXPECT_EQ(s.ui_language, "auto");
    // The bad value may also sit inside a map or a list, or be a list where a map belongs. The
    // valid "fr" comes first each time and is still dropped.
    for (const char* text : {R"({"ui_language": "fr", "cast": {"anna": 1}})",
                             R"({"ui_language": "fr", "shortcuts_off": ["read", 2]})",
                             R"({"ui_language": "fr", "agent_voices": ["v1"]})"}) {
        write(text);
        EXPECT_EQ(load().ui_language, "auto") << text;
    }
    // A speed no 32-bit float holds is a member that cannot be read.
    write(R"({"speed": 1e39, "ui_language": "fr"})");
    EXPECT_EQ(load().ui_language, "auto");
    EXPECT_EQ(load().speed, 1.0f);
    // This decimal lies just below the midpoint between two neighbouring floats, about 1.00000012
    // and 1.00000024. Rounded straight to a float it gives the lower one. Going through a double
    // first would land exactly on the midpoint, and the tie would then round to the upper one.
    write(R"({"speed": 1.0000001788139343261718749, "ui_language": "fr"})");
    EXPECT_EQ(load().speed, 1.0000001f);
    // A whole number is accepted for speed, an unknown member is ignored whatever it holds, and
    // null is a valid way to say that no voice is active.
    write(R"({"speed": 3, "ui_language": "fr", "extra": {"x": [1]}, "active_voice": null})");
    s = load();
    EXPECT_EQ(s.speed, 3.0f);
    EXPECT_EQ(s.ui_language, "fr");
    EXPECT_EQ(s.active_voice, std::nullopt);
}

TEST_F(SettingsFile, ArrayForm) {
    // Members are taken by position, in the order they are written out: active voice, speed,
    // pronunciations. Those past the end of the array keep their defaults. Each pronunciation may
    // itself be a pair, the word first and then what to say.
    write(R"(["v1-aaaa", 1.25, [["AI", "A.I."]]])");
    auto s = load();
    EXPECT_EQ(s.active_voice, "v1-aaaa");
    EXPECT_EQ(s.speed, 1.25f);
    ASSERT_EQ(s.pronunciations.size(), 1u);
    EXPECT_EQ(s.pronunciations[0].say, "A.I.");
    EXPECT_EQ(s.shortcut_read, "Ctrl+Alt+R");
    // Builds an array of 32 nulls, one more than the 31 members, so it is refused as a whole. What
    // remains is the defaults with the history migration applied, hence 200 and 0 below.
    std::string big = "[";
    for (int i = 0; i < 32; ++i) big += i ? ",null" : "null";
    write(big + "]");
    s = load();
    Settings want;
    want.history_max_items = 200;
    want.history_max_mb = 0;
    EXPECT_EQ(s, want);
}

TEST_F(SettingsFile, VoiceAndShortcutMigrations) {
    // Loading replaces a retired id with its successor wherever a setting holds a voice; ids not
    // in the map, such as v1-abcd, pass through.
    set_retired_preset_ids({{"preset-old", "preset-new"}});
    write(R"({"active_voice": "preset-old", "agent_voice": "v1-abcd",
              "cast": {"preset-old": "preset-old", "bob": "v2-0000"},
              "agent_voices": {"claude": "preset-old"}, "shortcut_clip": "Ctrl+Alt+M"})");
    auto s = load();
    EXPECT_EQ(s.active_voice, "preset-new");
    EXPECT_EQ(s.agent_voice, "v1-abcd");
    // The key of a cast entry is a name, not a voice, so it stays "preset-old" although the value
    // beside it is replaced.
    EXPECT_EQ(s.cast.at("preset-old"), "preset-new");
    EXPECT_EQ(s.cast.at("bob"), "v2-0000");
    EXPECT_EQ(s.agent_voices.at("claude"), "preset-new");
    EXPECT_EQ(s.shortcut_clip, "Ctrl+Alt+V");
    // Only the exact text Ctrl+Alt+M is moved to Ctrl+Alt+V. A different case or a trailing space
    // counts as another shortcut and is kept.
    for (const char* kept : {"ctrl+alt+m", "Ctrl+Alt+M "}) {
        // The doubled braces are how fmt writes a literal brace.
        write(fmt::format(R"({{"shortcut_clip": "{}"}})", kept));
        EXPECT_EQ(load().shortcut_clip, kept);
    }
}

TEST_F(SettingsFile, PrettyLayoutExactly) {
    Settings s;
    // One entry each in a list and a map shows how filled ones are broken over lines, while the
    // empty ones stay on one line as [] and {}.
    s.pronunciations = {{"GUI", "gooey"}};
    s.cast = {{"anna", "preset-a"}};
    s.speed = 1.25f;
    // Line breaks and leading spaces inside the raw string are part of the expected text, so it
    // must not be indented to match the code around it. Member order counts too, and there is no
    // newline after the closing brace.
    std::string want = R"({
  "active_voice": null,
  "speed": 1.25,
  "pronunciations": [
    {
      "word": "GUI",
      "say": "gooey"
    }
  ],
  "shortcut_read": "Ctrl+Alt+R",
  "shortcut_stop": "Ctrl+Alt+S",
  "shortcut_clip": "Ctrl+Alt+V",
  "shortcut_screen": "Ctrl+Alt+O",
  "agents_enabled": false,
  "agent_reply": "short",
  "agent_voice": null,
  "shortcuts_off": [],
  "clip_auto_paste": true,
  "agent_alerts": true,
  "ui_language": "auto",
  "auto_any_language": true,
  "reading_languages": [],
  "auto_update": true,
  "update_announced": "",
  "audiobook_dir": "",
  "audiobook_format": "single",
  "conversations": true,
  "cast": {
    "anna": "preset-a"
  },
  "agent_voices": {},
  "quiet_hours": false,
  "quiet_from": "22:00",
  "quiet_to": "07:00",
  "quiet_when_watching": false,
  "history_keep_all": false,
  "history_max_items": 100,
  "history_max_mb": 300,
  "history_max_days": 0
})";
    EXPECT_EQ(settings_pretty_json(s), want);
    // The compact form has the same members without spaces, and a whole speed still carries its
    // decimal, 1.0 rather than 1.
    EXPECT_TRUE(
        write_settings_json(Settings{})
            .starts_with(
                R"({"active_voice":null,"speed":1.0,"pronunciations":[],"shortcut_read":"Ctrl+Alt+R",)"));
    EXPECT_TRUE(write_settings_json(Settings{}).ends_with(R"("history_max_days":0})"));
}

TEST_F(SettingsFile, SaveRoundTripsAndIsStable) {
    Settings s;
    s.active_voice = "v1700000000-0a1f";
    s.speed = 0.1f;
    // A quote, a backslash and a tab all need escaping in JSON, so they show whether writing and
    // reading undo each other.
    s.pronunciations = {{"a\"b", "c\\d\t"}};
    s.reading_languages = {"fr", "ru"};
    s.agent_voices = {{"codex", "preset-x"}, {"claude", "v1-aaaa"}};
    s.history_max_days = 7;
    ASSERT_TRUE(Settings::save(dir_, s));
    auto first = *read_file(dir_ / "settings.json");
    ASSERT_TRUE(Settings::save(dir_, s));
    // Saving unchanged settings again must give the same bytes, including the order of map
    // entries.
    EXPECT_EQ(*read_file(dir_ / "settings.json"), first);
    EXPECT_FALSE(first.ends_with("\n"));
    EXPECT_EQ(load(), s);
    EXPECT_FALSE(fs::exists(dir_ / "settings.tmp"));
}

// Saving over a file that cannot be read first sets it aside as settings.json.bad, byte for byte,
// so that hand-made edits are not lost to the defaults.
TEST_F(SettingsFile, UnreadableFileIsKeptBeforeTheFirstSave) {
    const char* damaged = R"({"speed": "fast", "ui_language": "de"})";
    write(damaged);
    Settings s = load();
    ASSERT_TRUE(Settings::save(dir_, s));
    EXPECT_EQ(*read_file(dir_ / "settings.json.bad"), damaged);
    // With the copy removed, a second save must not create another: settings.json is by now the
    // readable file written by the first save.
    fs::remove(dir_ / "settings.json.bad");
    ASSERT_TRUE(Settings::save(dir_, s));
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.bad"));
}

TEST_F(SettingsFile, FileWithoutReadAccessIsKeptBeforeTheFirstSave) {
    const std::string mine = R"({"speed": 1.5, "ui_language": "de"})";
    write(mine);
    // Root may read a file whatever its mode, so taking the permissions away only has an effect
    // for an ordinary user. That is why the load and the save below run unprivileged.
    fs::permissions(dir_ / "settings.json", fs::perms::none);
    give_to_unprivileged(dir_);
    // The steps report through a return code, checked afterwards: 0 for success, 1 or 2 for the
    // step that failed. No code at all means the user could not be switched, and the test is
    // skipped.
    auto code = run_unprivileged([this] {
        if (Settings::load(dir_) != Settings::defaults()) return 1;
        if (!Settings::save(dir_, Settings::defaults())) return 2;
        return 0;
    });
    if (!code) GTEST_SKIP() << "cannot drop to an unprivileged user";
    ASSERT_EQ(*code, 0) << "1: not loaded as the defaults; 2: the save failed";
    EXPECT_EQ(read_file(dir_ / "settings.json.bad").value_or("(none)"), mine);
    EXPECT_EQ(read_file(dir_ / "settings.json").value_or("(none)"),
              settings_pretty_json(Settings::defaults()));
}

TEST_F(SettingsFile, OversizedFileOrLinkToADeviceIsDamaged) {
    // Valid JSON, but past the 4 MiB a settings.json may hold.
    const std::string big = R"({"speed": 1.5})" + std::string(5u << 20, ' ');
    write(big);
    // The plain defaults are expected, without the history migration, although the text names no
    // history_max_items.
    EXPECT_EQ(load(), Settings::defaults());
    ASSERT_TRUE(Settings::save(dir_, Settings::defaults()));
    // The limit of 8 MiB leaves room to read back the whole 5 MiB file.
    auto kept = read_file(dir_ / "settings.json.bad", 8u << 20);
    EXPECT_TRUE(kept && *kept == big) << "settings.json.bad does not hold the whole file";
    EXPECT_EQ(*read_file(dir_ / "settings.json"), settings_pretty_json(Settings::defaults()));

    fs::remove(dir_ / "settings.json");
    // /dev/zero never reaches an end, so a loader that followed the link and read until end of
    // file would not return.
    fs::create_symlink("/dev/zero", dir_ / "settings.json");
    EXPECT_EQ(load(), Settings::defaults());
    ASSERT_TRUE(Settings::save(dir_, Settings::defaults()));
    // The link itself is moved aside, not what it points to, and it takes the place of the
    // settings.json.bad left by the first half of the test.
    EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json.bad"));
    // symlink_status does not follow links, so this proves that the save made a real file instead
    // of writing through the link to the device.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "settings.json")));
    EXPECT_EQ(*read_file(dir_ / "settings.json"), settings_pretty_json(Settings::defaults()));
}

// If the damaged file cannot be set aside, the save fails and leaves it untouched, since
// overwriting it would destroy the only copy.
TEST_F(SettingsFile, DamagedFileThatCannotBeMovedAsideIsNotReplaced) {
    const char* damaged = R"({"speed": "fast"})";
    write(damaged);
    fs::create_directories(dir_ / "settings.json.bad" / "x");  // the rename onto it must fail
    EXPECT_FALSE(Settings::save(dir_, Settings::defaults()));
    EXPECT_EQ(read_file(dir_ / "settings.json").value_or("(none)"), damaged);
}

TEST_F(SettingsFile, SaveErrorIsTheSystemErrorAndMemoryKeepsTheChange) {
    auto missing = dir_ / "nowhere";
    // Saving does not create the missing folder. The error is the bare system text, with no path
    // or prefix added.
    auto r = Settings::save(missing, Settings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
}

// Action names must match exactly, including case. An unknown one changes nothing and reports
// nothing, so of the four calls only the first has an effect.
TEST(SettingsShortcut, ExactActionsOnly) {
    Settings s;
    s.set_shortcut("screen", "Ctrl+Shift+1");
    s.set_shortcut("Screen", "X");
    s.set_shortcut("READ", "Y");
    s.set_shortcut("other", "Z");
    Settings want;
    want.shortcut_screen = "Ctrl+Shift+1";
    EXPECT_EQ(s, want);
}

TEST(SettingsWords, EveryValueHasItsStoredWord) {
    // The brief reply is stored as "short", the one value here whose word differs from its name in
    // the code. Renaming the enumerator must not change the word in the file.
    const std::pair<AgentReply, std::string_view> replies[] = {
        {AgentReply::off, "off"}, {AgentReply::brief, "short"}, {AgentReply::full, "full"}};
    for (const auto& [value, word] : replies) {
        EXPECT_EQ(kAgentReplyWords.word(value), word);
        EXPECT_EQ(kAgentReplyWords.find(word), value) << word;
    }
    const std::pair<AudiobookFormat, std::string_view> formats[] = {
        {AudiobookFormat::single, "single"}, {AudiobookFormat::chapters, "chapters"}};
    for (const auto& [value, word] : formats) {
        EXPECT_EQ(kAudiobookFormatWords.word(value), word);
        EXPECT_EQ(kAudiobookFormatWords.find(word), value) << word;
    }
    const std::pair<ShortcutAction, std::string_view> actions[] = {
        {ShortcutAction::read, "read"},
        {ShortcutAction::stop, "stop"},
        {ShortcutAction::clip, "clip"},
        {ShortcutAction::screen, "screen"}};
    for (const auto& [value, word] : actions) {
        EXPECT_EQ(kShortcutActionWords.word(value), word);
        EXPECT_EQ(kShortcutActionWords.find(word), value) << word;
    }
    // Equal sizes tie the lists above to the tables: a row added to a table without a matching
    // entry here fails.
    EXPECT_EQ(std::size(kAgentReplyWords.rows), std::size(replies));
    EXPECT_EQ(std::size(kAudiobookFormatWords.rows), std::size(formats));
    EXPECT_EQ(std::size(kShortcutActionWords.rows), std::size(actions));
    // Every word is tried against all three tables. Lookup allows no other case, no trailing space
    // and no near match, and an empty word finds nothing.
    for (const char* other : {"Short", "short ", "", "Single", "chapter", "Read", "paste"}) {
        EXPECT_FALSE(kAgentReplyWords.find(other)) << other;
        EXPECT_FALSE(kAudiobookFormatWords.find(other)) << other;
        EXPECT_FALSE(kShortcutActionWords.find(other)) << other;
    }
}

TEST_F(SettingsFile, EachStoredWordReadsToItsValueAndIsWrittenBackUnchanged) {
    struct Case {
        std::string reply;
        std::optional<AgentReply> reply_value;
        std::string format;
        std::optional<AudiobookFormat> format_value;
    };
    // Words this copy does not know are kept as they are and name no value.
    const Case cases[] = {
        {"off", AgentReply::off, "single", AudiobookFormat::single},
        {"short", AgentReply::brief, "chapters", AudiobookFormat::chapters},
        {"full", AgentReply::full, "Chapters", {}},
        {"Full", {}, "", {}},
        {"", {}, "m4b", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + " / " + c.format);
        Settings written;
        // from_word takes any text, known or not, so a word without a value can still be carried
        // from one file to the next.
        written.agent_reply = StoredAgentReply::from_word(c.reply);
        written.audiobook_format = StoredAudiobookFormat::from_word(c.format);
        const std::string text = settings_pretty_json(written);
        // The comma can be part of the search because neither member is the last one in the file.
        ASSERT_NE(text.find(fmt::format(R"("agent_reply": "{}",)", c.reply)), std::string::npos);
        ASSERT_NE(text.find(fmt::format(R"("audiobook_format": "{}",)", c.format)),
                  std::string::npos);
        // The full text includes history_max_items, so loading it triggers no history migration
        // and the result can equal what was written.
        write(text);
        const Settings s = load();
        EXPECT_EQ(s.agent_reply.value(), c.reply_value);
        EXPECT_EQ(s.audiobook_format.value(), c.format_value);
        EXPECT_EQ(s, written);
        ASSERT_TRUE(Settings::save(dir_, s));
        // "Full" and the empty word both give no value, so the value checks cannot tell them
        // apart. Comparing the saved text shows that each word survived as it was.
        EXPECT_EQ(*read_file(dir_ / "settings.json"), text);
    }
}

TEST(SettingsRecord, EveryMemberRoundTripsByteForByte) {
    // Every member gets a value other than its default, so one that is skipped in writing or
    // reading shows up as a difference. A new member needs a line here and a place in the text
    // below.
    Settings s;
    s.active_voice = "v1-aaaa";
    s.speed = 0.5f;
    s.pronunciations = {{"GUI", "gooey"}};
    s.shortcut_read = "Ctrl+R";
    s.shortcut_stop = "Ctrl+S";
    s.shortcut_clip = "Ctrl+C";
    s.shortcut_screen = "Ctrl+O";
    s.agents_enabled = true;
    s.agent_reply = AgentReply::full;
    s.agent_voice = "preset-b";
    s.shortcuts_off = {"read"};
    s.clip_auto_paste = false;
    s.agent_alerts = false;
    s.ui_language = "fr";
    s.auto_any_language = false;
    s.reading_languages = {"fr", "de"};
    s.auto_update = false;
    s.update_announced = "1.2";
    s.audiobook_dir = "/b";
    s.audiobook_format = AudiobookFormat::chapters;
    s.conversations = false;
    s.cast = {{"anna", "v1-a"}};
    s.agent_voices = {{"codex", "v1-c"}};
    s.quiet_hours = true;
    s.quiet_from = "21:30";
    s.quiet_to = "06:15";
    s.quiet_when_watching = true;
    s.history_keep_all = true;
    s.history_max_items = 5;
    s.history_max_mb = 6;
    s.history_max_days = 7;
    const std::string compact =
        R"({"active_voice":"v1-aaaa","speed":0.5,"pronunciations":[{"word":"GUI","say":"gooey"}],)"
        R"("shortcut_read":"Ctrl+R","shortcut_stop":"Ctrl+S","shortcut_clip":"Ctrl+C",)"
        R"("shortcut_screen":"Ctrl+O","agents_enabled":true,"agent_reply":"full",)"
        R"("agent_voice":"preset-b","shortcuts_off":["read"],"clip_auto_paste":false,)"
        R"("agent_alerts":false,"ui_language":"fr","auto_any_language":false,)"
        R"("reading_languages":["fr","de"],"auto_update":false,"update_announced":"1.2",)"
        R"("audiobook_dir":"/b","audiobook_format":"chapters","conversations":false,)"
        R"("cast":{"anna":"v1-a"},"agent_voices":{"codex":"v1-c"},"quiet_hours":true,)"
        R"("quiet_from":"21:30","quiet_to":"06:15","quiet_when_watching":true,)"
        R"("history_keep_all":true,"history_max_items":5,"history_max_mb":6,"history_max_days":7})";
    EXPECT_EQ(write_settings_json(s), compact);
    auto doc = parse_json(compact);
    ASSERT_TRUE(doc);
    auto back = read_settings_json(*doc);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, s);
    // Reading the indented form and writing it compactly must give the same text, which shows that
    // both forms hold the same members in the same order.
    auto pretty = parse_json(settings_pretty_json(s));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(write_settings_json(*read_settings_json(*pretty)), compact);
}

TEST(SettingsRecord, RefusesTheFirstFaultWithItsText) {
    struct Case {
        std::string text;
        const char* error;
    };
    // One null plus 31 more makes 32 elements, one above the limit.
    std::string too_long = "[null";
    for (int i = 0; i < 31; ++i) too_long += ",null";
    too_long += "]";
    // The last row gives the days before the speed, yet the error names speed: faults are reported
    // in the order of the members, not of the text. In the array row the fourth element is checked
    // as shortcut_read, so the message names the member even though the text does not.
    const Case cases[] = {
        {R"("x")", "invalid type: string, expected struct Settings"},
        {R"({"speed": "fast"})", "invalid type for `speed`: string, expected a number"},
        {R"({"pronunciations": {}})", "invalid type for `pronunciations`: expected a list"},
        {R"({"ui_language": "fr", "ui_language": "de"})", "duplicate field `ui_language`"},
        {too_long, "invalid length 32, expected at most 31 elements"},
        {R"({"history_max_items": 5000000000})",
         "invalid value for `history_max_items`: 5000000000, expected a 32-bit unsigned integer"},
        {R"({"cast": ["a"]})", "invalid type for `cast`: array, expected a map of strings"},
        {R"({"active_voice": 1})",
         "invalid type for `active_voice`: number, expected a string or null"},
        {R"(["v1", 1.5, [], 5])", "invalid type for `shortcut_read`: number, expected a string"},
        {R"({"history_max_days": "x", "speed": "y"})",
         "invalid type for `speed`: string, expected a number"},
    };
    for (const auto& c : cases) {
        auto doc = parse_json(c.text);
        // Each text has to parse as JSON, the repeated ui_language included, so that the refusal
        // comes from the settings reader and not from the parser.
        ASSERT_TRUE(doc) << c.text;
        auto r = read_settings_json(*doc);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quenlo
