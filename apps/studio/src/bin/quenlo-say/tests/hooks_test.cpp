// Hook inputs of each agent, run through the executable as the agents' files start it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "apps/studio/src/bin/quenlo-say/hooks.h"
#include "apps/studio/src/bin/quenlo-say/tests/companion_harness.h"

namespace quenlo::say {
namespace {

using namespace harness;

// One run of the executable and what the stub should get from it. The words are the command line
// and the input goes to its standard input. Style and source are compared only when text is set,
// so silent cases may hold anything there.
struct HookCase {
    std::string name;
    std::vector<std::string> words;
    std::string input;
    std::optional<std::string> text;  // none: silent
    std::string style;
    std::string source;
};

// Builds a PermissionRequest event. The input is pasted in as raw JSON, so it must already be
// valid: "{}" gives an empty object and "null" a real null. The tool name goes between quotes
// without escaping. Doubled braces are how fmt writes a single one.
std::string permission(std::string_view tool, const std::string& input) {
    return fmt::format(
        R"({{"hook_event_name":"PermissionRequest","tool_name":"{}","tool_input":{}}})", tool,
        input);
}

// The transcript path is joined into a JSON string as it is, so it must hold no character that
// JSON would need escaped.
std::vector<HookCase> hook_cases(const std::string& transcript) {
    // These two sit on both sides of a length limit: the command of 48 bytes is expected to be
    // read out whole, while with 49 bytes the description is spoken in its place.
    const std::string cmd48(48, 'a');
    const std::string cmd49(49, 'a');
    // The question has spaces around it and no question mark, and the third option has no label.
    // The expected text trims the question, adds the mark and names just a.txt, b.txt and c.txt.
    const std::string ask =
        R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[)"
        R"({"question":" Which file ","options":[{"label":"a.txt"},{"label":"b.txt"},{"x":1},{"label":"c.txt"}]},)"
        R"({"question":"More?"}]}})";
    // Fills in what the Claude Code cases share. Silent cases keep the default "alert" style,
    // which does no harm because the test stops before comparing it.
    auto claude = [](std::string name, std::string input, std::optional<std::string> text,
                     std::string style = "alert") {
        return HookCase{std::move(name), {"--claude-hook"}, std::move(input),
                        std::move(text), std::move(style),  "Claude Code"};
    };
    // The message is padded on purpose: the "another type" case expects "Build done", so it fails
    // if the spaces are not trimmed.
    auto note = [](std::string type) {
        return R"({"hook_event_name":"Notification","message":"  Build done  ","notification_type":")" +
               type + "\"}";
    };
    // Builds the tool input of a Bash call. An empty argument leaves its member out instead of
    // giving an empty string, and the comma is added only when a command came before. With "ls"
    // and "" the result is {"command":"ls"}. The values pass through write_json, so quotes or
    // backslashes in them stay valid JSON.
    auto bash = [](std::string command, std::string description) {
        std::string input = "{";
        if (!command.empty()) input += "\"command\":" + write_json(Json(command), false);
        if (!description.empty())
            input += std::string(command.empty() ? "" : ",") +
                     "\"description\":" + write_json(Json(description), false);
        return input + "}";
    };
    // Cases often come in pairs that differ in one respect, so keep both halves when changing one.
    // Two endings look alike but are expected to differ: the Claude Code question "Go!" is said as
    // "Go!?", while the Hermes prompt "Deploy now!" gets no question mark. The "--codex" cases
    // carry their JSON as a command line word and leave standard input empty; the other words read
    // it from standard input.
    return {
        claude(
            "Stop with a message",
            R"({"hook_event_name":"Stop","last_assistant_message":"All done.","transcript_path":"/nonexistent"})",
            "All done.", "reply"),
        claude("Stop with an empty message",
               R"({"hook_event_name":"Stop","last_assistant_message":""})", std::nullopt),
        claude("Stop from the transcript",
               R"({"hook_event_name":"Stop","transcript_path":")" + transcript + "\"}",
               "Second\nanswer", "reply"),
        claude("Stop with an unreadable transcript",
               R"({"hook_event_name":"Stop","transcript_path":"/nonexistent"})", std::nullopt),
        claude("AskUserQuestion", ask,
               "Claude Code has a question. Which file? a.txt, b.txt, or c.txt. And 1 more."),
        claude(
            "AskUserQuestion, one option, a !",
            R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Go!","options":[{"label":"Yes"}]}]}})",
            "Claude Code has a question. Go!? Yes."),
        claude(
            "AskUserQuestion, no options",
            R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Ready?"}]}})",
            "Claude Code has a question. Ready?"),
        claude(
            "AskUserQuestion, no questions",
            R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[]}})",
            std::nullopt),
        claude(
            "PreToolUse of another tool",
            R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
            std::nullopt),
        claude("permission_prompt", note("permission_prompt"), std::nullopt),
        claude("quota_exceeded", note("quota_exceeded"), std::nullopt),
        claude("elicitation_response", note("elicitation_response"), std::nullopt),
        claude("auth_success", note("auth_success"), std::nullopt),
        claude("idle_prompt", note("idle_prompt"), "Claude Code is waiting for you."),
        claude("another type", note("something_new"), "Build done"),
        claude("no type", R"({"hook_event_name":"Notification","message":" Hi "})", "Hi"),
        claude("blank message", R"({"hook_event_name":"Notification","message":"  "})",
               std::nullopt),
        claude("Bash of 48 bytes", permission("Bash", bash(cmd48, "Make a's.")),
               "Claude Code wants to run " + cmd48 + ". Allow it?"),
        claude("Bash of 49 bytes", permission("Bash", bash(cmd49, "List the folder...")),
               "Claude Code wants to run a command to list the folder. Allow it?"),
        claude("Bash with a |", permission("Bash", bash("ls | wc", "I count files.")),
               "Claude Code wants to run a command to I count files. Allow it?"),
        claude("Bash without anything", permission("Bash", "{}"),
               "Claude Code wants to run a command. Allow it?"),
        claude("Bash, other scripts", permission("Bash", bash("git log -- ünïcode/файл.txt", "")),
               "Claude Code wants to run git log -- ünïcode/файл.txt. Allow it?"),
        claude("Edit, a Windows path", permission("Edit", R"({"file_path":"C:\\work\\notes.txt"})"),
               "Claude Code wants to edit notes.txt. Allow it?"),
        claude("Write, a path", permission("Write", R"({"file_path":"/home/u/a.md"})"),
               "Claude Code wants to edit a.md. Allow it?"),
        claude("MultiEdit without a path", permission("MultiEdit", "{}"),
               "Claude Code wants to edit a file. Allow it?"),
        claude("WebFetch", permission("WebFetch", "null"),
               "Claude Code wants to open a web page. Allow it?"),
        claude("an MCP tool", permission("mcp__my-server__get_item", "{}"),
               "Claude Code wants to use get item from my server. Allow it?"),
        claude("our MCP tool", permission("mcp__quenlo__speak", "{}"), std::nullopt),
        claude("our tool", permission("quenlo_speak", "{}"), std::nullopt),
        claude("another tool", permission("Task", "{}"),
               "Claude Code wants to use Task. Allow it?"),
        claude("an unknown event", R"({"hook_event_name":"SessionStart"})", std::nullopt),
        claude("not JSON", "{nope", std::nullopt),
        {"Codex permission",
         {"--codex-hook"},
         permission("mcp__github__create_issue", "{}"),
         "Codex wants to use create issue from github. Allow it?",
         "alert",
         "Codex"},
        {"Codex apply_patch",
         {"--codex-hook"},
         permission("apply_patch", "{}"),
         "Codex wants to edit files. Allow it?",
         "alert",
         "Codex"},
        {"Codex other event",
         {"--codex-hook"},
         R"({"hook_event_name":"Stop"})",
         std::nullopt,
         "",
         ""},
        {"Codex notify",
         {"--codex", R"({"type":"agent-turn-complete","last-assistant-message":"Tests pass."})",
          "ignored"},
         "",
         "Tests pass.",
         "reply",
         "Codex"},
        {"Codex notify, other type",
         {"--codex", R"({"type":"other","last-assistant-message":"x"})"},
         "",
         std::nullopt,
         "",
         ""},
        {"Codex notify, not JSON", {"--codex", "{"}, "", std::nullopt, "", ""},
        {"Hermes question",
         {"--hermes-hook"},
         R"({"hook_event_name":"on_human_input_request","extra":{"prompt":" Deploy now! "},"prompt":"no"})",
         "Hermes has a question. Deploy now!",
         "alert",
         "Hermes"},
        {"Hermes top-level prompt",
         {"--hermes-hook"},
         R"({"hook_event_name":"on_human_input_request","prompt":"Which branch"})",
         "Hermes has a question. Which branch?",
         "alert",
         "Hermes"},
        {"Hermes blank prompt",
         {"--hermes-hook"},
         R"({"hook_event_name":"on_human_input_request","prompt":" "})",
         std::nullopt,
         "",
         ""},
        {"Hermes approval",
         {"--hermes-hook"},
         R"({"hook_event_name":"pre_approval_request","command":" ls -la "})",
         "Hermes wants to run ls -la. Allow it?",
         "alert",
         "Hermes"},
        {"Hermes approval described",
         {"--hermes-hook"},
         R"({"hook_event_name":"pre_approval_request","extra":{"command":"rm -rf a && b","description":"Clean up."}})",
         "Hermes wants to run a command to clean up. Allow it?",
         "alert",
         "Hermes"},
        {"Cursor reply",
         {"--cursor-reply"},
         R"({"text":"Fixed it."})",
         "Fixed it.",
         "reply",
         "Cursor"},
        {"Cursor, white space around",
         {"--cursor-reply"},
         " \n{\"text\":\" Spaced \"}\r\n\n",
         " Spaced ",
         "reply",
         "Cursor"},
        {"Cursor without text", {"--cursor-reply"}, R"({"status":"done"})", std::nullopt, "", ""},
    };
}

// Runs the whole table against one sandbox, so the stub is emptied before each run and the log
// check after the loop covers all of the runs together.
TEST(CompanionHooks, EachAgentsInputsAsTheyAreSaid) {
    Sandbox box;
    const auto transcript = box.tmp.path / "transcript.jsonl";
    // The wanted reply is "Second\nanswer", the text parts of the second line joined by a newline.
    // To find it the reader must pass over a last assistant entry that holds only a tool call, a
    // line that is not JSON and a user entry, and must not stop at the older "First". One line
    // ends in \r\n and the last has no line end.
    spit(
        transcript,
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"First\"}]}"
        "}\n"
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Second\"},"
        "{\"type\":\"tool_use\"},{\"type\":\"text\",\"text\":\"answer\"}]}}\r\n"
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"user\"}]}}\n"
        "not json\n"
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":"
        "\"Bash\"}]}}");
    for (const auto& c : hook_cases(transcript.string())) {
        SCOPED_TRACE(c.name);
        box.stub.clear();
        const Outcome run = box.say(c.words, c.input);
        // Exit code 0 and empty output are expected of every case, broken JSON included, so this
        // comes before the split into silent and spoken ones.
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const auto requests = box.stub.requests();
        if (!c.text) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        // An ASSERT leaves the whole test, not just this case, because requests[0] below would not
        // exist if nothing had been sent.
        ASSERT_EQ(requests.size(), 1u);
        const Json body = Stub::body(requests[0]);
        EXPECT_EQ(body["text"], *c.text);
        EXPECT_EQ(body["style"], c.style);
        EXPECT_EQ(body["source"], c.source);
    }
    // Silent cases must not log either: not even the input "{nope" may leave a line behind.
    EXPECT_FALSE(std::filesystem::exists(box.bin / "quenlo-say.log"));
}

TEST(CompanionHooks, ServiceDownWritesOneLogLineAndNothingElse) {
    Sandbox box;
    const auto port = std::to_string(closed_port());
    // Points the executable at the closed port in place of the stub, so its connection is refused.
    spit(box.data / "agent.json", "{\"port\": " + port + ", \"key\": \"k\"}");
    // Each input has something to say, since an event that is passed over in silence would give no
    // reason to connect and so no line to check.
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"--claude-hook"}, R"({"hook_event_name":"Notification","message":"hi"})"},
        {{"--codex-hook"}, permission("Bash", R"({"command":"ls"})")},
        {{"--codex", R"({"type":"agent-turn-complete","last-assistant-message":"x"})"}, ""},
        {{"--hermes-hook"}, R"({"hook_event_name":"on_human_input_request","prompt":"ok?"})"},
        {{"--cursor-reply"}, R"({"text":"hi"})"},
    };
    // Holds the log as it was after the previous run. Cutting that length off the front leaves
    // what the current run appended, which relies on the log growing and not being rewritten.
    std::string seen;
    for (const auto& [words, input] : runs) {
        SCOPED_TRACE(words[0]);
        const Outcome run = box.say(words, input);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const std::string line = box.log().substr(seen.size());
        seen = box.log();
        // regex_match must cover the whole string, so a second line or a missing line end fails.
        // Just the first word of the command is expected, not the JSON that follows "--codex", and
        // variables appear by name without their values. Error 111 is the Linux number for a
        // refused connection.
        EXPECT_TRUE(std::regex_match(
            line, std::regex("[0-9]+ " + words[0] +
                             " vars=\\[\"QUENLO_DATA\"\\]: Tallowby isn't "
                             "running\\. Start it and try again\\. \\(127\\.0\\.0\\.1:" +
                             port + ": Connection refused \\(os error 111\\)\\)\n")))
            << line;
    }

    // A log that cannot be opened loses the line, and the hook still stays silent.
    std::filesystem::remove(box.bin / "quenlo-say.log");
    // A directory under the log's name cannot be opened for writing, whatever the user's rights.
    // The file has to be removed first, or the directory could not be created.
    std::filesystem::create_directory(box.bin / "quenlo-say.log");
    const Outcome run = box.say({"--cursor-reply"}, R"({"text":"hi"})");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out + run.err, "");
}

TEST(CompanionHooks, CodexChainRunsTheProgramBesideTheReply) {
    Sandbox box;
    const auto program = box.tmp.path / "notify.sh";
    const auto argv_log = box.tmp.path / "argv.txt";
    // The script writes each argument on a line of its own, which shows where one ends and the
    // next begins, and exits with 3 so that its code can be told from the usual 0.
    spit(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                      argv_log.string() + "'\nexit 3\n");
    // The script is started by its path, which needs the execute permission.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The semicolon, backquotes and double quotes would be changed if the words passed through a
    // shell on the way to the program.
    const std::string json =
        R"({"type":"agent-turn-complete","last-assistant-message":"Done; `rm` x"})";

    // After "--codex-chain" come the program, its own arguments and last the JSON. The program
    // gets the JSON too, its exit code becomes that of the run, and the reply is still sent once.
    Outcome run = box.say({"--codex-chain", program.string(), "one", "two words", json});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(slurp(argv_log), "one\ntwo words\n" + json + "\n");
    ASSERT_EQ(box.stub.requests().size(), 1u);
    EXPECT_EQ(Stub::body(box.stub.requests()[0])["text"], "Done; `rm` x");

    // With no program named, or one that cannot be started, the reply must still be spoken and the
    // exit code is 0.
    for (const auto& words : {std::vector<std::string>{"--codex-chain", json},
                              {"--codex-chain", "/nonexistent/notify", json}}) {
        box.stub.clear();
        run = box.say(words);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(box.stub.requests().size(), 1u);
    }
    box.stub.clear();
    // Without even the JSON there is nothing to say, and that is not an error.
    EXPECT_EQ(box.say({"--codex-chain"}).code, 0);
    EXPECT_TRUE(box.stub.requests().empty());
}

TEST(CompanionHooks, PhrasesInProcess) {
    EXPECT_EQ(lower_first_letter(""), "");
    // A lone "I" keeps its capital, while the same letter at the start of a longer word, as in
    // "It", is lowered.
    EXPECT_EQ(lower_first_letter("I think"), "I think");
    EXPECT_EQ(lower_first_letter("It works"), "it works");
    EXPECT_EQ(lower_first_letter("Élan"), "élan");
    EXPECT_EQ(lower_first_letter("İx"), "i\xcc\x87x");  // a lower-case form of two characters
    // An empty label is kept, but a label that is not a string is dropped, so three options give
    // two entries.
    EXPECT_EQ(option_label(Json::parse(R"([{"label":""},{"label":1},{"label":"b"}])")),
              (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(transcript_reply("x\n{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
                               "\"text\",\"text\":\"a\"}]}}"),
              "a");
    EXPECT_EQ(transcript_reply(""), std::nullopt);
    // A name with a server but no tool leaves the tool empty, hence the two spaces in a row.
    EXPECT_EQ(permission_phrase("Codex", "mcp__a", Json::object()),
              "Codex wants to use  from a. Allow it?");
    // A doubled "mcp__" prefix is dropped as a whole, and the single underscore in the tool's name
    // is read as a space.
    EXPECT_EQ(permission_phrase("Codex", "mcp__mcp__srv__do_it", Json::object()),
              "Codex wants to use do it from srv. Allow it?");
}

TEST(CompanionHooks, InputKeepsShortStringsAndDropsLongOnes) {
    struct Case {
        std::string input;
        // The first number is the longest string kept, counted in bytes as written, with quotes
        // and backslashes: "x\"yz" takes 7, so a limit of 6 drops it. The second bounds the whole
        // text kept.
        HookInputLimits limits;
        // A string that is too long becomes null and the rest survives, whereas passing the total
        // gives no text at all: the case with three short members is 25 bytes against a limit of
        // 20.
        std::optional<std::string> kept;
    } cases[] = {
        {R"({"a":"xy"})", {4, 100}, R"({"a":"xy"})"},  // "xy" is 4 bytes with its quotes
        {R"({"a":"xyz","b":1})", {4, 100}, R"({"a":null,"b":1})"},
        {R"({"a":"x\"yz"})", {6, 100}, R"({"a":null})"},
        {R"({"a":"x\"y"})", {100, 100}, R"({"a":"x\"y"})"},
        // A backslash that ends the string does not escape the closing quote.
        {R"({"a":"xyz\\","b":"q"})", {4, 100}, R"({"a":null,"b":"q"})"},
        {R"(["[{\"}]", {"k": "v"}])", {100, 100}, R"(["[{\"}]", {"k": "v"}])"},
        // A dropped string does not count against what is kept.
        {"{\"a\":\"" + std::string(1000, 'x') + "\",\"b\":2}", {10, 20}, R"({"a":null,"b":2})"},
        {R"({"a":"b","c":"d","e":"f"})", {100, 20}, std::nullopt},
        {"", {10, 10}, ""},
    };
    // The input given whole, and cut into pieces of one and of three bytes.
    for (const auto& c : cases) {
        // Pieces of one byte part a backslash from the character it escapes, so the reader has to
        // carry its state from one read to the next. The added 1 keeps the piece size above zero
        // for the empty input.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
            std::size_t at = 0;
            // Hands out the next piece and returns its length, never more than the buffer or the
            // remaining input holds. It returns 0 once the input is used up, which marks the end.
            const auto read = [&](std::span<char> buffer) {
                const auto n = std::min({piece, buffer.size(), c.input.size() - at});
                std::copy_n(c.input.data() + at, n, buffer.data());
                at += n;
                return n;
            };
            EXPECT_EQ(read_bounded_json_text(read, c.limits), c.kept)
                << c.input << " in pieces of " << piece;
        }
    }
}

TEST(CompanionHooks, HugeInputIsReadWithBoundedMemory) {
    Sandbox box;
    // A Write permission whose file content is 256 MiB: only the path is needed.
    const auto file = box.tmp.path / "huge.json";
    {
        // The stream lives in its own block so that it is flushed and closed before the executable
        // reads the file.
        std::ofstream out(file, std::ios::binary);
        out << R"({"hook_event_name":"PermissionRequest","tool_name":"Write","tool_input":{"file_path":"/w/notes.txt","content":")";
        // One chunk is 1 MiB and is written 256 times, so the test itself never holds the full
        // content.
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 256; ++i) out << chunk;
        out << "\"}}";
    }
    // The shell opens the file as standard input, so the content does not pass through the test.
    // With exec the executable takes the shell's place, and the exit code and peak memory are its
    // own. The paths come in as $0 and $1 and need no quoting inside the script.
    const Outcome run = run_program(
        {"/bin/sh", "-c", "exec \"$0\" --claude-hook < \"$1\"", box.exe.string(), file.string()},
        box.env(), "", box.tmp.path);
    EXPECT_EQ(run.code, 0) << run.err;
    // The figure given is 131072 KiB, or 128 MiB, half the size of the content, so keeping the
    // whole string in memory would go past it.
    EXPECT_LT(run.max_rss_kib, memory_bound_kib(128 * 1024)) << "peak memory in KiB";
    const auto requests = box.stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Stub::body(requests[0])["text"], "Claude Code wants to edit notes.txt. Allow it?");
}

}  // namespace
}  // namespace quenlo::say
