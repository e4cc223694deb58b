/*
 * Compares the JSON text written for each payload with the exact characters expected, so key
 * order, spacing and number format are all part of the contract. The cases centre on values that
 * are easy to get wrong: absent optionals, numbers that aren't finite, the largest 64-bit count,
 * and JSON text carried inside another record. Larger records build part of their expected text
 * with the nested record's own writer, then parse the result to show that the whole is valid JSON.
 */
#include "apps/studio/src/state/payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace quenlo {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Payloads, StatusInfoWhileLoading) {
    StatusInfo loading{"loading", "Getting ready\u2026", 0, 0, ""};
    EXPECT_EQ(status_info_to_json(loading),
              "{\"state\":\"loading\",\"message\":\"Getting ready\u2026\",\"done\":0,\"total\":0,"
              "\"code\":\"\"}");
    // The total is the largest unsigned 64-bit value. It must come out digit for digit, which a
    // detour through a double would not give. The quotes and the newline in the message must be
    // escaped.
    StatusInfo failed{"download-error", "Say \"no\"\n", 5, 18446744073709551615u, "no-space"};
    EXPECT_EQ(status_info_to_json(failed),
              R"({"state":"download-error","message":"Say \"no\"\n","done":5,)"
              R"("total":18446744073709551615,"code":"no-space"})");
}

TEST(Payloads, NumbersThatAreNotFiniteAreNull) {
    // 1.1f has to print as 1.1, the shortest text that gives the same float back. Widened to
    // double first, it would show as 1.10000002 and more digits.
    EXPECT_EQ(json_text(write_mic_level_json, MicLevel{0.25f, 1.1f}),
              R"({"level":0.25,"secs":1.1})");
    // JSON has no way to write NaN or infinity, so null stands in and the text stays parseable.
    EXPECT_EQ(json_text(write_mic_level_json, MicLevel{kNaN, kInf}),
              R"({"level":null,"secs":null})");
    EXPECT_EQ(json_text(write_gen_progress_json, GenProgress{3, 10, 2.5f}),
              R"({"done":3,"total":10,"audio_secs":2.5})");
    EXPECT_EQ(json_text(write_gen_progress_json, GenProgress{0, 0, -kInf}),
              R"({"done":0,"total":0,"audio_secs":null})");
}

TEST(Payloads, GenDoneWritesEveryKeyEvenWhenAbsent) {
    // Absent values are written as null instead of being left out, so a reader finds the same five
    // keys each time. A zero float keeps its decimal point, as 0.0.
    EXPECT_EQ(
        json_text(write_gen_done_json, GenDone{}),
        R"({"history_id":null,"audio_secs":0.0,"elapsed_secs":0.0,"cancelled":false,"error":null})");
    // The failure goes as its record.
    GenDone done{"20260101-1", 12.5f, 0.1f, true,
                 R"({"message":"Couldn't save","causes":[],"kind":"none"})"};
    // The error is held as JSON text and goes in as an object, without quotes or escapes around
    // it, so whatever is stored there must already be valid JSON.
    EXPECT_EQ(json_text(write_gen_done_json, done),
              R"({"history_id":"20260101-1","audio_secs":12.5,"elapsed_secs":0.1,"cancelled":true,)"
              R"("error":{"message":"Couldn't save","causes":[],"kind":"none"}})");
}

TEST(Payloads, PlayStatusIsNullWhenIdle) {
    EXPECT_EQ(json_text(write_play_status_json, std::optional<PlayStatus>()), "null");
    EXPECT_EQ(json_text(write_play_status_json,
                        std::optional<PlayStatus>(PlayStatus{7, 1, 3, true, false})),
              R"({"id":7,"piece":1,"pieces":3,"started":true,"paused":false})");
}

TEST(Payloads, CastIsNullForPlainTextAndAnArrayOtherwise) {
    using Cast = std::optional<std::vector<CastEntry>>;
    EXPECT_EQ(json_text(write_cast_json, Cast()), "null");
    // An empty cast is not the same as no cast: a present but empty list gives [], and only the
    // missing one gives null.
    EXPECT_EQ(json_text(write_cast_json, Cast(std::vector<CastEntry>{})), "[]");
    EXPECT_EQ(json_text(write_cast_json,
                        Cast(std::vector<CastEntry>{{"anna", "preset-a"}, {"bo", "v-1"}})),
              R"([{"speaker":"anna","voice":"preset-a"},{"speaker":"bo","voice":"v-1"}])");
}

TEST(Payloads, ListenResultSpans) {
    EXPECT_EQ(json_text(write_listen_result_json, ListenResult{4, {}, 0}),
              R"({"id":4,"spans":[],"first":0})");
    // Each span becomes a bare two-number array rather than an object with keys.
    EXPECT_EQ(json_text(write_listen_result_json, ListenResult{9, {{0, 12}, {13, 40}}, 1}),
              R"({"id":9,"spans":[[0,12],[13,40]],"first":1})");
}

TEST(Payloads, MadeAndAgentDetails) {
    EXPECT_EQ(json_text(write_made_json, Made{"/tmp/a.m4a", 2.5, 0.1, "preset-a", "Hi"}),
              R"({"path":"/tmp/a.m4a","seconds":2.5,"start":0.1,"voice":"preset-a","text":"Hi"})");
    // Unlike the error in GenDone, mcp_json stays a string: its quotes are escaped, and a reader
    // has to parse it a second time to get at the object.
    AgentDetails d{true, "http://127.0.0.1:5000/v1", "k", "/opt/quenlo-say", "{\"a\":1}"};
    EXPECT_EQ(json_text(write_agent_details_json, d),
              R"({"running":true,"api_url":"http://127.0.0.1:5000/v1","key":"k",)"
              R"("say_path":"/opt/quenlo-say","mcp_json":"{\"a\":1}"})");
}

TEST(Payloads, OpenedDocCarriesTheLibraryRecord) {
    Doc doc;
    doc.id = "d1";
    doc.title = "Book";
    const std::string text = opened_doc_to_json(OpenedDoc{"book.txt", "Hello", doc});
    // The record's part comes from doc_compact_json, so a new field in Doc doesn't break this
    // test; only the wrapper around it is fixed here.
    EXPECT_EQ(text, R"({"name":"book.txt","text":"Hello","doc":)" + doc_compact_json(doc) + "}");
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["doc"]["title"], "Book");
}

TEST(Payloads, AppInfoHasItsSeventeenKeysInOrder) {
    AppInfo info;
    VoiceMeta anna;
    anna.id = "preset-a";
    anna.name = "Anna";
    info.voices = {{anna, true}};
    info.settings.speed = 1.1f;
    info.shortcut_errors = {{"read", "taken"}};
    info.ui_lang = "fr";
    // Only alerts is set, and only for codex, so a swap of two flags or of the claude and codex
    // records would show in the text below.
    info.codex.alerts = true;
    info.hermes_installed = true;
    info.version = "1.2.3";
    info.audiobook_folder = "/home/u/Audiobooks";
    info.audiobook_folder_label = "Audiobooks";
    const std::string text = json_text(write_app_info_json, info);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    std::vector<std::string> keys;
    // This relies on the parsed object giving its keys in document order; one that sorted them
    // would put autostart before voices and fail the comparison.
    for (const auto& [k, v] : parsed->items()) keys.push_back(k);
    const std::vector<std::string> expected = {"voices",
                                               "settings",
                                               "shortcut_errors",
                                               "autostart",
                                               "ui_lang",
                                               "claude",
                                               "codex",
                                               "claude_app",
                                               "claude_app_installed",
                                               "cursor",
                                               "cursor_installed",
                                               "hermes",
                                               "hermes_installed",
                                               "version",
                                               "updated_from",
                                               "audiobook_folder",
                                               "audiobook_folder_label"};
    EXPECT_EQ(keys, expected);
    // The nested records are those of their own modules, unchanged (the f32 speed stays 1.1).
    // Each voice is its record with whether it has a preview as a tenth key.
    std::string anna_text = write_voice_meta_json(anna);
    // size() - 1 is the position of the closing brace, so the extra key lands inside the object,
    // after the last one.
    anna_text.insert(anna_text.size() - 1, ",\"preview\":true");
    EXPECT_NE(text.find("\"voices\":[" + anna_text + "]"), std::string::npos) << text;
    // The comma at the end shows that the settings object closes there and another key follows.
    EXPECT_NE(text.find("\"settings\":" + write_settings_json(info.settings) + ","),
              std::string::npos);
    EXPECT_NE(text.find(R"("shortcut_errors":{"read":"taken"},"autostart":false,"ui_lang":"fr",)"
                        R"("claude":{"replies":false,"alerts":false,"tool":false},)"
                        R"("codex":{"replies":false,"alerts":true,"tool":false},)"),
              std::string::npos)
        << text;
    // updated_from was never set and is still written, as null. The closing brace in the expected
    // text ties audiobook_folder_label to the end of an object.
    EXPECT_NE(
        text.find(
            R"("hermes_installed":true,"version":"1.2.3","updated_from":null,)"
            R"("audiobook_folder":"/home/u/Audiobooks","audiobook_folder_label":"Audiobooks"})"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace quenlo
