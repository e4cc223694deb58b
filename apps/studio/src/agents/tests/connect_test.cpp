// The routines for other programs' files, on real files in a scratch folder.
#include "apps/studio/src/agents/connect.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <toml++/toml.h>

#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty scratch folder and the means to fill and list it. The tests that use it
// run against the real file system, because links, modes and backups are part of what they check.
class AgentFiles : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test runs going at the same time out of each other's folder. Ids
        // get reused, so remove_all first clears whatever a killed run left under the same name; a
        // path that doesn't exist is no error there.
        dir_ = fs::path(testing::TempDir()) / ("connect_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode and a string_view keep the bytes exact, embedded NULs included. The temporary
    // stream closes at the end of its statement, so the content is on file before the path is
    // returned.
    fs::path put(const std::string& name, std::string_view bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Directory order is unspecified, hence the sort below.
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

TEST_F(AgentFiles, ReadJsonFile) {
    EXPECT_EQ(read_json_file(dir_ / "missing.json"), Json::object());
    EXPECT_EQ(read_json_file(put("empty.json", "")), Json::object());
    // A list at the top level is accepted here; merge_hooks is what turns it down.
    EXPECT_EQ(read_json_file(put("list.json", "[]")), Json::array());
    // Compared as text, so that b staying ahead of a is checked too.
    EXPECT_EQ(read_json_file(put("obj.json", R"({"b":1,"a":2})"))->dump(), R"({"b":1,"a":2})");
    // A UTF-16 file, a byte-order mark, a comment and a folder are errors, never an empty object
    // that a caller would write back over the user's settings.
    EXPECT_FALSE(read_json_file(put("utf16.json", std::string("\xff\xfe{\0}\0", 6))));
    EXPECT_FALSE(read_json_file(put("bom.json", "\xef\xbb\xbf{}")));
    EXPECT_FALSE(read_json_file(put("comment.json", "// hi\n{}")));
    fs::create_directories(dir_ / "folder.json");
    EXPECT_FALSE(read_json_file(dir_ / "folder.json"));
}

TEST_F(AgentFiles, WriteJsonFileBacksUpKeepsTheModeAndWritesThroughALink) {
    const fs::path real = put("real.json", R"({"key":"qn-secret"})");
    // Set explicitly, since the umask shapes a new file's mode, and different from the backup's
    // 0600 so the two can't be confused.
    fs::permissions(real, fs::perms(0640));
    fs::create_symlink(real, dir_ / "link.json");
    Json v = Json::object();
    // "hooks" goes in before "b", so the expected text also shows that keys are written in
    // insertion order, not sorted.
    v["hooks"] = Json::object();
    v["b"] = Json::array({1, "x"});
    ASSERT_TRUE(write_json_file(dir_ / "link.json", v));
    // Replacing the link itself with a regular file would fail here and leave the real file stale.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(*read_file(real), "{\n  \"hooks\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}");
    EXPECT_EQ(platform::file_mode(real), 0640u);
    // The backup beside the link holds the old content and is the owner's alone.
    fs::path backup;
    // The backup takes its name from the link, not from real.json, and sits in the link's folder.
    for (const auto& n : names())
        if (n.starts_with("link.json.quenlo-backup-")) backup = dir_ / n;
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(*read_file(backup), R"({"key":"qn-secret"})");
    EXPECT_EQ(platform::file_mode(backup), 0600u);
    // Into folders that do not exist yet: made, and nothing to back up.
    ASSERT_TRUE(write_json_file(dir_ / "a" / "b" / "new.json", Json::object()));
    EXPECT_EQ(*read_file(dir_ / "a" / "b" / "new.json"), "{}");
    EXPECT_EQ(fs::directory_iterator(dir_ / "a" / "b")->path().filename(), "new.json");
}

TEST(MergeHooks, IsIdempotentAndKeepsTheUsersEntries) {
    auto doc =
        parse_json(R"({"theme":"dark","hooks":{"Stop":[],"Notification":[)"
                   R"({"hooks":[{"type":"command","command":"/x/quenlo-say hook"}]},)"
                   R"({"hooks":[{"type":"command","command":"notify-send hi"}]}],"Odd":5}})");
    ASSERT_TRUE(doc);
    // The second value is the matcher: Stop has none, so its entry is written without that key.
    const std::vector<std::pair<std::string, std::optional<std::string>>> events = {
        {"Stop", std::nullopt}, {"Notification", "permission_prompt"}};
    Json once = *doc;
    ASSERT_TRUE(merge_hooks(once, "/opt/quenlo-say hook claude", events));
    // The companion's old entry under /x/ is gone, notify-send stays, and the new entry follows
    // it. Stop, empty and first in the input, comes out after Odd. Odd isn't among the events, so
    // its 5 passes through untouched.
    EXPECT_EQ(
        write_json(once, false),
        R"({"theme":"dark","hooks":{"Notification":[{"hooks":[{"type":"command","command":"notify-send hi"}]},)"
        R"({"hooks":[{"type":"command","command":"/opt/quenlo-say hook claude","timeout":10}],"matcher":"permission_prompt"}],)"
        R"("Odd":5,"Stop":[{"hooks":[{"type":"command","command":"/opt/quenlo-say hook claude","timeout":10}]}]}})");
    Json twice = once;
    ASSERT_TRUE(merge_hooks(twice, "/opt/quenlo-say hook claude", events));
    // A second merge must replace the companion's entry, not add another.
    EXPECT_EQ(twice, once);
    EXPECT_TRUE(hook_has_companion(once, "Stop"));
    // A value that isn't a list counts as having no companion, as does a missing event.
    EXPECT_FALSE(hook_has_companion(once, "Odd"));
    EXPECT_FALSE(hook_has_companion(once, "Missing"));

    Json list = Json::array();
    EXPECT_EQ(merge_hooks(list, "c", events).error().message(), "unexpected settings format");
    auto bad = parse_json(R"({"hooks":[]})");
    EXPECT_EQ(merge_hooks(*bad, "c", events).error().message(), "hooks isn't an object");
    // Unlike Odd above, Stop is an event being merged, so a wrong type there is an error.
    auto bad_list = parse_json(R"({"hooks":{"Stop":{}}})");
    EXPECT_EQ(merge_hooks(*bad_list, "c", events).error().message(), "hook list isn't an array");
}

// What is quoted reads back as written through the TOML and YAML libraries, whatever control
// characters it holds.
TEST(Quoting, ReadsBackThroughTomlAndYaml) {
    for (std::string_view text :
         {std::string_view("C:\\a \"b\""), std::string_view("\x01\x1f\x7f"),
          std::string_view("tab\tline\nend\r\b\f"), std::string_view("caf\xC3\xA9 \xE2\x80\xA8")}) {
        const std::string quoted = toml_quote(text);
        auto table = toml::parse("k = " + quoted);
        // The fallback "?" equals none of the inputs, so a missing or non-string value fails the
        // comparison.
        EXPECT_EQ(table["k"].value_or(std::string("?")), text) << quoted;
        EXPECT_EQ(YAML::Load("k: " + yaml_quote(text))["k"].as<std::string>(), text) << quoted;
    }
}

TEST(Quoting, TomlYamlAndSpaces) {
    EXPECT_EQ(toml_quote(""), "\"\"");
    EXPECT_EQ(toml_quote(R"(C:\a "b")"), R"("C:\\a \"b\"")");
    EXPECT_EQ(yaml_quote(R"(x\")"), R"("x\\\"")");
    EXPECT_EQ(toml_quote("a\x01\tb\x7f\n"), R"("a\u0001\tb\u007f\n")");
    EXPECT_TRUE(has_space("a b"));
    // Only the space character counts, not other whitespace.
    EXPECT_FALSE(has_space("a\tb"));
}

TEST(AgentHome, FirstSetVariableWins) {
    ::setenv("QUENLO_HOME", "/q/home", 1);
    EXPECT_EQ(agent_home_dir(), fs::path("/q/home"));
    ::unsetenv("QUENLO_HOME");
    ::setenv("USERPROFILE", "/u/p", 1);
    // HOME is normally still set at this point, so this also shows USERPROFILE going ahead of it.
    EXPECT_EQ(agent_home_dir(), fs::path("/u/p"));
    ::unsetenv("USERPROFILE");
    const char* home = std::getenv("HOME");
    // Copied before unsetenv, which may invalidate the pointer getenv returned.
    std::string saved = home ? home : "";
    ::unsetenv("HOME");
    EXPECT_EQ(agent_home_dir().error().message(), "no home folder");
    // The environment belongs to the whole process, so later tests need HOME back.
    if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace quenlo
