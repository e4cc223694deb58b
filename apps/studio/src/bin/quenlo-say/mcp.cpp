/*
 * Serves the speech and audio tools to an MCP client over standard input and output, one JSON-RPC
 * message per line. run_mcp_server takes lines from LineReader, checks them as UTF-8 and gives
 * them to handle_line, which parses them and lets `answer` reply to those with an id. A tools/call
 * goes on to call_tool, which asks the desktop program and folds its answer or error into a
 * ToolResult. The initialize message leaves a label for the client in client_label_, which later
 * tool calls pass on as their source. Lines are handled strictly one after another.
 */
#include "apps/studio/src/bin/quenlo-say/mcp.h"

#include <fmt/format.h>

#include <array>

#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"
#include "apps/studio/src/bin/quenlo-say/client.h"
#include "base/utf.h"
#include "platform/system/standard_streams.h"

namespace quenlo::say {
namespace {

// Sent to the client in the initialize answer. The tool names in it must stay those that the
// definitions list and call_tool compares with.
constexpr std::string_view kInstructions =
    "This server gives you a voice: the `speak` tool plays words out loud on the user's computer "
    "in their own cloned voice. When the user asks you to say or read something aloud, or to say "
    "something in their voice, call `speak`. Don't claim you can't speak or need a recording. "
    "When they want a voiceover, narration or an audio file instead, use `create_audio` for one "
    "piece of text and `narrate_script` for a script or a video: these return the files' paths "
    "and lengths, offline, with no API key and no cost per word. Timing a video? Use each line's "
    "length from `narrate_script`.";

// An object without members is written as {}, which the tools without arguments need for their
// properties and ping for its result.
Json object() { return Json::object(); }

Json string_property(std::string_view description) {
    Json p = object();
    p["type"] = "string";
    p["description"] = std::string(description);
    return p;
}

Json format_property() {
    Json p = object();
    p["type"] = "string";
    p["enum"] = Json::array({"m4a", "wav", "mp3"});
    p["description"] = "File type. m4a unless you need another (mp3: Windows only).";
    return p;
}

Json voice_property() {
    return string_property(
        "A voice's name from list_voices. Leave it out for the user's chosen voice.");
}

// "required" is left out when no argument is needed. The list is taken by value so that its
// strings can be moved into the JSON.
Json schema(Json properties, std::vector<std::string> required = {}) {
    Json s = object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (!required.empty()) {
        Json list = Json::array();
        for (auto& r : required) list.push_back(std::move(r));
        s["required"] = std::move(list);
    }
    return s;
}

// Only the read-only hint differs between tools; the other two are false for all of them.
Json tool(std::string_view name, std::string_view title, std::string_view description,
          Json input_schema, bool read_only) {
    Json t = object();
    t["name"] = std::string(name);
    t["title"] = std::string(title);
    t["description"] = std::string(description);
    t["inputSchema"] = std::move(input_schema);
    Json annotations = object();
    annotations["readOnlyHint"] = read_only;
    annotations["destructiveHint"] = false;
    annotations["openWorldHint"] = false;
    t["annotations"] = std::move(annotations);
    return t;
}

Json job_schema() {
    Json props = object();
    props["job"] = string_property("The job's id.");
    return schema(std::move(props), {"job"});
}

const Json* argument(const Json& arguments, std::string_view name) {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(std::string(name));
    return it == arguments.end() ? nullptr : &*it;
}

// A missing argument and one that is no string both become empty text. No error is raised here, so
// whatever receives the text has to judge it.
std::string text_argument(const Json& arguments, std::string_view name) {
    const Json* v = argument(arguments, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Keeps the argument's type as the client sent it. A missing one becomes null, which without_nulls
// later takes out of the request body.
Json raw_argument(const Json& arguments, std::string_view name) {
    const Json* v = argument(arguments, name);
    return v ? *v : Json(nullptr);
}

// `success` is used only when the request worked; otherwise the error's message becomes the tool's
// text, marked as an error.
ToolResult from(const Answer& answer, std::string success) {
    if (!answer) return {answer.error().message(), true};
    return {std::move(success), false};
}

ToolResult job_result(const Answer& job) {
    if (!job) return {job.error().message(), true};
    return {job_answer_text(*job), false};
}

// Makes an argument left out and one sent as null look the same to the service:
// {"voice":null,"name":"intro"} becomes {"name":"intro"}. Only top-level members are dropped; a
// null inside "lines" stays.
Json without_nulls(Json body) {
    Json out = object();
    for (auto& [key, value] : body.items())
        if (!value.is_null()) out[key] = value;
    return out;
}

// Changes only A to Z and leaves the bytes of other UTF-8 characters alone, whatever the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const Json* member(const Json& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
}

// Accepts a null `v`, so a request without "params" or "clientInfo" reads as having an empty name.
std::string string_member(const Json* v, std::string_view name) {
    if (!v) return {};
    const Json* m = member(*v, name);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

// The tool names and property names here are a contract with call_tool, which looks them up by the
// same spelling; a change on one side needs the same change on the other.
Json audio_tool_definitions() {
    Json tools = Json::array();
    {
        Json props = object();
        props["text"] = string_property("The words to say.");
        props["voice"] = voice_property();
        props["format"] = format_property();
        props["name"] = string_property("A short name for the file.");
        tools.push_back(tool(
            "create_audio", "Make an audio file",
            "Make an audio file from text, in the user's own cloned voice or any voice from "
            "list_voices, and get its path and length back. Runs offline on their computer. Use "
            "it when they want a file (a voiceover, a voice message, audio to use somewhere), not "
            "sound from their speakers. Long text can take a while: if the answer says "
            "\"working\", call check_audio with the job id later.",
            schema(std::move(props), {"text"}), false));
    }
    {
        // Describes one element of "lines". Only its text is required, so a line without a voice
        // of its own goes out without one.
        Json line_props = object();
        line_props["text"] = string_property("What's said on this line.");
        line_props["voice"] = string_property("This line's voice, if it differs from the rest.");
        line_props["name"] = string_property("A short name for this line's file, like intro.");
        Json lines = object();
        lines["type"] = "array";
        lines["description"] = "The script, in order.";
        lines["items"] = schema(std::move(line_props), {"text"});
        Json props = object();
        props["lines"] = std::move(lines);
        props["voice"] = voice_property();
        props["format"] = format_property();
        props["name"] = string_property("A short name for the folder.");
        tools.push_back(tool(
            "narrate_script", "Narrate a script",
            "Narrate a script, line by line: a voiceover for a video, a podcast with several "
            "voices, a course. Returns a file per line with each one's length in seconds, all of "
            "it in one file, a captions file (.srt), and manifest.json, so you can time a video "
            "(Remotion, for example) to the real lengths and redo a single line. Give each line "
            "its own voice to have several speakers. If the answer says \"working\", call "
            "check_audio with the job id later; it usually takes a fraction of the audio's "
            "length.",
            schema(std::move(props), {"lines"}), false));
    }
    // The 20 seconds told to the client are the 20 that call_tool passes to wait_for_audio_job;
    // change them together.
    tools.push_back(tool("check_audio", "Check on audio being made",
                         "See how an audio job is doing and get its files. Waits up to 20 "
                         "seconds for it to finish.",
                         job_schema(), true));
    tools.push_back(tool("cancel_audio", "Stop making audio",
                         "Stop an audio job. Lines already made stay.", job_schema(), false));
    tools.push_back(tool("list_voices", "List voices",
                         "The voices you can use: the user's own (own: true) and ready-made ones, "
                         "with a line about how each sounds.",
                         schema(object()), true));
    return tools;
}

// Puts the two speech tools first and appends the five audio tools, so the client sees seven in
// this order.
Json tool_definitions() {
    Json tools = Json::array();
    Json speak_props = object();
    speak_props["text"] =
        string_property("The exact words to say out loud (a few sentences at most).");
    tools.push_back(tool(
        "speak", "Speak out loud",
        "Say something OUT LOUD to the user, through their speakers, in their own cloned voice "
        "(or the voice they picked in Tallowby, which runs offline on their computer). You can "
        "talk: whenever the user asks you to say, speak, talk, read aloud, or say something \"in "
        "my voice\", call this tool with the exact words to say instead of replying that you "
        "can't. Also use it for short spoken updates the user would want to hear while away from "
        "the screen: a task is done, you need their input, or a one or two sentence summary. "
        "Plain sentences only: no code, lists, markdown or links.",
        schema(std::move(speak_props), {"text"}), false));
    tools.push_back(tool("stop_speaking", "Stop speaking",
                         "Stop anything Tallowby is currently saying out loud.", schema(object()),
                         false));
    for (auto& t : audio_tool_definitions()) tools.push_back(std::move(t));
    return tools;
}

std::string client_label_for(std::string_view client_name) {
    const std::string name = lower_ascii(client_name);
    // The first pattern found anywhere in the name wins, so the longer ones must stand before
    // "claude". "Claude-Code" in lower case matches "claude-code" and gives "Claude Code"; with
    // "claude" first it would give "Claude".
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"claude-code", "Claude Code"}, {"claude code", "Claude Code"}, {"codex", "Codex"},
        {"claude", "Claude"},           {"cursor", "Cursor"},           {"hermes", "Hermes"},
    };
    for (const auto& [pattern, label] : kLabels)
        if (name.find(pattern) != std::string::npos) return std::string(label);
    return "AI agent";
}

// Failures come back as a ToolResult with its error flag set, an unknown tool name included, so
// the model can read what went wrong as the tool's text.
ToolResult call_tool(std::string_view name, const Json& arguments, std::string_view client_label) {
    if (name == "speak")
        return from(speak_via_app(text_argument(arguments, "text"), "plain", client_label),
                    "Said it out loud.");
    if (name == "stop_speaking") {
        auto answer = agent_request("POST", "/v1/stop", object());
        if (!answer) append_log(answer.error().message());
        return from(answer, "Stopped.");
    }
    if (name == "create_audio") {
        // One text is sent as a script of a single line, so both audio tools use the same job
        // request: the text "Hi" gives "lines":[{"text":"Hi"}]. Only narrate_script adds "script".
        Json line = object();
        line["text"] = text_argument(arguments, "text");
        Json body = object();
        body["lines"] = Json::array({line});
        body["voice"] = raw_argument(arguments, "voice");
        body["format"] = raw_argument(arguments, "format");
        body["name"] = raw_argument(arguments, "name");
        body["source"] = std::string(client_label);
        return job_result(start_audio_job(without_nulls(std::move(body)), 40));
    }
    if (name == "narrate_script") {
        Json body = object();
        // The lines are passed on exactly as the client sent them, without a check of their form
        // here. If they are missing, the body goes out without "lines".
        body["lines"] = raw_argument(arguments, "lines");
        body["voice"] = raw_argument(arguments, "voice");
        body["format"] = raw_argument(arguments, "format");
        body["name"] = raw_argument(arguments, "name");
        body["source"] = std::string(client_label);
        body["script"] = true;
        return job_result(start_audio_job(without_nulls(std::move(body)), 40));
    }
    if (name == "check_audio")
        return job_result(wait_for_audio_job(text_argument(arguments, "job"), 20));
    if (name == "cancel_audio") {
        auto answer = agent_request(
            "POST",
            fmt::format("/v1/audio/files/{}/cancel", path_segment(text_argument(arguments, "job"))),
            object());
        if (!answer) append_log(answer.error().message());
        return from(answer, "Stopped. What's already made stays.");
    }
    if (name == "list_voices") {
        auto answer = agent_request("GET", "/v1/voices", nullptr);
        if (!answer) {
            append_log(answer.error().message());
            return {answer.error().message(), true};
        }
        return {write_json(*answer, true), false};
    }
    return {fmt::format("Unknown tool {}", name), true};
}

// `request` must be an object with an "id" member, since that member is dereferenced without a
// check; handle_line makes sure of it.
Json McpServer::answer(const Json& request) {
    const Json* method_value = member(request, "method");
    // A method that is missing or no string becomes empty text, matches no branch and ends as
    // "Method not found".
    const std::string method =
        method_value && method_value->is_string() ? method_value->get<std::string>() : "";
    const Json* params = member(request, "params");
    Json out = object();
    out["jsonrpc"] = "2.0";
    // The id is copied as it came, so a number stays a number and a string a string, and the
    // client can match the answer to its request.
    out["id"] = *member(request, "id");
    if (method == "initialize") {
        Json result = object();
        // The client's own protocol version is repeated back to it; the built-in one is used only
        // when it sends none as a string.
        const Json* version = params ? member(*params, "protocolVersion") : nullptr;
        result["protocolVersion"] =
            version && version->is_string() ? version->get<std::string>() : "2025-06-18";
        // The empty "tools" object is what announces that this server has tools; it needs no
        // members.
        Json capabilities = object();
        capabilities["tools"] = object();
        result["capabilities"] = std::move(capabilities);
        Json info = object();
        info["name"] = "quenlo";
        info["version"] = "1.2.0";
        result["serverInfo"] = std::move(info);
        result["instructions"] = std::string(kInstructions);
        const Json* client = params ? member(*params, "clientInfo") : nullptr;
        // Kept for later messages: call_tool passes it on as the source. A further initialize
        // replaces it.
        client_label_ = client_label_for(string_member(client, "name"));
        out["result"] = std::move(result);
    } else if (method == "tools/list") {
        Json result = object();
        result["tools"] = tool_definitions();
        out["result"] = std::move(result);
    } else if (method == "tools/call") {
        const Json* arguments = params ? member(*params, "arguments") : nullptr;
        const auto called = call_tool(string_member(params, "name"),
                                      arguments ? *arguments : Json(nullptr), client_label_);
        Json item = object();
        item["type"] = "text";
        item["text"] = called.text;
        Json result = object();
        result["content"] = Json::array({item});
        // A failed tool is still a "result" with isError set. The JSON-RPC "error" member is used
        // only for a method this server does not know.
        result["isError"] = called.is_error;
        out["result"] = std::move(result);
    } else if (method == "ping") {
        out["result"] = object();
    } else {
        Json error = object();
        error["code"] = -32601;
        error["message"] = "Method not found: " + method;
        out["error"] = std::move(error);
    }
    return out;
}

// The id is null because the line was not kept, so the request's own id cannot be known. The size
// in the message is plain text, while the limit itself is kMaxMcpLine; keep them in step.
std::string McpServer::too_long_answer() {
    Json error = object();
    error["code"] = -32700;
    error["message"] = "Parse error: the message is longer than 4 MiB.";
    Json out = object();
    out["jsonrpc"] = "2.0";
    out["id"] = nullptr;
    out["error"] = std::move(error);
    return write_json(out, false);
}

std::optional<std::string> McpServer::handle_line(std::string_view line) {
    auto message = parse_json(line);
    // A message without an id is a notification and gets no answer; it is not carried out either,
    // so a tools/call without one does nothing. Text that does not parse or is no object is also
    // passed over in silence. An id of null counts as present.
    if (!message || !message->is_object() || !member(*message, "id")) return std::nullopt;
    return write_json(answer(*message), false);
}

namespace {

enum class LineRead { line, too_long, end };

// The lines of standard input, read in blocks as they arrive.
class LineReader {
  public:
    // One line without its "\n" into `line`. A line longer than `cap` bytes is read on to its end
    // but not kept; `end` when the input ends (or a read fails) before any byte of a line.
    LineRead next(std::string& line, std::size_t cap) {
        line.clear();
        bool over = false;
        bool any = false;
        for (;;) {
            // The bytes from start_ up to end_ are read but not yet used. The buffer is filled
            // again only when they run out, so whatever follows a line break waits there for the
            // next call.
            if (start_ == end_) {
                if (ended_) break;
                const auto n = platform::read_standard_input(buffer_).value_or(0);
                // Zero bytes mean the end or a failed read. The flag stops further reads, so a
                // last line without "\n" is still returned and the call after it gives `end`.
                ended_ = n == 0;
                start_ = 0;
                end_ = n;
                continue;
            }
            // Set even when the next byte is a line break, so an empty line is returned as a line
            // and not taken for the end.
            any = true;
            const std::string_view rest(buffer_.data() + start_, end_ - start_);
            const auto newline = rest.find('\n');
            const auto piece = rest.substr(0, newline);
            // Steps over the line break as well. With "ab\ncd" in the buffer the piece is "ab",
            // start_ moves on by 3 and "cd" is left for the next line.
            start_ += newline == std::string_view::npos ? rest.size() : newline + 1;
            // Checked before the piece is added, so `line` never grows past `cap`; a line of
            // exactly `cap` bytes is kept. The swap frees what was held, and reading goes on to
            // the line break so that the next call starts at a new line.
            if (!over && line.size() + piece.size() > cap) {
                over = true;
                std::string().swap(line);
            }
            if (!over) line.append(piece);
            if (newline != std::string_view::npos) break;
        }
        if (!any) return LineRead::end;
        return over ? LineRead::too_long : LineRead::line;
    }

  private:
    std::array<char, 64 * 1024> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace

// Returns when the input ends or a line is not UTF-8. Each answer is written before the next line
// is read, so while check_audio waits for a job, a cancel_audio sent after it is not seen.
void run_mcp_server() {
    McpServer server;
    LineReader input;
    std::string line;
    for (;;) {
        const LineRead read = input.next(line, kMaxMcpLine);
        if (read == LineRead::end) return;
        std::optional<std::string> answer;
        if (read == LineRead::too_long) {
            answer = McpServer::too_long_answer();
        } else {
            // The "\r" is dropped only after the length check, so it counts towards kMaxMcpLine.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!valid_utf8(line)) return;
            answer = server.handle_line(line);
        }
        // An answer that cannot be written is lost; the client may still be reading the next.
        if (answer) (void)platform::write_standard_output(*answer + '\n');
    }
}

}  // namespace quenlo::say
