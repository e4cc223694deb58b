// Numbers, dates, clock times, money, percentages, ordinals and a few abbreviations spelled out as
// words of the reading language (French, Portuguese, Italian, Russian) just before synthesis.
//
// Everything here is pure, keeps no state and may run on any number of threads at once. Digits are
// ASCII "0" to "9" only; letters and alphanumerics are those of voice-engine/utf.h. Indices into
// character arrays count Unicode scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "voice-engine/text.h"

namespace quenlo {

// ---- Number words ----

// The language of number expansion; only fr, pt, it and ru have one.
enum class NumberLang : std::uint8_t { Fr, Pt, It, Ru };
std::optional<NumberLang> number_lang(Language lang);

// A number as read from the text.
struct NumberText {
    std::string integer;                  // ASCII digits, group separators removed; never empty
    std::optional<std::string> fraction;  // digits after the decimal comma; never empty when set
    std::size_t end = 0;                  // character index just past the number
    bool operator==(const NumberText&) const = default;
};

// The value of an ASCII digit string (leading zeros allowed), or nothing when it is empty, holds
// another character or does not fit in 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits);

// The Russian count form a noun takes after a number.
enum class PluralForm : std::uint8_t { One, Few, Many };
PluralForm plural_form(std::uint64_t n);

// The largest integer spoken as one number; longer digit strings are read digit by digit.
inline constexpr std::uint64_t kMaxCardinal = 999'999'999'999;

// Cardinal words of n. `feminine` matters only for Russian. A value above kMaxCardinal is read
// digit by digit, so every input gives words.
std::string spell_cardinal(NumberLang lang, std::uint64_t n, bool feminine);
std::string french_cardinal(std::uint64_t n);
std::string portuguese_cardinal(std::uint64_t n);
std::string italian_cardinal(std::uint64_t n);
std::string russian_cardinal(std::uint64_t n, bool feminine);

// One number, or digit by digit when the string has more than 12 digits or a leading zero.
std::string spell_digit_string(NumberLang lang, std::string_view digits, bool feminine);
// Every ASCII digit of `s` as its own (masculine) word, other characters skipped.
std::string spell_digits_singly(NumberLang lang, std::string_view s);
// The integer, then the decimal separator word and the fraction when there is one.
std::string spell_decimal(NumberLang lang, const NumberText& n, bool feminine);

// ---- Ordinals, clock times and money ----

enum class RuCase : std::uint8_t { Genitive, Nominative, Prepositional };
enum class Currency : std::uint8_t { Euro, Dollar, Pound, Real, Ruble };

// n from 2 to kMaxCardinal.
std::string french_ordinal(std::uint64_t n);
// Nothing for the multiples of 100 other than 2000, which have no ordinal here.
std::optional<std::string> russian_ordinal(std::uint64_t n, RuCase c);
// Pt or It, n from 1 to 10; anything else gives the cardinal.
std::string indicator_ordinal(NumberLang lang, std::uint64_t n, bool feminine);
// Hours from 0 to 24, minutes from 0 to 59.
std::string spell_time(NumberLang lang, unsigned hours, unsigned minutes);
std::string spell_money(NumberLang lang, const NumberText& n, Currency currency);

// ---- Expansion of a piece of text ----

// The text to synthesise. For a language without number expansion it is the caller's own text,
// neither changed nor copied, and lives as long as that text; otherwise it is a new string.
class NormalizedText {
  public:
    static NormalizedText borrowed(std::string_view text) { return NormalizedText(text); }
    static NormalizedText owned(std::string text) { return NormalizedText(std::move(text)); }

    bool is_borrowed() const { return std::holds_alternative<std::string_view>(text_); }
    std::string_view view() const {
        if (auto* v = std::get_if<std::string_view>(&text_)) return *v;
        return std::get<std::string>(text_);
    }
    // The text as a string of its own (a copy only when borrowed).
    std::string into_string() && {
        if (auto* v = std::get_if<std::string_view>(&text_)) return std::string(*v);
        return std::move(std::get<std::string>(text_));
    }

  private:
    explicit NormalizedText(std::string_view text) : text_(text) {}
    explicit NormalizedText(std::string text) : text_(std::move(text)) {}
    std::variant<std::string_view, std::string> text_;
};

// Spells out numbers and expands abbreviations for fr, pt, it and ru; never fails. Invalid UTF-8
// in those languages comes back with U+FFFD in place of each bad byte.
NormalizedText normalize_text(std::string_view text, Language lang);

// The number whose first digit is chars[start]: the digit run, thousands groups (a space kind for
// fr and ru, "." for pt and it) when the run has at most three digits, and a decimal comma part.
NumberText read_number(std::u32string_view chars, std::size_t start, NumberLang lang);

struct ScannedWord {
    std::string word;  // UTF-8
    std::size_t end = 0;
};
// After any spaces (U+0020, U+00A0, U+202F) from `index`, the run of letters, fully lower-cased;
// `end` is just past the last letter, or `index` when no letter follows.
ScannedWord next_word(std::u32string_view chars, std::size_t index);
// The run of letters that ends left of `index`, white space skipped; empty when the character
// reached is not a letter. In reading order, case kept.
std::u32string word_before(std::u32string_view chars, std::size_t index);

struct ItalianMinutes {
    unsigned minutes = 0;
    std::size_t end = 0;
};
// Exactly two digits at `index` with a value below 60.
std::optional<ItalianMinutes> italian_minutes(std::u32string_view chars, std::size_t index);

}  // namespace quenlo
