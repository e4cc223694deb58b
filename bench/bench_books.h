// The books the document benchmarks read, written to files: a 200-page Word book as .docx and
// .doc with the same text, and a 200-page book as PDF and EPUB with the same text.
#pragma once

#include <filesystem>
#include <string>

namespace quenlo::bench {

// Sentence k of the Word book: fourteen words and a full stop.
std::string word_sentence(int k);

void write_word_books(const std::filesystem::path& docx, const std::filesystem::path& doc);
// Returns the PDF's page count.
int write_pdf_epub_books(const std::filesystem::path& pdf, const std::filesystem::path& epub);

}  // namespace quenlo::bench
