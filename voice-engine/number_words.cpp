// Cardinal words, digit strings, decimals and the Russian count forms.
#include <array>

#include "voice-engine/numbers.h"

namespace quenlo {

namespace {

using Words20 = std::array<std::string_view, 20>;
using Words10 = std::array<std::string_view, 10>;

// The index is the number itself, 0 to 19, so the order of the words must not change.
constexpr Words20 kFrSmall = {"zéro",   "un",    "deux",     "trois",    "quatre",
                              "cinq",   "six",   "sept",     "huit",     "neuf",
                              "dix",    "onze",  "douze",    "treize",   "quatorze",
                              "quinze", "seize", "dix-sept", "dix-huit", "dix-neuf"};
// Tens 2 to 6; 70 to 99 are built on soixante and quatre-vingt.
constexpr Words10 kFrTens = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};

constexpr Words20 kItSmall = {"zero",     "uno",    "due",         "tre",      "quattro",
                              "cinque",   "sei",    "sette",       "otto",     "nove",
                              "dieci",    "undici", "dodici",      "tredici",  "quattordici",
                              "quindici", "sedici", "diciassette", "diciotto", "diciannove"};
// Indexed by the tens digit. Slots 0 and 1 stay empty because numbers below 20 come whole from
// kItSmall. The last letter of each word is a one-byte vowel, which it_below_100 relies on when it
// cuts it.
constexpr Words10 kItTens = {"",          "",         "venti",    "trenta",  "quaranta",
                             "cinquanta", "sessanta", "settanta", "ottanta", "novanta"};

constexpr Words20 kPtSmall = {"zero",   "um",        "dois",      "três",    "quatro",
                              "cinco",  "seis",      "sete",      "oito",    "nove",
                              "dez",    "onze",      "doze",      "treze",   "catorze",
                              "quinze", "dezesseis", "dezessete", "dezoito", "dezenove"};
constexpr Words10 kPtTens = {"",          "",         "vinte",   "trinta",  "quarenta",
                             "cinquenta", "sessenta", "setenta", "oitenta", "noventa"};
// "cento" serves 101 to 199 only; pt_below_1000 answers exactly 100 with "cem" before it looks
// here.
constexpr Words10 kPtHundreds = {
    "",           "cento",      "duzentos",   "trezentos",  "quatrocentos",
    "quinhentos", "seiscentos", "setecentos", "oitocentos", "novecentos"};

// Masculine forms; ru_below_1000 swaps in the feminine words for 1 and 2.
constexpr Words20 kRuSmall = {"ноль",        "один",       "два",          "три",
                              "четыре",      "пять",       "шесть",        "семь",
                              "восемь",      "девять",     "десять",       "одиннадцать",
                              "двенадцать",  "тринадцать", "четырнадцать", "пятнадцать",
                              "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"};
constexpr Words10 kRuTens = {"",          "",           "двадцать",  "тридцать",    "сорок",
                             "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
constexpr Words10 kRuHundreds = {"",        "сто",      "двести",  "триста",    "четыреста",
                                 "пятьсот", "шестьсот", "семьсот", "восемьсот", "девятьсот"};

// Russian scale words by count form (One, Few, Many).
using ScaleForms = std::array<std::string_view, 3>;
// The one feminine scale word, which is why its count is spelled with `feminine` true. The order
// of the three forms must match the values of PluralForm, since ru_scale uses the form as an
// index.
constexpr ScaleForms kRuThousand = {"тысяча", "тысячи", "тысяч"};
constexpr ScaleForms kRuMillion = {"миллион", "миллиона", "миллионов"};
constexpr ScaleForms kRuBillion = {"миллиард", "миллиарда", "миллиардов"};

std::string_view decimal_word(NumberLang lang) {
    switch (lang) {
        case NumberLang::Fr:
            return "virgule";
        case NumberLang::Pt:
            return "vírgula";
        case NumberLang::It:
            return "virgola";
        case NumberLang::Ru:
            return "запятая";
    }
    return "";
}

// The four groups of an integer up to kMaxCardinal.
struct Groups {
    // Billions, millions, thousands and units: 1,234,567 gives b 0, m 1, k 234, u 567. Only `b` is
    // not reduced to three digits, so callers compare with kMaxCardinal before splitting; a larger
    // `b` would run past the word tables.
    unsigned b, m, k, u;
};
Groups split_groups(std::uint64_t n) {
    return {static_cast<unsigned>(n / 1'000'000'000), static_cast<unsigned>(n / 1'000'000 % 1000),
            static_cast<unsigned>(n / 1000 % 1000), static_cast<unsigned>(n % 1000)};
}

// Puts a space only between words, so an empty `out` gets no leading one.
void add_word(std::string& out, std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
}

// ---- French ----

void fr_below_100(std::string& out, unsigned d) {
    // French below 100 has three ways of counting: plain words to 19, tens plus unit to 69, then a
    // base of 60 or 80 with a remainder of up to 19.
    if (d < 20) {
        out += kFrSmall[d];
    } else if (d < 70) {
        out += kFrTens[d / 10];
        unsigned u = d % 10;
        if (u == 1) {
            out += " et un";
        } else if (u != 0) {
            out += '-';
            out += kFrSmall[u];
        }
    } else if (d == 71) {
        // 71 is the only number of the seventies joined with "et"; the others take a hyphen.
        out += "soixante et onze";
    } else if (d < 80) {
        out += "soixante-";
        // The remainder is 10 to 19, so it comes from the small table: 75 leaves 15 and gives
        // "soixante-quinze".
        fr_below_100(out, d - 60);
    } else if (d == 80) {
        out += "quatre-vingts";
    } else {
        out += "quatre-vingt-";
        // The remainder is 1 to 19: 81 gives "quatre-vingt-un", without "et", and 95 gives
        // "quatre-vingt-quinze".
        fr_below_100(out, d - 80);
    }
}

// `plural` gives "cents" its final "s" when nothing follows it.
void fr_below_1000(std::string& out, unsigned h, bool plural) {
    unsigned c = h / 100;
    unsigned d = h % 100;
    if (c == 0) {
        fr_below_100(out, d);
        return;
    }
    // One hundred is plain "cent", never "un cent".
    if (c >= 2) {
        out += kFrSmall[c];
        out += ' ';
    }
    out += "cent";
    if (d != 0) {
        out += ' ';
        fr_below_100(out, d);
    } else if (c >= 2 && plural) {
        // 200 gives "deux cents" but 201 "deux cent un", and 200,000 "deux cent mille", because
        // the thousands pass `plural` as false.
        out += 's';
    }
}

// ---- Italian ----

void it_below_100(std::string& out, unsigned d) {
    if (d < 20) {
        out += kItSmall[d];
        return;
    }
    std::string_view tens = kItTens[d / 10];
    unsigned u = d % 10;
    // "uno" and "otto" begin with a vowel, so the tens word loses its own last one.
    if (u == 1 || u == 8) {
        out += tens.substr(0, tens.size() - 1);  // ventuno, trentotto
        out += kItSmall[u];
    } else if (u == 3) {
        // The accent belongs to compounds only: 23 is "ventitré", while 3 alone keeps the table's
        // "tre".
        out += tens;
        out += "tré";
    } else {
        out += tens;
        if (u != 0) out += kItSmall[u];
    }
}

// Empty for 0: the units of a round thousand add nothing.
void it_below_1000(std::string& out, unsigned h) {
    unsigned r = h % 100;
    std::string hundreds;
    if (h >= 200) {
        // The hundreds digit is 2 to 9 here, so 300 gives "trecento".
        it_below_100(hundreds, h / 100);
        hundreds += "cento";
    } else if (h >= 100) {
        hundreds = "cento";
    }
    if (r == 0) {
        out += hundreds;
        return;
    }
    // The final "o" of "cento" goes before "ottanta" only: 280 gives "duecentottanta", while 108
    // keeps it as "centootto". The check on `h` matters because `hundreds` is empty below 100 and
    // must not be popped.
    if (h >= 100 && r >= 80 && r <= 89) hundreds.pop_back();  // centottanta
    out += hundreds;
    it_below_100(out, r);
}

// ---- Portuguese ----

void pt_below_1000(std::string& out, unsigned h) {
    if (h == 100) {
        out += "cem";
        return;
    }
    bool first = true;
    // Joins hundreds, tens and units with "e": 345 gives "trezentos e quarenta e cinco".
    auto add = [&](std::string_view w) {
        if (!first) out += " e ";
        out += w;
        first = false;
    };
    if (h >= 100) add(kPtHundreds[h / 100]);
    unsigned r = h % 100;
    if (r < 20) {
        // Zero is spoken only when the whole group is 0; 200 stops after "duzentos".
        if (r != 0 || h < 100) add(kPtSmall[r]);
    } else {
        add(kPtTens[r / 10]);
        if (r % 10 != 0) add(kPtSmall[r % 10]);
    }
}

// ---- Russian ----

void ru_below_1000(std::string& out, unsigned h, bool feminine) {
    // A group of 0 adds nothing at all, so the caller has to speak a zero total itself.
    if (h >= 100) add_word(out, kRuHundreds[h / 100]);
    unsigned r = h % 100;
    // Gender changes only 1 and 2, also at the end of a compound: 21 gives "двадцать одна". The
    // numbers 10 to 19 skip this and come straight from the table.
    auto unit = [&](unsigned u) {
        if (feminine && u == 1) return std::string_view("одна");
        if (feminine && u == 2) return std::string_view("две");
        return kRuSmall[u];
    };
    if (r >= 20) {
        add_word(out, kRuTens[r / 10]);
        if (r % 10 != 0) add_word(out, unit(r % 10));
    } else if (r >= 1) {
        add_word(out, r < 10 ? unit(r) : kRuSmall[r]);
    }
}

void ru_scale(std::string& out, unsigned count, bool feminine, const ScaleForms& forms) {
    ru_below_1000(out, count, feminine);
    // The form follows the whole count, not its last digit alone: 22 thousand gives "двадцать две
    // тысячи", 11 thousand "одиннадцать тысяч".
    add_word(out, forms[static_cast<std::size_t>(plural_form(count))]);
}

}  // namespace

// Nothing for an empty string, a character other than an ASCII digit, or a value beyond 64 bits.
// Leading zeros are accepted and lost: "007" is 7.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(ch - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap silently.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

PluralForm plural_form(std::uint64_t n) {
    std::uint64_t h = n % 100;
    // The teens come first because their last digit misleads: 111 and 112 are Many, while 21 is
    // One and 22 is Few.
    if (h >= 11 && h <= 19) return PluralForm::Many;
    std::uint64_t u = n % 10;
    if (u == 1) return PluralForm::One;
    if (u >= 2 && u <= 4) return PluralForm::Few;
    return PluralForm::Many;
}

std::string french_cardinal(std::uint64_t n) {
    if (n > kMaxCardinal) return spell_digits_singly(NumberLang::Fr, std::to_string(n));
    // Every group of 0 is zero and would be skipped below, leaving an empty string.
    if (n == 0) return std::string(kFrSmall[0]);
    auto [b, m, k, u] = split_groups(n);
    std::string out;
    auto part = [&] {
        if (!out.empty()) out += ' ';
    };
    if (b != 0) {
        part();
        // "milliard" and "million" are nouns, so a round hundred before them keeps its "s": "deux
        // cents millions".
        fr_below_1000(out, b, true);
        out += b >= 2 ? " milliards" : " milliard";
    }
    if (m != 0) {
        part();
        fr_below_1000(out, m, true);
        out += m != 1 ? " millions" : " million";
    }
    // A count of one is left unspoken: 1000 is "mille", not "un mille".
    if (k == 1) {
        part();
        out += "mille";
    } else if (k != 0) {
        part();
        fr_below_1000(out, k, false);
        out += " mille";
    }
    if (u != 0) {
        part();
        fr_below_1000(out, u, true);
    }
    return out;
}

std::string italian_cardinal(std::uint64_t n) {
    if (n > kMaxCardinal) return spell_digits_singly(NumberLang::It, std::to_string(n));
    if (n == 0) return std::string(kItSmall[0]);
    auto [b, m, k, u] = split_groups(n);
    std::string out;
    if (b >= 2) {
        it_below_1000(out, b);
        out += " miliardi";
    } else if (b == 1) {
        // The shortened "un" stands before the noun; it_below_1000 would give "uno".
        out += "un miliardo";
    }
    if (m == 1) {
        add_word(out, "un milione");
    } else if (m != 0) {
        std::string w;
        it_below_1000(w, m);
        w += " milioni";
        add_word(out, w);
    }
    // Thousands and units form a single word, while millions and billions stand apart: 2345 gives
    // "duemilatrecentoquarantacinque".
    if (k != 0 || u != 0) {
        std::string w;
        if (k == 1) {
            w = "mille";
        } else if (k != 0) {
            std::string thousands;
            it_below_1000(thousands, k);
            // The accent of a final "tré" goes once "mila" follows it.
            for (std::size_t pos; (pos = thousands.find("é")) != std::string::npos;)
                thousands.replace(pos, std::string_view("é").size(), "e");
            w = thousands + "mila";
        }
        it_below_1000(w, u);
        add_word(out, w);
    }
    return out;
}

std::string portuguese_cardinal(std::uint64_t n) {
    if (n > kMaxCardinal) return spell_digits_singly(NumberLang::Pt, std::to_string(n));
    // Zero needs no early return here: `big` stays empty and pt_below_1000 itself says "zero".
    auto [b, m, k, u] = split_groups(n);
    std::string big;
    if (b != 0) {
        std::string w;
        pt_below_1000(w, b);
        w += n < 2'000'000'000 ? " bilhão" : " bilhões";
        add_word(big, w);
    }
    if (m != 0) {
        std::string w;
        pt_below_1000(w, m);
        w += m == 1 ? " milhão" : " milhões";
        add_word(big, w);
    }
    if (k == 1) {
        add_word(big, "mil");
    } else if (k != 0) {
        std::string w;
        pt_below_1000(w, k);
        w += " mil";
        add_word(big, w);
    }
    if (u == 0 && !big.empty()) return big;
    std::string out = std::move(big);
    // "e" comes before the last group when it is below 100 or a round hundred: 1005 gives "mil e
    // cinco" and 1200 "mil e duzentos", but 1234 gives "mil duzentos e trinta e quatro".
    if (!out.empty()) out += (u > 99 && u % 100 != 0) ? " " : " e ";
    pt_below_1000(out, u);
    return out;
}

// `feminine` reaches only the last group, which agrees with the counted noun; the higher groups
// agree with their own scale word.
std::string russian_cardinal(std::uint64_t n, bool feminine) {
    if (n > kMaxCardinal) return spell_digits_singly(NumberLang::Ru, std::to_string(n));
    if (n == 0) return std::string(kRuSmall[0]);
    auto [b, m, k, u] = split_groups(n);
    std::string out;
    if (b != 0) ru_scale(out, b, false, kRuBillion);
    if (m != 0) ru_scale(out, m, false, kRuMillion);
    if (k == 1) {
        // Exactly one thousand is said without its count, whereas a single million keeps it: "один
        // миллион".
        add_word(out, kRuThousand[0]);
    } else if (k != 0) {
        ru_scale(out, k, true, kRuThousand);
    }
    ru_below_1000(out, u, feminine);
    return out;
}

// Only Russian uses `feminine`; the other languages ignore it.
std::string spell_cardinal(NumberLang lang, std::uint64_t n, bool feminine) {
    switch (lang) {
        case NumberLang::Fr:
            return french_cardinal(n);
        case NumberLang::Pt:
            return portuguese_cardinal(n);
        case NumberLang::It:
            return italian_cardinal(n);
        case NumberLang::Ru:
            return russian_cardinal(n, feminine);
    }
    return {};
}

// Keeps each zero and skips characters that are not digits: "007" in French gives "zéro zéro
// sept". It has no length limit, which makes it the fallback for numbers too large for words.
std::string spell_digits_singly(NumberLang lang, std::string_view s) {
    const Words20& small = lang == NumberLang::Fr   ? kFrSmall
                           : lang == NumberLang::Pt ? kPtSmall
                           : lang == NumberLang::It ? kItSmall
                                                    : kRuSmall;
    std::string out;
    for (char ch : s)
        if (ch >= '0' && ch <= '9') add_word(out, small[static_cast<std::size_t>(ch - '0')]);
    return out;
}

std::string spell_digit_string(NumberLang lang, std::string_view digits, bool feminine) {
    // A leading zero would vanish in a cardinal, so such strings are read digit by digit; a lone
    // "0" still goes the cardinal way. Twelve digits always fit in 64 bits, so what passes here
    // cannot overflow digits_value.
    if (digits.size() > 12 || (digits.size() >= 2 && digits[0] == '0'))
        return spell_digits_singly(lang, digits);
    // An empty string or one with a stray character has no value and is spoken as zero.
    return spell_cardinal(lang, digits_value(digits).value_or(0), feminine);
}

std::string spell_decimal(NumberLang lang, const NumberText& n, bool feminine) {
    std::string out = spell_digit_string(lang, n.integer, feminine);
    if (!n.fraction) return out;
    const std::string& f = *n.fraction;
    out += ' ';
    out += decimal_word(lang);
    out += ' ';
    // Up to two digits without a leading zero are read as a number, the rest singly: in French
    // 3,14 ends in "virgule quatorze", 3,05 in "virgule zéro cinq" and 3,141 in "virgule un quatre
    // un". The fraction is masculine whatever the integer part was.
    if (f.size() > 2 || (!f.empty() && f[0] == '0'))
        out += spell_digits_singly(lang, f);
    else
        out += spell_cardinal(lang, digits_value(f).value_or(0), false);
    return out;
}

}  // namespace quenlo
