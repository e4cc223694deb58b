#include "apps/studio/src/stores/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/fields.h"
#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// Past these a record counts as damaged: the largest document the reader accepts fits in both.
constexpr std::size_t kMaxMetaBytes = 16u << 20;
constexpr std::size_t kMaxTextBytes = 256u << 20;

// A folder without meta.json younger than this may be an add in progress.
constexpr std::chrono::seconds kIncompleteAge = std::chrono::minutes(10);

constexpr const char* kGone = "That document isn't in the library any more.";

constexpr Field<ChapterMeta> kChapterFields[] = {
    required_field<&ChapterMeta::title>("title"),
    required_field<&ChapterMeta::start>("start"),
    required_field<&ChapterMeta::start16>("start16"),
    required_field<&ChapterMeta::chars>("chars"),
};

Result<ChapterMeta> read_chapter(const Json& v) {
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected struct ChapterMeta", v.type_name()));
    return read_record(v, kChapterFields);
}

Status read_chapters(const Json& v, std::string_view, Doc& d) {
    return read_list(v, "invalid type for `chapters`: expected a list", read_chapter, d.chapters);
}

void write_chapters(JsonWriter& w, const Doc& d) {
    write_record_list(w, kChapterFields, d.chapters);
}

constexpr Field<Doc> kDocFields[] = {
    required_field<&Doc::id>("id"),
    required_field<&Doc::title>("title"),
    defaulted_field<&Doc::author>("author"),
    required_field<&Doc::source>("source"),
    defaulted_field<&Doc::source_size>("source_size"),
    defaulted_field<&Doc::source_modified>("source_modified"),
    required_field<&Doc::added>("added"),
    required_field<&Doc::opened>("opened"),
    required_field<&Doc::len16>("len16"),
    required_field<&Doc::chars>("chars"),
    {"chapters", Need::required, read_chapters, write_chapters},
    defaulted_field<&Doc::position>("position"),
    defaulted_field<&Doc::finished>("finished"),
};

std::uint64_t seconds_or_zero(std::chrono::system_clock::time_point t) { return unix_seconds(t); }

// The record goes first, in one step, so the document is no longer listed before any of its text
// goes: a crash at any moment leaves either a listed document with all its files or a folder
// without meta.json, which is never listed and is swept at a later start.
Status remove_doc_folder(const fs::path& dir) {
    std::error_code ec;
    fs::remove(dir / "meta.json", ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    return {};
}

}  // namespace

Result<Doc> read_doc_json(std::string_view text) {
    ASSIGN_OR_RETURN(auto v, parse_json(text));
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct Doc", v.type_name()));
    return read_record(v, kDocFields);
}

void write_doc(JsonWriter& w, const Doc& d) { write_record(w, kDocFields, d); }

std::string doc_pretty_json(const Doc& d) { return record_text(kDocFields, d, true); }

std::string doc_compact_json(const Doc& d) { return record_text(kDocFields, d, false); }

std::vector<ChapterMeta> chapter_metas(const std::vector<Chapter>& chapters,
                                       const std::vector<std::uint64_t>& starts,
                                       std::string_view text) {
    std::size_t n = std::min(chapters.size(), starts.size());
    std::vector<std::uint64_t> used(starts.begin(),
                                    starts.begin() + static_cast<std::ptrdiff_t>(n));
    auto units = utf16_offsets(text, used);
    std::vector<ChapterMeta> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t from =
            static_cast<std::size_t>(std::min<std::uint64_t>(starts[i], text.size()));
        std::size_t to =
            i + 1 < starts.size()
                ? static_cast<std::size_t>(std::min<std::uint64_t>(starts[i + 1], text.size()))
                : text.size();
        to = std::max(from, to);
        out.push_back(
            {chapters[i].title, starts[i], units[i], char_count(text.substr(from, to - from))});
    }
    return out;
}

Library::Library(fs::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {
    // Folders a crash left without meta.json are never listed or trimmed: remove them once they
    // are old enough not to be an add in progress.
    sweep_incomplete_records(dir_, "meta.json", kIncompleteAge);
}

Result<fs::path> Library::doc_dir(std::string_view id) const {
    if (!valid_id(id)) return fail("bad document id");
    return dir_ / std::string(id);
}

Result<Doc> Library::get(std::string_view id) const {
    ASSIGN_OR_RETURN(auto dir, doc_dir(id));
    ASSIGN_OR_RETURN(auto bytes, read_file(dir / "meta.json", kMaxMetaBytes), kGone);
    return read_doc_json(bytes);
}

Result<std::string> Library::text(std::string_view id) const {
    ASSIGN_OR_RETURN(auto dir, doc_dir(id));
    ASSIGN_OR_RETURN(auto bytes, read_file(dir / "text.txt", kMaxTextBytes), kGone);
    if (!valid_utf8(bytes)) return std::unexpected(Error("invalid UTF-8").context(kGone));
    return bytes;
}

std::vector<Doc> Library::list() const {
    auto out = read_records(dir_, "meta.json", kMaxMetaBytes, &read_doc_json);
    std::stable_sort(out.begin(), out.end(), [](const Doc& a, const Doc& b) {
        if (a.opened != b.opened) return a.opened > b.opened;
        return a.id > b.id;
    });
    return out;
}

Result<Doc> Library::add(const fs::path& path, const Book& book) const {
    std::string source = path.string();
    std::uint64_t size = 0, modified = 0;
    if (auto info = file_info(path)) {
        size = info->size;
        modified = info->modified > 0 ? static_cast<std::uint64_t>(info->modified) : 0;
    }
    for (auto& d : list()) {
        if (d.source != source || d.source_size != size || d.source_modified != modified) continue;
        d.opened = seconds_or_zero(clock_());
        RETURN_IF_ERROR(write_meta(d));
        return d;
    }

    BookText joined = join_chapters(book);
    auto now = clock_();
    if (now.time_since_epoch().count() < 0) return fail("the system clock is set before 1970");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    // Made exclusively: a document added in the same millisecond as another gets the next id.
    ASSIGN_OR_RETURN(auto made, create_record_dir(dir_, "d", [now] { return now; }));

    Doc d;
    d.id = made.id;
    d.title = book.title;
    d.author = book.author;
    d.source = std::move(source);
    d.source_size = size;
    d.source_modified = modified;
    // Dated by the instant the id names, which a clash may have moved past the clock's second.
    d.added = unix_seconds(made.time);
    d.opened = d.added;
    d.len16 = utf16_length(joined.text);
    d.chars = char_count(joined.text);
    d.chapters = chapter_metas(book.chapters, joined.starts, joined.text);
    // text.txt is complete before meta.json exists, so a listed document always has its text.
    RETURN_IF_ERROR(write_file(made.dir / "text.txt", joined.text));
    RETURN_IF_ERROR(write_meta(d));
    trim();
    return d;
}

Status Library::write_meta(const Doc& doc) const {
    ASSIGN_OR_RETURN(auto dir, doc_dir(doc.id));
    JsonWriter w(true);
    write_doc(w, doc);
    ASSIGN_OR_RETURN(auto text, w.finish());
    return write_atomic(dir / "meta.json", text);
}

Result<Doc> Library::touch(std::string_view id) const {
    ASSIGN_OR_RETURN(auto d, get(id));
    d.opened = seconds_or_zero(clock_());
    RETURN_IF_ERROR(write_meta(d));
    return d;
}

void Library::trim() const {
    auto docs = list();
    for (std::size_t i = kMaxDocuments; i < docs.size(); ++i) {
        auto dir = doc_dir(docs[i].id);
        if (!dir) continue;
        (void)remove_doc_folder(*dir);
    }
}

Status Library::remove(std::string_view id) const {
    ASSIGN_OR_RETURN(auto dir, doc_dir(id));
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::unexpected(errno_error(ENOENT));
    return remove_doc_folder(dir);
}

}  // namespace quenlo
