#include "apps/studio/src/documents/document_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/documents/ocr.h"
#include "apps/studio/src/state/i18n.h"
#include "base/json.h"
#include "base/utf.h"
#include "docread/lib.h"
#include "docread/pdf.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPictureKeys[] = {"png", "jpg",  "bmp",  "gif",
                                             "tif", "jpeg", "tiff", "webp"};

bool is_picture_key(std::string_view key) {
    for (std::string_view k : kPictureKeys)
        if (k == key) return true;
    return false;
}

bool blank(std::string_view text) { return trim(text).empty(); }

Error name_not_utf8(const fs::path& path) {
    return Error(fmt::format("Couldn't open {}: its name is not valid UTF-8.",
                             replace_invalid_utf8(path.string())));
}

std::string opened_doc_json(std::string_view name, std::string_view text, const Doc& doc) {
    JsonWriter w(false);
    w.begin_object().member("name", name).member("text", text).key("doc");
    write_doc(w, doc);
    w.end_object();
    return w.take();
}

std::string json_string(std::string_view text) {
    JsonWriter w(false);
    w.value(text);
    return w.take();
}

void emit_ocr_progress(const AppHandle& app, std::uint32_t page, std::uint32_t pages) {
    JsonWriter w(false);
    w.begin_object().member("page", page).member("pages", pages).end_object();
    app.events.emit("ocr-progress", w.text());
}

template <class T>
constexpr bool kIsResult = false;
template <class T>
constexpr bool kIsResult<Result<T>> = true;

// Runs the blocking work and gives its result; one that ends by an exception fails as the shell
// tells a failed task.
template <class Job>
auto run_blocking(Job job) -> decltype(job()) {
    static_assert(kIsResult<decltype(job())>, "the job returns a Result");
    try {
        return job();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("the task ended abnormally");
    }
}

}  // namespace

FileFilter document_filter() {
    return {"Documents and pictures",
            {"txt", "md", "markdown", "docx", "doc", "pdf", "epub", "png", "jpg", "jpeg", "bmp",
             "gif", "tif", "tiff", "webp"}};
}

Result<std::optional<fs::path>> dropped_document(const std::vector<fs::path>& files) {
    const FileFilter filter = document_filter();
    std::optional<fs::path> first;
    for (const fs::path& file : files) {
        if (!valid_utf8(file.native())) continue;
        if (std::ranges::find(filter.extensions, document_extension(file)) !=
            filter.extensions.end())
            return file;
        if (!first) first = file;
    }
    if (!first && !files.empty()) return std::unexpected(name_not_utf8(files.front()));
    return first;
}

std::string dropped_document_payload(const std::vector<fs::path>& files,
                                     const Translate& translate) {
    auto chosen = dropped_document(files);
    JsonWriter w(false);
    if (!chosen) {
        w.begin_object().key("error").raw(failure_record(chosen.error(), translate)).end_object();
        return w.take();
    }
    if (!*chosen) return {};
    w.value((*chosen)->native());
    return w.take();
}

Result<Book> load_document(const AppHandle& app, const fs::path& path,
                           const platform::PdfPagesOptions& pages, const TextPieces& pieces) {
    const std::string key = document_extension(path);
    const std::string stem = document_stem(path);
    if (is_picture_key(key)) {
        ASSIGN_OR_RETURN(auto text, ocr_image_file(path));
        if (blank(text)) return fail("There's no text in that picture.");
        return book_from_text(stem, text);
    }
    // A file that cannot be opened at all (gone, no access, a folder, a pipe) gets a sentence of
    // ours before the reader's and the system's words.
    RETURN_IF_ERROR(check_regular_file(path), "Couldn't open that file.");
    auto book = open_book(path, ReadLimits{}, pieces);
    if (key != "pdf" || book) return book;
    // A file refused for its size is not rendered page by page either, nor one the PDF library
    // cannot read at all (damaged, without pages, locked), nor one whose text the PDF reader could
    // not look for: its refusal says why.
    if (is_unreadable_pdf(book.error()) || !check_file_size(path) || !check_pdf_helper())
        return book;
    auto text = ocr_pdf_file(
        path,
        [&app](std::uint32_t page, std::uint32_t count) { emit_ocr_progress(app, page, count); },
        pages);
    if (text && !blank(*text)) return book_from_text(stem, *text);
    return book;
}

Result<std::pair<Doc, std::string>> open_document_job(const AppHandle& app, const fs::path& path,
                                                      const platform::PdfPagesOptions& pages,
                                                      const TextPieces& pieces) {
    // The library keeps the path as text; one that is not UTF-8 could never be read back.
    if (!valid_utf8(path.string())) return std::unexpected(name_not_utf8(path));
    ASSIGN_OR_RETURN(auto book, load_document(app, path, pages, pieces));
    ASSIGN_OR_RETURN(auto doc, app.state.library.add(path, book));
    ASSIGN_OR_RETURN(auto text, app.state.library.text(doc.id));
    return std::pair{std::move(doc), std::move(text)};
}

namespace {

// How many bytes `a` and `b` begin with alike, ending at a character's start in both.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const auto differ = std::ranges::mismatch(a, b);
    auto n = static_cast<std::size_t>(differ.in1 - a.begin());
    if (n < a.size() && n < b.size())
        while (n > 0 && (static_cast<unsigned char>(b[n]) & 0xC0) == 0x80) --n;
    return n;
}

// How far ahead in the pieces the next paragraph is looked for, and how many misses in a row end
// the looking (the pieces then forecast nothing more of the text).
constexpr std::size_t kResyncWindow = 8 << 10;
constexpr std::size_t kResyncProbe = 64;
constexpr int kMissesToGiveUp = 16;

}  // namespace

std::vector<TextPart> text_parts(std::string_view told, std::string_view text) {
    std::vector<TextPart> out;
    std::size_t i = 0, j = 0;
    int misses = 0;
    while (j < text.size()) {
        if (const std::size_t n = common_prefix(told.substr(i), text.substr(j)); n > 0) {
            out.push_back({i, i + n, {}});
            i += n;
            j += n;
            continue;
        }
        if (i >= told.size() || misses >= kMissesToGiveUp) {
            out.push_back({0, 0, text.substr(j)});
            break;
        }
        // The rest of this paragraph is the text's own; the next one is looked for close ahead.
        std::size_t end = text.find("\n\n", j);
        end = end == std::string_view::npos ? text.size() : end + 2;
        if (!out.empty() && out.back().told_begin == out.back().told_end)
            out.back().own =
                text.substr(j - out.back().own.size(), end - j + out.back().own.size());
        else
            out.push_back({0, 0, text.substr(j, end - j)});
        j = end;
        const std::string_view probe = text.substr(j, kResyncProbe);
        const std::size_t at = told.substr(i, kResyncWindow).find(probe);
        if (probe.empty() || at == std::string_view::npos) {
            ++misses;
        } else {
            i += at;
            misses = 0;
        }
    }
    return out;
}

CommandAnswer open_document(const AppHandle& app, const OpenDialog& dialog,
                            std::optional<std::string> path_arg,
                            const platform::PdfPagesOptions& pages,
                            std::optional<std::string> stream) {
    fs::path path;
    if (path_arg) {
        path = fs::path(*path_arg);
    } else {
        FileFilter filter = document_filter();
        filter.name = app.translate(filter.name);
        filter.title = app.translate("Open a document");
        filter.use = FileUse::document;
        auto picked = dialog(filter);
        if (!picked) return i18n::page_failure(picked.error(), app.translate);
        if (!*picked) return std::string("null");
        path = std::move(**picked);
    }
    const std::string name = replace_invalid_utf8(path.filename().string());
    // What the page has been sent ahead, in order.
    std::string told;
    std::uint64_t pieces = 0;
    TextPieces tell;
    if (stream)
        tell = [&](std::string_view piece) {
            told += piece;
            ++pieces;
            JsonWriter w(false);
            w.begin_object().member("stream", *stream).member("text", piece).end_object();
            app.events.emit(std::string(event::kDocumentText), w.take());
        };
    auto done = run_blocking([&] { return open_document_job(app, path, pages, tell); });
    if (!done) return i18n::page_failure(done.error(), app.translate);
    app.events.emit("library-changed", "null");
    if (!stream) return opened_doc_json(name, done->second, done->first);
    const std::string_view text = done->second;
    // The parts, with the pieces' places in UTF-16 units as the page counts; they only go on.
    JsonWriter w(false);
    w.begin_object().member("name", name).key("parts").begin_array();
    std::size_t byte = 0, unit = 0;
    const auto units = [&](std::size_t at) {
        unit += utf16_length(std::string_view(told).substr(byte, at - byte));
        byte = at;
        return static_cast<std::uint64_t>(unit);
    };
    for (const TextPart& part : text_parts(told, text)) {
        if (part.told_begin == part.told_end) {
            w.value(part.own);
            continue;
        }
        const std::uint64_t begin = units(part.told_begin);
        w.begin_array().value(begin).value(units(part.told_end)).end_array();
    }
    w.end_array().key("doc");
    write_doc(w, done->first);
    w.member("pieces", pieces).end_object();
    return w.take();
}

CommandAnswer library_open(const AppHandle& app, std::string_view id) {
    auto doc = app.state.library.touch(id);
    if (!doc) return i18n::page_failure(doc.error(), app.translate);
    auto text = app.state.library.text(id);
    if (!text) return i18n::page_failure(text.error(), app.translate);
    return opened_doc_json(doc->title, *text, *doc);
}

Result<std::string> ocr_clipboard_job(const ReadClipboardPicture& read_picture) {
    ASSIGN_OR_RETURN(auto picture, read_picture ? read_picture() : fail("no clipboard reader"),
                     "There's no picture on the clipboard.");
    ASSIGN_OR_RETURN(auto text, ocr_clipboard_image(picture.pixels, picture.width, picture.height));
    if (blank(text)) return fail("There's no text in that picture.");
    return text;
}

CommandAnswer ocr_clipboard(const AppHandle& app, const ReadClipboardPicture& read_picture) {
    auto done = run_blocking([&] { return ocr_clipboard_job(read_picture); });
    if (!done) return i18n::page_failure(done.error(), app.translate);
    return json_string(*done);
}

}  // namespace quenlo
