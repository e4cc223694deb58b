/*
 * Tests the parts of the bridge that work without a webview: answering a call once, matching
 * commands to window labels, turning values into script text, extending a content security policy,
 * and reading ranges and paths of assets. Each test builds its own input and shares nothing with
 * the others. The event test goes full circle, parsing the generated script back to compare it
 * with the events put in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/bridge.h"

namespace quenlo::shell {
namespace {

TEST(Responder, AnswersOnceAndAnErrorWhenDropped) {
    // Declared outside the blocks because a responder may still call back while it is being
    // destroyed.
    std::vector<Answer> got;
    {
        Responder r([&](Answer a) { got.push_back(std::move(a)); });
        // The first answer wins, so the error after it must not reach the callback.
        r.json("1");
        r.error("second");
        EXPECT_TRUE(r.answered());
    }
    {
        Responder dropped([&](Answer a) { got.push_back(std::move(a)); });
    }
    {
        Responder moved_from([&](Answer a) { got.push_back(std::move(a)); });
        // The duty to answer moves along. When the block ends, the emptied responder must not send
        // an error of its own.
        Responder holder = std::move(moved_from);
        holder.bytes("ab");
    }
    // One answer from each block; a repeated or extra one would make the count larger.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, Answer::Kind::json);
    EXPECT_EQ(got[0].data, "1");
    EXPECT_EQ(got[1].kind, Answer::Kind::error);
    EXPECT_EQ(got[2].kind, Answer::Kind::bytes);
}

TEST(Bridge, NotFoundText) { EXPECT_EQ(not_found_message("nope"), "Command nope not found"); }

TEST(Bridge, GrantsMatchWindowPatterns) {
    GrantedCommands granted{{"plugin:app|version", {"main"}}, {"plugin:app|name", {"ma*"}}};
    EXPECT_TRUE(command_granted(granted, "plugin:app|version", "main"));
    EXPECT_FALSE(command_granted(granted, "plugin:app|version", "badge"));
    // A pattern without a star has to match the whole label, not just its beginning.
    EXPECT_FALSE(command_granted(granted, "plugin:app|version", "main2"));
    EXPECT_TRUE(command_granted(granted, "plugin:app|name", "main2"));
    // A command with no entry is granted to no window.
    EXPECT_FALSE(command_granted(granted, "plugin:window|hide", "main"));
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {{"*", "", true},        {"*", "x", true},     {"a*c", "abbc", true},
                 {"a*c", "abcd", false}, {"*b*", "abc", true}, {"", "", true},
                 {"", "a", false},       {"a**", "a", true}};
    // A star may stand for nothing, so "a**" matches "a", but the text after it must reach the
    // label's end, so "a*c" fails on "abcd". The empty pattern matches only the empty label.
    for (auto c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
}

TEST(Bridge, StringLiteralEscapesEverythingRisky) {
    EXPECT_EQ(js_string_literal("a\"b\\c"), R"("a\"b\\c")");
    // Escaping the opening bracket keeps a value from closing a script element it is placed in.
    EXPECT_EQ(js_string_literal("</script>"), R"("\u003c/script>")");
    // These are U+2028 and U+2029, which older JavaScript treats as line ends inside a string
    // literal.
    EXPECT_EQ(js_string_literal("x\xe2\x80\xa8y\xe2\x80\xa9z"), R"("x\u2028y\u2029z")");
    EXPECT_EQ(js_string_literal("\n\x01"), R"("\u000a\u0001")");
    EXPECT_EQ(js_string_literal("é日"), "\"é日\"");
}

TEST(Bridge, EventScriptCarriesValuesAsJsonStrings) {
    Event a{"progress\");alert(1);//", R"({"text":"</script>\u2028"})"};
    Event b{"done", "null"};
    auto script = event_batch_script({&a, &b});
    // One call with one string literal argument: nothing of the values is spliced as code.
    const std::string head = "window.__QUENLO_EVENTS__&&window.__QUENLO_EVENTS__(\"";
    ASSERT_TRUE(script.starts_with(head)) << script;
    ASSERT_TRUE(script.ends_with("\");")) << script;
    // The head ends with the opening quote, so the cut starts one character earlier to keep it,
    // and it drops the closing bracket and semicolon at the end.
    auto literal = script.substr(head.size() - 1, script.size() - head.size() - 1);
    EXPECT_EQ(literal.find('<'), std::string::npos);
    // Undo the literal's escapes and read the batch back.
    auto text = parse_json(literal);
    ASSERT_TRUE(text) << literal;
    auto batch = parse_json(text->get<std::string>());
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0][0], a.name);
    // The payload travels as a string of JSON, not as a nested value.
    EXPECT_EQ((*batch)[0][1], a.payload_json);
    EXPECT_EQ((*batch)[1][0], "done");
}

TEST(Policy, ScriptSourcesJoinTheScriptDirective) {
    std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(
        policy_with_script_sources("default-src 'self'; script-src 'self'; img-src data:", hashes),
        "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src data:");
    // With no script directive, a new one is added with the hashes alone; 'self' is not carried
    // over from the default.
    EXPECT_EQ(policy_with_script_sources("default-src 'self'", hashes),
              "default-src 'self'; script-src 'sha256-a' 'sha256-b'");
    // script-src-elem begins with the same letters but must stay untouched.
    EXPECT_EQ(policy_with_script_sources("script-src-elem x; script-src 'self'", {"h"}),
              "script-src-elem x; script-src 'self' h");
}

TEST(Asset, RangesOfAFile) {
    struct Case {
        const char* header;
        std::uint64_t size;
        bool ok;
        // Both ends are inclusive and count only when a range is expected: "bytes=-10" of 100
        // bytes gives 90 to 99.
        std::uint64_t first, last;
    } cases[] = {
        {"bytes=0-", 100, true, 0, 99},      {"bytes=10-19", 100, true, 10, 19},
        {"bytes=90-200", 100, true, 90, 99}, {"bytes=-10", 100, true, 90, 99},
        {"bytes=-200", 100, true, 0, 99},    {"bytes=100-", 100, false, 0, 0},
        {"bytes=5-4", 100, false, 0, 0},     {"bytes=0-1,5-6", 100, false, 0, 0},
        {"items=0-1", 100, false, 0, 0},     {"bytes=-0", 100, false, 0, 0},
        {"bytes=x-", 100, false, 0, 0},      {"bytes=0-", 0, false, 0, 0},
    };
    for (auto c : cases) {
        auto r = parse_range(c.header, c.size);
        ASSERT_EQ(r.has_value(), c.ok) << c.header;
        if (!r) continue;
        EXPECT_EQ(r->first, c.first) << c.header;
        EXPECT_EQ(r->last, c.last) << c.header;
    }
}

TEST(Asset, ScopeAllowsOnlyTheFilesGiven) {
    AssetScope scope;
    EXPECT_FALSE(scope.allowed("/tmp/a.wav"));
    // Dots are resolved on both sides of the comparison, so different spellings of one path match.
    scope.allow("/tmp/x/../a.wav");
    EXPECT_TRUE(scope.allowed("/tmp/a.wav"));
    EXPECT_TRUE(scope.allowed("/tmp/./a.wav"));
    EXPECT_FALSE(scope.allowed("/tmp/b.wav"));
    EXPECT_FALSE(scope.allowed("/tmp"));
    EXPECT_EQ(asset_path("/tmp/with%20blank.wav"), std::filesystem::path("/tmp/with blank.wav"));
    // Escapes are decoded before the dots are resolved: %2F becomes a slash, and the ".." then
    // removes "sub".
    EXPECT_EQ(asset_path("/tmp/sub/..%2Fa.wav"), std::filesystem::path("/tmp/a.wav"));
    EXPECT_FALSE(asset_path("relative.wav"));
    EXPECT_FALSE(asset_path("/bad%2"));
    // A zero byte would end the path early in a C string, naming a different file.
    EXPECT_FALSE(asset_path("/nul%00.wav"));
}

}  // namespace
}  // namespace quenlo::shell
