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
                           const platform::PdfPagesOptions& pages) {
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
    auto book = open_book(path);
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
                                                      const platform::PdfPagesOptions& pages) {
    // The library keeps the path as text; one that is not UTF-8 could never be read back.
    if (!valid_utf8(path.string())) return std::unexpected(name_not_utf8(path));
    ASSIGN_OR_RETURN(auto book, load_document(app, path, pages));
    ASSIGN_OR_RETURN(auto doc, app.state.library.add(path, book));
    ASSIGN_OR_RETURN(auto text, app.state.library.text(doc.id));
    return std::pair{std::move(doc), std::move(text)};
}

CommandAnswer open_document(const AppHandle& app, const OpenDialog& dialog,
                            std::optional<std::string> path_arg,
                            const platform::PdfPagesOptions& pages) {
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
    auto done = run_blocking([&] { return open_document_job(app, path, pages); });
    if (!done) return i18n::page_failure(done.error(), app.translate);
    app.events.emit("library-changed", "null");
    return opened_doc_json(name, done->second, done->first);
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
