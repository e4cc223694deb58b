// The books the document benchmarks read, written to files: a Word book of `pages` pages as .docx
// and .doc with the same text, and a book of about `pages` pages as PDF and EPUB with the same
// text (ten pages a chapter; 200 pages unless asked otherwise).
#pragma once

#include <filesystem>
#include <string>

namespace quenlo::bench {

// Sentence k of the Word book: fourteen words and a full stop.
std::string word_sentence(int k);

void write_word_books(const std::filesystem::path& docx, const std::filesystem::path& doc,
                      int pages = 200);
// Returns the PDF's page count.
int write_pdf_epub_books(const std::filesystem::path& pdf, const std::filesystem::path& epub,
                         int pages = 200);

}  // namespace quenlo::bench
