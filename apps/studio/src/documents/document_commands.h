// The commands that bring text in from outside: `open_document` reads a document or a picture
// into the reading library, `library_open` hands back a stored document, `ocr_clipboard`
// recognises the picture on the clipboard. No state between calls; calls may run at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/stores/library.h"
#include "docread/book.h"
#include "docread/lib.h"
#include "platform/ocr/pdf_pages.h"

namespace quenlo {

// The open dialog's one filter: its (untranslated) name and extensions, in order.
FileFilter document_filter();

// Of the files of one drop on the window, the one to open: the first whose extension the open
// dialog's filter lists, else the first (its refusal says what can be opened). Names that are not
// UTF-8 are passed over: the page hands the path back as text. When only such names were dropped,
// the refusal `open_document` gives for the first; nothing for an empty drop.
Result<std::optional<std::filesystem::path>> dropped_document(
    const std::vector<std::filesystem::path>& files);
// The "document-dropped" payload of a drop: the chosen path as a JSON string, or {"error": text}
// with the refusal translated, for the page to show as it shows a refused `open_document`; empty
// when there is nothing to say.
std::string dropped_document_payload(const std::vector<std::filesystem::path>& files,
                                     const Translate& translate);

// How a file becomes a book: a picture (by its lower-cased extension) through recognition, any
// other file through `open_book`; a PDF that `open_book` refuses has its pages recognised, with
// "ocr-progress" {"page","pages"} before each, unless it was refused for its size or the PDF
// library cannot read it at all (damaged, without pages, locked) or its reader cannot be started.
// A document that cannot be opened at all fails with "Couldn't open that file." over the reader's
// "can't open {}".
// `pieces` is told the forecast of a PDF's text while its pages are read (see TextPieces).
Result<Book> load_document(const AppHandle& app, const std::filesystem::path& path,
                           const platform::PdfPagesOptions& pages = {},
                           const TextPieces& pieces = {});

// The document loaded and stored in the library: its `Doc` and stored text.
Result<std::pair<Doc, std::string>> open_document_job(const AppHandle& app,
                                                      const std::filesystem::path& path,
                                                      const platform::PdfPagesOptions& pages = {},
                                                      const TextPieces& pieces = {});

// `OpenedDoc` {"name","text","doc"} as compact JSON; "null" when the user cancels the dialog
// (`path` absent; the dialog is asked for `FileUse::document`). On success "library-changed" is
// emitted. Errors: the whole chain, translated.
// With a `stream` name the text comes ahead in pieces while a PDF is read: each piece is emitted
// as "document-text" {"stream","text"}, and the answer is {"name","parts","doc","pieces"}: the
// stored text as "parts" (see text_parts), each a text of its own or [begin, end], a stretch of
// the pieces' text in UTF-16 units, and how many pieces were emitted. A failed open answers its
// error as without a stream: none of the pieces is the document's text then.
CommandAnswer open_document(const AppHandle& app, const OpenDialog& dialog,
                            std::optional<std::string> path,
                            const platform::PdfPagesOptions& pages = {},
                            std::optional<std::string> stream = std::nullopt);

// `text` told as parts that follow one another: stretches [told_begin, told_end) of `told`, the
// forecast text, where the two agree, and the text's own words elsewhere (`own`, when the stretch
// is empty). Where they part, the rest of the text's paragraph is its own, and `told` is taken up
// again where the next paragraph's opening is found a little ahead in it. Both UTF-8; the parts
// begin and end at characters' starts.
struct TextPart {
    std::size_t told_begin = 0, told_end = 0;
    std::string_view own;
};
std::vector<TextPart> text_parts(std::string_view told, std::string_view text);

// `OpenedDoc` of a stored document, its `opened` time renewed. Errors: the outermost message.
CommandAnswer library_open(const AppHandle& app, std::string_view id);

// The recognised text of the clipboard's picture, as a JSON string, not trimmed.
Result<std::string> ocr_clipboard_job(const ReadClipboardPicture& read_picture);
CommandAnswer ocr_clipboard(const AppHandle& app, const ReadClipboardPicture& read_picture);

}  // namespace quenlo
