// The companion's client of the local speech service: one HTTP/1.1 request per call on a fresh
// loopback connection, the spoken-text request with the caller's process chain, and the log of
// failed requests beside the executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenlo::say {

// The answer's JSON body, or the failure, whose message is one text for a person.
using Answer = Result<Json>;

// Port and key from the command line or the environment; while set, agent.json is not read.
struct ServiceOverride {
    std::uint16_t port = 0;
    std::string key;
};
void set_service_override(ServiceOverride address);

// The process's own words after its executable path; the log line's mode word comes from them.
void set_process_words(std::vector<std::string> words);

// The data folder holding agent.json: QUENLO_DATA, else the per-user data folder of the desktop
// program, else APPDATA's or USERPROFILE's roaming folder.
Result<std::filesystem::path> companion_data_dir();

// The most body bytes the service reads from one request; it refuses a longer body unread.
inline constexpr std::size_t kServiceBodyLimit = 1'048'576;

// The longest text, in bytes of UTF-8, that the companion sends: the body's limit less room for
// the request's other members (style, source and a full process chain).
inline constexpr std::size_t kTextLimit = kServiceBodyLimit - 1024;

// The failure text for a text longer than kTextLimit; it names that limit.
std::string too_long_text();

// Finds the service as a request does (address, connection, the check of its far end) and
// closes the connection unused: the failure text a request would give, or nothing.
Status find_service();

// One request: "GET" or "POST", a path such as "/v1/speak", a body (null for a GET). One attempt,
// a 2 s connect limit, a 10 s limit on each read, 30 s for the whole request and 4 MiB for the
// answer. The key is sent only when the connection's far end is a socket of this user; any other
// counts as no service. A body longer than the service takes fails unsent.
Answer agent_request(std::string_view method, std::string_view path, const Json& body);

// POST /v1/speak with the text, style, source and process chain; {"spoken": false} for a blank
// text without a request. A text longer than kTextLimit fails with `too_long_text` unsent. A
// failure is logged before it is returned.
Answer speak_via_app(std::string_view text, std::string_view style, std::string_view source);

// Appends "<seconds> <mode word> vars=[...]: <message>" to quenlo-say.log beside the executable.
// Never fails: a folder that cannot be written loses the line.
void append_log(std::string_view message);

// The log line for a message at a time (exposed for tests).
std::string log_line(std::int64_t unix_seconds, const std::vector<std::string>& words,
                     std::string_view message);

// The status and body of a raw HTTP answer; a status other than 200, or a 200 without a JSON
// body, is a failure text.
Answer read_http_answer(std::string_view text);

}  // namespace quenlo::say
