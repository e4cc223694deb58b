/*
 * Exercises the loader of the agent record, a port and a key kept as JSON in agent.json inside a
 * data folder. A sound record is taken over with its text unchanged, while an absent or refused
 * one gives way to a new key with port 47821, readable by its owner alone. The tests hand
 * load_agent_info a folder of their own and compare the record it returns with what lies on disk.
 * The JSON reader and writer are also tried alone, for the exact wording of refusals.
 */
#include "apps/studio/src/stores/agent_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// The process id keeps test runs side by side apart, and the removal clears what an earlier call
// with the same name left, so the folder starts empty.
fs::path fresh_dir(const std::string& name) {
    auto dir =
        fs::temp_directory_path() / ("quenlo_agent_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// One byte below and exactly at the shortest key the loader keeps: 31 bytes bring a new key, 32
// are accepted.
const std::string k31(31, 'k');
const std::string k32(32, 'k');

TEST(AgentInfo, KeptOrReplacedByTheFileItFinds) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no agent.json
        std::optional<AgentInfo> kept;    // none: a new key with port 47821
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"key of 31 bytes", R"({"port": 50000, "key": ")" + k31 + "\"}", std::nullopt},
        {"key of 32 bytes", R"({"port": 50000, "key": ")" + k32 + "\"}", AgentInfo{50000, k32}},
        {"not JSON", "port=1 key=" + k32, std::nullopt},
        {"no port", R"({"key": ")" + std::string(40, 'k') + "\"}", std::nullopt},
        {"no key", R"({"port": 47830})", std::nullopt},
        {"port above 16 bits", R"({"port": 70000, "key": ")" + k32 + "\"}", std::nullopt},
        {"port as a string", R"({"port": "47821", "key": ")" + k32 + "\"}", std::nullopt},
        {"key twice", R"({"port": 1, "key": ")" + k32 + R"(", "key": ")" + k32 + "\"}",
         std::nullopt},
        {"an array", R"([47830, ")" + k32 + "\"]", std::nullopt},
        {"extra member", R"({"x": true, "port": 47830, "key": ")" + k32 + "\"}",
         AgentInfo{47830, k32}},
        {"text after the object", R"({"port": 1, "key": ")" + k32 + "\"} x", std::nullopt},
        // A key that would split the companion's request head is no key.
        {"key with CR LF", R"({"port": 50000, "key": ")" + k32 + R"(\r\nX-Evil: 1"})",
         std::nullopt},
        {"key with LF alone", R"({"port": 50000, "key": ")" + k32 + R"(\n"})", std::nullopt},
        {"key with a tab", R"({"port": 50000, "key": "\t)" + k32 + "\"}", std::nullopt},
        {"key with a NUL", R"({"port": 50000, "key": ")" + k32 + R"(\u0000"})", std::nullopt},
        {"key with DEL", R"({"port": 50000, "key": ")" + k32 + R"(\u007f"})", std::nullopt},
        {"key with a C1 control", R"({"port": 50000, "key": ")" + k32 + R"(\u0085"})",
         std::nullopt},
        {"key with other text", R"({"port": 50000, "key": ")" + k32 + R"( é\u00a0€"})",
         AgentInfo{50000, k32 + " é\u00a0€"}},
    };
    const std::regex made_key("qn-[0-9a-f]{48}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = fresh_dir("table");
        if (c.file) {
            ASSERT_TRUE(write_file(dir / "agent.json", *c.file));
        }
        auto info = load_agent_info(dir);
        ASSERT_TRUE(info) << info.error().chain();
        auto on_disk = read_file(dir / "agent.json");
        ASSERT_TRUE(on_disk);
        // A row with a kept record must also have a file, since both optionals are dereferenced
        // here.
        if (c.kept) {
            EXPECT_EQ(*info, *c.kept);
            EXPECT_EQ(*on_disk, *c.file);  // never rewritten
            continue;
        }
        EXPECT_EQ(info->port, 47821);
        EXPECT_EQ(info->key.size(), 51u);
        EXPECT_TRUE(std::regex_match(info->key, made_key)) << info->key;
        // The replacement is compared byte for byte: two-space indent, port before key, no newline
        // at the end.
        EXPECT_EQ(*on_disk, "{\n  \"port\": 47821,\n  \"key\": \"" + info->key + "\"\n}");
        EXPECT_EQ(platform::file_mode(dir / "agent.json"), 0600u);
        EXPECT_FALSE(fs::exists(dir / "agent.tmp"));
        fs::remove_all(dir);
    }
}

TEST(AgentInfo, TwoNewKeysDiffer) {
    auto a = fresh_dir("a"), b = fresh_dir("b");
    auto ka = load_agent_info(a), kb = load_agent_info(b);
    ASSERT_TRUE(ka && kb);
    EXPECT_NE(ka->key, kb->key);
    fs::remove_all(a);
    fs::remove_all(b);
}

TEST(AgentInfo, AKeptFileReadableByOthersBecomesPrivate) {
    auto dir = fresh_dir("mode");
    // Written on one line, unlike the loader's own indented layout, so the comparison at the end
    // would show a rewrite: only the mode may change.
    const std::string text = R"({"port": 47822, "key": ")" + k32 + "\"}";
    ASSERT_TRUE(write_file(dir / "agent.json", text));
    fs::permissions(dir / "agent.json", fs::perms(0644));
    auto info = load_agent_info(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, 47822);
    EXPECT_EQ(platform::file_mode(dir / "agent.json"), 0600u);
    EXPECT_EQ(*read_file(dir / "agent.json"), text);
    fs::remove_all(dir);
}

TEST(AgentInfo, ANewFileReplacesAStaleTemporaryAndAnOpenMode) {
    auto dir = fresh_dir("stale");
    // An empty object has no port and no key, so it counts as no record and is replaced.
    ASSERT_TRUE(write_file(dir / "agent.json", "{}"));
    fs::permissions(dir / "agent.json", fs::perms(0666));
    // Opening an existing file does not change its mode, so a key written into this leftover as it
    // stands would be readable by everyone.
    ASSERT_TRUE(write_file(dir / "agent.tmp", "half a record"));
    fs::permissions(dir / "agent.tmp", fs::perms(0666));
    ::umask(0);  // even a process without a umask writes the key privately
    // The umask belongs to the whole process, so it is set back right after the load, before an
    // assertion can leave the test.
    auto info = load_agent_info(dir);
    ::umask(022);
    ASSERT_TRUE(info);
    EXPECT_EQ(platform::file_mode(dir / "agent.json"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "agent.tmp"));
    fs::remove_all(dir);
}

TEST(AgentInfo, FailuresEndTheLoadWithTheirReason) {
    auto dir = fresh_dir("fail");
    // The second argument replaces the source of random bytes. Its error becomes the tail of the
    // chain, behind the loader's own words, and the load stops before agent.json exists.
    auto no_random = load_agent_info(
        dir, [](std::span<std::byte>) -> Status { return fail("the source is gone"); });
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error().chain(), "no randomness for the agent key: the source is gone");
    EXPECT_FALSE(fs::exists(dir / "agent.json"));

    auto unwritable = load_agent_info(dir / "missing-folder");
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().chain().find("agent.json"), std::string::npos);
    fs::remove_all(dir);
}

// Copies of the program sharing one data folder start together: every one of them gets the key the
// file ends up holding, and no temporary file stays behind.
TEST(AgentInfo, CopiesStartingTogetherAllUseTheKeyOnDisk) {
    for (int round = 0; round < 20; ++round) {
        auto dir = fresh_dir("together");
        constexpr int kCopies = 8;
        // Filled with errors first, so a slot that no thread wrote fails below. The vector keeps
        // its size and each thread writes its own slot, which needs no lock; the joins come before
        // the reads.
        std::vector<Result<AgentInfo>> got(kCopies, fail("not run"));
        std::vector<std::thread> copies;
        for (int i = 0; i < kCopies; ++i)
            copies.emplace_back([&, i] { got[i] = load_agent_info(dir); });
        for (auto& t : copies) t.join();
        auto on_disk = read_agent_info_json(*read_file(dir / "agent.json"));
        ASSERT_TRUE(on_disk);
        for (const auto& info : got) {
            ASSERT_TRUE(info) << info.error().chain();
            EXPECT_EQ(*info, *on_disk);
        }
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
        EXPECT_EQ(files, 1u);
        fs::remove_all(dir);
    }
}

// The checks go from the shape of the document to the presence of port and key, then to the value
// of port and last to that of key. A text with two faults reports the earlier one, as {"port":
// "1", "key": 5} complains about the port.
TEST(AgentInfo, RecordRefusesTheFirstFaultWithItsText) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"([1, "k"])", "agent.json is not an object"},
        {R"({"key": "k"})", "missing field `port`"},
        // Both members must be there before either value is looked at.
        {R"({"port": "1"})", "missing field `key`"},
        {R"({"port": 70000, "key": "k"})", "port 70000 out of range"},
        {R"({"port": -1, "key": "k"})",
         "invalid value for `port`: -1, expected an unsigned integer"},
        {R"({"port": "1", "key": 5})",
         "invalid type for `port`: string, expected an unsigned integer"},
        {R"({"port": 1, "key": 5})", "invalid type for `key`: number, expected a string"},
        {R"({"port": 1, "port": 2, "key": "k"})", "duplicate field `port`"},
        {R"({"port": 1, "key": "k\r\n"})", "the key holds a control character"},
    };
    for (const auto& c : cases) {
        auto r = read_agent_info_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
    // 65535 is the highest port that 16 bits hold, and the quote in the key has to be escaped and
    // restored. The key has only 7 characters: the 32-byte minimum belongs to load_agent_info, not
    // to this reader.
    const AgentInfo info{65535, "qn-k\"ey"};
    EXPECT_EQ(write_agent_info_json(info), "{\n  \"port\": 65535,\n  \"key\": \"qn-k\\\"ey\"\n}");
    EXPECT_EQ(*read_agent_info_json(write_agent_info_json(info)), info);
}

}  // namespace
}  // namespace quenlo
