/*
 * Sends library commands by name with JSON arguments, then compares the reply with what the
 * library itself holds afterwards. The tests put documents into state().library directly through
 * add_doc, so they have the stored Doc to compare with. The agent details test calls agent_details
 * with a companion lookup of its choosing, and only at the end goes through the command.
 */
#include "apps/studio/src/commands/library.h"
#include "apps/studio/src/commands/agents.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "platform/system/threads.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

class LibraryCommands : public Groups {
  protected:
    // A document of `text` (ASCII, so len16 is its length) opened from a file of its own.
    Doc add_doc(const std::string& name, const std::string& text) {
        const fs::path file = app_.root() / (name + ".txt");
        std::ofstream(file) << text;
        auto doc = state().library.add(file, Book{name, "", {{"", text}}});
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the caller goes on with an empty Doc.
        EXPECT_TRUE(doc) << doc.error().chain();
        return doc ? *doc : Doc{};
    }
    // The value is a string pasted in without quotes, so it stays a JSON number however large it
    // is. The doubled braces are fmt's escape for single ones.
    std::string position(const std::string& id, std::string value, bool finished) {
        return fmt::format(R"({{"id":"{}","position":{},"finished":{}}})", id, value, finished);
    }
};

TEST_F(LibraryCommands, ListsAndDeletesDocuments) {
    EXPECT_EQ(ask("library_list"), ok("[]"));
    const Doc a = add_doc("a", "First words.");
    const Doc b = add_doc("b", "Second words.");
    Reply listed = ask("library_list");
    // Built in list()'s own order, so this checks that the command keeps that order and joins the
    // documents with a bare comma.
    const std::string newest_first = "[" + doc_compact_json(state().library.list()[0]) + "," +
                                     doc_compact_json(state().library.list()[1]) + "]";
    EXPECT_EQ(listed, ok(newest_first));

    // A folder whose meta.json cannot be read is left out.
    std::ofstream(state().library.doc_dir(a.id).value() / "meta.json") << "{";
    // The stream above is a temporary, closed at the end of its statement, so the broken JSON is
    // on disk before the command reads it. One bad folder must not turn the whole listing into an
    // error.
    EXPECT_EQ(ask("library_list"), ok("[" + doc_compact_json(b) + "]"));

    EXPECT_EQ(ask("library_delete", R"({"id":")" + b.id + R"("})"), ok("null"));
    EXPECT_FALSE(fs::exists(state().library.dir() / b.id));
    // Deleting the same id twice is an error, not a silent success.
    Reply again = ask("library_delete", R"({"id":")" + b.id + R"("})");
    EXPECT_EQ(again.kind, "error");
    EXPECT_TRUE(again.data.starts_with("‹")) << again.data;
    for (std::string_view bad : {R"(../x)", R"(a.b)", R"(a b)"}) {
        Reply r = ask("library_delete", fmt::format(R"({{"id":"{}"}})", bad));
        EXPECT_EQ(r.kind, "error") << bad;
    }
    EXPECT_TRUE(fs::exists(app_.root() / "a.txt"));
}

TEST_F(LibraryCommands, PositionIsClampedToTheTextAndOpenedStays) {
    const Doc doc = add_doc("book", "Twelve chars");
    ASSERT_EQ(doc.len16, 12u);
    // The text is 12 long and 12 itself is a valid position, so 13 and the largest 64-bit number
    // are both stored as 12. The cases run on one document in turn, so they also show the position
    // moving back and finished going from true to false.
    const struct {
        std::string position;
        bool finished;
        std::uint64_t stored;
    } cases[] = {
        {"5", false, 5}, {"13", true, 12},  {"18446744073709551615", true, 12},
        {"0", false, 0}, {"12", false, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask("library_set_position", position(doc.id, c.position, c.finished)), ok("null"))
            << c.position;
        const Doc stored = state().library.get(doc.id).value();
        EXPECT_EQ(stored.position, c.stored) << c.position;
        EXPECT_EQ(stored.finished, c.finished) << c.position;
        // With the two changed fields put back, one comparison covers the rest of the document.
        Doc rest = stored;
        rest.position = doc.position;
        rest.finished = doc.finished;
        EXPECT_EQ(rest, doc) << c.position;  // opened and the rest unchanged
    }
    // The last id is well formed but belongs to no document. It must be refused without creating a
    // folder for it, which is checked after the loop.
    for (std::string id : {std::string("x/y"), std::string("a.b"), doc.id + "0"}) {
        Reply r = ask("library_set_position", position(id, "1", true));
        EXPECT_EQ(r.kind, "error") << id;
        EXPECT_TRUE(r.data.starts_with("‹")) << r.data;
    }
    EXPECT_FALSE(fs::exists(state().library.dir() / (doc.id + "0")));
}

TEST_F(LibraryCommands, AgentDetailsGiveTheAddressKeyAndMcpEntry) {
    state().agent.replace(AgentInfo{47825, "qn-secret"});
    // A failed lookup does not fail the details: say_path and the command in the MCP entry become
    // empty strings, while address and key are still given.
    const AgentDetails missing =
        agent_details(state(), [] { return companion_path_beside("/nowhere/studio"); });
    EXPECT_FALSE(missing.running);
    EXPECT_EQ(missing.api_url, "http://127.0.0.1:47825/v1");
    EXPECT_EQ(missing.key, "qn-secret");
    EXPECT_EQ(missing.say_path, "");
    EXPECT_EQ(missing.mcp_json,
              "{\n  \"mcpServers\": {\n    \"quenlo\": {\n      \"command\": \"\",\n"
              "      \"args\": [\n        \"--mcp\"\n      ]\n    }\n  }\n}");

    // Only the folder and the companion are created. The app's own executable need not exist,
    // since the lookup uses just its parent folder.
    const fs::path exe = app_.root() / "bin" / "studio";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe.parent_path() / "quenlo-say") << "#!";
    const AgentDetails found = agent_details(state(), [&] { return companion_path_beside(exe); });
    EXPECT_EQ(found.say_path, (exe.parent_path() / "quenlo-say").string());
    EXPECT_NE(found.mcp_json.find("\"command\": \"" + found.say_path + "\""), std::string::npos);

    auto gone = companion_path_beside("/nowhere/studio");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "/nowhere/quenlo-say is missing next to the app");

    // Through the dispatcher: the companion beside this test program, which has none.
    const fs::path beside = platform::current_executable().value().parent_path() / "quenlo-say";
    Reply r = ask("agent_details");
    ASSERT_EQ(r.kind, "json");
    // Either outcome is accepted: the companion's path if such a file lies beside the test
    // program, otherwise an empty string. Only the start of the reply is compared.
    EXPECT_TRUE(r.data.starts_with(R"({"running":false,"api_url":"http://127.0.0.1:47825/v1",)"
                                   R"("key":"qn-secret","say_path":")" +
                                   (fs::exists(beside) ? beside.string() : std::string()) + "\""))
        << r.data;
}

}  // namespace
}  // namespace quenlo
