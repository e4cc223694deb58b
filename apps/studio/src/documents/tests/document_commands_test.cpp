#include "apps/studio/src/documents/document_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "apps/studio/src/documents/tests/ocr_fixtures.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "base/json.h"
#include "base/utf.h"
#include "docread/tests/book_fixtures.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

// Gives each test its own app, sink and folder of files. The tests count documents and events from
// zero, so they rely on the library starting out empty.
class DocumentCommands : public testing::Test {
  protected:
    void SetUp() override {
        // Messages are compared word for word, so the language must not come from the machine's
        // locale. LANGUAGE is cleared with the rest and then set.
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
        ::setenv("LANGUAGE", "en", 1);
        files_ = app_.root() / "files";
        fs::create_directories(files_);
    }
    AppHandle handle() { return AppHandle{app_.state(), sink_, mark, {}}; }
    // Opens a path the way the page does when it already has one; asking for a dialog on this
    // route is a test failure.
    CommandAnswer open(const fs::path& path) {
        return open_document(handle(), no_dialog, path.string());
    }
    static Result<std::optional<fs::path>> no_dialog(const FileFilter&) {
        // Records the failure without throwing and then answers like a cancelled dialog, so the
        // command under test still returns normally.
        ADD_FAILURE() << "no dialog expected";
        return std::optional<fs::path>();
    }
    // Payloads of the events with one name, in the order they were sent, as JSON text. They pile
    // up over the whole test, so a test that opens several files has to compare against an earlier
    // count.
    std::vector<std::string> events(std::string_view name) {
        std::vector<std::string> out;
        for (auto& [event, payload] : sink_.events())
            if (event == name) out.push_back(payload);
        return out;
    }

    TestApp app_{"documents"};
    RecordingSink sink_;
    fs::path files_;
};

TEST_F(DocumentCommands, OpensADocumentIntoTheLibrary) {
    std::ofstream(files_ / "notes.md") << "# Notes\n\nFirst paragraph of the notes.\n";
    auto answer = open(files_ / "notes.md");
    ASSERT_TRUE(answer) << answer.error().chain();
    auto json = parse_json(*answer);
    ASSERT_TRUE(json);
    std::vector<std::string> keys;
    for (auto& [k, v] : json->items()) keys.push_back(k);
    // Compared as a list, so the order of the keys matters as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "text", "doc"}));
    EXPECT_EQ((*json)["name"], "notes.md");
    auto docs = app_.state().library.list();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ((*json)["doc"]["id"], docs[0].id);
    EXPECT_EQ((*json)["text"], *app_.state().library.text(docs[0].id));
    EXPECT_NE((*json)["text"].get<std::string>().find("First paragraph"), std::string::npos);
    EXPECT_EQ(events("library-changed"), std::vector<std::string>{"null"});

    // Opening the same file again finds the record already there: the id stays the same and the
    // library still holds one document.
    auto again = open(files_ / "notes.md");
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ((*parse_json(*again))["doc"]["id"], docs[0].id);
    EXPECT_EQ(app_.state().library.list().size(), 1u);
}

TEST_F(DocumentCommands, PicturesAreRecognised) {
    // The extension is in capitals on purpose: it must still be taken for a picture, and the title
    // is the file name without it.
    ASSERT_TRUE(
        testing_fixtures::render_text_picture(files_ / "Scan.PNG", "A page scanned from a book."));
    auto book = load_document(handle(), files_ / "Scan.PNG");
    ASSERT_TRUE(book) << book.error().chain();
    EXPECT_EQ(book->title, "Scan");
    auto answer = open(files_ / "Scan.PNG");
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ((*parse_json(*answer))["doc"]["title"], "Scan");

    // A picture without text adds nothing.
    ASSERT_TRUE(testing_fixtures::render_text_picture(files_ / "blank.png", ""));
    auto blank = open(files_ / "blank.png");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().chain(), mark("There's no text in that picture."));
    // The one document and the one event come from Scan.PNG above; the blank picture was neither
    // stored nor announced.
    EXPECT_EQ(app_.state().library.list().size(), 1u);
    EXPECT_EQ(events("library-changed").size(), 1u);
}

TEST_F(DocumentCommands, PdfsWithAndWithoutText) {
    testing_fixtures::write_scanned_pdf(files_ / "scan.pdf",
                                        {"Page one of the scan.", "Page two.", "Page three."});
    testing_fixtures::write_pdf(files_ / "text.pdf", {{"A PDF with a real text layer."}});

    auto text = open(files_ / "text.pdf");
    ASSERT_TRUE(text) << text.error().chain();
    // Progress is sent only while pages are being recognised, so its absence shows that the text
    // layer was used.
    EXPECT_TRUE(events("ocr-progress").empty());

    auto scan = open(files_ / "scan.pdf");
    ASSERT_TRUE(scan) << scan.error().chain();
    // Exact payload text: one event per page, in page order, counted from 1.
    EXPECT_EQ(events("ocr-progress"),
              (std::vector<std::string>{R"({"page":1,"pages":3})", R"({"page":2,"pages":3})",
                                        R"({"page":3,"pages":3})"}));
    auto json = parse_json(*scan);
    EXPECT_EQ((*json)["doc"]["title"], "scan");
    EXPECT_NE((*json)["text"].get<std::string>().find("Page three"), std::string::npos);

    // Without a recognition language: the PDF reader's own message.
    ::setenv("TESSDATA_PREFIX", files_.c_str(), 1);
    // The variable points the recogniser at a folder without language data. It is cleared before
    // the assertions, because a failing ASSERT leaves the test at once and would hand the setting
    // on to later tests.
    auto no_lang = open(files_ / "scan.pdf");
    ::unsetenv("TESSDATA_PREFIX");
    ASSERT_FALSE(no_lang);
    // rfind with position 0 is a test for a prefix: the chain may go on after this sentence. The
    // "‹" is the opening sign that `mark` adds.
    EXPECT_EQ(no_lang.error().chain().rfind("‹This PDF has no text to read.", 0), 0u)
        << no_lang.error().chain();
}

// A PDF reader that cannot be started is told as such: the PDF is not taken for one without a
// text layer, and no page goes to text recognition.
TEST_F(DocumentCommands, APdfReaderThatCannotStartIsToldAndNoPageIsRecognised) {
    testing_fixtures::write_pdf(files_ / "text.pdf", {{"A PDF with a real text layer."}});
    // Nothing is ever created at this path, so starting the helper has to fail.
    const fs::path missing = files_ / "quenlo-pdftext";
    ::setenv("QUENLO_PDF_HELPER", missing.c_str(), 1);
    auto answer = open(files_ / "text.pdf");
    ::unsetenv("QUENLO_PDF_HELPER");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), mark("Tallowby's PDF reader " + missing.string() +
                                           " is missing. Install the program again."));
    // Falling back to recognition would have sent progress events here, as it does for a scanned
    // PDF.
    EXPECT_TRUE(events("ocr-progress").empty());
    EXPECT_TRUE(app_.state().library.list().empty());
}

TEST_F(DocumentCommands, TooLargePdfIsNotRendered) {
    {
        std::ofstream out(files_ / "big.pdf", std::ios::binary);
        out << "%PDF-1.4\n";
        // Writing past the end makes a large file from a few bytes of output. 52,428,800 is 50 ×
        // 1024 × 1024, and the "x" at that offset makes the file one byte larger than 50 MB.
        out.seekp(52'428'800);
        out << "x";
    }
    ASSERT_EQ(fs::file_size(files_ / "big.pdf"), 52'428'801u);
    auto big = open(files_ / "big.pdf");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().chain(), mark("That file is too large (50 MB)."));
    EXPECT_TRUE(events("ocr-progress").empty());
}

TEST_F(DocumentCommands, DamagedPdfIsToldSoAndNotRecognised) {
    // The page renderer stands in for recognition: it leaves a mark when it is started.
    const fs::path mark_file = files_ / "renderer-started";
    const fs::path helper = files_ / "recording-renderer";
    // Creates the mark file and then fails, so a start is noticed even though no page is ever
    // rendered.
    std::ofstream(helper) << "#!/bin/sh\ntouch '" << mark_file.string() << "'\nexit 1\n";
    // A script needs the execute permission to be started as a program.
    fs::permissions(helper, fs::perms::owner_all);
    const std::pair<std::string, std::string> cases[] = {
        // Its cross-reference table broken, no page left.
        {"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type "
         "/Pages /Kids [] /Count 0 >>\nendobj\nxref\n0 3\n0000000000 65535 f \n0000000999 00000 "
         "n \ntrailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n12345\n%%EOF\n",
         "This PDF has no pages. The file may be damaged."},
        {"not a PDF", "This PDF looks damaged (or it's not a PDF)."},
    };
    for (const auto& [bytes, message] : cases) {
        std::ofstream(files_ / "manual.pdf", std::ios::binary) << bytes;
        // Only this call gets the recording helper. It returns the message as written, whereas
        // open_document below returns the same words translated.
        auto book = load_document(handle(), files_ / "manual.pdf", {.helper = helper});
        ASSERT_FALSE(book) << message;
        EXPECT_EQ(book.error().message(), message);
        // The damage has to be found before any page is rendered, so the mark file must not exist
        // yet.
        EXPECT_FALSE(fs::exists(mark_file)) << message;
        auto answer = open(files_ / "manual.pdf");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().chain(), mark(message));
    }
    EXPECT_TRUE(events("ocr-progress").empty());

    // The renderer does start for a PDF whose pages hold no text.
    testing_fixtures::write_picture_pdf(files_ / "picture.pdf");
    EXPECT_FALSE(load_document(handle(), files_ / "picture.pdf", {.helper = helper}));
    EXPECT_TRUE(fs::exists(mark_file));
}

TEST_F(DocumentCommands, APathThatIsNotUtf8IsRefusedAndNeverStored) {
    // The byte E9 is "é" in Latin-1; followed by "." it is no valid UTF-8 sequence.
    const fs::path odd = files_ / "caf\xe9.txt";
    std::ofstream(odd) << "Words in a file with a Latin-1 name.\n";
    auto answer = open(odd);
    ASSERT_FALSE(answer);
    // The message shows the bad byte as U+FFFD, in UTF-8 the bytes EF BF BD, so the message itself
    // can travel as valid JSON.
    EXPECT_EQ(answer.error().chain(),
              mark("Couldn't open " + (files_ / "caf\xef\xbf\xbd.txt").string() +
                   ": its name is not valid UTF-8."));
    EXPECT_TRUE(app_.state().library.list().empty());
    EXPECT_TRUE(events("library-changed").empty());
    // The store itself writes no record its reader would refuse.
    auto added = app_.state().library.add(odd, Book{"Title", "", {{"", "Words."}}});
    ASSERT_FALSE(added);
    // No marks here: the store's error reaches the test in its own words, without passing through
    // the command's translation.
    EXPECT_EQ(added.error().chain(), "`source` is not valid UTF-8");
    EXPECT_TRUE(app_.state().library.list().empty());
}

// A drop hands the page a path it can give back to `open_document`; a drop of names that are not
// UTF-8 alone gets the same refusal `open_document` gives them, translated, instead of silence.
TEST_F(DocumentCommands, ADropSaysWhatItCannotOpen) {
    const fs::path odd = files_ / "caf\xe9.txt";
    std::ofstream(odd) << "Words.\n";
    const fs::path notes = files_ / "notes.md";
    const std::string refusal = mark("Couldn't open " + (files_ / "caf\xef\xbf\xbd.txt").string() +
                                     ": its name is not valid UTF-8.");
    // A readable name wins over an unreadable one, and a known type over an unknown one even when
    // it comes second. An unknown type alone is still handed on as a path, an unreadable name
    // alone becomes an error object, and an empty drop gives an empty payload.
    const struct {
        std::vector<fs::path> files;
        std::string payload;
    } cases[] = {
        {{odd},
         Json{{"error", {{"message", refusal}, {"causes", Json::array()}, {"kind", "none"}}}}
             .dump()},
        {{odd, notes}, Json(notes.string()).dump()},
        {{files_ / "plan.xyz", notes}, Json(notes.string()).dump()},
        {{files_ / "plan.xyz"}, Json((files_ / "plan.xyz").string()).dump()},
        {{}, ""},
    };
    for (const auto& c : cases) {
        const std::string payload = dropped_document_payload(c.files, mark);
        // An empty payload is not JSON, so it has to be dealt with before parsing.
        if (c.payload.empty()) {
            EXPECT_EQ(payload, "");
            continue;
        }
        auto parsed = parse_json(payload);
        ASSERT_TRUE(parsed) << payload;
        // Both sides are dumped by the same writer, so spacing makes no difference but the order
        // of keys does.
        EXPECT_EQ(parsed->dump(), c.payload);
    }
    EXPECT_EQ(open(odd).error().chain(), refusal);
}

// A document that cannot be opened at all (gone, a folder, a pipe) is told in a sentence of ours,
// then the plain cause in the interface language.
TEST_F(DocumentCommands, ADocumentThatCannotBeOpenedGetsAPlainSentence) {
    // Named like a text file, so that it cannot be turned away for its extension before anything
    // tries to open it.
    fs::create_directory(files_ / "folder.txt");
    const struct {
        fs::path path;
        std::string why;
    } cases[] = {
        {files_ / "folder.txt", "That is a folder or a device, not a file."},
        {files_ / "gone.pdf", "The file or folder isn't there."},
        {files_ / "gone.docx", "The file or folder isn't there."},
    };
    for (const auto& c : cases) {
        auto answer = open(c.path);
        ASSERT_FALSE(answer) << c.path;
        // The sentence and its cause are translated separately and joined by ": ", so each has its
        // own marks.
        EXPECT_EQ(answer.error().chain(), mark("Couldn't open that file.") + ": " + mark(c.why));
    }
    EXPECT_TRUE(events("ocr-progress").empty());
    EXPECT_TRUE(app_.state().library.list().empty());
}

TEST_F(DocumentCommands, LibraryOpenAndTheDialog) {
    std::ofstream(files_ / "a.txt") << "Some words to keep.\n";
    ASSERT_TRUE(open(files_ / "a.txt"));
    Doc doc = app_.state().library.list().at(0);
    // Opened long ago, so the touch shows in the record.
    doc.opened = 1000;
    ASSERT_TRUE(app_.state().library.write_meta(doc));

    auto opened = library_open(handle(), doc.id);
    ASSERT_TRUE(opened) << opened.error().chain();
    auto json = parse_json(*opened);
    EXPECT_EQ((*json)["name"], doc.title);
    // Read back from the library, so the new time must have been stored and not just put into the
    // answer.
    const std::uint64_t stored = app_.state().library.get(doc.id)->opened;
    EXPECT_GT(stored, 1000u);
    EXPECT_EQ((*json)["doc"]["opened"], stored);

    // Removes the document's folder without going through the library; the id held in `doc` now
    // leads nowhere.
    fs::remove_all(app_.state().library.dir() / doc.id);
    auto gone = library_open(handle(), doc.id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain(), mark("That document isn't in the library any more.") + ": " +
                                        mark("The file or folder isn't there."));

    const std::size_t before = sink_.count();
    FileFilter shown;
    auto cancelled = open_document(
        handle(),
        [&](const FileFilter& f) -> Result<std::optional<fs::path>> {
            shown = f;
            return std::optional<fs::path>();
        },
        std::nullopt);
    // Cancelling is a success whose answer is JSON null, and it sends no event of any kind.
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "null");
    EXPECT_EQ(sink_.count(), before);
    EXPECT_EQ(shown.name, mark("Documents and pictures"));
    // The number of file types offered; it has to change together with the list of extensions the
    // command opens.
    EXPECT_EQ(shown.extensions.size(), 15u);
    EXPECT_EQ(shown.use, FileUse::document);
}

TEST_F(DocumentCommands, ClipboardPicture) {
    ASSERT_TRUE(testing_fixtures::render_text_picture(files_ / "clip.png",
                                                      "First line of a note\nsecond line."));
    // Raw pixels taken from a file stand for the clipboard here, so the test needs no display.
    auto px = testing_fixtures::picture_rgba(files_ / "clip.png");
    ASSERT_TRUE(px);
    auto text = ocr_clipboard(handle(), [&]() -> Result<ClipboardPicture> {
        return ClipboardPicture{px->bytes, px->width, px->height};
    });
    ASSERT_TRUE(text) << text.error().chain();
    // The expected text has 33 characters, so a single wrong one would give about 0.03 and fail.
    // It also has a space where the picture breaks the line, because the two lines belong to one
    // paragraph.
    EXPECT_LE(testing_fixtures::char_error_rate("First line of a note second line.",
                                                parse_json(*text)->get<std::string>()),
              0.02)
        << *text;

    // The reader's own failure is kept as the cause beneath the command's sentence.
    auto none = ocr_clipboard(
        handle(), []() -> Result<ClipboardPicture> { return fail("the clipboard holds text"); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(),
              mark("There's no picture on the clipboard.") + ": the clipboard holds text");
}

TEST_F(DocumentCommands, WorkThatThrowsFailsWithOneError) {
    struct Case {
        const char* name;
        ReadClipboardPicture reader;
        std::string chain;  // words outside the interface's tables reach the page as they are
    };
    // A standard exception gives its what() text as the error. A thrown int carries no text, so a
    // fixed sentence takes its place.
    const Case cases[] = {
        {"a standard exception",
         []() -> Result<ClipboardPicture> { throw std::runtime_error("the reader broke"); },
         "the reader broke"},
        {"anything else", []() -> Result<ClipboardPicture> { throw 7; },
         "the task ended abnormally"},
    };
    for (const Case& c : cases) {
        auto answer = ocr_clipboard(handle(), c.reader);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().chain(), c.chain) << c.name;
    }
}

// The stored text as the page puts it together from the answer's parts and the pieces' text:
// a stretch [begin, end] counts UTF-16 units, as the page's slice does.
std::string assemble(const Json& parts, std::string_view told) {
    // Turns a position in UTF-16 units into a byte offset by walking `told` from its start. A code
    // point above 0xFFFF takes two units: in "a😀b" position 3 is byte 5. A position past the end
    // gives the length of the text.
    const auto byte_at = [&](std::uint64_t units) {
        std::size_t i = 0;
        for (std::uint64_t n = 0; n < units && i < told.size();)
            n += next_char(told, i) > 0xFFFF ? 2 : 1;
        return i;
    };
    std::string out;
    for (const Json& part : parts) {
        // A string part holds words the answer brings itself; any other part is a pair of
        // positions in the text already sent.
        if (part.is_string()) {
            out += part.get<std::string>();
            continue;
        }
        // The end is exclusive: the pair 0 and 3 over "a😀b" yields "a😀".
        const std::size_t begin = byte_at(part[0].get<std::uint64_t>());
        out += told.substr(begin, byte_at(part[1].get<std::uint64_t>()) - begin);
    }
    return out;
}

// Raw output of the PDF reader (lines, page ends, outline marks) that a stand-in helper writes
// as it is, in the pipe's pieces: enough pages for the text to come ahead in several pieces.
std::string reader_output(std::string_view kind) {
    std::string out;
    // 300 pages of 40 lines with more than 50 bytes each come to over 600,000 bytes.
    for (int page = 1; page <= 300; ++page) {
        // Outline marks come on pages 1, 41, 81 and so on up to 281, ahead of the page's own
        // lines.
        if (kind == "outline" && page % 40 == 1)
            out +=
                "\x1e"
                "Part " +
                std::to_string(page) + "\n";
        // A printed table of contents whose 30 entries repeat the names of the 30 headings written
        // below, on pages 1, 11 and so on up to 291.
        if (kind == "listing" && page == 3)
            for (int k = 1; k <= 30; ++k)
                out += "Chapter " + std::to_string(k) + " . . . " + std::to_string(k * 4) + "\n";
        if (page % 10 == 1) out += "Chapter " + std::to_string(page / 10 + 1) + "\n\n";
        for (int line = 0; line < 40; ++line) {
            // Non-ASCII letters, one beyond the BMP: the kept share is counted in UTF-16 units.
            out += kind == "letters" ? "L\u00e9a lit \U0001F600 une ligne de texte qui continue"
                                     : "the quiet river ran under the old stone bridges and";
            // Every ninth line closes a paragraph; the last four lines of a page stay open, so
            // their paragraph runs on across the page end.
            out += line % 9 == 8 ? " home.\n\n" : "\n";
        }
        out += '\f';
    }
    return out;
}

// With a stream name, the text of a PDF comes ahead in pieces: the kept share of the pieces and
// the answer's text are the stored text, the same as the answer without a stream gives.
TEST_F(DocumentCommands, StreamedTextIsTheStoredText) {
    const fs::path helper = files_ / "echo-helper";
    // Prints the file it is given unchanged, so the "PDF" written below is really the reader's
    // output and each kind of text can be chosen freely.
    std::ofstream(helper) << "#!/bin/sh\nexec cat \"$1\"\n";
    fs::permissions(helper, fs::perms::owner_all);
    ::setenv("QUENLO_PDF_HELPER", helper.c_str(), 1);
    // "running" is plain prose with headings; each of the others adds one difficulty to it.
    for (std::string kind : {"running", "letters", "listing", "outline"}) {
        SCOPED_TRACE(kind);
        const fs::path pdf = files_ / (kind + ".pdf");
        std::ofstream(pdf, std::ios::binary) << reader_output(kind);
        // The opening without a stream comes first and sets the text that the streamed one has to
        // reproduce.
        auto whole = open(pdf);
        ASSERT_TRUE(whole) << whole.error().chain();
        const std::string stored = (*parse_json(*whole))["text"].get<std::string>();
        // Earlier rounds have left their pieces in the sink, so only events from this index on
        // belong to this one.
        const std::size_t before = events("document-text").size();
        auto answer = open_document(handle(), no_dialog, pdf.string(), {}, "s-" + kind);
        ASSERT_TRUE(answer) << answer.error().chain();
        auto json = parse_json(*answer);
        ASSERT_TRUE(json);
        std::vector<std::string> keys;
        for (auto& [k, v] : json->items()) keys.push_back(k);
        // With a stream name, `parts` and `pieces` take the place of `text`.
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "parts", "doc", "pieces"}));
        std::string told;
        const auto sent = events("document-text");
        for (std::size_t k = before; k < sent.size(); ++k) {
            auto piece = parse_json(sent[k]);
            ASSERT_TRUE(piece);
            EXPECT_EQ((*piece)["stream"], "s-" + kind);
            told += (*piece)["text"].get<std::string>();
        }
        // The answer states how many pieces were sent, and that must agree with the events.
        EXPECT_EQ((*json)["pieces"].get<std::size_t>(), sent.size() - before);
        const std::string assembled = assemble((*json)["parts"], told);
        EXPECT_EQ(assembled, stored);
        EXPECT_EQ(stored, *app_.state().library.text((*json)["doc"]["id"].get<std::string>()));
        if (kind == "outline") {
            EXPECT_EQ(told, "");  // the outline's chapter opens the text
        } else {
            // Ahead in several pieces; the answer's own words are a small share of the text.
            EXPECT_GE(sent.size() - before, 2u);
            EXPECT_GT(told.size(), stored.size() / 2);
            // Counts the bytes of the string parts only, that is, the text the answer had to carry
            // itself.
            std::size_t own = 0;
            for (const Json& part : (*json)["parts"])
                if (part.is_string()) own += part.get<std::string>().size();
            EXPECT_LT(own, stored.size() / 3) << own << " of " << stored.size();
        }
    }
    ::unsetenv("QUENLO_PDF_HELPER");
}

// A reader that fails after much of the text has come ahead fails the opening as without a
// stream: the same error, nothing stored, no "library-changed".
TEST_F(DocumentCommands, AReaderFailingMidwayStoresNothing) {
    const fs::path helper = files_ / "failing-helper";
    // No exec here, unlike the echo helper: the shell must outlive cat so that it can end itself
    // with a signal once the text has been written.
    std::ofstream(helper) << "#!/bin/sh\ncat \"$1\"\nkill -SEGV $$\n";
    fs::permissions(helper, fs::perms::owner_all);
    ::setenv("QUENLO_PDF_HELPER", helper.c_str(), 1);
    const fs::path pdf = files_ / "broken.pdf";
    std::ofstream(pdf, std::ios::binary) << reader_output("running");
    // Both openings run while the helper is set; their results are examined only after it has been
    // cleared.
    auto plain = open(pdf);
    auto streamed = open_document(handle(), no_dialog, pdf.string(), {}, "s-broken");
    ::unsetenv("QUENLO_PDF_HELPER");
    ASSERT_FALSE(plain);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().chain(), plain.error().chain());
    EXPECT_NE(streamed.error().chain().find("Couldn't read this PDF."), std::string::npos)
        << streamed.error().chain();
    // Shows that the failure really came after pieces had been sent, without which the test would
    // prove little.
    EXPECT_GE(events("document-text").size(), 2u);  // the text had come ahead
    EXPECT_TRUE(app_.state().library.list().empty());
    EXPECT_TRUE(events("library-changed").empty());
}

}  // namespace
}  // namespace quenlo
