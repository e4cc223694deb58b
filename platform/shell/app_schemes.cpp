// The quenlo: scheme serves the packaged front end through the resolver; the asset: scheme serves
// the files the asset scope allows, with byte ranges for media elements.
#include <fmt/format.h>

#include <algorithm>

#include "platform/shell/app_state.h"

namespace quenlo::shell {
namespace {

// Answers WebKit's requests for the two custom schemes. Both handlers get the shell's State as
// their data, check the address prefix, find the content and end the request through finish or
// finish_error. Front-end files come from the resolver as bytes in memory, while asset files are
// opened on disk and streamed, apart from ranges that stop short of the end, which are read into
// memory first. Each path must end its request exactly once and release the streams it holds; the
// response headers pass to finish.
constexpr std::string_view kAssetPrefix = "asset://localhost/";
// The most bytes one bounded range request is answered with from memory.
constexpr std::uint64_t kMaxRangeInMemory = 8u << 20;

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    // The request does not take over the error, so it is freed here after the call.
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GInputStream* stream_of(std::string bytes) {
    // The string moves to the heap and the GBytes points straight into it, which spares a copy.
    // The free function deletes it once the last reference to the bytes is gone, which may be long
    // after this returns. The caller owns the returned stream.
    auto* held = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
}

// Takes over the headers but only borrows the stream: the response holds its own reference, and
// the caller still has to release the one it has.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const std::string& mime, SoupMessageHeaders* headers) {
    // Set headers replace the response's own, so they carry the type and length too.
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), kAppPrefix))
        return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing resolver and a resolver that finds nothing both end as "no such file"; a request
    // without a path asks for "/".
    auto found = s->config.resolver ? s->config.resolver(path ? path : "/") : std::nullopt;
    if (!found) return finish_error(request, G_IO_ERROR_NOT_FOUND, "no such file");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!found->content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    found->content_security_policy.c_str());
    // Read before the next line moves the bytes out, after which their size is no longer known.
    auto length = static_cast<gint64>(found->bytes.size());
    GInputStream* stream = stream_of(std::move(found->bytes));
    finish(request, stream, length, 200, found->mime, headers);
    g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<App::State*>(data);
    if (!starts_with(webkit_uri_scheme_request_get_uri(request), kAssetPrefix))
        return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    const char* url_path = webkit_uri_scheme_request_get_path(request);
    auto path = asset_path(url_path ? url_path : "");
    // A path that can't be decoded and one outside the scope get the same answer, before the file
    // is touched.
    if (!path || !s->assets.allowed(*path))
        return finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");

    GFile* file = g_file_new_for_path(path->c_str());
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (!in) {
        std::string text = error ? error->message : "cannot read";
        g_clear_error(&error);
        return finish_error(request, G_IO_ERROR_NOT_FOUND, text);
    }
    GFileInfo* info =
        g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr);
    // A failed query counts as size 0, and a range is then judged against that.
    std::uint64_t size = info ? static_cast<std::uint64_t>(g_file_info_get_size(info)) : 0;
    if (info) g_object_unref(info);

    std::string mime = mime_type(path->string());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    // Our pages read assets with fetch as well as through media elements.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin.data());
    if (!range_header) {
        // Without a Range header the open file itself is the body, so its content is not loaded
        // here whatever its size.
        finish(request, G_INPUT_STREAM(in), static_cast<gint64>(size), 200, mime, headers);
        g_object_unref(in);
        return;
    }
    auto range = parse_range(range_header, size);
    if (!range) {
        // The 416 answer has no body, but tells the client the real size so that it can ask again
        // within it.
        soup_message_headers_append(headers, "Content-Range",
                                    fmt::format("bytes */{}", size).c_str());
        GInputStream* empty = stream_of({});
        finish(request, empty, 0, 416, mime, headers);
        g_object_unref(empty);
        g_object_unref(in);
        return;
    }
    if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(range->first), G_SEEK_SET, nullptr,
                         &error)) {
        std::string text = error ? error->message : "cannot seek";
        g_clear_error(&error);
        g_object_unref(in);
        // This path never reaches finish, which would take the headers, so they are released here.
        soup_message_headers_unref(headers);
        return finish_error(request, G_IO_ERROR_FAILED, text);
    }
    // A second reference, so that body and in are each released once at the end, whether body
    // stays the file or is replaced by a memory stream.
    GInputStream* body = G_INPUT_STREAM(g_object_ref(in));
    // A range that reaches the last byte streams from the file after the seek, without a cap.
    // Otherwise the end is cut to 8 MiB: bytes 0-9999999 of a 20,000,000-byte file are answered as
    // 0-8388607, and the client asks again for the rest.
    if (range->last + 1 < size) {
        // A range short of the end: read it (at most kMaxRangeInMemory) so the stream ends there.
        range->last = std::min(range->last, range->first + kMaxRangeInMemory - 1);
        std::string bytes(range->length(), '\0');
        gsize got = 0;
        if (!g_input_stream_read_all(body, bytes.data(), bytes.size(), &got, nullptr, &error)) {
            g_clear_error(&error);
            got = 0;
        }
        bytes.resize(got);
        // After a short read the end moves back to the last byte got, so Content-Range and the
        // length below agree with the body.
        if (got > 0) range->last = range->first + got - 1;
        g_object_unref(body);
        body = stream_of(std::move(bytes));
    }
    soup_message_headers_append(
        headers, "Content-Range",
        fmt::format("bytes {}-{}/{}", range->first, range->last, size).c_str());
    finish(request, body, static_cast<gint64>(range->length()), 206, mime, headers);
    g_object_unref(body);
    g_object_unref(in);
}

}  // namespace quenlo::shell
