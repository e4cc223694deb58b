/*
 * Turns a flat text into chapters and chapters back into one text. book_from_text normalises
 * first; split_into_chapters then gathers lines into blocks, marks those that read as headings,
 * drops headings with too little text after them and cuts at the rest. If one untitled chapter is
 * left, split_by_size cuts it between paragraphs. Heading tests compare words that heading_word
 * has trimmed and lower-cased, so the word tables must be in lower case. join_chapters goes the
 * other way through render_chapter, which leaves out a title the text already opens with. No state
 * is kept between calls.
 */
#include "docread/book.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <utility>

#include "docread/normalize.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// Summed over the blocks between two candidates, without the blank lines that part them. The lines
// of a table of contents fall below it because the next heading follows at once.
constexpr std::size_t kSubstantialHeadingBytes = 200;
// A lower bound for a part, not an upper one: a part is closed when the next paragraph arrives, so
// it can run over by its last paragraph.
constexpr std::size_t kPartBytes = 24'000;
constexpr std::size_t kShortLastPartBytes = 6'000;
constexpr std::size_t kMaxHeadingChars = 70;
constexpr std::size_t kMaxHeadingWords = 10;
// The tighter limit where the first word alone decides or the number stands before the keyword,
// since ordinary sentences open that way more easily.
constexpr std::size_t kMaxSectionHeadingWords = 6;
constexpr std::size_t kMaxSubtitleChars = 60;

using Words = std::span<const std::string_view>;

// Each of these makes a heading by itself, with no number beside it, as long as the line has at
// most six words.
constexpr std::string_view kSectionWords[] = {
    "prologue",     "prolog",      "prólogo",      "prologo",      "epilogue",  "epilog",
    "epílogo",      "epilogo",     "preface",      "foreword",     "vorwort",   "prefacio",
    "introduction", "einleitung",  "introducción", "introduccion", "afterword", "nachwort",
    "interlude",    "préface",     "avant-propos", "postface",     "épilogue",  "prefazione",
    "introduzione", "postfazione", "prefácio",     "introdução",   "posfácio",  "пролог",
    "эпилог",       "предисловие", "введение",     "послесловие",
};
constexpr std::string_view kJapaneseSectionWords[] = {
    "プロローグ", "エピローグ", "まえがき", "あとがき", "はじめに", "おわりに", "序章", "終章",
};

constexpr std::string_view kFrenchKeywords[] = {"chapitre", "partie", "livre", "tome"};
constexpr std::string_view kFrenchNumbers[] = {
    "un",   "une", "deux",    "trois",    "quatre",   "cinq",      "six",     "sept",    "huit",
    "neuf", "dix", "premier", "première", "deuxième", "troisième", "dernier", "dernière"};
constexpr std::string_view kPortugueseKeywords[] = {"capítulo", "capitulo", "parte", "livro"};
constexpr std::string_view kPortugueseNumbers[] = {
    "um",   "uma",  "dois", "duas",     "três",     "quatro",  "cinco",   "seis",     "sete",
    "oito", "nove", "dez",  "primeiro", "primeira", "segundo", "segunda", "terceiro", "terceira"};
constexpr std::string_view kItalianKeywords[] = {"capitolo", "parte", "libro"};
constexpr std::string_view kItalianNumbers[] = {
    "uno",   "due",   "tre",   "quattro", "cinque",  "sei",   "sette", "otto",   "nove",
    "dieci", "primo", "prima", "secondo", "seconda", "terzo", "terza", "ultimo", "ultima"};
constexpr std::string_view kRussianKeywords[] = {"глава", "часть", "книга", "том"};
constexpr std::string_view kRussianNumbers[] = {
    "первая", "вторая",  "третья",  "четвёртая", "четвертая", "пятая",
    "шестая", "седьмая", "восьмая", "девятая",   "десятая",   "первый",
    "второй", "третий",  "одна",    "две",       "три"};

// Pairs the keywords of one language with the number words that may stand on either side of them.
// The spans point at the constant arrays above, so nothing is copied.
struct LanguageGroup {
    Words keywords;
    Words numbers;
};
// In the order they are tried.
constexpr LanguageGroup kLanguageGroups[] = {
    {kFrenchKeywords, kFrenchNumbers},
    {kPortugueseKeywords, kPortugueseNumbers},
    {kItalianKeywords, kItalianNumbers},
    {kRussianKeywords, kRussianNumbers},
};

// Tried after the language groups, with the number words of is_number_word. A keyword in this list
// also keeps a group from rejecting a line too early: "Parte prima" fails the Portuguese numbers
// but must still reach the Italian ones.
constexpr std::string_view kSharedWords[] = {"part",  "teil",    "book",    "buch",     "parte",
                                             "libro", "chapter", "kapitel", "capitulo", "capítulo"};

constexpr std::string_view kNumberWords[] = {
    "one",       "two",      "three",    "four",    "five",     "six",      "seven",   "eight",
    "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen", "sixteen",
    "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",   "first",
    "second",    "third",    "fourth",   "fifth",   "sixth",    "seventh",  "eighth",  "ninth",
    "tenth",     "last",     "final",    "uno",     "dos",      "tres",     "cuatro",  "cinco",
    "seis",      "siete",    "ocho",     "nueve",   "diez",     "once",     "doce",    "primero",
    "primera",   "segundo",  "segunda",  "tercero", "tercera",  "eins",     "zwei",    "drei",
    "vier",      "fünf",     "sechs",    "sieben",  "acht",     "neun",     "zehn",    "elf",
    "zwölf",     "erstes",   "zweites",  "drittes", "erster",   "zweiter",  "dritter",
};

bool in(Words words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// Calls f(piece) for every run of non-white-space characters.
template <class F>
void for_each_piece(std::string_view s, F&& f) {
    // The pieces are views into s, so they last as long as its bytes do. `start` has a meaning
    // only while in_piece is set.
    std::size_t i = 0, start = 0;
    bool in_piece = false;
    while (i < s.size()) {
        std::size_t at = i;
        bool space = is_whitespace(next_char(s, i));
        if (space && in_piece) f(s.substr(start, at - start));
        if (!space && !in_piece) start = at;
        in_piece = !space;
    }
    // A piece that runs to the end has no white space after it to report it.
    if (in_piece) f(s.substr(start));
}

// The character that ends at `end`, and where it starts.
char32_t char_before(std::string_view s, std::size_t end, std::size_t& start) {
    // Needs end > 0. Continuation bytes have the top bits 10, so stepping back over them reaches
    // the lead byte: for "é" (C3 A9) it passes A9 and stops at C3.
    start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    return next_char(s, j);
}

char32_t last_char(std::string_view s) {
    // Zero stands for "no character", which matches none of the punctuation marks the callers
    // compare with.
    if (s.empty()) return 0;
    std::size_t start;
    return char_before(s, s.size(), start);
}

std::string_view trim_non_alphanumeric(std::string_view s) {
    // Scans forward to the first alphanumeric character, then backward to the last one. Marks
    // inside the word stay: "(l'an)" gives "l'an". A piece of punctuation alone leaves i at the
    // end and gives an empty view.
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (is_alphanumeric(next_char(s, j))) break;
        i = j;
    }
    std::size_t end = s.size();
    while (end > i) {
        std::size_t start;
        if (is_alphanumeric(char_before(s, end, start))) break;
        end = start;
    }
    return s.substr(i, end - i);
}

// "第" + digits (ASCII or kanji) + one of 巻章編話部.
bool is_japanese_numbered_section(std::string_view w) {
    constexpr std::string_view kPrefix = "第";
    if (!w.starts_with(kPrefix)) return false;
    // Decoded to whole characters so that each one can be looked up in the sets; a byte search
    // could match across two characters.
    std::u32string rest = to_u32(w.substr(kPrefix.size()));
    // At least one digit and the suffix: "第章" is refused here, while "第十二章" leaves "十二章", two
    // digits and a suffix.
    if (rest.size() < 2) return false;
    constexpr std::u32string_view kDigits = U"0123456789〇一二三四五六七八九十百千";
    constexpr std::u32string_view kSuffixes = U"巻章編話部";
    if (kSuffixes.find(rest.back()) == std::u32string_view::npos) return false;
    for (std::size_t k = 0; k + 1 < rest.size(); ++k)
        if (kDigits.find(rest[k]) == std::u32string_view::npos) return false;
    return true;
}

// The alphanumeric characters of the first `max_chars` characters of s, lower-cased.
std::string comparison_key(std::string_view s, std::size_t max_chars) {
    std::string key;
    std::size_t i = 0;
    // n counts the characters read, not those kept, so spaces and punctuation use up the limit
    // too. "Scope & Aim" with a limit of 11 gives "scopeaim".
    for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        if (!is_alphanumeric(c)) continue;
        if (c < 0x80) {
            key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else {
            key += to_lower(s.substr(start, i - start));
        }
    }
    return key;
}

std::string join(std::span<const std::string_view> blocks, std::size_t from, std::size_t to,
                 std::string_view sep) {
    // An empty range gives an empty string, as happens for a heading with no block after its
    // subtitle.
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from) out += sep;
        out += blocks[k];
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    // Bytes of 0x80 and above pass unchanged, so UTF-8 sequences stay whole.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The one heading test that splitting uses for lines, blocks and subtitles alike. Roman numerals
// count only in Roman mode, which split_into_chapters turns on for the whole text.
bool is_break_heading(std::string_view s, bool roman) {
    return is_chapter_heading(s) || (roman && is_roman_heading_line(s));
}

}  // namespace

namespace {

// One piece of a line as a heading word: trimmed of punctuation, lower-cased.
std::string heading_word(std::string_view piece) {
    std::string_view word = trim_non_alphanumeric(piece);
    // ASCII lower-cases letter by letter; the full mapping is needed only beyond it.
    if (std::all_of(word.begin(), word.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(word);
    return to_lower(word);
}

}  // namespace

std::vector<std::string> heading_words(std::string_view line) {
    std::vector<std::string> words;
    // A piece without letters or digits stays in the list as an empty word, so "Part - 2" gives
    // three words: "part", "" and "2".
    for_each_piece(line, [&](std::string_view piece) { words.push_back(heading_word(piece)); });
    return words;
}

bool is_roman_numeral(std::string_view word) {
    // The letters are checked but not their order, so "iiii" passes as well. Seven bytes are
    // enough for "xxxviii" (38), while "lxxxviii" (88) is too long.
    if (word.empty() || word.size() > 7) return false;
    return word.find_first_not_of("ivxlcdm") == std::string_view::npos;
}

bool is_number_word(std::string_view word) {
    // Up to four digits, so "1984" is a number and "12345" is not. An empty word must be ruled out
    // first, because all_of is true for it.
    if (!word.empty() && word.size() <= 4 &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return is_roman_numeral(word) || in(kNumberWords, word);
}

bool is_roman_heading_line(std::string_view line) {
    std::string_view t = trim(line);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) return false;
    std::string lower;
    // Lower-case letters are refused here, as are spaces and line breaks inside the line, so a
    // paragraph of several lines cannot pass as a Roman numeral.
    for (char c : t) {
        if (c < 'A' || c > 'Z') return false;
        lower += static_cast<char>(c + 32);
    }
    return is_roman_numeral(lower);
}

bool is_chapter_heading(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty() || char_count(t) > kMaxHeadingChars) return false;
    char32_t last = last_char(t);
    // A line that ends in a comma or semicolon goes on in the next one, so it is running text.
    if (last == ',' || last == ';') return false;

    // Only the first two words are read; the others are counted.
    std::size_t n = 0;
    std::string first, second;
    // A line break counts as white space here, so a block of two lines, "Chapter" and "12", reads
    // as "Chapter 12". With a single word, `second` stays empty, which no number test accepts, so
    // "Chapter" alone is no heading.
    for_each_piece(t, [&](std::string_view piece) {
        if (n == 0) first = heading_word(piece);
        if (n == 1) second = heading_word(piece);
        ++n;
    });
    if (n > kMaxHeadingWords) return false;

    if (in(kSectionWords, first) || in(kJapaneseSectionWords, first))
        return n <= kMaxSectionHeadingWords;
    if (is_japanese_numbered_section(first)) return n <= kMaxSectionHeadingWords;

    // "Première partie" passes in the French group with the number first. "Chapitre 12" has no
    // French number word, but its keyword is not shared, so is_number_word settles it at once.
    // "Part One" matches no group and goes on to the shared rule below.
    for (const LanguageGroup& g : kLanguageGroups) {
        bool first_is_keyword = in(g.keywords, first);
        if (first_is_keyword && in(g.numbers, second)) return true;
        if (in(g.keywords, second) && in(g.numbers, first) && n <= kMaxSectionHeadingWords)
            return true;
        // A keyword that other languages share is left to the next group and the shared rule.
        if (first_is_keyword && !in(kSharedWords, first)) return is_number_word(second);
    }
    if (in(kSharedWords, first)) return is_number_word(second);
    if (in(kSharedWords, second) && n <= kMaxSectionHeadingWords) return is_number_word(first);
    return false;
}

std::vector<std::size_t> heading_candidates(std::span<const std::string_view> blocks, bool roman) {
    // Gives indices into `blocks` in rising order, as keep_substantial_headings needs them.
    // split_into_chapters collects its own candidates while it builds the blocks.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (is_break_heading(blocks[i], roman)) out.push_back(i);
    return out;
}

std::vector<std::size_t> keep_substantial_headings(std::span<const std::size_t> candidates,
                                                   std::span<const std::string_view> blocks) {
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        // The text is measured up to the next candidate, kept or not. With "Part One" directly
        // before "Chapter 1", the first has 0 bytes and is dropped; its line then stays as
        // ordinary text of whatever comes before.
        std::size_t end = k + 1 < candidates.size() ? candidates[k + 1] : blocks.size();
        std::size_t bytes = 0;
        for (std::size_t b = candidates[k] + 1; b < end && b < blocks.size(); ++b)
            bytes += blocks[b].size();
        if (bytes >= kSubstantialHeadingBytes) kept.push_back(candidates[k]);
    }
    return kept;
}

std::vector<Chapter> split_into_chapters(std::string_view text) {
    return split_into_chapters(text, {});
}

std::vector<Chapter> split_into_chapters(std::string_view text, std::span<const TextRange> plain) {
    // The lines are walked twice and never stored: a text of many short lines would need far
    // more memory for its list of lines than for itself. Each line comes with whether it lies in
    // a plain range.
    auto for_each_line = [&](auto&& f) {
        std::size_t range = 0;
        // The ranges are in order and apart, so a single index that moves forward with `pos` finds
        // the right one. A line belongs to a range by where it begins, even if it ends outside.
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t nl = text.find('\n', pos);
            std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
            // Without a "\n" after it, a "\r" at the end of the text is not part of a line ending
            // and stays.
            if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            while (range < plain.size() && plain[range].end <= pos) ++range;
            f(line, range < plain.size() && plain[range].begin <= pos);
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
    };
    std::size_t roman_lines = 0;
    for_each_line([&](std::string_view l, bool listed) {
        roman_lines += !listed && is_roman_heading_line(l);
    });
    // A lone "I" or "V" on a line is too weak a sign. The count needs a full pass of its own,
    // because the mode must be known before the first line is put into a block.
    const bool roman = roman_lines >= 3;

    // Blocks are views of the text: a heading line trimmed, or the run of a paragraph's lines,
    // whose "\n" between them are its own. Only a paragraph whose lines ended in "\r\n" is
    // written out again, without the "\r", in `rejoined` (whose strings never move).
    std::vector<std::string_view> blocks;
    // Indices into `blocks`, each taken just before its block is added, so they rise and none
    // comes twice.
    std::vector<std::size_t> candidates;
    std::deque<std::string> rejoined;
    // The open paragraph as a stretch of `text`; null means none is open. Its lines follow each
    // other directly, so moving the end pointer is enough to extend it.
    const char* paragraph_begin = nullptr;
    const char* paragraph_end = nullptr;
    bool several_lines = false;
    // Set by the first line and applied to the whole paragraph when it is tested as a heading.
    bool paragraph_listed = false;
    auto flush = [&] {
        if (!paragraph_begin) return;
        std::string_view block(paragraph_begin,
                               static_cast<std::size_t>(paragraph_end - paragraph_begin));
        if (block.find("\r\n") != std::string_view::npos) {
            std::string& copy = rejoined.emplace_back();
            for (std::size_t i = 0; i < block.size(); ++i)
                if (!(block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n'))
                    copy += block[i];
            block = copy;
        }
        // A single line is known not to pass; several short lines may pass as one heading.
        if (several_lines && !paragraph_listed && is_break_heading(block, roman))
            candidates.push_back(blocks.size());
        blocks.push_back(block);
        paragraph_begin = nullptr;
        several_lines = false;
    };
    for_each_line([&](std::string_view l, bool listed) {
        std::string_view t = trim(l);
        // A blank line and a heading both close the open paragraph. The flush must come before the
        // heading is added, or the blocks would lose the order of the text.
        if (t.empty() || (!listed && is_break_heading(l, roman))) {
            flush();
            if (!t.empty()) {
                candidates.push_back(blocks.size());
                blocks.push_back(t);
            }
        } else {
            // Read before paragraph_begin is set, so it is false for the first line and true from
            // the second on.
            several_lines = paragraph_begin != nullptr;
            if (!paragraph_begin) {
                paragraph_begin = l.data();
                paragraph_listed = listed;
            }
            paragraph_end = l.data() + l.size();
        }
    });
    // Text that ends without a blank line still has its last paragraph open.
    flush();

    std::vector<std::size_t> kept = keep_substantial_headings(candidates, blocks);
    // One heading does not divide a text, so the text comes back exactly as it was given, not
    // rebuilt from blocks.
    if (kept.size() < 2) return {Chapter{"", std::string(text)}};

    std::vector<Chapter> chapters;
    // What stands before the first kept heading, dropped headings included, becomes an untitled
    // chapter, so no block is lost.
    std::string preamble = join(blocks, 0, kept[0], "\n\n");
    if (!trim(preamble).empty()) chapters.push_back({"", std::move(preamble)});
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::size_t h = kept[k];
        std::size_t e = k + 1 < kept.size() ? kept[k + 1] : blocks.size();
        std::string_view title = trim(blocks[h]);
        while (!title.empty() && title.back() == '.') title.remove_suffix(1);
        // The stops are gone by now, so "XIV." gives "XIV" and a subtitle can follow the colon
        // cleanly.
        std::string full_title(title);
        std::size_t body = h + 1;
        // A short block of one line right after the heading is taken as its subtitle: "Chapter 1"
        // and "The Storm" become "Chapter 1: The Storm", and the body starts one block later. A
        // line that ends like a sentence or a quotation, or that is a heading itself, stays in the
        // body.
        if (h + 1 < e) {
            std::string_view sub = blocks[h + 1];
            std::string_view sub_trimmed = trim(sub);
            char32_t end = last_char(sub_trimmed);
            bool ends_sentence = end == '.' || end == '!' || end == '?' || end == '"' ||
                                 end == U'\u00BB' || end == U'\u201D';
            if (char_count(sub) <= kMaxSubtitleChars && sub.find('\n') == std::string::npos &&
                !ends_sentence && !is_break_heading(sub, roman)) {
                full_title = fmt::format("{}: {}", title, sub_trimmed);
                body = h + 2;
            }
        }
        chapters.push_back({std::move(full_title), join(blocks, body, e, "\n\n")});
    }
    return chapters;
}

std::vector<Chapter> split_by_size(std::string_view text) {
    std::vector<Chapter> parts;
    std::string buffer;
    for (std::size_t pos = 0;;) {
        std::size_t cut = text.find("\n\n", pos);
        std::string_view piece = text.substr(pos, cut == std::string_view::npos ? cut : cut - pos);
        // Tested before the next piece is added. With paragraphs of 10,000 bytes the buffer grows
        // to 10,000, 20,002 and 30,004, and the fourth paragraph then opens a new part. A single
        // huge paragraph is not cut.
        if (buffer.size() >= kPartBytes) parts.push_back({"", std::exchange(buffer, {})});
        if (!buffer.empty()) buffer += "\n\n";
        buffer += piece;
        if (cut == std::string_view::npos) break;
        pos = cut + 2;
    }
    // A tail under 6,000 bytes joins the part before it. Without an earlier part it is added
    // whatever its size, so even an empty text gives one part.
    if (!parts.empty() && buffer.size() < kShortLastPartBytes) {
        parts.back().text += "\n\n";
        parts.back().text += buffer;
    } else {
        parts.push_back({"", std::move(buffer)});
    }
    return parts;
}

Book book_from_text(const std::string& title, std::string_view text) {
    std::string normal = normalize_document_text(text);
    std::vector<Chapter> chapters = split_into_chapters(normal);
    // A single chapter without a title means no usable headings were found. split_by_size reads
    // from the old chapters and returns new strings before the assignment releases the old ones.
    if (chapters.size() == 1 && chapters[0].title.empty())
        chapters = split_by_size(chapters[0].text);
    return Book{title, "", std::move(chapters)};
}

namespace {

// The text after a number that opens it ("1.", "2.3", "4)") and the white space after that, or
// the text itself when it opens with none.
std::string_view past_number(std::string_view text) {
    // "2.3 Scope" stops at the space and gives "Scope". "3rd" has no white space after the digits
    // and comes back whole. Callers compare the lengths to tell whether a number was removed.
    std::size_t i = 0;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == 0 || text[0] == '.') return text;
    if (i < text.size() && text[i] == ')') ++i;
    if (i == text.size() || (text[i] != ' ' && text[i] != '\n')) return text;
    return trim_start(text.substr(i));
}

// Whether the text begins with the title whose key is `key`: at once, after a number ("1.
// Scope"), after a label line that is a chapter heading of its own ("Chapter 1", "Capitolo 1"),
// or after both.
bool begins_with_title(std::string_view text, const std::string& key, std::size_t n) {
    // The window is wider than the title because the text may hold more spaces and marks than the
    // title does. For "Chapter 1: The Storm" (20 characters) it reads 60, so "Chapter 1", a blank
    // line and "The Storm" still match.
    auto starts = [&](std::string_view t) {
        return comparison_key(t, 2 * n + 20).starts_with(key);
    };
    text = trim_start(text);
    if (starts(text)) return true;
    if (std::string_view rest = past_number(text); rest.size() != text.size() && starts(rest))
        return true;
    const std::size_t nl = text.find('\n');
    // The first line is skipped only if it is a heading by itself; otherwise a title that merely
    // turns up in the second line would count as the opening.
    if (nl == std::string_view::npos || !is_chapter_heading(text.substr(0, nl))) return false;
    const std::string_view rest = trim_start(text.substr(nl + 1));
    return starts(rest) || starts(past_number(rest));
}

}  // namespace

std::string render_chapter(const Chapter& chapter) {
    std::string_view title = trim(chapter.title);
    if (title.empty()) return chapter.text;
    std::size_t n = char_count(title);
    std::string key = comparison_key(title, n);
    // A title of punctuation alone has an empty key, which every text starts with; without the
    // first test such a title would be left out.
    if (!key.empty() && begins_with_title(chapter.text, key, n)) return chapter.text;
    std::string out(title);
    char last = title.back();
    // The stop closes the title line, so "Prologue" becomes "Prologue." while "Why?" stays as it
    // is.
    if (last != '.' && last != '!' && last != '?' && last != ':') out += '.';
    out += "\n\n";
    out += chapter.text;
    return out;
}

BookText join_chapters(const Book& book) {
    BookText out;
    out.starts.reserve(book.chapters.size());
    // A chapter that renders to nothing gets no separator; its start is where the next one starts.
    std::size_t unplaced = 0;
    for (const Chapter& c : book.chapters) {
        std::string rendered = render_chapter(c);
        if (rendered.empty()) {
            ++unplaced;
            continue;
        }
        if (!out.text.empty()) out.text += "\n\n";
        // The separator is added first, so the offset points at the chapter's own first byte. For
        // the texts "A", "" and "B" without titles, the starts are 0, 3 and 3: the empty chapter
        // waits in `unplaced` and shares the start of "B".
        out.starts.insert(out.starts.end(), unplaced + 1, out.text.size());
        unplaced = 0;
        out.text += rendered;
    }
    // Empty chapters at the end start at the end of the text, which keeps one offset per chapter.
    out.starts.insert(out.starts.end(), unplaced, out.text.size());
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    // Enough for the whole result, since every run of white space takes at least the one byte that
    // replaces it.
    out.reserve(text.size());
    for_each_piece(text, [&](std::string_view piece) {
        if (!out.empty()) out += ' ';
        out += piece;
    });
    return out;
}

}  // namespace quenlo
