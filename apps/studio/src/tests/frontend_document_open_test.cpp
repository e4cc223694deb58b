// Opening a long PDF in the studio window: its text comes ahead in pieces while the PDF reader is
// still at work, and the text box ends with the whole text as the library stores it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/studio/src/tests/window_support.h"
#include "docread/tests/book_fixtures.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DocumentOpen : public WindowTest {
  protected:
    void SetUp() override { start(); }
};

TEST_F(DocumentOpen, ALongPdfComesAheadInPiecesAndEndsAsTheStoredText) {
    // Paragraphs that run on from page to page, a blank line between them: about 450 KiB.
    std::vector<std::vector<std::string>> pages;
    for (int page = 1; page <= 320; ++page) {
        std::vector<std::string> lines;
        for (int line = 1; line <= 34; ++line) {
            const bool last = line % 12 == 0;
            lines.push_back("Line " + std::to_string(line) + " of page " + std::to_string(page) +
                            (last ? " ends its paragraph." : " runs on with the river and"));
            if (last) lines.push_back("");
        }
        pages.push_back(std::move(lines));
    }
    const fs::path pdf = home_ / "long report.pdf";
    testing_fixtures::write_pdf(pdf, pages);
    run("window.pieces = 0; await window.__QUENLO__.event.listen('document-text', () => "
        "window.pieces += 1);"
        "window.Quenlo.screens.read.openDocument(args[0]).catch(() => {});",
        Json::array({pdf.string()}));
    const auto title = [&] {
        return run("return document.getElementById('doc-title').textContent;");
    };
    eventually([&] { return title() == "long report.pdf" || !error_toasts().empty(); }, 120s);
    ASSERT_EQ(title(), "long report.pdf") << Json(error_toasts());
    EXPECT_GE(run("return window.pieces;").get<int>(), 2) << "the text did not come ahead";
    const Json docs = direct("library_list")["ok"];
    ASSERT_EQ(docs.size(), 1u) << docs;
    const Json stored = direct("library_open", {{"id", docs[0]["id"]}})["ok"]["text"];
    ASSERT_TRUE(stored.is_string());
    const std::string shown =
        run("return document.getElementById('text').value;").get<std::string>();
    EXPECT_EQ(shown.size(), stored.get<std::string>().size());
    EXPECT_TRUE(shown == stored.get<std::string>()) << "the text box holds another text";
    EXPECT_NE(shown.find("Line 34 of page 320"), std::string::npos);
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenlo::testing_window
