/*
 * Finds packaged files by path and unpacks them. `resolve` turns a request into a table path,
 * `find` looks for an exact match, and `decompress` unpacks it anew on each call, as nothing is
 * cached. `hashes` supplies the script hashes that go into a page's policy.
 */
#include "apps/studio/src/program/frontend.h"

#include <brotli/decode.h>

#include "platform/shell/asset_scope.h"

namespace quenlo::studio {

// The file table and script hashes are only viewed, so their arrays must outlive this object; the
// page hashes are owned.
PackagedFrontEnd::PackagedFrontEnd(std::span<const PackagedFile> files,
                                   std::span<const std::string_view> script_hashes,
                                   std::map<std::string, std::vector<std::string>> page_hashes)
    : files_(files), script_hashes_(script_hashes), page_hashes_(std::move(page_hashes)) {}

PackagedFrontEnd PackagedFrontEnd::packaged() {
    return PackagedFrontEnd(packaged_files(), packaged_script_hashes(),
                            {{"/badge.html", {}}, {"/index.html", {}}});
}

const PackagedFile* PackagedFrontEnd::find(std::string_view path) const {
    for (const auto& f : files_)
        if (f.path == path) return &f;
    return nullptr;
}

namespace {

std::optional<std::string> decompress(std::span<const unsigned char> packed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const uint8_t* next_in = packed.data();
    size_t avail_in = packed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // A guess at the unpacked size, at least 4096 bytes: 10000 packed bytes give steps of 40000,
    // and 500 give 4096.
    std::size_t chunk = std::max<std::size_t>(packed.size() * 4, 4096);
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t start = out.size();
        out.resize(start + chunk);
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + start);
        size_t avail_out = chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        // Cuts off the unused tail, so the next round appends right after the last byte written.
        out.resize(out.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Input that ends too early leaves the loop asking for more input and fails here; so do bytes
    // left over after the stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> PackagedFrontEnd::get(std::string_view path) const {
    const PackagedFile* f = find(path);
    if (!f) return std::nullopt;
    return decompress(f->brotli);
}

std::vector<std::string> PackagedFrontEnd::hashes(std::string_view page) const {
    std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
    if (auto it = page_hashes_.find(std::string(page)); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::optional<PackagedFrontEnd::Found> PackagedFrontEnd::resolve(
    std::string_view request_path) const {
    // Removed before decoding, so an encoded slash at the end is kept. "/docs/" becomes "docs",
    // then "/docs", "/docs.html" and "/docs/index.html" are tried in turn.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = shell::percent_decode(request_path).value_or(std::string(request_path));
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const PackagedFile* f = nullptr;
    for (const auto& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                  std::string("/index.html")}) {
        if ((f = find(candidate))) break;
    }
    // Reached only when the table has no "/index.html", since that is the last candidate for every
    // request.
    if (!f) return std::nullopt;
    auto bytes = decompress(f->brotli);
    if (!bytes) return std::nullopt;
    return Found{std::string(f->path), std::move(*bytes)};
}

}  // namespace quenlo::studio
