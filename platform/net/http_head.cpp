/*
 * Turns the text of a request head into an HttpHead and builds the bytes of an answer, without
 * touching a socket. The head reader parses with parse_head, builds its own answers with
 * answer_bytes and asks head_is_whole whether to linger before closing. Header names keep the case
 * they came in, because lookups ignore ASCII case.
 */
#include <fmt/format.h>

#include "platform/net/http_internal.h"

namespace quenlo::platform {

namespace {

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

namespace detail {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True only when the client has nothing more to send, so the connection can close without
// draining. Any length text but exactly "0", even "00", counts as a body and merely costs a
// linger.
bool head_is_whole(const HttpHead& head, std::string_view rest) {
    auto length = head.header("Content-Length");
    return rest.empty() && !head.header("Transfer-Encoding") && (!length || *length == "0");
}

// Expects the head without its closing blank line, so the last line has no CRLF. Headers are
// appended and a failure can leave `out` partly filled, so pass a fresh one.
Status parse_head(std::string_view head, HttpHead& out) {
    std::string_view rest = head;
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Rejects an empty method or target. For "GET /a HTTP/1.1" the spaces are at 3 and 6, which
    // makes the target two characters from 4.
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1)
        return fail("malformed request line");
    std::string_view version = line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) return fail("not HTTP/1.x");
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed header");
        out.headers.emplace_back(std::string(h.substr(0, colon)),
                                 std::string(trim_ows(h.substr(colon + 1))));
    }
    return {};
}

std::string answer_bytes(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool head_request) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http_reason(status));
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    // The length is that of the full body even for a HEAD request, which gets no body bytes.
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    if (!head_request) out.append(body);
    return out;
}

}  // namespace detail

std::string_view http_reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// The first of repeated headers wins. The view points into `headers` and lasts only while that
// entry does.
std::optional<std::string_view> HttpHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (detail::ascii_iequal(k, name)) return std::string_view(v);
    return std::nullopt;
}

}  // namespace quenlo::platform
