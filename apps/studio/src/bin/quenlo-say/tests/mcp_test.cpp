// The MCP server over a raw pipe, as an agent's client writes to it, against the stub service.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"
#include "apps/studio/src/bin/quenlo-say/mcp.h"
#include "apps/studio/src/bin/quenlo-say/tests/companion_harness.h"

namespace quenlo::say {
namespace {

using namespace harness;

// Splits on newlines with no empty last element for a closing newline: "a\nb\n" and "a\nb" both
// give {"a", "b"}, while "a\n\nb" keeps its empty middle line. A missing newline at the end of the
// output therefore has to be checked separately.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // On an unterminated last line `end` is npos; `end - start` is then a huge count, which
        // substr cuts at the end of the text, and the loop stops on the next line.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// One tools/call request as a line, closing newline included, so calls can be joined into an input
// as they are. `arguments` must already be JSON text, since it is pasted in unescaped; when it is
// empty the member is left out altogether, which is a different case for the server from `{}`.
std::string call(int id, std::string_view tool, std::string_view arguments = "") {
    // `params` stays without its closing brace here so that arguments can follow the name. The
    // four braces at the end of the last format come out as two: one closes params, the other the
    // request.
    std::string params = fmt::format(R"({{"name":"{}")", tool);
    if (!arguments.empty()) params += fmt::format(R"(,"arguments":{})", arguments);
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}}}})", id,
                       params) +
           "\n";
}

// The exact text the server must answer to a tool call, without the newline. The result is
// compared as a string, so the order in which the members are set here is part of what is tested:
// content before isError, and jsonrpc, id, result.
std::string tool_answer(int id, std::string_view text, bool error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::string(text);
    Json result = Json::object();
    result["content"] = Json::array({item});
    result["isError"] = error;
    Json a = Json::object();
    a["jsonrpc"] = "2.0";
    a["id"] = id;
    a["result"] = result;
    return write_json(a, false);
}

// Sends every case down one pipe in a single run, so it also shows that a silent or broken line
// does not disturb the ones after it. Of the 15 cases four are silent and two are initialize
// requests, which leaves 11 lines of output, matched to the cases by order alone.
TEST(CompanionMcp, RawPipeFraming) {
    Sandbox box;
    struct Case {
        std::string name;
        std::string line;
        std::optional<std::string> answer;  // none: silent
    } cases[] = {
        {"the initialized notification",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
         R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"unknown method, string id", R"({"jsonrpc":"2.0","id":"x-1","method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":"x-1","error":{"code":-32601,"message":"Method not found: resources/list"}})"},
        {"shutdown is not a method", R"({"id":2,"method":"shutdown"})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: shutdown"}})"},
        {"id without method", R"({"id":3})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: "}})"},
        {"method not a string", R"({"id":4,"method":5})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: "}})"},
        {"null id", R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {"object id kept", R"({"id":{"a":[1,2.5]},"method":"ping"})",
         R"({"jsonrpc":"2.0","id":{"a":[1,2.5]},"result":{}})"},
        {"batch", R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", std::nullopt},
        {"bad line", R"({"id":9,"method":"ping"} x)", std::nullopt},
        {"empty line", "", std::nullopt},
        {"CRLF", "{\"id\":10,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":10,"result":{}})"},
        {"initialize without a version", R"({"id":11,"method":"initialize"})", std::nullopt},
        {"initialize echoes",
         R"({"id":12,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         std::nullopt},
        {"ping after", R"({"id":13,"method":"ping"})", R"({"jsonrpc":"2.0","id":13,"result":{}})"},
    };
    // The case name steers the check: one starting with "initialize" adds a placeholder, because
    // that answer is examined member by member below. "the initialized notification" does not
    // start that way and stays silent. A new case must keep to this, or the expected lines shift.
    std::string input;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        input += c.line + "\n";
        if (c.answer) expected.push_back(*c.answer);
        if (c.name.starts_with("initialize")) expected.push_back("<initialize>");
    }
    const Outcome run = box.say({"--mcp"}, input);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // Splitting hides whether the last line was terminated, so that is checked on the raw output.
    // The search for a carriage return shows that the CRLF request is answered with a bare newline
    // and does not switch the line ending.
    EXPECT_TRUE(run.out.ends_with("}\n"));
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
    const auto got = lines_of(run.out);
    // Stops here on a wrong count, with the whole output printed, since the loop indexes both
    // lists by the same number and a lost answer would make each later pair misleading.
    ASSERT_EQ(got.size(), expected.size()) << run.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (expected[i] != "<initialize>") {
            EXPECT_EQ(got[i], expected[i]);
            continue;
        }
        const Json a = Json::parse(got[i]);
        // Index 8 is the initialize without a version: the answers before it are ping, four
        // unknown methods, the null id, the object id and CRLF, at 0 to 7. It gets the server's
        // default version; the one at index 9 gets back the version it asked for, even one as odd
        // as 1999-01-01.
        EXPECT_EQ(a["result"]["protocolVersion"], i == 8 ? "2025-06-18" : "1999-01-01");
        EXPECT_EQ(write_json(a["result"]["capabilities"], false), R"({"tools":{}})");
        EXPECT_EQ(write_json(a["result"]["serverInfo"], false),
                  R"({"name":"quenlo","version":"1.2.0"})");
        // Collects the keys in the order they were parsed, so this pins both the set of members
        // and their order in the initialize answer.
        std::vector<std::string> keys;
        for (const auto& [k, v] : a["result"].items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo",
                                                  "instructions"}));
    }
    // Handshake, pings and refused methods are answered by the companion alone; none of these
    // lines may cause a request to the speech service.
    EXPECT_TRUE(box.stub.requests().empty());
}

// Pins the length limit from both sides and the recovery after it. A line of exactly kMaxMcpLine
// bytes is served and one byte more is refused, with the newline not counted. Each refused line
// gets one error, and reading resumes at the next line.
TEST(CompanionMcp, AnOverLongLineIsAnsweredWithAnErrorAndTheNextLineServed) {
    Sandbox box;
    // The id is null because the answer is given for the line's length, without an id taken from
    // it: the second line is refused this way although it is a valid request with id 2.
    const std::string too_long =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is longer than 4 MiB."}})";
    const auto ping = [](int id) { return fmt::format(R"({{"id":{},"method":"ping"}})", id); };
    const auto pong = [](int id) {
        return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id);
    };
    // A request padded with blanks to a length: still one JSON value a line.
    const auto padded = [&](int id, std::size_t size) {
        // The blanks go in before the closing brace, where JSON allows them. ping(1) is 24
        // characters, so padding it to `size` inserts size - 24 blanks. `size` must not be below
        // the line's own length, as the unsigned difference would wrap.
        std::string line = ping(id);
        line.insert(line.size() - 1, size - line.size(), ' ');
        return line;
    };
    // Written to a file piece by piece, so the test's own memory stays small too.
    const auto file = box.tmp.path / "lines.jsonl";
    {
        // The inner scope closes the stream, and so flushes it, before the companion opens the
        // file. Binary mode keeps the bytes as written, which matters for lengths counted to the
        // byte.
        std::ofstream out(file, std::ios::binary);
        out << padded(1, kMaxMcpLine) << "\n"
            << padded(2, kMaxMcpLine + 1) << "\n"
            << ping(3) << "\n";
        // 64 chunks of 1 MiB form a single line, far past the limit, ended by CRLF. The last line
        // is 10 bytes over the limit and has no newline at all, so an over-long line cut off by
        // the end of the input must be answered as well.
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 64; ++i) out << chunk;
        out << "\r\n" << ping(4) << "\n" << std::string(kMaxMcpLine + 10, 'y');
    }
    // The shell only redirects the file to standard input, so the test need not hold the input
    // itself. `exec` replaces the shell with the companion, so exit code and peak memory are the
    // companion's. The two paths go in as $0 and $1, which keeps them free of shell quoting.
    const Outcome run = run_program(
        {"/bin/sh", "-c", "exec \"$0\" --mcp < \"$1\"", box.exe.string(), file.string()}, box.env(),
        "", box.tmp.path);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(lines_of(run.out),
              (std::vector<std::string>{pong(1), too_long, pong(3), too_long, pong(4), too_long}));
    // A 64 MiB line is read past, not held.
    EXPECT_LT(run.max_rss_kib, memory_bound_kib(32 * 1024)) << "peak memory in KiB";
}

// Asks twice in one session, without an initialize first, and wants byte-identical answers: the
// list must depend neither on the handshake nor on an earlier request.
TEST(CompanionMcp, ToolsListIsTheGoldenListEveryTime) {
    Sandbox box;
    // The golden file is parsed and written again in compact form, so its indentation is free,
    // while its wording and the order of its members must match the server's.
    const auto golden = parse_json(slurp(QUENLO_SAY_TESTS "/tools_list.golden.json"));
    ASSERT_TRUE(golden);
    const std::string expected =
        R"({"jsonrpc":"2.0","id":1,"result":)" + write_json(*golden, false) + "}";
    const Outcome run = box.say(
        {"--mcp"}, "{\"id\":1,\"method\":\"tools/list\"}\n{\"id\":1,\"method\":\"tools/list\"}\n");
    const auto got = lines_of(run.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], expected);
}

// Shows how the client's name from initialize becomes the `source` of later speak requests. All
// cases share one session, so each initialize must replace the label left by the one before, and a
// name that is unknown or absent must bring back "AI agent" instead of keeping the old label.
TEST(CompanionMcp, ClientNamesGiveTheSource) {
    Sandbox box;
    // The names pin the matching: letter case does not count, the known name may stand anywhere in
    // the text, and a blank serves as well as a hyphen in "claude code". Where two match, the
    // order decides: "codex-claude" is Codex, and "Claude-Code" is Claude Code, not plain Claude.
    struct Case {
        std::optional<std::string> name;
        std::string label;
    } cases[] = {
        {"Claude-Code", "Claude Code"},
        {"my CLAUDE CODE app", "Claude Code"},
        {"claude-ai", "Claude"},
        {"codex-claude", "Codex"},
        {"Cursor", "Cursor"},
        {"hermes-agent", "Hermes"},
        {"zed", "AI agent"},
        {std::nullopt, "AI agent"},
    };
    // A speak before any initialize, to see the label a session starts with. It puts one request
    // ahead of the cases, which is why the checks below look at requests[i + 1].
    std::string input = call(1, "speak", R"({"text":"before"})");
    for (const auto& c : cases) {
        input +=
            c.name
                ? fmt::format(
                      R"({{"id":2,"method":"initialize","params":{{"clientInfo":{{"name":"{}"}}}}}})",
                      *c.name)
                : std::string(
                      R"({"id":2,"method":"initialize","params":{"clientInfo":{"version":"1"}}})");
        input += "\n" + call(3, "speak", R"({"text":"hi"})");
    }
    const Outcome run = box.say({"--mcp"}, input);
    EXPECT_EQ(run.err, "");
    const auto requests = box.stub.requests();
    // Eight cases and the call before them make nine requests. The count must hold before
    // indexing, and it also shows that initialize itself sends nothing to the service.
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    EXPECT_EQ(Stub::body(requests[0])["source"], "AI agent");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Stub::body(requests[i + 1])["source"], cases[i].label) << i;
}

// Follows each tool from the JSON-RPC line to the HTTP request and back to the answer text. Every
// case starts a fresh companion, but they share one stub, whose answer lists are used up in order
// across cases. Moving, adding or removing a case that reaches the service changes what later
// cases get.
TEST(CompanionMcp, ToolCalls) {
    Sandbox box;
    const Json done = Json::parse(
        R"({"id":"9-1","state":"done","done":1,"total":1,"files":[{"path":"/x/a.m4a","seconds":1.5}],"seconds":1.5})");
    // The two speak answers go to the first two cases. The four for POST /v1/audio/files go to
    // create_audio without arguments, then the numeric id, then the finished job, then
    // narrate_script. The id 9 is refused because a job id has to be a string; "9-1" is accepted
    // and then polled with a GET.
    box.stub.answers({
        {"POST /v1/speak",
         {answer(409, R"({"error":{"message":"Set up a voice first."}})"),
          answer(200, R"({"spoken":false})")}},
        {"POST /v1/audio/files",
         {answer(400, R"({"error":{"message":"There's no text to say on one of the lines."}})"),
          answer(200, R"({"id":9})"), answer(200, R"({"id":"9-1","state":"waiting"})"),
          answer(400, R"({"error":{"message":"Expected {\"lines\": [{\"text\": \"...\"}]}."}})")}},
        {"GET /v1/audio/files/9-1", {answer(200, write_json(done, false))}},
        {"GET /v1/audio/files/nope",
         {answer(
             404,
             R"({"error":{"message":"There's no such job. Jobs are forgotten when Tallowby closes."}})")}},
        {"POST /v1/audio/files/a%2Fb%20c/cancel",
         {answer(200, R"({"id":"a/b c","state":"cancelled"})")}},
        {"GET /v1/voices",
         {answer(
             200,
             R"({"voices":[{"id":"preset-linnea","name":"Linnea","own":false,"kind":"","gender":"female","about":"Warm."}]})")}},
        {"POST /v1/stop", {answer(200, R"({"stopped":true})")}},
    });
    // `text` and `error` are what the client sees, `body` and `request_line` what the service
    // sees. An empty `body` means that a request is made but its body is not compared. "null" is
    // the body expected with the GET requests, "{}" with the POSTs that have nothing to send.
    struct Case {
        std::string name;
        std::string line;
        std::string text;
        bool error;
        std::optional<std::string> body;  // the request's body; none: no request
        std::string request_line = "";
    } cases[] = {
        {"speak refused", call(1, "speak", R"({"text":"hi"})"), "Set up a voice first.", true,
         R"({"text":"hi","style":"plain","source":"AI agent","pids":)", "POST /v1/speak"},
        {"speak not spoken", call(1, "speak", R"({"text":"hi"})"), "Said it out loud.", false,
         R"({"text":"hi","style":"plain","source":"AI agent","pids":)", "POST /v1/speak"},
        {"speak blank", call(1, "speak", R"({"text":"  "})"), "Said it out loud.", false,
         std::nullopt},
        {"speak without text", call(1, "speak"), "Said it out loud.", false, std::nullopt},
        {"create_audio without arguments", call(1, "create_audio"),
         "There's no text to say on one of the lines.", true,
         R"({"lines":[{"text":""}],"source":"AI agent"})", "POST /v1/audio/files"},
        {"create_audio, numeric id",
         call(1, "create_audio", R"({"text":"x","voice":5,"format":"wav","name":"n"})"),
         "Tallowby didn't start the job.", true,
         R"({"lines":[{"text":"x"}],"voice":5,"format":"wav","name":"n","source":"AI agent"})",
         "POST /v1/audio/files"},
        {"create_audio, done", call(1, "create_audio", R"({"text":"x"})"), write_json(done, true),
         false, "", "GET /v1/audio/files/9-1"},
        {"narrate_script without lines", call(1, "narrate_script", R"({"voice":"Linnea"})"),
         "Expected {\"lines\": [{\"text\": \"...\"}]}.", true,
         R"({"voice":"Linnea","source":"AI agent","script":true})", "POST /v1/audio/files"},
        {"check_audio unknown", call(1, "check_audio", R"({"job":"nope"})"),
         "There's no such job. Jobs are forgotten when Tallowby closes.", true, "null",
         "GET /v1/audio/files/nope"},
        {"cancel_audio", call(1, "cancel_audio", R"({"job":"a/b c"})"),
         "Stopped. What's already made stays.", false, "{}",
         "POST /v1/audio/files/a%2Fb%20c/cancel"},
        {"list_voices", call(1, "list_voices"),
         "{\n  \"voices\": [\n    {\n      \"id\": \"preset-linnea\",\n      \"name\": "
         "\"Linnea\",\n      \"own\": false,\n      \"kind\": \"\",\n      \"gender\": "
         "\"female\",\n      \"about\": \"Warm.\"\n    }\n  ]\n}",
         false, "null", "GET /v1/voices"},
        {"stop_speaking", call(1, "stop_speaking"), "Stopped.", false, "{}", "POST /v1/stop"},
        {"another letter case", call(1, "Speak", R"({"text":"hi"})"), "Unknown tool Speak", true,
         std::nullopt},
        {"no name",
         R"({"id":1,"method":"tools/call"})"
         "\n",
         "Unknown tool ", true, std::nullopt},
    };
    // The recorded requests are cleared before each run, so an empty list really means that this
    // case sent none. That is how blank or missing text is told apart from a spoken one: both
    // answer "Said it out loud.", but only the latter reaches the service.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.stub.clear();
        const Outcome run = box.say({"--mcp"}, c.line);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, tool_answer(1, c.text, c.error) + "\n");
        const auto requests = box.stub.requests();
        if (!c.body) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_FALSE(requests.empty());
        // The last request is the telling one when a tool makes several: a finished create_audio
        // posts the job first and ends with the GET for its state. Matching through " HTTP/1.1"
        // makes the path exact, so "a/b c" must arrive as a%2Fb%20c, one escaped path segment.
        const std::string& last = requests.back();
        EXPECT_TRUE(last.starts_with(c.request_line + " HTTP/1.1\r\n")) << last;
        if (!c.body->empty()) {
            const std::string sent = c.name == "create_audio, done" ? requests.front() : last;
            // The body starts after the blank line that ends the headers, hence the 4. Only its
            // beginning is compared, because a speak body goes on with process ids that differ
            // from run to run.
            EXPECT_TRUE(sent.substr(sent.find("\r\n\r\n") + 4).starts_with(*c.body)) << sent;
        }
    }
}

// Drives McpServer directly, without a process or pipe. handle_line gives an answer for a request
// with an id and none for a notification. The second initialize has no id, so it must be silent
// and must also leave the label as the first one set it.
TEST(CompanionMcp, ServerInProcessKeepsTheLabel) {
    McpServer server;
    EXPECT_EQ(server.client_label(), "AI agent");
    EXPECT_TRUE(server.handle_line(
        R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"claude-code"}}})"));
    EXPECT_EQ(server.client_label(), "Claude Code");
    EXPECT_FALSE(
        server.handle_line(R"({"method":"initialize","params":{"clientInfo":{"name":"cursor"}}})"));
    EXPECT_EQ(server.client_label(), "Claude Code");
}

}  // namespace
}  // namespace quenlo::say

namespace quenlo::say {
namespace {

using namespace harness;

// The official SDK's client starting the companion over stdio: the run's report.
Json sdk_client_report(const Sandbox& box, std::uint16_t port, std::string_view key,
                       const Json& calls) {
    // The client is given port and key as arguments, since its environment holds nothing but PATH.
    // Failures here are recorded without stopping, because a gtest ASSERT cannot be used in a
    // function that returns a value; without a readable report the caller gets an empty object.
    const std::string folder = QUENLO_SAY_TESTS "/mcp_client";
    if (!std::filesystem::exists(folder + "/node_modules/@modelcontextprotocol/sdk"))
        ADD_FAILURE() << "the MCP client is not installed: run scripts/setup";
    const Outcome run =
        run_program({"/usr/bin/node", folder + "/mcp_client.mjs", box.exe.string(),
                     std::to_string(port), std::string(key), write_json(calls, false)},
                    {{"PATH", "/usr/bin:/bin"}}, "", box.tmp.path);
    EXPECT_EQ(run.code, 0) << run.err;
    auto report = parse_json(run.out);
    EXPECT_TRUE(report) << run.out << run.err;
    return report ? *report : Json::object();
}

// One entry of the call list handed to the client script. A braced list of pairs such as {{"text",
// "Hi"}} becomes a JSON object; without one the arguments are an empty object, not absent.
Json tool_call(std::string_view name, Json arguments = Json::object()) {
    Json c = Json::object();
    c["name"] = std::string(name);
    c["arguments"] = std::move(arguments);
    return c;
}

// Runs the whole exchange through a real MCP client, which checks the handshake and the results by
// its own rules, where the raw pipe tests compare bytes. All calls share one session and are
// matched to their results by position.
TEST(CompanionMcpSdk, OfficialClientAgainstTheStub) {
    Sandbox box;
    const std::string wav_job =
        R"({"id":"3-1","state":"done","done":1,"total":1,"files":[{"path":"/x/a.wav","seconds":0.8,"start":0.0,"voice":"Linnea","text":"Hi"}],"seconds":0.8})";
    // speak has two answers, used in order: "Hello there." gets the 200 and "again", three calls
    // later, the 409. A refusal by the service must thus show up as a tool error in a session that
    // has already worked.
    box.stub.answers({
        {"POST /v1/speak",
         {answer(200, R"({"spoken":true})"),
          answer(409, R"({"error":{"message":"Set up a voice first."}})")}},
        {"GET /v1/voices", {answer(200, R"({"voices":[]})")}},
        {"POST /v1/stop", {answer(200, R"({"stopped":true})")}},
        {"POST /v1/audio/files", {answer(200, R"({"id":"3-1","state":"waiting"})")}},
        {"GET /v1/audio/files/3-1", {answer(200, wav_job)}},
    });
    Json calls = Json::array({tool_call("speak", {{"text", "Hello there."}}),
                              tool_call("list_voices"), tool_call("stop_speaking"),
                              tool_call("create_audio", {{"text", "Hi"}, {"format", "wav"}}),
                              tool_call("speak", {{"text", "again"}}), tool_call("Speak")});
    const Json report = sdk_client_report(box, box.stub.port(), "sdk-key", calls);
    EXPECT_EQ(report["sentVersion"], report["answeredVersion"]);
    EXPECT_EQ(write_json(report["serverVersion"], false), R"({"name":"quenlo","version":"1.2.0"})");
    const auto golden = parse_json(slurp(QUENLO_SAY_TESTS "/tools_list.golden.json"));
    ASSERT_TRUE(golden);
    // Compares the list as it came from the server, so a tool or member that the client would drop
    // while reading it still counts.
    EXPECT_EQ(write_json(report["rawToolsList"], false), write_json(*golden, false));
    const std::pair<std::string, bool> expected[] = {
        {"Said it out loud.", false},
        {"{\n  \"voices\": []\n}", false},
        {"Stopped.", false},
        {job_answer_text(Json::parse(wav_job)), false},
        {"Set up a voice first.", true},
        {"Unknown tool Speak", true},
    };
    ASSERT_EQ(report["results"].size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Json& r = report["results"][i];
        EXPECT_EQ(r["content"][0]["text"], expected[i].first) << i;
        EXPECT_EQ(r["isError"], expected[i].second) << i;
    }
    EXPECT_EQ(report["stderr"], "");
    const auto requests = box.stub.requests();
    ASSERT_FALSE(requests.empty());
    // The handshake and the tool list send nothing to the service, so requests[0] is the first
    // speak. It shows that the key reaches the service as a bearer token and that the client's own
    // name was turned into the label.
    EXPECT_NE(requests[0].find("Authorization: Bearer sdk-key\r\n"), std::string::npos);
    EXPECT_EQ(Stub::body(requests[0])["source"], "Claude Code");
}

// Each call meets a different bad answer: one without end, one that is HTML, one sent too slowly
// and one that is empty. The four results in one session show that each failure ends only its own
// call, as a tool error with a cause, and that the companion goes on serving.
TEST(CompanionMcpSdk, AnswersThatAreNotTheServicesAreToolErrors) {
    Sandbox box;
    box.stub.answers({
        {"POST /v1/speak",
         {Json{{"endless", true}}, answer(200, "<html>not the service</html>"),
          Json{{"trickle", 2}}}},
        {"POST /v1/stop", {answer(200, "")}},
    });
    Json calls =
        Json::array({tool_call("speak", {{"text", "one"}}), tool_call("speak", {{"text", "two"}}),
                     tool_call("speak", {{"text", "three"}}), tool_call("stop_speaking")});
    const Json report = sdk_client_report(box, box.stub.port(), "sdk-key", calls);
    ASSERT_EQ(report["results"].size(), 4u) << report.dump();
    const Json& results = report["results"];
    // 4194304 is 4 * 1024 * 1024, a cap of 4 MiB on an answer. The texts for size and time are
    // fixed and compared whole; "not JSON" is followed by details of the parse failure, so only
    // its beginning is compared.
    EXPECT_EQ(results[0]["content"][0]["text"], "the answer is larger than 4194304 bytes");
    EXPECT_TRUE(
        results[1]["content"][0]["text"].get<std::string>().starts_with("the answer is not JSON: "))
        << results[1].dump();
    EXPECT_EQ(results[2]["content"][0]["text"], "the answer took too long");
    EXPECT_TRUE(
        results[3]["content"][0]["text"].get<std::string>().starts_with("the answer is not JSON: "))
        << results[3].dump();
    for (const Json& r : results) EXPECT_EQ(r["isError"], true) << r.dump();
    EXPECT_EQ(report["stderr"], "");
}

}  // namespace
}  // namespace quenlo::say
