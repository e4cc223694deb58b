// Ordinals, clock times and money amounts, built on the cardinal words.
#include <array>

#include "voice-engine/numbers.h"

namespace quenlo {

namespace {

// Russian ordinal stems, genitive.
constexpr std::array<std::string_view, 20> kRuOrdinalSmall = {
    "",
    "первого",
    "второго",
    "третьего",
    "четвёртого",
    "пятого",
    "шестого",
    "седьмого",
    "восьмого",
    "девятого",
    "десятого",
    "одиннадцатого",
    "двенадцатого",
    "тринадцатого",
    "четырнадцатого",
    "пятнадцатого",
    "шестнадцатого",
    "семнадцатого",
    "восемнадцатого",
    "девятнадцатого",
};
// Indexed by the tens digit, so 90 is read at 9. Entries 0 and 1 stay empty because
// russian_ordinal serves remainders below 20 from the table above.
constexpr std::array<std::string_view, 10> kRuOrdinalTens = {
    "",
    "",
    "двадцатого",
    "тридцатого",
    "сорокового",
    "пятидесятого",
    "шестидесятого",
    "семидесятого",
    "восьмидесятого",
    "девяностого",
};
// Stands apart from the tables because it is a whole ordinal in one word, with no cardinal in
// front of it.
constexpr std::string_view kRuOrdinal2000 = "двухтысячного";

// Masculine forms indexed by the number itself. Each entry from 1 to 10 ends in "o", here and in
// the Italian table, and indicator_ordinal relies on that to form the feminine.
constexpr std::array<std::string_view, 11> kPtOrdinals = {
    "",      "primeiro", "segundo", "terceiro", "quarto", "quinto",
    "sexto", "sétimo",   "oitavo",  "nono",     "décimo",
};
constexpr std::array<std::string_view, 11> kItOrdinals = {
    "",      "primo",   "secondo", "terzo", "quarto", "quinto",
    "sesto", "settimo", "ottavo",  "nono",  "decimo",
};

// Cuts as many bytes as `ending` has and appends the replacement. Nothing here compares the
// letters, so the caller must already know that the word ends that way. Cyrillic letters take two
// bytes each, so "ого" removes six.
std::string replace_ending(std::string_view word, std::string_view ending,
                           std::string_view replacement) {
    std::string out(word.substr(0, word.size() - ending.size()));
    out += replacement;
    return out;
}

// Derives the other cases from the genitive stem by swapping its ending, so the tables hold one
// form per number. The stem must be one of the table entries or kRuOrdinal2000.
std::string russian_stem_in_case(std::string_view stem, RuCase c) {
    switch (c) {
        case RuCase::Genitive:
            return std::string(stem);
        case RuCase::Nominative:
            // The exact matches come before the general "ого" rule. This stem ends in "его", so
            // that rule would miss it and the genitive would come back unchanged.
            if (stem == "третьего") return "третий";
            if (stem == kRuOrdinal2000) return "двухтысячный";
            // These adjectives are stressed on the ending and take "ой", as in "второй". They also
            // end in "ого", so testing them later would give them "ый".
            if (stem == "второго" || stem == "шестого" || stem == "седьмого" ||
                stem == "восьмого" || stem == "сорокового")
                return replace_ending(stem, "ого", "ой");
            if (stem.ends_with("ого")) return replace_ending(stem, "ого", "ый");
            return std::string(stem);
        case RuCase::Prepositional:
            // Only "третьего" has this ending and becomes "третьем"; the other stems take the next
            // rule, as "пятого" becomes "пятом".
            if (stem.ends_with("его")) return replace_ending(stem, "его", "ем");
            if (stem.ends_with("ого")) return replace_ending(stem, "ого", "ом");
            return std::string(stem);
    }
    return std::string(stem);
}

// Singular and plural unit words for fr, pt and it.
struct UnitPair {
    std::string_view one, many;
};
// Russian does not come here: both callers turn to russian_unit first, so the default branch
// serves Italian.
UnitPair romance_unit(NumberLang lang, Currency c) {
    switch (lang) {
        case NumberLang::Fr:
            switch (c) {
                case Currency::Euro:
                    return {"euro", "euros"};
                case Currency::Dollar:
                    return {"dollar", "dollars"};
                case Currency::Pound:
                    return {"livre", "livres"};
                case Currency::Real:
                    return {"réal", "réaux"};
                case Currency::Ruble:
                    return {"rouble", "roubles"};
            }
            break;
        case NumberLang::Pt:
            switch (c) {
                case Currency::Euro:
                    return {"euro", "euros"};
                case Currency::Dollar:
                    return {"dólar", "dólares"};
                case Currency::Pound:
                    return {"libra", "libras"};
                case Currency::Real:
                    return {"real", "reais"};
                case Currency::Ruble:
                    return {"rublo", "rublos"};
            }
            break;
        default:
            switch (c) {
                case Currency::Euro:
                    return {"euro", "euro"};
                case Currency::Dollar:
                    return {"dollaro", "dollari"};
                case Currency::Pound:
                    return {"sterlina", "sterline"};
                case Currency::Real:
                    return {"real", "reais"};
                case Currency::Ruble:
                    return {"rublo", "rubli"};
            }
            break;
    }
    return {};
}

// The columns follow the order of PluralForm (One, Few, Many), because the enum value is used
// directly as the index. Reordering the enum would silently change the words.
std::string_view russian_unit(Currency c, PluralForm form) {
    using Forms = std::array<std::string_view, 3>;
    static constexpr Forms kEuro = {"евро", "евро", "евро"};
    static constexpr Forms kDollar = {"доллар", "доллара", "долларов"};
    static constexpr Forms kPound = {"фунт", "фунта", "фунтов"};
    static constexpr Forms kReal = {"реал", "реала", "реалов"};
    static constexpr Forms kRuble = {"рубль", "рубля", "рублей"};
    const Forms& forms = c == Currency::Euro     ? kEuro
                         : c == Currency::Dollar ? kDollar
                         : c == Currency::Pound  ? kPound
                         : c == Currency::Real   ? kReal
                                                 : kRuble;
    return forms[static_cast<std::size_t>(form)];
}

// The unit after an amount with a decimal part of one or of three or more digits.
std::string_view unit_after_decimal(NumberLang lang, Currency c) {
    // After a fraction Russian puts the noun in the genitive singular, which is the Few column:
    // "доллара", whatever the integer part is.
    if (lang == NumberLang::Ru) return russian_unit(c, PluralForm::Few);
    return romance_unit(lang, c).many;
}

std::string_view russian_cent_word(Currency c, PluralForm form) {
    using Forms = std::array<std::string_view, 3>;
    static constexpr Forms kKopeck = {"копейка", "копейки", "копеек"};
    static constexpr Forms kCent = {"цент", "цента", "центов"};
    return (c == Currency::Ruble ? kKopeck : kCent)[static_cast<std::size_t>(form)];
}

}  // namespace

// Adds "ième" to the last word of the cardinal after adjusting its spelling. The range starts at 2
// because 1 would come out as "unième", a form that is right only inside compounds such as 21.
std::string french_ordinal(std::uint64_t n) {
    std::string w = french_cardinal(n);
    // "cinq" needs a "u" before the suffix: "cinquième".
    if (w.ends_with("cinq")) return w + "uième";
    if (w.ends_with("neuf")) return replace_ending(w, "f", "vième");
    // The final "s" of "trois" belongs to the word, giving "troisième", while the "s" of a plural
    // such as "quatre-vingts" has to go: "quatre-vingtième".
    bool trois = w.ends_with("trois");
    // A mute "e" is dropped before the suffix, so "quatre" gives "quatrième".
    if (w.ends_with('e')) w.pop_back();
    if (!trois && w.ends_with('s')) w.pop_back();
    return w + "ième";
}

// Only the last part becomes an ordinal in case `c`; what precedes it stays a plain cardinal. The
// last two digits decide the split: 2012 is 2000 and 12, 1985 is 1980 and 5, 1990 is 1900 and 90.
std::optional<std::string> russian_ordinal(std::uint64_t n, RuCase c) {
    std::string_view stem;
    std::uint64_t rest = 0;
    if (n == 2000) {
        stem = kRuOrdinal2000;
    } else {
        std::uint64_t h = n % 100;
        // Zero ends here too, since its remainder is also 0.
        if (h == 0) return std::nullopt;
        // 1 to 19 are single words in Russian, so both digits are taken together; splitting 12
        // into 10 and 2 would give a wrong reading.
        if (h < 20) {
            stem = kRuOrdinalSmall[h];
            rest = n - h;
        } else if (h % 10 != 0) {
            stem = kRuOrdinalSmall[h % 10];
            rest = n - h % 10;
        } else {
            stem = kRuOrdinalTens[h / 10];
            rest = n - h;
        }
    }
    std::string word = russian_stem_in_case(stem, c);
    if (rest == 0) return word;
    return russian_cardinal(rest, false) + " " + word;
}

std::string indicator_ordinal(NumberLang lang, std::uint64_t n, bool feminine) {
    // The range test also guards the table index below, as both tables end at 10 and hold an empty
    // string at 0.
    if ((lang != NumberLang::Pt && lang != NumberLang::It) || n < 1 || n > 10)
        return spell_cardinal(lang, n, feminine);
    std::string_view word = (lang == NumberLang::Pt ? kPtOrdinals : kItOrdinals)[n];
    if (!feminine) return std::string(word);
    return replace_ending(word, "o", "a");
}

// Hours and minutes are not checked here. Languages whose word for hour is feminine need their own
// forms for some hours, because the cardinals of fr, pt and it take no gender.
std::string spell_time(NumberLang lang, unsigned hours, unsigned minutes) {
    std::string hour;
    switch (lang) {
        case NumberLang::Fr:
            hour = hours == 1    ? "une heure"
                   : hours == 21 ? "vingt et une heures"
                                 : french_cardinal(hours) + " heures";
            if (minutes == 0) return hour;
            return hour + " " + french_cardinal(minutes);
        case NumberLang::Pt:
            // Both 1 and 2 have feminine forms in Portuguese, so 21 and 22 need them as well.
            hour = hours == 1    ? "uma hora"
                   : hours == 2  ? "duas horas"
                   : hours == 21 ? "vinte e uma horas"
                   : hours == 22 ? "vinte e duas horas"
                                 : portuguese_cardinal(hours) + " horas";
            if (minutes == 0) return hour;
            return hour + " e " + portuguese_cardinal(minutes);
        case NumberLang::It:
            // Italian names no unit; 1 is "una" to agree with the unspoken feminine noun.
            hour = hours == 1 ? "una" : italian_cardinal(hours);
            if (minutes == 0) return hour;
            return hour + " e " + italian_cardinal(minutes);
        case NumberLang::Ru:
            hour = russian_cardinal(hours, false);
            // Russian reads the time as two numbers without units. A full hour ends in a double
            // zero and minutes below 10 keep their leading zero, so 14:05 is "четырнадцать ноль
            // пять".
            if (minutes == 0) return hour + " ноль-ноль";
            if (minutes < 10) return hour + " ноль " + russian_cardinal(minutes, false);
            return hour + " " + russian_cardinal(minutes, false);
    }
    return hour;
}

// A fraction of exactly two digits is read as cents after the unit, so "12,50" is twelve euros and
// fifty. Another length is read as a decimal number with the unit at the end, as for "12,5" or
// "1,234".
std::string spell_money(NumberLang lang, const NumberText& n, Currency currency) {
    // Used only to choose the form of the unit; the spoken words come from the digit string. An
    // integer too long for 64 bits counts as 0 here and still has its digits read.
    std::uint64_t v = digits_value(n.integer).value_or(0);
    if (n.fraction && n.fraction->size() != 2) {
        std::string out = spell_decimal(lang, n, false);
        out += ' ';
        out += unit_after_decimal(lang, currency);
        return out;
    }
    std::string out = spell_digit_string(lang, n.integer, false);
    out += ' ';
    if (lang == NumberLang::Ru) {
        out += russian_unit(currency, plural_form(v));
    } else {
        UnitPair unit = romance_unit(lang, currency);
        out += v == 1 ? unit.one : unit.many;
    }
    // Zero cents are left unsaid: "5,00" reads like "5".
    if (!n.fraction || *n.fraction == "00") return out;
    // Two digits always fit, and a leading zero disappears, so "05" is five cents.
    auto cents = static_cast<unsigned>(digits_value(*n.fraction).value_or(0));
    switch (lang) {
        case NumberLang::Fr:
            // French names no cents: "douze euros cinquante".
            return out + " " + french_cardinal(cents);
        case NumberLang::Pt:
            return out + " e " + portuguese_cardinal(cents) +
                   (cents == 1 ? " centavo" : " centavos");
        case NumberLang::It:
            return out + " e " + italian_cardinal(cents) +
                   (cents == 1 ? " centesimo" : " centesimi");
        case NumberLang::Ru:
            // "копейка" is feminine and "цент" masculine, so the gender of the number follows the
            // currency: "две копейки" but "два цента".
            return out + " " + russian_cardinal(cents, currency == Currency::Ruble) + " " +
                   std::string(russian_cent_word(currency, plural_form(cents)));
    }
    return out;
}

}  // namespace quenlo
