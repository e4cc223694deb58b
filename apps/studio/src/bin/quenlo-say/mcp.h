// The MCP server on standard input and output (JSON-RPC 2.0, one message a line) and its seven
// tools, each answered through the local speech service.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quenlo::say {

// The definitions of create_audio, narrate_script, check_audio, cancel_audio and list_voices.
Json audio_tool_definitions();
// All seven, speak and stop_speaking first.
Json tool_definitions();

// The label a client's name gives the requests that carry a "source".
std::string client_label_for(std::string_view client_name);

// One tool call: the answer text and whether it failed.
struct ToolResult {
    std::string text;
    bool is_error = false;
};
ToolResult call_tool(std::string_view name, const Json& arguments, std::string_view client_label);

// The longest message line the server reads; a longer one is skipped to its end and answered
// with an error.
inline constexpr std::size_t kMaxMcpLine = 4u << 20;

// The server's state between messages.
class McpServer {
  public:
    // The answer line (without its line end) for one input line, or none for a line that gets
    // no answer.
    std::optional<std::string> handle_line(std::string_view line);
    // The answer to a line longer than `kMaxMcpLine`, whose id cannot be known: a JSON-RPC parse
    // error with a null id.
    static std::string too_long_answer();
    const std::string& client_label() const { return client_label_; }

  private:
    Json answer(const Json& request);
    std::string client_label_ = "AI agent";
};

// Serves standard input and output until the input ends or cannot be read.
void run_mcp_server();

}  // namespace quenlo::say
