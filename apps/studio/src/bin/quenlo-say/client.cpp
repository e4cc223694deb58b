#include "apps/studio/src/bin/quenlo-say/client.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "apps/studio/src/bin/quenlo-say/console_texts.h"
#include "base/data_dir.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/process_tree.h"
#include "platform/system/tcp_client.h"
#include "platform/system/threads.h"

namespace quenlo::say {
namespace {

using namespace std::chrono_literals;

// The service's answers are small JSON texts (a job record, the voice list); anything longer is
// not the service.
constexpr std::size_t kMaxAnswerBytes = 4 << 20;
// The whole of one request, connection to last byte, beside the limit on each read.
constexpr auto kRequestDeadline = 30s;

std::optional<ServiceOverride> g_override;
std::vector<std::string> g_words;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

struct Address {
    std::uint16_t port = 0;
    std::string key;
};

// Whether the text holds a control character (U+0000 to U+001F, U+007F to U+009F). A key with
// one would end the request's head early (a CR or LF) or be cut by the service.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_char(text, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

Result<Address> find_address() {
    if (g_override) {
        if (has_control_character(g_override->key))
            return fail(console_text(
                "The service key given to quenlo-say holds a control character, which no key of "
                "Tallowby has."));
        return Address{g_override->port, g_override->key};
    }
    ASSIGN_OR_RETURN(auto dir, companion_data_dir());
    const auto file = dir / "agent.json";
    auto text = read_file(file, 1 << 20);
    if (text && !valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    if (!text)
        return fail(fmt::format(
            fmt::runtime(
                console_text("Tallowby isn't set up on this computer (couldn't read {}: {}).")),
            file.string(), text.error().message()));
    auto damaged = [&](std::string_view what) {
        return fail(fmt::format(fmt::runtime(console_text("agent.json is damaged ({}: {}).")),
                                file.string(), what));
    };
    auto json = parse_json(*text);
    if (!json) return damaged(json.error().chain());
    if (!json->is_object()) return damaged("it isn't a JSON object");
    const Json* port = nullptr;
    const Json* key = nullptr;
    // The first of a member given twice counts.
    for (const auto& [name, value] : json->items()) {
        if (name == "port" && !port) port = &value;
        if (name == "key" && !key) key = &value;
    }
    if (!port) return damaged("it has no \"port\"");
    std::optional<std::uint16_t> port_value;
    if (port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535)
        port_value = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    else if (port->is_number_integer() && !port->is_number_unsigned() &&
             port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535)
        port_value = static_cast<std::uint16_t>(port->get<std::int64_t>());
    if (!port_value) return damaged("\"port\" isn't a whole number from 0 to 65535");
    if (!key) return damaged("it has no \"key\"");
    if (!key->is_string()) return damaged("\"key\" isn't a string");
    if (has_control_character(key->get_ref<const std::string&>()))
        return damaged("\"key\" holds a control character");
    return Address{*port_value, key->get<std::string>()};
}

std::string mode_word(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (w.starts_with("--") && w != "--key" && w != "--port") return w;
    return "say";
}

}  // namespace

void set_service_override(ServiceOverride address) { g_override = std::move(address); }

void set_process_words(std::vector<std::string> words) { g_words = std::move(words); }

Result<std::filesystem::path> companion_data_dir() {
    if (auto d = data_dir(DataDirEnv::from_process())) return *d;
    if (auto appdata = env("APPDATA")) return std::filesystem::path(*appdata) / kAppIdentifier;
    if (auto profile = env("USERPROFILE"))
        return std::filesystem::path(*profile) / "AppData" / "Roaming" / kAppIdentifier;
    return fail(
        console_text("Tallowby isn't set up on this computer (couldn't find the AppData folder)."));
}

Answer read_http_answer(std::string_view text) {
    // The status is the second piece of the answer split at runs of white space.
    std::optional<std::uint16_t> status;
    std::size_t i = text.find_first_not_of(" \t\r\n\f\v");
    if (i != std::string_view::npos) {
        i = text.find_first_of(" \t\r\n\f\v", i);
        if (i != std::string_view::npos) i = text.find_first_not_of(" \t\r\n\f\v", i);
    }
    if (i != std::string_view::npos) {
        const auto end = std::min(text.find_first_of(" \t\r\n\f\v", i), text.size());
        std::uint16_t value = 0;
        const auto [p, ec] = std::from_chars(text.data() + i, text.data() + end, value);
        if (ec == std::errc() && p == text.data() + end) status = value;
    }
    Json body = nullptr;
    std::optional<std::string> unreadable = "the answer has no body";
    if (const auto head_end = text.find("\r\n\r\n"); head_end != std::string_view::npos) {
        std::string_view rest = text.substr(head_end + 4);
        rest = rest.substr(0, rest.find("\r\n\r\n"));
        if (auto parsed = parse_json(rest)) {
            body = std::move(*parsed);
            unreadable.reset();
        } else {
            unreadable = fmt::format("the answer is not JSON: {}", parsed.error().chain());
        }
    }
    // Every answer of the service carries a JSON body; a success without one came from
    // something else.
    if (status == 200) {
        if (unreadable) return fail(*unreadable);
        return body;
    }
    if (body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string())
                return fail(message->get<std::string>());
        }
    }
    return fail(console_text("Tallowby refused the request."));
}

namespace {

// A connection to the service, its far end checked, and the address it was made to.
struct Service {
    Address address;
    std::string host;
    platform::TcpClient connection;
    std::chrono::steady_clock::time_point deadline;
};

std::string not_running(const std::string& host, std::string_view why) {
    return fmt::format(
        fmt::runtime(console_text("Tallowby isn't running. Start it and try again. ({}: {})")),
        host, why);
}

Result<Service> open_service() {
    ASSIGN_OR_RETURN(auto address, find_address());
    std::string host = fmt::format("127.0.0.1:{}", address.port);
    const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    auto connection = platform::TcpClient::connect_loopback(address.port, 2s);
    if (!connection) return fail(not_running(host, connection.error().chain()));
    // The key goes only to a socket of our own user, and the check is of this connection's far
    // end: another user may hold the port while the program is closed, accept and hand the
    // connection on, or listen beside the program on the IPv6 any address.
    if (!connection->peer_is_ours())
        return fail(not_running(host, console_text("the port is held by another user")));
    return Service{std::move(address), std::move(host), std::move(*connection), deadline};
}

Answer request_over(Service& service, std::string_view method, std::string_view path,
                    const std::string& payload) {
    auto& connection = service.connection;
    (void)connection.set_read_timeout(10s);
    connection.set_deadline(service.deadline);
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        method, path, service.host, service.address.key, payload.size(), payload);
    if (auto s = connection.write_all(request); !s) return fail(s.error().chain());
    auto answer = connection.read_to_end(kMaxAnswerBytes);
    if (!answer) return fail(answer.error().chain());
    if (!valid_utf8(*answer)) return fail("stream did not contain valid UTF-8");
    return read_http_answer(*answer);
}

}  // namespace

Status find_service() {
    RETURN_IF_ERROR(open_service());
    return {};
}

std::string too_long_text() {
    return fmt::format(
        fmt::runtime(console_text("The text is too long for Tallowby: it takes at most {} bytes.")),
        kTextLimit);
}

Answer agent_request(std::string_view method, std::string_view path, const Json& body) {
    const std::string payload = write_json(body, false);
    // The service refuses a larger body unread; say so without sending it. A single text within
    // kTextLimit gets here only when escaping its quotes, backslashes and control characters
    // made it longer; a script may hold many texts.
    if (payload.size() > kServiceBodyLimit)
        return fail(console_text(
            "The request is too long for Tallowby: its text, written out with quotes, backslashes "
            "and control characters escaped, comes to more than the 1 MiB it takes."));
    ASSIGN_OR_RETURN(auto service, open_service());
    return request_over(service, method, path, payload);
}

namespace {

// How many ids of the caller's process chain a request carries, and the most text they add to
// the body beyond an empty list: ten digits each and the commas between them.
constexpr std::size_t kChainLength = 16;
constexpr std::size_t kMostChainBytes = kChainLength * 10 + (kChainLength - 1);

Json process_chain_ids() {
    Json pids = Json::array();
    const auto self = static_cast<std::uint32_t>(platform::process_id());
    for (const auto pid : platform::process_chain(self, kChainLength)) pids.push_back(pid);
    return pids;
}

// POST /v1/speak with `body`, whose "pids" is filled in here. The chain is read from /proc only
// once the service is found, so that a hook with the program closed ends without reading it. A
// body that the chain could carry past the service's limit gets its chain first, as any request
// does, so that it is refused unsent whether or not the service runs.
Answer speak_request(Json body) {
    const std::size_t bare = write_json(body, false).size();
    if (bare + kMostChainBytes > kServiceBodyLimit) {
        body["pids"] = process_chain_ids();
        return agent_request("POST", "/v1/speak", body);
    }
    ASSIGN_OR_RETURN(auto service, open_service());
    body["pids"] = process_chain_ids();
    return request_over(service, "POST", "/v1/speak", write_json(body, false));
}

}  // namespace

Answer speak_via_app(std::string_view text, std::string_view style, std::string_view source) {
    if (trim(text).empty()) return Json{{"spoken", false}};
    if (text.size() > kTextLimit) {
        append_log(too_long_text());
        return fail(too_long_text());
    }
    Json body = Json::object();
    body["text"] = std::string(text);
    body["style"] = std::string(style);
    body["source"] = std::string(source);
    body["pids"] = Json::array();
    auto answer = speak_request(std::move(body));
    if (!answer) append_log(answer.error().message());
    return answer;
}

std::string log_line(std::int64_t unix_seconds, const std::vector<std::string>& words,
                     std::string_view message) {
    std::string names;
    for (const char* name : {"QUENLO_DATA", "APPDATA", "USERPROFILE"}) {
        if (!std::getenv(name)) continue;
        if (!names.empty()) names += ", ";
        names += fmt::format("\"{}\"", name);
    }
    return fmt::format("{} {} vars=[{}]: {}\n", unix_seconds, mode_word(words), names, message);
}

void append_log(std::string_view message) {
    auto exe = platform::current_executable();
    if (!exe) return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const std::string line = log_line(seconds, g_words, message);
    const auto file = exe->parent_path() / "quenlo-say.log";
    std::FILE* f = std::fopen(file.c_str(), "a");
    if (!f) return;
    // One buffer for the whole line, so it reaches the file in a single write.
    std::setvbuf(f, nullptr, _IOFBF, line.size() + 1);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

}  // namespace quenlo::say
