// The MCP server's line handler, as the companion runs it: the input is the client's lines, each
// handled in turn by one server, with the tools' requests going to a stand-in for the local
// speech service on a loopback port of this process. Every answer is one line of JSON: a
// JSON-RPC 2.0 object with the request's id and either a result or an error. The input as a
// whole is also read as the service's raw HTTP answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/studio/src/bin/quenlo-say/client.h"
#include "apps/studio/src/bin/quenlo-say/mcp.h"
#include "base/json.h"
#include "base/utf.h"
#include "platform/net/http_server.h"
#include "base/fuzz/check.h"

namespace {

using quenlo::Json;
using quenlo::fuzz::require;

// The service's answers: a spoken text, a stop, an audio job that is done at once, the voices.
std::string service_answer(const quenlo::platform::HttpRequest& request) {
    const std::string& path = request.target();
    if (path == "/v1/speak") return R"({"spoken":true})";
    if (path == "/v1/stop") return R"({"stopped":true})";
    if (path == "/v1/voices") return R"({"voices":[{"id":"v1","name":"Ann"}]})";
    if (path == "/v1/audio/files") return R"({"id":"job-1","state":"waiting"})";
    if (path.ends_with("/cancel")) return R"({"state":"cancelled"})";
    return R"({"id":"job-1","state":"done","files":[{"path":"/tmp/a.m4a","seconds":1.5}]})";
}

std::shared_ptr<quenlo::platform::HttpServer> the_service;  // lives as long as the process

void start_service() {
    auto server = quenlo::platform::HttpServer::bind_local(0);
    require(server.has_value(), "the stand-in service binds a port");
    auto handle = [](quenlo::platform::HttpRequest& request) {
        (void)request.read_body(1 << 20);
        (void)request.respond(200, {{"Content-Type", "application/json"}}, service_answer(request));
    };
    require(quenlo::platform::HttpServer::serve(*server, handle).has_value(),
            "the stand-in service starts");
    quenlo::say::set_service_override({(*server)->port(), "qn-fuzz-key-0123456789abcdef"});
    the_service = std::move(*server);
}

void check_answer(std::string_view line, const std::optional<std::string>& answer) {
    auto request = quenlo::parse_json(line);
    const bool wanted = request && request->is_object() && request->contains("id");
    require(answer.has_value() == wanted, "exactly the requests with an id are answered");
    if (!answer) return;
    require(answer->find('\n') == std::string::npos, "an answer is one line");
    auto out = quenlo::parse_json(*answer);
    require(out.has_value() && out->is_object(), "an answer is a JSON object");
    require(out->value("jsonrpc", Json()) == Json("2.0"), "an answer is JSON-RPC 2.0");
    require(out->contains("id") && (*out)["id"] == *request->find("id"),
            "an answer carries the request's id");
    require(out->contains("result") != out->contains("error"), "a result or an error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool started = (start_service(), true);
    (void)started;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto answer = quenlo::say::read_http_answer(input)) {
        require(input.find("\r\n\r\n") != std::string_view::npos, "a body follows a head");
    }

    // As the server reads its standard input: lines at LF, a CR before it dropped; input that
    // is not UTF-8 ends the server.
    quenlo::say::McpServer server;
    for (std::size_t start = 0; start < input.size();) {
        const auto newline = input.find('\n', start);
        const auto end = newline == std::string_view::npos ? input.size() : newline;
        std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!quenlo::valid_utf8(line)) break;
        check_answer(line, server.handle_line(line));
    }
    return 0;
}
