// Expansion of one piece of text: the abbreviation pass over UTF-8, then the scanning pass over
// characters that spells out dates, clock times, money, percentages, ordinals and numbers.
#include "voice-engine/numbers.h"

#include <algorithm>
#include <array>
#include <span>

#include "voice-engine/string_growth.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// Stands for "past the end of the text"; no character test accepts it.
constexpr char32_t kNone = 0xFFFFFFFF;

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_space_kind(char32_t c) { return c == 0x20 || c == 0xA0 || c == 0x202F; }
// The spaces skipped after a currency symbol and around a French "h".
constexpr bool is_plain_space(char32_t c) { return c == 0x20 || c == 0xA0; }

// ---- Pass 1: abbreviations ----

struct Abbreviation {
    std::string_view abbreviation;
    std::string_view expansion;
};

constexpr std::array kFrAbbreviations = {
    Abbreviation{"MM.", "Messieurs"},     Abbreviation{"Mme", "Madame"},
    Abbreviation{"Mlle", "Mademoiselle"}, Abbreviation{"Dr", "Docteur"},
    Abbreviation{"etc.", "et cetera"},
};
constexpr std::array kPtAbbreviations = {
    Abbreviation{"Dra.", "Doutora"},      Abbreviation{"Dr.", "Doutor"},
    Abbreviation{"Sra.", "Senhora"},      Abbreviation{"Sr.", "Senhor"},
    Abbreviation{"Profa.", "Professora"}, Abbreviation{"Prof.", "Professor"},
};
constexpr std::array kItAbbreviations = {
    Abbreviation{"dott.ssa", "dottoressa"},
    Abbreviation{"Dott.ssa", "Dottoressa"},
    Abbreviation{"prof.ssa", "professoressa"},
    Abbreviation{"Prof.ssa", "Professoressa"},
    Abbreviation{"sig.ra", "signora"},
    Abbreviation{"Sig.ra", "Signora"},
    Abbreviation{"dott.", "dottor"},
    Abbreviation{"Dott.", "Dottor"},
    Abbreviation{"prof.", "professor"},
    Abbreviation{"Prof.", "Professor"},
    Abbreviation{"sig.", "signor"},
    Abbreviation{"Sig.", "Signor"},
    Abbreviation{"ing.", "ingegner"},
    Abbreviation{"Ing.", "Ingegner"},
    Abbreviation{"avv.", "avvocato"},
    Abbreviation{"Avv.", "Avvocato"},
};
constexpr std::array kRuAbbreviations = {
    Abbreviation{"т. е.", "то есть"},           Abbreviation{"т.е.", "то есть"},
    Abbreviation{"и т. д.", "и так далее"},     Abbreviation{"и т.д.", "и так далее"},
    Abbreviation{"и т. п.", "и тому подобное"}, Abbreviation{"и т.п.", "и тому подобное"},
};

std::span<const Abbreviation> abbreviations(NumberLang lang) {
    switch (lang) {
        case NumberLang::Fr:
            return kFrAbbreviations;
        case NumberLang::Pt:
            return kPtAbbreviations;
        case NumberLang::It:
            return kItAbbreviations;
        case NumberLang::Ru:
            return kRuAbbreviations;
    }
    return {};
}

char32_t last_char(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return next_char(s, start);
}

bool is_title_letter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && is_uppercase(c));
}

// is_alphanumeric with the blocks these languages use most answered without a property lookup.
bool is_alnum(char32_t c) {
    if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || is_digit(c);
    if (c >= 0xC0 && c <= 0x17F) return c != 0xD7 && c != 0xF7;  // Latin-1 and Extended-A letters
    if (c >= 0x400 && c <= 0x45F) return true;                   // basic Cyrillic letters
    return is_alphanumeric(c);
}

// Pass 1. Abbreviations expand only at a word start, judged by the last character written. Bad
// UTF-8 bytes become U+FFFD, so the result is always valid. The pass can be run in steps; each
// step goes on where the last stopped, with the same state, and so gives the same text as one run.
class AbbreviationPass {
  public:
    AbbreviationPass(std::string_view text, NumberLang lang)
        : text_(text), lang_(lang), rows_(abbreviations(lang)) {
        for (const Abbreviation& row : rows_)
            may_start_[static_cast<unsigned char>(row.abbreviation[0])] = true;
        if (lang == NumberLang::Fr) may_start_['M'] = true;
    }

    bool done() const { return i_ >= text_.size(); }
    std::size_t position() const { return i_; }

    // Appends the expansion of the text up to byte `limit` at least (an abbreviation that begins
    // before it is taken whole). Unchanged stretches are copied whole.
    void run_to(std::size_t limit, std::string& out) {
        limit = std::min(limit, text_.size());
        std::size_t copy_from = i_;
        auto flush = [&](std::size_t to) { out.append(text_.substr(copy_from, to - copy_from)); };
        while (i_ < limit) {
            auto b = static_cast<unsigned char>(text_[i_]);
            std::size_t next = i_;
            char32_t c = next_char(text_, next);
            if (may_start_[b] && !(has_prev_ && is_alnum(prev_))) {
                if (std::optional<Expansion> e = expansion_at(i_)) {
                    flush(i_);
                    out += e->words;
                    prev_ = e->last;
                    has_prev_ = true;
                    i_ += e->length;
                    copy_from = i_;
                    continue;
                }
            }
            if (c == 0xFFFD && next - i_ == 1) {  // a bad byte
                flush(i_);
                append_utf8(out, c);
                copy_from = next;
            }
            prev_ = c;
            has_prev_ = true;
            i_ = next;
        }
        flush(i_);
    }

  private:
    struct Expansion {
        std::string_view words;
        std::size_t length;  // bytes of text replaced
        char32_t last;       // last character of `words`
    };

    std::optional<Expansion> expansion_at(std::size_t i) const {
        std::string_view rest = text_.substr(i);
        for (const Abbreviation& row : rows_) {
            if (!rest.starts_with(row.abbreviation)) continue;
            std::size_t after = row.abbreviation.size();
            bool bounded = row.abbreviation.ends_with('.') || after == rest.size();
            if (!bounded) bounded = !is_alnum(next_char(rest, after));
            if (bounded)
                return Expansion{row.expansion, row.abbreviation.size(), last_char(row.expansion)};
        }
        if (lang_ == NumberLang::Fr && rest.starts_with("M. ") && rest.size() > 3) {
            std::size_t k = 3;
            // The letter is left for the next turn.
            if (is_title_letter(next_char(rest, k))) return Expansion{"Monsieur ", 3, ' '};
        }
        return std::nullopt;
    }

    std::string_view text_;
    NumberLang lang_;
    std::span<const Abbreviation> rows_;
    std::array<bool, 256> may_start_{};  // first bytes of the abbreviations
    bool has_prev_ = false;
    char32_t prev_ = 0;  // the last character written
    std::size_t i_ = 0;
};

// ---- Reading numbers ----

// Where the parts of a number lie; `frac_begin == frac_end` when it has no decimal part.
struct NumberSpan {
    std::size_t start = 0;
    std::size_t run_end = 0;     // end of the first digit run
    std::size_t groups_end = 0;  // end of the thousands groups, `run_end` when there are none
    std::size_t frac_begin = 0;
    std::size_t frac_end = 0;

    bool has_fraction() const { return frac_end > frac_begin; }
    std::size_t end() const { return has_fraction() ? frac_end : groups_end; }
};

bool is_group_separator(char32_t c, NumberLang lang) {
    if (lang == NumberLang::Pt || lang == NumberLang::It) return c == '.';
    return is_space_kind(c);
}

// A scanned text is UTF-32, or, when every character is ASCII, the bytes themselves: the
// same characters at the same indices, without a copy four times the size.
template <class Char>
using Chars = std::basic_string_view<Char>;

constexpr char32_t code(char32_t c) { return c; }
constexpr char32_t code(char c) { return static_cast<unsigned char>(c); }

template <class Char>
char32_t char_at(Chars<Char> t, std::size_t k) {
    return k < t.size() ? code(t[k]) : kNone;
}

template <class Char>
void scan_fraction(Chars<Char> t, NumberSpan& s) {
    std::size_t k = s.groups_end;
    s.frac_begin = s.frac_end = k;
    if (char_at(t, k) != ',' || !is_digit(char_at(t, k + 1))) return;
    std::size_t j = k + 1;
    while (is_digit(char_at(t, j))) ++j;
    s.frac_begin = k + 1;
    s.frac_end = j;
}

template <class Char>
NumberSpan scan_number(Chars<Char> t, std::size_t start, NumberLang lang) {
    NumberSpan s;
    s.start = start;
    std::size_t k = start;
    while (is_digit(char_at(t, k))) ++k;
    s.run_end = k;
    if (k - start <= 3) {
        while (is_group_separator(char_at(t, k), lang) && is_digit(char_at(t, k + 1)) &&
               is_digit(char_at(t, k + 2)) && is_digit(char_at(t, k + 3)) &&
               !is_digit(char_at(t, k + 4)))
            k += 4;
    }
    s.groups_end = k;
    scan_fraction(t, s);
    return s;
}

template <class Char>
NumberText number_text(Chars<Char> t, const NumberSpan& s) {
    NumberText n;
    n.integer.reserve(s.groups_end - s.start);
    for (std::size_t k = s.start; k < s.groups_end; ++k)
        if (is_digit(code(t[k]))) n.integer += static_cast<char>(t[k]);
    if (s.has_fraction()) {
        std::string f;
        f.reserve(s.frac_end - s.frac_begin);
        for (std::size_t k = s.frac_begin; k < s.frac_end; ++k) f += static_cast<char>(t[k]);
        n.fraction = std::move(f);
    }
    n.end = s.end();
    return n;
}

template <class Char>
NumberText read_number_at(Chars<Char> t, std::size_t start, NumberLang lang) {
    return number_text(t, scan_number(t, start, lang));
}

std::string utf8_of(std::u32string_view s) { return to_utf8(s); }
std::string utf8_of(std::string_view ascii) { return std::string(ascii); }

template <class Char>
ScannedWord next_word_at(Chars<Char> chars, std::size_t index) {
    std::size_t k = index;
    while (k < chars.size() && is_space_kind(code(chars[k]))) ++k;
    std::size_t start = k;
    while (k < chars.size() && is_alphabetic(code(chars[k]))) ++k;
    if (k == start) return {"", index};
    return {to_lower(utf8_of(chars.substr(start, k - start))), k};
}

// Where the word that word_before gives lies: [first, second).
template <class Char>
std::pair<std::size_t, std::size_t> word_before_span(Chars<Char> chars, std::size_t index) {
    std::size_t k = std::min(index, chars.size());
    while (k > 0 && is_whitespace(code(chars[k - 1]))) --k;
    std::size_t end = k;
    while (k > 0 && is_alphabetic(code(chars[k - 1]))) --k;
    return {k, end};
}

template <class Char>
std::optional<ItalianMinutes> italian_minutes_at(Chars<Char> chars, std::size_t index) {
    if (!is_digit(char_at(chars, index)) || !is_digit(char_at(chars, index + 1)))
        return std::nullopt;
    if (is_digit(char_at(chars, index + 2))) return std::nullopt;
    unsigned minutes = (char_at(chars, index) - '0') * 10 + (char_at(chars, index + 1) - '0');
    if (minutes >= 60) return std::nullopt;
    return ItalianMinutes{minutes, index + 2};
}

// ---- Pass 2: scanning ----

std::string_view month_name(NumberLang lang, unsigned month) {
    static constexpr std::array<std::string_view, 12> kFr = {
        "janvier", "février", "mars",      "avril",   "mai",      "juin",
        "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
    static constexpr std::array<std::string_view, 12> kPt = {
        "janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
        "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};
    static constexpr std::array<std::string_view, 12> kIt = {
        "gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
        "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};
    static constexpr std::array<std::string_view, 12> kRu = {
        "января", "февраля", "марта",    "апреля",  "мая",    "июня",
        "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const auto& names = lang == NumberLang::Fr   ? kFr
                        : lang == NumberLang::Pt ? kPt
                        : lang == NumberLang::It ? kIt
                                                 : kRu;
    return names[month - 1];
}

bool is_ru_month(std::string_view word) {
    for (unsigned m = 1; m <= 12; ++m)
        if (word == month_name(NumberLang::Ru, m)) return true;
    return false;
}

std::optional<Currency> currency_symbol(char32_t c) {
    switch (c) {
        case U'€':
            return Currency::Euro;
        case U'$':
            return Currency::Dollar;
        case U'£':
            return Currency::Pound;
        case U'₽':
            return Currency::Ruble;
        default:
            return std::nullopt;
    }
}

// The marks after which T may be cut into pieces, when a space follows them.
bool is_piece_end(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Walks the characters of `t` (the characters of the valid UTF-8 text `src`) and writes the
// expanded text. Characters no step replaces are not written one by one: the stretch since the
// last replacement is copied from `src` just before the next one.
template <class Char>
class Scanner {
  public:
    Scanner(Chars<Char> t, std::string_view src, NumberLang lang, std::string& out)
        : t_(t), src_(src), lang_(lang), out_(out) {}

    void run() {
        while (i_ < t_.size()) {
            char32_t c = code(t_[i_]);
            if (is_digit(c) && word_start(i_)) {
                flush();
                if (!date() && !clock_time()) number();
                continue;
            }
            if (c == 'R' || currency_symbol(c)) {
                flush();
                if (currency_before_number()) continue;
            }
            skip_to(i_ + 1);
        }
        flush();
    }

  private:
    // Moves to character `to`, keeping the byte offset in step; the characters passed over are
    // kept as they are.
    void skip_to(std::size_t to) {
        for (; i_ < to; ++i_) byte_ += utf8_length(code(t_[i_]));
    }
    // The words just written stand for the characters up to `to`.
    void replaced_to(std::size_t to) {
        skip_to(to);
        copy_from_ = byte_;
    }
    void flush() {
        out_.append(src_.substr(copy_from_, byte_ - copy_from_));
        copy_from_ = byte_;
    }

    char32_t at(std::size_t k) const { return char_at(t_, k); }
    bool alnum_at(std::size_t k) const { return k < t_.size() && is_alnum(code(t_[k])); }
    bool word_start(std::size_t k) const { return k == 0 || !is_alnum(code(t_[k - 1])); }
    unsigned digit(std::size_t k) const { return code(t_[k]) - '0'; }

    // One or two digits from k, moving k past them.
    unsigned one_or_two_digits(std::size_t& k) const {
        unsigned v = digit(k++);
        if (is_digit(at(k))) v = v * 10 + digit(k++);
        return v;
    }

    bool currency_before_number() {
        std::size_t k = i_;
        std::optional<Currency> currency = currency_symbol(code(t_[i_]));
        if (currency) {
            k += 1;
        } else if (at(i_) == 'R' && at(i_ + 1) == '$' && word_start(i_)) {
            currency = Currency::Real;
            k += 2;
        } else {
            return false;
        }
        if (is_plain_space(at(k))) ++k;
        if (!is_digit(at(k))) return false;
        NumberText n = read_number_at(t_, k, lang_);
        out_ += spell_money(lang_, n, *currency);
        replaced_to(n.end);
        return true;
    }

    // Day, "." or "/", month, the same separator, then a year of exactly four digits.
    bool date() {
        std::size_t k = i_;
        unsigned day = one_or_two_digits(k);
        char32_t sep = at(k);
        if (sep != '.' && sep != '/') return false;
        if (!is_digit(at(++k))) return false;
        unsigned month = one_or_two_digits(k);
        if (at(k) != sep) return false;
        ++k;
        unsigned year = 0;
        for (int n = 0; n < 4; ++n, ++k) {
            if (!is_digit(at(k))) return false;
            year = year * 10 + digit(k);
        }
        if (is_digit(at(k))) return false;
        if (day < 1 || day > 31 || month < 1 || month > 12) return false;

        std::string_view name = month_name(lang_, month);
        switch (lang_) {
            case NumberLang::Fr:
            case NumberLang::It: {
                std::string_view first = lang_ == NumberLang::Fr ? "premier" : "primo";
                out_ += day == 1 ? std::string(first) : spell_cardinal(lang_, day, false);
                out_ += ' ';
                out_ += name;
                out_ += ' ';
                out_ += spell_cardinal(lang_, year, false);
                break;
            }
            case NumberLang::Pt:
                out_ += day == 1 ? std::string("primeiro") : portuguese_cardinal(day);
                out_ += " de ";
                out_ += name;
                out_ += " de ";
                out_ += portuguese_cardinal(year);
                break;
            case NumberLang::Ru: {
                std::optional<std::string> year_words = russian_ordinal(year, RuCase::Genitive);
                if (!year_words) return false;
                out_ += russian_ordinal(day, RuCase::Genitive).value_or("");
                out_ += ' ';
                out_ += name;
                out_ += ' ';
                out_ += *year_words;
                out_ += " года";
                break;
            }
        }
        replaced_to(k);
        return true;
    }

    void take_time(unsigned hours, unsigned minutes, std::size_t end) {
        out_ += spell_time(lang_, hours, minutes);
        replaced_to(end);
    }

    bool clock_time() {
        std::size_t p = i_;
        unsigned hours = one_or_two_digits(p);
        if (hours > 24) return false;
        if (at(p) == ':') {
            if (!is_digit(at(p + 1)) || !is_digit(at(p + 2)) || is_digit(at(p + 3))) return false;
            unsigned minutes = digit(p + 1) * 10 + digit(p + 2);
            if (minutes >= 60) return false;
            take_time(hours, minutes, p + 3);
            return true;
        }
        switch (lang_) {
            case NumberLang::Fr:
                return h_time(hours, p, true);
            case NumberLang::Pt:
                return h_time(hours, p, false);
            case NumberLang::It:
                return italian_time(hours, p);
            case NumberLang::Ru:
                return false;
        }
        return false;
    }

    // "14h30", "14 h 30", "1 h": French allows a space before the "h" and then before the
    // minutes; Portuguese allows none.
    bool h_time(unsigned hours, std::size_t p, bool spaces_allowed) {
        std::size_t q = p;
        bool spaced = false;
        if (spaces_allowed && is_plain_space(at(q))) {
            ++q;
            spaced = true;
        }
        if (at(q) != 'h') return false;
        std::size_t m = q + 1;
        if (spaced && is_plain_space(at(m))) ++m;
        if (is_digit(at(m)) && is_digit(at(m + 1))) {
            unsigned minutes = digit(m) * 10 + digit(m + 1);
            std::size_t x = m + 2;
            if (x >= t_.size()) {
                if (minutes < 60) {
                    take_time(hours, minutes, x);
                    return true;
                }
            } else if (!is_digit(at(x)) && minutes < 60) {
                if (is_alnum(at(x))) return false;  // "14h30min" is not a time
                take_time(hours, minutes, x);
                return true;
            }
        }
        if (alnum_at(q + 1)) return false;
        take_time(hours, 0, q + 1);
        return true;
    }

    // "alle 14.30": only after one of the words that introduce a time.
    bool italian_time(unsigned hours, std::size_t p) {
        if (at(p) != '.') return false;
        std::optional<ItalianMinutes> minutes = italian_minutes_at(t_, p + 1);
        if (!minutes) return false;
        auto [first, end] = word_before_span(t_, i_);
        std::string before = to_lower(utf8_of(t_.substr(first, end - first)));
        if (before != "le" && before != "ore" && before != "alle" && before != "dalle")
            return false;
        take_time(hours, minutes->minutes, minutes->end);
        return true;
    }

    // The integer of a number with no fraction as a 64-bit value. `nz` is a position at or before
    // the first non-zero digit; it moves there, so a chain of groups is not walked again.
    std::optional<std::uint64_t> integer_value(const NumberSpan& s, std::size_t& nz) const {
        nz = std::max(nz, s.start);
        while (nz < s.groups_end && (at(nz) == '0' || !is_digit(at(nz)))) ++nz;
        std::uint64_t v = 0;
        int digits = 0;
        for (std::size_t k = nz; k < s.groups_end; ++k) {
            if (!is_digit(at(k))) continue;
            if (++digits > 20) return std::nullopt;
            auto d = static_cast<std::uint64_t>(digit(k));
            if (v > (UINT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        return v;
    }

    const ScannedWord& word_after(std::size_t e) {
        if (!word_after_ || word_after_pos_ != e) {
            word_after_ = next_word_at(t_, e);
            word_after_pos_ = e;
        }
        return *word_after_;
    }

    bool french_ordinal_suffix(std::uint64_t v, std::size_t e) {
        struct Suffix {
            std::u32string_view letters;
            std::string_view word;  // the word for 1; empty where 2 and more take an ordinal
        };
        static constexpr std::array<Suffix, 5> kSuffixes = {
            Suffix{U"er", "premier"}, Suffix{U"re", "première"}, Suffix{U"ère", "première"},
            Suffix{U"ème", ""},       Suffix{U"e", ""},
        };
        auto letters_at = [&](std::u32string_view letters) {
            for (std::size_t k = 0; k < letters.size(); ++k)
                if (at(e + k) != letters[k]) return false;
            return true;
        };
        for (const Suffix& s : kSuffixes) {
            if (!letters_at(s.letters) || alnum_at(e + s.letters.size())) continue;
            if (v == 1 && !s.word.empty()) {
                out_ += s.word;
            } else if (v >= 2 && s.word.empty() && v <= kMaxCardinal) {
                out_ += french_ordinal(v);
            } else {
                continue;
            }
            replaced_to(e + s.letters.size());
            return true;
        }
        return false;
    }

    bool indicator_suffix(std::uint64_t v, std::size_t e) {
        char32_t c2 = at(e);
        if (c2 != U'º' && c2 != U'°' && c2 != U'ª') return false;
        if (v < 1 || v > 10) return false;
        out_ += indicator_ordinal(lang_, v, c2 == U'ª');
        replaced_to(e + 1);
        return true;
    }

    // A day before a month name, or a year before "г", "гг", "год", "года" or "году".
    bool russian_day_or_year(std::uint64_t v, std::size_t e) {
        if (e < t_.size() && !is_whitespace(at(e))) return false;
        const ScannedWord& w = word_after(e);
        if (v >= 1 && v <= 31 && is_ru_month(w.word)) {
            out_ += *russian_ordinal(v, RuCase::Genitive);
            replaced_to(e);
            return true;
        }
        if (v < 1000 || v > 2999) return false;
        bool abbreviated = w.word == "г" || w.word == "гг";
        RuCase c;
        if (w.word == "год") {
            c = RuCase::Nominative;
        } else if (w.word == "году") {
            c = RuCase::Prepositional;
        } else if (abbreviated || w.word == "года") {
            c = RuCase::Genitive;
        } else {
            return false;
        }
        std::optional<std::string> r = russian_ordinal(v, c);
        if (!r) return false;
        out_ += *r;
        if (abbreviated) {
            out_ += " года";
            replaced_to(w.end + (at(w.end) == '.' ? 1 : 0));
        } else {
            replaced_to(e);
        }
        return true;
    }

    bool ordinal_or_year(std::uint64_t v, std::size_t e) {
        switch (lang_) {
            case NumberLang::Fr:
                return french_ordinal_suffix(v, e);
            case NumberLang::Pt:
            case NumberLang::It:
                return indicator_suffix(v, e);
            case NumberLang::Ru:
                return russian_day_or_year(v, e);
        }
        return false;
    }

    // A chain of thousands groups glued to a word ("1 000 000x") is copied one digit run per
    // turn, and every later run starts a read of the same chain. The chain found last is kept
    // so that those reads take its end from here instead of walking it again.
    bool continues_chain(std::size_t k) const {
        return chain_ && k > chain_->span.run_end && k < chain_->span.groups_end &&
               (k - chain_->span.run_end - 1) % 4 == 0;
    }

    void number() {
        NumberSpan s;
        std::size_t nz = i_;
        if (continues_chain(i_)) {
            s = chain_->span;
            s.start = i_;
            s.run_end = i_ + 3;
            nz = chain_->nz;
        } else {
            s = scan_number(t_, i_, lang_);
        }
        std::size_t e = s.end();
        char32_t c2 = at(e);

        if (!s.has_fraction()) {
            if (std::optional<std::uint64_t> v = integer_value(s, nz); v && ordinal_or_year(*v, e))
                return;
        }

        if (alnum_at(e)) {  // glued to a word: the first digit run stays as written
            if (s.groups_end > s.run_end) chain_ = Chain{s, nz};
            skip_to(s.run_end);
            return;
        }

        NumberText n = number_text(t_, s);
        std::size_t j = e + (is_space_kind(c2) ? 1 : 0);
        char32_t symbol = at(j);
        if (std::optional<Currency> currency = currency_symbol(symbol)) {
            out_ += spell_money(lang_, n, *currency);
            replaced_to(j + 1);
            return;
        }
        if (symbol == '%') {
            percentage(n);
            replaced_to(j + 1);
            return;
        }

        bool feminine = false;
        if (lang_ == NumberLang::Ru) {
            static constexpr std::array<std::string_view, 10> kFeminineStems = {
                "копе", "глав",  "книг",   "тысяч", "строк",
                "штук", "минут", "секунд", "недел", "страниц"};
            const std::string& w = word_after(e).word;
            feminine = std::ranges::any_of(
                kFeminineStems, [&](std::string_view stem) { return w.starts_with(stem); });
        }
        out_ += spell_decimal(lang_, n, feminine);
        replaced_to(e);
    }

    void percentage(const NumberText& n) {
        out_ += spell_decimal(lang_, n, false);
        switch (lang_) {
            case NumberLang::Fr:
                out_ += " pour cent";
                return;
            case NumberLang::Pt:
                out_ += " por cento";
                return;
            case NumberLang::It:
                out_ += " per cento";
                return;
            case NumberLang::Ru:
                break;
        }
        std::optional<std::uint64_t> v = digits_value(n.integer);
        std::string_view word = "процентов";
        if (n.fraction) {
            word = "процента";
        } else if (v) {
            PluralForm form = plural_form(*v);
            word = form == PluralForm::One   ? "процент"
                   : form == PluralForm::Few ? "процента"
                                             : "процентов";
        }
        out_ += ' ';
        out_ += word;
    }

    struct Chain {
        NumberSpan span;
        std::size_t nz;
    };

    Chars<Char> t_;
    std::string_view src_;
    NumberLang lang_;
    std::string& out_;
    std::size_t i_ = 0;          // character index
    std::size_t byte_ = 0;       // byte offset of character i_ in src_
    std::size_t copy_from_ = 0;  // byte offset where the text not yet written begins
    std::optional<Chain> chain_;
    std::optional<ScannedWord> word_after_;
    std::size_t word_after_pos_ = 0;
};

}  // namespace

std::optional<NumberLang> number_lang(Language lang) {
    switch (lang) {
        case Language::Fr:
            return NumberLang::Fr;
        case Language::Pt:
            return NumberLang::Pt;
        case Language::It:
            return NumberLang::It;
        case Language::Ru:
            return NumberLang::Ru;
        default:
            return std::nullopt;
    }
}

NumberText read_number(std::u32string_view chars, std::size_t start, NumberLang lang) {
    return read_number_at(chars, start, lang);
}

ScannedWord next_word(std::u32string_view chars, std::size_t index) {
    return next_word_at(chars, index);
}

std::u32string word_before(std::u32string_view chars, std::size_t index) {
    auto [first, end] = word_before_span(chars, index);
    return std::u32string(chars.substr(first, end - first));
}

std::optional<ItalianMinutes> italian_minutes(std::u32string_view chars, std::size_t index) {
    return italian_minutes_at(chars, index);
}

namespace {

// The source text is read in steps of this many bytes.
constexpr std::size_t kPieceBytes = 32 * 1024;

bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char b : s) any |= static_cast<unsigned char>(b);
    return any < 0x80;
}

}  // namespace

NormalizedText normalize_text(std::string_view text, Language lang) {
    std::optional<NumberLang> nl = number_lang(lang);
    if (!nl) return NormalizedText::borrowed(text);
    AbbreviationPass abbreviations(text, *nl);
    // Abbreviations and their expansions hold no digits, so T has digits exactly when the text
    // has.
    if (text.find_first_of("0123456789") == std::string_view::npos) {
        std::string t;
        while (!abbreviations.done()) {
            abbreviations.run_to(abbreviations.position() + kPieceBytes, t);
            reserve_for_rest(t, abbreviations.position(), text.size() - abbreviations.position());
        }
        return NormalizedText::owned(std::move(t));
    }

    // T is made and scanned a piece at a time so that what is held at once stays small and in
    // cache. A piece ends before a space that follows ".", ",", ";", ":", "!" or "?": no step
    // looks back past such a mark, and a step that reads on past it wants a digit there, which
    // neither the space nor the end of the text is. So the pieces give what the whole of T gives.
    std::string out;
    std::string pending;      // T not yet scanned
    std::size_t scanned = 0;  // bytes of T scanned
    std::u32string chars;
    std::size_t search_from = kPieceBytes;
    for (;;) {
        std::size_t cut = std::string::npos;
        for (std::size_t k = std::max<std::size_t>(search_from, 1); k < pending.size(); ++k) {
            if (pending[k] == ' ' && is_piece_end(pending[k - 1])) {
                cut = k;
                break;
            }
        }
        // More text is made only when what is held has no piece left: T outgrows the source
        // (abbreviations expand), so making a step for every piece would let the held rest, and
        // the moving of it, grow with the length of the text.
        if (cut == std::string::npos && !abbreviations.done()) {
            search_from = std::max(search_from, pending.size());
            // A text with no place to cut for this long is held whole: make room for all of it
            // at once rather than doubling.
            const std::size_t rest = text.size() - abbreviations.position();
            if (pending.size() >= 4 * kPieceBytes && pending.capacity() < pending.size() + rest)
                pending.reserve(pending.size() + rest + rest / 8);
            abbreviations.run_to(abbreviations.position() + kPieceBytes, pending);
            continue;
        }
        std::size_t end = cut == std::string::npos ? pending.size() : cut;
        std::string_view piece = std::string_view(pending).substr(0, end);
        // Room for at least the piece as it stands; later pieces go by the growth seen so far.
        if (scanned == 0) {
            out.reserve(end + end / 8);
            platform::prefer_large_pages(out.data(), out.capacity());
        }
        if (is_ascii(piece)) {
            Scanner<char>(piece, piece, *nl, out).run();
        } else {
            chars.clear();
            chars.reserve(piece.size());
            for (std::size_t k = 0; k < piece.size();) chars += next_char(piece, k);
            Scanner<char32_t>(chars, piece, *nl, out).run();
        }
        pending.erase(0, end);
        scanned += end;
        reserve_for_rest(out, scanned, text.size() - abbreviations.position() + pending.size());
        search_from = kPieceBytes;
        if (abbreviations.done() && pending.empty()) break;
    }
    return NormalizedText::owned(std::move(out));
}

}  // namespace quenlo
