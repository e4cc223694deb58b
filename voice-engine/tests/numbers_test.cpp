/*
 * Checks how numbers become words in French, Italian, Portuguese and Russian, from single
 * cardinals up to whole texts. The first tests call the building blocks directly: cardinals,
 * ordinals, clock times, money amounts, and the scanners that find where a number or word ends.
 * The later ones pass whole strings through normalize_text, where those readings compete for the
 * same digits and text that fits none of them must come through as it was. The last group feeds it
 * seeded random or very long text and checks properties instead of fixed answers: valid UTF-8,
 * unchanged plain text, and the same reading wherever a piece stands.
 */
#include "voice-engine/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/utf.h"

namespace quenlo {
namespace {

using enum NumberLang;

// Builds a number as if it had been scanned. The third field is the end offset that the ReadNumber
// rows check; a number made by hand comes from no text, so it is 0. A missing fraction (nullopt)
// means there was no decimal comma.
NumberText num(std::string integer, std::optional<std::string> fraction = std::nullopt) {
    return NumberText{std::move(integer), std::move(fraction), 0};
}

// The view may point into the NormalizedText temporary, which dies at the end of this statement,
// so the characters are copied out before returning.
std::string normalized(std::string_view text, Language lang) {
    return std::string(normalize_text(text, lang).view());
}

// `count` copies of `word`, each after a space.
std::string repeat(std::string_view word, int count) {
    // The leading space lets the result follow a first word directly: "un" + repeat("zéro", 2)
    // gives "un zéro zéro". A count of 0 gives an empty string.
    std::string out;
    for (int k = 0; k < count; ++k) (out += ' ') += word;
    return out;
}

// Rows sit where a language changes its pattern. French 80 has an s that 81 loses, Italian drops a
// vowel in ventuno and ventotto and puts an accent on a final tré, and Russian picks the form of
// "thousand" by the count before it: тысяча, тысячи, тысяч.
TEST(NumberWords, CardinalsInEveryLanguage) {
    struct Row {
        std::uint64_t n;
        const char *fr, *it, *pt, *ru;
    };
    // In the Portuguese column, "e" joins the last group when that group is below one hundred or a
    // round hundred: 1001 is "mil e um" and 1100 "mil e cem", but 1234 is "mil duzentos e trinta e
    // quatro".
    const Row rows[] = {
        {0, "zéro", "zero", "zero", "ноль"},
        {7, "sept", "sette", "sete", "семь"},
        {17, "dix-sept", "diciassette", "dezessete", "семнадцать"},
        {21, "vingt et un", "ventuno", "vinte e um", "двадцать один"},
        {28, "vingt-huit", "ventotto", "vinte e oito", "двадцать восемь"},
        {70, "soixante-dix", "settanta", "setenta", "семьдесят"},
        {71, "soixante et onze", "settantuno", "setenta e um", "семьдесят один"},
        {77, "soixante-dix-sept", "settantasette", "setenta e sete", "семьдесят семь"},
        {80, "quatre-vingts", "ottanta", "oitenta", "восемьдесят"},
        {81, "quatre-vingt-un", "ottantuno", "oitenta e um", "восемьдесят один"},
        {91, "quatre-vingt-onze", "novantuno", "noventa e um", "девяносто один"},
        {100, "cent", "cento", "cem", "сто"},
        {101, "cent un", "centouno", "cento e um", "сто один"},
        {118, "cent dix-huit", "centodiciotto", "cento e dezoito", "сто восемнадцать"},
        {180, "cent quatre-vingts", "centottanta", "cento e oitenta", "сто восемьдесят"},
        {200, "deux cents", "duecento", "duzentos", "двести"},
        {283, "deux cent quatre-vingt-trois", "duecentottantatré", "duzentos e oitenta e três",
         "двести восемьдесят три"},
        {999, "neuf cent quatre-vingt-dix-neuf", "novecentonovantanove",
         "novecentos e noventa e nove", "девятьсот девяносто девять"},
        {1000, "mille", "mille", "mil", "тысяча"},
        {1001, "mille un", "milleuno", "mil e um", "тысяча один"},
        {1100, "mille cent", "millecento", "mil e cem", "тысяча сто"},
        {1234, "mille deux cent trente-quatre", "milleduecentotrentaquattro",
         "mil duzentos e trinta e quatro", "тысяча двести тридцать четыре"},
        {2023, "deux mille vingt-trois", "duemilaventitré", "dois mil e vinte e três",
         "две тысячи двадцать три"},
        {5000, "cinq mille", "cinquemila", "cinco mil", "пять тысяч"},
        {21000, "vingt et un mille", "ventunomila", "vinte e um mil", "двадцать одна тысяча"},
        {23000, "vingt-trois mille", "ventitremila", "vinte e três mil", "двадцать три тысячи"},
        {80000, "quatre-vingts mille", "ottantamila", "oitenta mil", "восемьдесят тысяч"},
        {200000, "deux cent mille", "duecentomila", "duzentos mil", "двести тысяч"},
        {1000000, "un million", "un milione", "um milhão", "один миллион"},
        {2000000, "deux millions", "due milioni", "dois milhões", "два миллиона"},
        {2000001, "deux millions un", "due milioni uno", "dois milhões e um", "два миллиона один"},
        {1000000000, "un milliard", "un miliardo", "um bilhão", "один миллиард"},
        {2000000000, "deux milliards", "due miliardi", "dois bilhões", "два миллиарда"},
        {5'000'200'000, "cinq milliards deux cent mille", "cinque miliardi duecentomila",
         "cinco bilhões duzentos mil", "пять миллиардов двести тысяч"},
    };
    for (const Row& r : rows) {
        // Four checks share this row, so the trace puts the number into whichever of them fails.
        SCOPED_TRACE(r.n);
        EXPECT_EQ(spell_cardinal(Fr, r.n, false), r.fr);
        EXPECT_EQ(spell_cardinal(It, r.n, false), r.it);
        EXPECT_EQ(spell_cardinal(Pt, r.n, false), r.pt);
        EXPECT_EQ(spell_cardinal(Ru, r.n, false), r.ru);
    }
    // Fills each three-digit group up to the last cardinal before a trillion. Italian writes
    // miliardi and milioni as separate words but runs the thousands and the rest together into
    // one.
    EXPECT_EQ(italian_cardinal(999'999'999'999),
              "novecentonovantanove miliardi novecentonovantanove milioni "
              "novecentonovantanovemilanovecentonovantanove");
    // The last group, 20, is below one hundred and so takes "e".
    EXPECT_EQ(portuguese_cardinal(1020), "mil e vinte");
}

// The feminine flag matters for a final one or two: 22 becomes "двадцать две", while 12 has a
// single form. In 2002 the first "две" agrees with the feminine "тысячи" and the last one comes
// from the flag.
TEST(NumberWords, RussianFeminineAndCountForms) {
    EXPECT_EQ(russian_cardinal(1, true), "одна");
    EXPECT_EQ(russian_cardinal(22, true), "двадцать две");
    EXPECT_EQ(russian_cardinal(12, true), "двенадцать");
    EXPECT_EQ(russian_cardinal(2002, true), "две тысячи две");
    // The feminine flag changes only Russian.
    EXPECT_EQ(spell_cardinal(Fr, 1, true), "un");

    struct Row {
        std::uint64_t n;
        PluralForm form;
    };
    // The last two digits decide first: 11 to 14 give Many, which is why 111 is Many although it
    // ends in 1. Otherwise the last digit counts: 101 is One and 1004 is Few. UINT64_MAX ends in
    // 15, so it is Many.
    const Row rows[] = {
        {0, PluralForm::Many},   {1, PluralForm::One},          {2, PluralForm::Few},
        {4, PluralForm::Few},    {5, PluralForm::Many},         {11, PluralForm::Many},
        {12, PluralForm::Many},  {14, PluralForm::Many},        {21, PluralForm::One},
        {22, PluralForm::Few},   {111, PluralForm::Many},       {101, PluralForm::One},
        {1004, PluralForm::Few}, {UINT64_MAX, PluralForm::Many}};
    for (const Row& r : rows) EXPECT_EQ(plural_form(r.n), r.form) << r.n;
}

// A digit string is read as one cardinal unless it has a leading zero or is too long; then its
// digits are spoken one by one. A lone "0" and an empty string both give the word for zero.
TEST(NumberWords, DigitStringsAndDecimals) {
    EXPECT_EQ(spell_digit_string(Fr, "007", false), "zéro zéro sept");
    EXPECT_EQ(spell_digit_string(Fr, "0", false), "zéro");
    EXPECT_EQ(spell_digit_string(Fr, "", false), "zéro");
    EXPECT_EQ(spell_digit_string(Fr, "999999999999", false),
              "neuf cent quatre-vingt-dix-neuf milliards neuf cent quatre-vingt-dix-neuf millions "
              "neuf cent quatre-vingt-dix-neuf mille neuf cent quatre-vingt-dix-neuf");
    // Thirteen digits is one more than the cardinals reach, so this is "one" and twelve zeros, not
    // a scale word.
    EXPECT_EQ(spell_digit_string(Fr, "1000000000000", false), "un" + repeat("zéro", 12));
    EXPECT_EQ(spell_digit_string(Ru, "02", true), "ноль два");  // digit by digit is masculine
    // Characters that are not digits are passed over, so the result has three words for the three
    // digits in "1a2-3".
    EXPECT_EQ(spell_digits_singly(It, "1a2-3"), "uno due tre");

    // A fraction of one or two digits without a leading zero is read as a number, so "25" is
    // "venticinque". With a leading zero or a third digit it is read singly: "05" is "zéro cinq"
    // and "125" is "um dois cinco". The feminine flag reaches the integer part alone: 2,1 is "две
    // запятая один".
    EXPECT_EQ(spell_decimal(Fr, num("3", "5"), false), "trois virgule cinq");
    EXPECT_EQ(spell_decimal(Fr, num("0", "05"), false), "zéro virgule zéro cinq");
    EXPECT_EQ(spell_decimal(Pt, num("2", "125"), false), "dois vírgula um dois cinco");
    EXPECT_EQ(spell_decimal(It, num("10", "25"), false), "dieci virgola venticinque");
    EXPECT_EQ(spell_decimal(Ru, num("1", "5"), true), "одна запятая пять");
    EXPECT_EQ(spell_decimal(Ru, num("2", "1"), true), "две запятая один");

    // Values past the largest cardinal are read digit by digit rather than overflowing a scale.
    EXPECT_EQ(spell_cardinal(Ru, kMaxCardinal + 1, false), "один" + repeat("ноль", 12));
    // These two strings are neighbours on either side of the 64-bit limit: the first still has a
    // value, the second gives nullopt instead of wrapping round to 0. Leading zeros do not count
    // towards overflow, so the next string is plain 1 although it has more digits than UINT64_MAX.
    EXPECT_EQ(digits_value("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(digits_value("18446744073709551616"), std::nullopt);
    EXPECT_EQ(digits_value("000000000000000000000000001"), 1u);
}

// French and Russian build an ordinal from the cardinal by changing its end, while the Portuguese
// and Italian ones checked here are the words that stand for 1º, 2ª and the like.
TEST(Ordinals, FrenchRussianAndIndicators) {
    // The ending can alter the last word as well as extend it: cinq gains a u, neuf turns its f
    // into v, onze drops its e, and 80 loses the s of quatre-vingts.
    const std::pair<std::uint64_t, const char*> french[] = {
        {2, "deuxième"},          {3, "troisième"},
        {4, "quatrième"},         {5, "cinquième"},
        {9, "neuvième"},          {11, "onzième"},
        {21, "vingt et unième"},  {23, "vingt-troisième"},
        {80, "quatre-vingtième"}, {100, "centième"},
        {103, "cent troisième"},  {200, "deux centième"},
        {1000, "millième"},       {2000000, "deux millionième"}};
    for (auto [n, want] : french) EXPECT_EQ(french_ordinal(n), want) << n;

    struct Row {
        std::uint64_t n;
        const char *gen, *nom, *prep;
    };
    // Only the last word takes the ordinal and its case; the words before it stay cardinal, as in
    // 2024: "две тысячи" + "двадцать" + "четвёртого". The exception is 2000, which is a single
    // fused word.
    const Row russian[] = {
        {1, "первого", "первый", "первом"},
        {2, "второго", "второй", "втором"},
        {3, "третьего", "третий", "третьем"},
        {7, "седьмого", "седьмой", "седьмом"},
        {40, "сорокового", "сороковой", "сороковом"},
        {1990, "тысяча девятьсот девяностого", "тысяча девятьсот девяностый",
         "тысяча девятьсот девяностом"},
        {1998, "тысяча девятьсот девяносто восьмого", "тысяча девятьсот девяносто восьмой",
         "тысяча девятьсот девяносто восьмом"},
        {2000, "двухтысячного", "двухтысячный", "двухтысячном"},
        {2003, "две тысячи третьего", "две тысячи третий", "две тысячи третьем"},
        {2024, "две тысячи двадцать четвёртого", "две тысячи двадцать четвёртый",
         "две тысячи двадцать четвёртом"},
    };
    for (const Row& r : russian) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(russian_ordinal(r.n, RuCase::Genitive), r.gen);
        EXPECT_EQ(russian_ordinal(r.n, RuCase::Nominative), r.nom);
        EXPECT_EQ(russian_ordinal(r.n, RuCase::Prepositional), r.prep);
    }
    // These numbers have no ordinal here, and callers must cope with nullopt. In the Russian text
    // test, "1900 год" therefore keeps the cardinal, and the date 01.01.1900 is read as three
    // separate numbers.
    for (std::uint64_t n : {0, 100, 1000, 1900, 2100, 3000})
        EXPECT_EQ(russian_ordinal(n, RuCase::Genitive), std::nullopt) << n;

    // The last argument selects the feminine form, which ª asks for in running text.
    EXPECT_EQ(indicator_ordinal(Pt, 1, false), "primeiro");
    EXPECT_EQ(indicator_ordinal(Pt, 1, true), "primeira");
    EXPECT_EQ(indicator_ordinal(Pt, 2, true), "segunda");
    EXPECT_EQ(indicator_ordinal(Pt, 7, false), "sétimo");
    EXPECT_EQ(indicator_ordinal(It, 1, true), "prima");
    EXPECT_EQ(indicator_ordinal(It, 2, true), "seconda");
    EXPECT_EQ(indicator_ordinal(It, 10, false), "decimo");
}

// Hours and minutes follow different rules. French and Portuguese hours agree with a feminine noun
// while minutes do not: 21:01 in Portuguese is "vinte e uma horas e um". Zero minutes go unsaid
// except in Russian, which says "ноль-ноль" and also speaks the zero of a single-digit minute:
// 14:05 ends in "ноль пять".
TEST(ClockTimes, EveryLanguage) {
    struct Row {
        NumberLang lang;
        unsigned h, m;
        const char* want;
    };
    const Row rows[] = {
        {Fr, 0, 0, "zéro heures"},
        {Fr, 1, 5, "une heure cinq"},
        {Fr, 14, 30, "quatorze heures trente"},
        {Fr, 21, 15, "vingt et une heures quinze"},
        {Fr, 24, 0, "vingt-quatre heures"},
        {Pt, 1, 0, "uma hora"},
        {Pt, 2, 0, "duas horas"},
        {Pt, 14, 30, "catorze horas e trinta"},
        {Pt, 21, 1, "vinte e uma horas e um"},
        {Pt, 22, 10, "vinte e duas horas e dez"},
        {It, 1, 30, "una e trenta"},
        {It, 14, 0, "quattordici"},
        {It, 23, 59, "ventitré e cinquantanove"},
        {Ru, 9, 0, "девять ноль-ноль"},
        {Ru, 14, 5, "четырнадцать ноль пять"},
        {Ru, 21, 45, "двадцать один сорок пять"},
    };
    for (const Row& r : rows) EXPECT_EQ(spell_time(r.lang, r.h, r.m), r.want) << r.want;
}

// Exactly two fraction digits are read as cents: 1,50 is "un euro cinquante". One or three digits
// are read as a decimal before the unit, so 2,5 is "deux virgule cinq dollars". Cents of 00 are
// dropped. French leaves the cent unit unsaid, and the other three languages name it.
TEST(Money, EveryLanguage) {
    struct Row {
        NumberLang lang;
        NumberText n;
        Currency c;
        const char* want;
    };
    // Both strings must be declared before the rows and outlive them, because the rows hold bare
    // c_str() pointers into them.
    const std::string ru_huge = "один" + repeat("ноль", 19) + " один рублей";
    const std::string fr_leading_zeros = "zéro" + repeat("zéro", 20) + " un euro";
    // In Russian the unit follows the count and the cent word brings its own gender: 1,01 rubles
    // ends in "одна копейка", 3,02 in "две копейки", but 2,22 dollars in "двадцать два цента". A
    // decimal amount takes one fixed form of the unit.
    const Row rows[] = {
        {Fr, num("1"), Currency::Euro, "un euro"},
        {Fr, num("10000"), Currency::Euro, "dix mille euros"},
        {Fr, num("1", "50"), Currency::Euro, "un euro cinquante"},
        {Fr, num("1", "05"), Currency::Euro, "un euro cinq"},
        {Fr, num("2", "5"), Currency::Dollar, "deux virgule cinq dollars"},
        {Fr, num("3", "00"), Currency::Pound, "trois livres"},
        {Fr, num("2", "125"), Currency::Real, "deux virgule un deux cinq réaux"},
        {Pt, num("1234", "56"), Currency::Real,
         "mil duzentos e trinta e quatro reais e cinquenta e seis centavos"},
        {Pt, num("1", "01"), Currency::Dollar, "um dólar e um centavo"},
        {It, num("2", "01"), Currency::Euro, "due euro e uno centesimo"},
        {It, num("1"), Currency::Pound, "uno sterlina"},
        {It, num("3", "20"), Currency::Ruble, "tre rubli e venti centesimi"},
        {Ru, num("5"), Currency::Ruble, "пять рублей"},
        {Ru, num("1", "01"), Currency::Ruble, "один рубль одна копейка"},
        {Ru, num("21"), Currency::Dollar, "двадцать один доллар"},
        {Ru, num("2", "22"), Currency::Dollar, "два доллара двадцать два цента"},
        {Ru, num("1", "5"), Currency::Euro, "один запятая пять евро"},
        {Ru, num("3", "02"), Currency::Ruble, "три рубля две копейки"},
        // Too large for 64 bits: digit by digit with the plural unit.
        {Ru, num("100000000000000000001"), Currency::Ruble, ru_huge.c_str()},
        // Leading zeros do not hide the value 1: the unit stays singular.
        {Fr, num("0000000000000000000001"), Currency::Euro, fr_leading_zeros.c_str()},
    };
    for (const Row& r : rows) EXPECT_EQ(spell_money(r.lang, r.n, r.c), r.want) << r.want;
}

// The expected end offset counts UTF-32 code points, not bytes, and points just past the last
// character that belongs to the number. Callers go on reading from there, so a wrong offset would
// lose or repeat text.
TEST(ReadNumber, GroupsAndDecimalComma) {
    struct Row {
        NumberLang lang;
        std::u32string text;
        NumberText want;
    };
    // A separator is taken only when the digits after it fit. In "12.345." the final dot stays
    // outside and the end is 6; in "7," the comma has no digit after it, so the end is 1. "1234
    // 567" stops at 4 because a first run of four digits cannot start a grouped number.
    const Row rows[] = {
        {Fr, U"10 000", {"10000", std::nullopt, 6}},
        {Fr, U"10\u202F000\u00A0000 €", {"10000000", std::nullopt, 10}},
        {Pt, U"1.234,56", {"1234", "56", 8}},
        {Fr, U"1234 567", {"1234", std::nullopt, 4}},
        {Fr, U"3.5", {"3", std::nullopt, 1}},
        {It, U"1.5", {"1", std::nullopt, 1}},
        {It, U"1.000.000", {"1000000", std::nullopt, 9}},
        {Ru, U"1 0000", {"1", std::nullopt, 1}},  // a group is exactly three digits
        {Pt, U"12.345.", {"12345", std::nullopt, 6}},
        {Fr, U"7,", {"7", std::nullopt, 1}},
        {Ru, U"0,0001x", {"0", "0001", 6}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(to_utf8(r.text));
        EXPECT_EQ(read_number(r.text, 0, r.lang), r.want);
    }
}

// These scanners look to either side of a number, to find a month or noun after it or "alle"
// before it.
TEST(WordScans, NextWordWordBeforeAndItalianMinutes) {
    std::u32string t = U"12\u00A0 \u202FМАЯ, и";
    // Starting at index 2, three different spaces are skipped and the word fills indices 5 to 7,
    // so the end is 8. The word comes back in lower case, which lets МАЯ match мая. If no word
    // follows, the word is empty and the end is the index passed in.
    ScannedWord w = next_word(t, 2);
    EXPECT_EQ(w.word, "мая");
    EXPECT_EQ(w.end, 8u);
    EXPECT_EQ(next_word(t, 8).word, "");
    EXPECT_EQ(next_word(t, 8).end, 8u);
    EXPECT_EQ(next_word(U"1\nмая", 1).end, 1u);  // only space kinds are skipped

    // Looks backwards from the index over spaces and tabs and returns the word with its case kept.
    // A comma in between, or the start of the text, gives an empty word.
    EXPECT_EQ(word_before(U"Alle \t14", 6), U"Alle");
    EXPECT_EQ(word_before(U"x, 14", 3), U"");
    EXPECT_EQ(word_before(U"14", 0), U"");

    // The index is that of the first character after the dot. Exactly two digits with a value
    // below 60 count as minutes; 60, "305" and "3" are refused, which leaves the dot to be read
    // another way.
    auto m = italian_minutes(U"14.30", 3);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->minutes, 30u);
    EXPECT_EQ(m->end, 5u);
    EXPECT_FALSE(italian_minutes(U"14.60", 3));
    EXPECT_FALSE(italian_minutes(U"14.305", 3));
    EXPECT_FALSE(italian_minutes(U"14.3", 3));
}

struct Case {
    const char* text;
    const char* want;  // nullptr: unchanged
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void expect_normalized(Language lang, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        // A row with nullptr expects its own input back, which states the text once and cannot go
        // out of step with it.
        std::string want = c.want ? c.want : c.text;
        EXPECT_EQ(normalized(c.text, lang), want) << "input: " << c.text;
    }
}

// A date needs a day up to 31, a month and a four-digit year, but the day is not matched to the
// month, so 31/02/2024 is still a date. When a part does not fit, the numbers are read singly with
// the signs kept: 32/01/2024 gives "trente-deux/zéro un/deux mille vingt-quatre". "M." is expanded
// before a capital, accented or not, and left alone before "de".
TEST(NormalizeText, French) {
    // Digits that touch letters are spoken only if the letters complete a known form. "14h30" is a
    // time, but "14h30min", "14heures", "3D" and "mp3" stay as written. Ordinal endings must suit
    // the number too: "1er" and "2e" are read, "1e" and "2er" are not.
    expect_normalized(
        Language::Fr,
        {
            // Abbreviations
            {"M. Dupont", "Monsieur Dupont"},
            {"M. Émile", "Monsieur Émile"},
            {"M. de Gaulle", nullptr},
            {"Dr. Martin", "Docteur. Martin"},
            {"xDr", nullptr},
            {"Drôle", nullptr},
            {"Mme Curie et Mlle Roux", "Madame Curie et Mademoiselle Roux"},
            {"MM. Dupont", "Messieurs Dupont"},
            {"pommes, etc.", "pommes, et cetera"},
            // Dates
            {"14/07/1789", "quatorze juillet mille sept cent quatre-vingt-neuf"},
            {"31/02/2024", "trente et un février deux mille vingt-quatre"},
            {"le 1.1.2000.", "le premier janvier deux mille."},
            {"14/7/89", "quatorze/sept/quatre-vingt-neuf"},
            {"1.2.3", "un.deux.trois"},
            {"32/01/2024", "trente-deux/zéro un/deux mille vingt-quatre"},
            // Clock times
            {"14h30", "quatorze heures trente"},
            {"à 14 h 30.", "à quatorze heures trente."},
            {"21:15", "vingt et une heures quinze"},
            {"1 h", "une heure"},
            {"8h, puis", "huit heures, puis"},
            {"14h30min", nullptr},
            {"14heures", nullptr},
            {"25:00", "vingt-cinq:zéro zéro"},
            {"12:345", "douze:trois cent quarante-cinq"},
            // Money and percentages
            {"10 000 €", "dix mille euros"},
            {"€5", "cinq euros"},
            {"€ 5", "cinq euros"},
            {"1,50 €", "un euro cinquante"},
            {"2,5 $", "deux virgule cinq dollars"},
            {"3,00 £", "trois livres"},
            {"3,5 %", "trois virgule cinq pour cent"},
            // Ordinals
            {"1er, 1re, 2e, 21e", "premier, première, deuxième, vingt et unième"},
            {"1ère et 3ème", "première et troisième"},
            {"1e, 2er", nullptr},
            {"10 000e", "dix millième"},
            // Other numbers
            {"007", "zéro zéro sept"},
            {"1234 567", "mille deux cent trente-quatre cinq cent soixante-sept"},
            {"3.5", "trois.cinq"},
            {"A4, mp3, 3D", nullptr},
            {"1234567890123", "un deux trois quatre cinq six sept huit neuf zéro un deux trois"},
            {"-5", "-cinq"},
        });
}

// Abbreviations take their dot with them, and the longer one must win: "Dra." gives Doutora, not
// Doutor and a leftover.
TEST(NormalizeText, Portuguese) {
    // An hour needs its minutes here: "14h30" is a time, while in "14 h" just the number is read.
    // In "xR$ 5" the R belongs to the word before it, so the bare $ is taken as dollars. Ordinals
    // stop early, and "11º" stays as it is.
    expect_normalized(
        Language::Pt,
        {
            {"Dra. Silva e Dr. Costa", "Doutora Silva e Doutor Costa"},
            {"Sra. Lima, Sr. Lima", "Senhora Lima, Senhor Lima"},
            {"Profa. Reis e Prof. Reis", "Professora Reis e Professor Reis"},
            {"01/05/2024", "primeiro de maio de dois mil e vinte e quatro"},
            {"22:10", "vinte e duas horas e dez"},
            {"14h30", "catorze horas e trinta"},
            {"14 h", "catorze h"},
            {"R$ 1.234,56", "mil duzentos e trinta e quatro reais e cinquenta e seis centavos"},
            {"xR$ 5", "xRcinco dólares"},  // R$ only at a word start
            {"1.234,56", "mil duzentos e trinta e quatro vírgula cinquenta e seis"},
            {"1º, 2ª", "primeiro, segunda"},
            {"11º", nullptr},
            {"10%", "dez por cento"},
        });
}

// A dot between two numbers can mean a time, a date, a thousands group or nothing special, and the
// text around it decides.
TEST(NormalizeText, Italian) {
    // "14.30" becomes a time after "alle" or "Dalle"; without such a word it is two numbers with a
    // dot, as is "alle 14.75", whose 75 cannot be minutes. "25.12.2023" has all three parts of a
    // date, and "10.000" has a group of exactly three digits. An apostrophe counts as a word
    // start, so "l'avv." is expanded.
    expect_normalized(Language::It,
                      {
                          {"Sig.ra Rossi", "Signora Rossi"},
                          {"dott.ssa Bianchi e Dott. Verdi", "dottoressa Bianchi e Dottor Verdi"},
                          {"l'avv. Neri", "l'avvocato Neri"},
                          {"25.12.2023", "venticinque dicembre duemilaventitré"},
                          {"1/3/2021", "primo marzo duemilaventuno"},
                          {"alle 14.30", "alle quattordici e trenta"},
                          {"Dalle 9.15", "Dalle nove e quindici"},
                          {"14.30", "quattordici.trenta"},
                          {"alle 14.75", "alle quattordici.settantacinque"},
                          {"alle 14:30", "alle quattordici e trenta"},
                          {"1.5", "uno.cinque"},
                          {"10.000 €", "diecimila euro"},
                          {"2,01 €", "due euro e uno centesimo"},
                          {"3°, 1ª", "terzo, prima"},
                          {"50%", "cinquanta per cento"},
                      });
}

// The word after a number decides its form. A year takes the case of its noun: "году" asks for
// "четвёртом", "год" for "четвёртый", and "г." for the genitive, itself becoming "года".
TEST(NormalizeText, Russian) {
    // A day before a month becomes a genitive ordinal, but 32 is no day and stays a cardinal.
    // Feminine nouns turn the last word feminine, as in "двадцать одна минута" and "две книги".
    // Percentages pick their noun by count: 21 процент, 3 процента, 50 процентов; a decimal such
    // as 1,5 takes "процента".
    expect_normalized(Language::Ru,
                      {
                          {"т.е.", "то есть"},
                          {"т. е. так", "то есть так"},
                          {"и т.д.", "и так далее"},
                          {"и т. п.", "и тому подобное"},
                          {"09.05.1945", "девятого мая тысяча девятьсот сорок пятого года"},
                          {"01.01.1900", "ноль один.ноль один.тысяча девятьсот"},
                          {"14:05", "четырнадцать ноль пять"},
                          {"9:00", "девять ноль-ноль"},
                          {"14h30", nullptr},
                          {"1,01 ₽", "один рубль одна копейка"},
                          {"5 ₽", "пять рублей"},
                          {"$21", "двадцать один доллар"},
                          {"21%", "двадцать один процент"},
                          {"3%", "три процента"},
                          {"50 %", "пятьдесят процентов"},
                          {"1,5%", "один запятая пять процента"},
                          {"2024 г.", "две тысячи двадцать четвёртого года"},
                          {"2000 гг. и", "двухтысячного года и"},
                          {"в 2024 году", "в две тысячи двадцать четвёртом году"},
                          {"2024 год", "две тысячи двадцать четвёртый год"},
                          {"2024 года", "две тысячи двадцать четвёртого года"},
                          {"1900 год", "тысяча девятьсот год"},
                          {"1 мая", "первого мая"},
                          {"1 Мая", "первого Мая"},
                          {"31\u00A0декабря", "тридцать первого\u00A0декабря"},
                          {"32 мая", "тридцать два мая"},
                          {"21 минута", "двадцать одна минута"},
                          {"2 книги", "две книги"},
                          {"10 000 рублей", "десять тысяч рублей"},
                          {"22 тысячи", "двадцать две тысячи"},
                      });
}

// The text holds an abbreviation, an amount, a date, a time and ordinals, so any language rule
// applied by mistake would show. The value 42 names no language and must take the same path as the
// others.
TEST(NormalizeText, OtherLanguagesComeBackUncopied) {
    const std::string text = "Dr. Smith paid 10 000 € on 14/07/1789 at 14h30, 1er, т.е.";
    for (Language lang : {Language::En, Language::Es, Language::De, Language::Ja, Language::None,
                          static_cast<Language>(42)}) {
        // A borrowed result points into the caller's string, so that string must live at least as
        // long as the result.
        NormalizedText out = normalize_text(text, lang);
        EXPECT_TRUE(out.is_borrowed());
        // Equal text would not prove that nothing was copied; equal addresses do.
        EXPECT_EQ(out.view().data(), text.data());
        EXPECT_EQ(out.view().size(), text.size());
    }
    // The same text does change in French, so this result holds its own string, and into_string on
    // the moved object hands it over.
    NormalizedText fr = normalize_text(text, Language::Fr);
    EXPECT_FALSE(fr.is_borrowed());
    EXPECT_NE(std::move(fr).into_string(), text);
}

// A chain of thousands groups glued to a word is copied run by run; each later run is read
// as a number of its own, whose value may make it an ordinal.
TEST(NormalizeText, LongGroupChainsGluedToWords) {
    // Five thousand groups after the first digit make one number far beyond any cardinal. Since it
    // ends against a letter, none of it may be spoken and each zero and space must come back.
    std::string zeros;
    for (int k = 0; k < 5000; ++k) zeros += " 000";
    EXPECT_EQ(normalized("1" + zeros + "x", Language::Fr), "1" + zeros + "x");
    // From the first group on, the digits read 000…001: the value 1.
    EXPECT_EQ(normalized("1" + zeros + " 001er", Language::Fr), "1 premier");

    // The input has 3001 runs of 123. The first and the next 2996 are copied, and the last four
    // read as 123 123 123 123, which is below a trillion; with a fifth run the number would be too
    // large for an ordinal.
    std::string groups;
    for (int k = 0; k < 3000; ++k) groups += " 123";
    std::string copied;
    for (int k = 0; k < 3000 - 4; ++k) copied += " 123";
    // Only the last four groups form a number small enough to take an ordinal.
    EXPECT_EQ(normalized("123" + groups + "e", Language::Fr),
              "123" + copied + " " + french_ordinal(123'123'123'123));
    // The ordinal is tried again from each run on. 1000000002 has none in Portuguese, but from the
    // next group on the digits 000.000.002 have the value 2, so the 1 and its dot are copied and
    // "segundo" follows. In the next case nothing fits until the last group, 004.
    EXPECT_EQ(normalized("1.000.000.002º", Language::Pt), "1.segundo");
    EXPECT_EQ(normalized("1.002.003.004º", Language::Pt), "1.002.003.quarto");
    // "er" goes with the value 1 alone. The run 100 would start the number 100000001, so it is
    // copied too, and 000 001 finally gives "premier".
    EXPECT_EQ(normalized("1 100 000 001er", Language::Fr), "1 100 premier");
}

// Size limits plain numbers and ordinals differently: a plain number falls back to single digits,
// whereas one with an ordinal ending has no such fallback and is left as written.
TEST(NormalizeText, HugeNumbersAreReadDigitByDigit) {
    std::string digits(40, '9');
    std::string nines = "neuf" + repeat("neuf", 39);
    EXPECT_EQ(normalized(digits, Language::Fr), nines);
    EXPECT_EQ(normalized(digits + "e", Language::Fr), digits + "e");
    EXPECT_EQ(normalized("1234567890123e", Language::Fr), "1234567890123e");
    EXPECT_EQ(normalized(digits + "%", Language::Fr), nines + " pour cent");
    // The value does not fit 64 bits, so no count form can be worked out and the plural of
    // "процент" is used. Just the ending is checked.
    std::string ru = normalized("99999999999999999999999 %", Language::Ru);
    EXPECT_TRUE(ru.ends_with(" девять процентов")) << ru;
    // This value would fit 64 bits but is past the largest cardinal, so its sixteen digits are
    // spoken singly and the spaces between the groups disappear.
    EXPECT_EQ(normalized("1 000 000 000 000 000 ₽", Language::Ru),
              "один" + repeat("ноль", 15) + " рублей");
}

// ---- Robustness ----

// Random text from pieces of numbers, signs, separators, letters and words of the four
// languages, and broken UTF-8.
std::string random_text(std::mt19937& rng, bool with_digits, bool with_invalid,
                        bool ascii_only = false) {
    // Must hold no digit and no abbreviation that is expanded by itself: the test for unchanged
    // text draws from this list alone, apart from broken bytes. An entry like "г." is fine because
    // it needs a number before it.
    static const std::vector<std::string> kPieces = {
        " ",   "\u00A0", "\u202F", "\n",    "\t",    ".",     ",",   ":",      "/",
        "-",   "+",      "%",      "€",     "$",     "£",     "₽", "R$",     "º",
        "ª",   "°",      "h",      "e",     "er",    "re",    "ème", "x",      "a",
        "é",   "ç",      "ã",      "ò",     "Ü",     "ß",     "г",   "г.",     "гг",
        "год", "году",   "мая",    "минут", "книги", "alle ", "le ", "heures", "Rossi",
        "М",   "日本",   "😀",      "'",     "\"",    "(",     ")"};
    // Holds abbreviations as well as digits, so with_digits = false shuts out both at once.
    // Adjacent pieces join, which makes longer runs, groups and dates that are not listed here.
    static const std::vector<std::string> kDigitPieces = {"0",
                                                          "1",
                                                          "2",
                                                          "3",
                                                          "5",
                                                          "7",
                                                          "9",
                                                          "12",
                                                          "14",
                                                          "24",
                                                          "31",
                                                          "60",
                                                          "100",
                                                          "999",
                                                          "1000",
                                                          "2000",
                                                          "2024",
                                                          "1900",
                                                          "000",
                                                          "01",
                                                          "09",
                                                          "1945",
                                                          "99999999999999999999999",
                                                          "18446744073709551616",
                                                          "1234567890123",
                                                          "Dr",
                                                          "M. D",
                                                          "Mme",
                                                          "etc.",
                                                          "т.е.",
                                                          "и т. д.",
                                                          "Sig.",
                                                          "dott.ssa",
                                                          "Sra."};
    // Malformed when they stand alone, yet neighbours can combine: "\xC3" followed by "\x80" is a
    // valid character. Expected values must therefore be worked out from the whole text, not piece
    // by piece.
    static const std::vector<std::string> kInvalid = {
        "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80"};
    // A length of 0 is possible, so empty text is tested too.
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> kind(0, 9);
    std::string out;
    for (int n = length(rng); n > 0;) {
        int k = kind(rng);
        // With digits allowed, k from 0 to 3 picks them in four draws of ten; with invalid bytes
        // allowed, 9 picks those in one of ten. The rest, and any kind that is switched off, falls
        // to kPieces.
        const std::vector<std::string>& from = (with_digits && k < 4)     ? kDigitPieces
                                               : (with_invalid && k == 9) ? kInvalid
                                                                          : kPieces;
        const std::string& piece =
            from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
        // A rejected piece does not lower n, so the length counts accepted pieces. The loop still
        // ends because kPieces has plenty of ASCII entries. Taking the byte as unsigned matters:
        // as a signed char, a byte of 0x80 or more would be negative and pass the test.
        if (ascii_only && !std::ranges::all_of(piece, [](unsigned char b) { return b < 0x80; }))
            continue;
        out += piece;
        --n;
    }
    return out;
}

// The languages whose numbers are put into words; the property tests run each text through these
// four.
constexpr Language kNumberLanguages[] = {Language::Fr, Language::Pt, Language::It, Language::Ru};

// The fixed seed repeats the same texts on each run with the same library, so a failure can be
// reproduced. Every second text may contain broken bytes.
TEST(NormalizeTextProperty, AnyInputGivesValidUtf8) {
    std::mt19937 rng(20240614);
    for (int iter = 0; iter < 20000; ++iter) {
        std::string text = random_text(rng, true, iter % 2 == 0);
        for (Language lang : kNumberLanguages) {
            std::string out = normalized(text, lang);
            ASSERT_TRUE(valid_utf8(out)) << "input: " << text << " lang " << int(lang);
            // Normalising again never fails either.
            ASSERT_TRUE(valid_utf8(normalized(out, lang)));
        }
    }
}

// Guards against changes nobody asked for: signs, units, month names and spaces must pass
// untouched when there is no number for them to belong to.
TEST(NormalizeTextProperty, TextWithoutDigitsOrAbbreviationsIsUnchanged) {
    std::mt19937 rng(77);
    for (int iter = 0; iter < 20000; ++iter) {
        bool with_invalid = iter % 3 == 0;
        std::string text = random_text(rng, false, with_invalid);
        // Invalid bytes read as U+FFFD; everything else stays as it is.
        std::string want = to_utf8(to_u32(text));
        // The expected text is a plain round trip through UTF-32, so it does not depend on any
        // language and serves all four.
        for (Language lang : kNumberLanguages)
            ASSERT_EQ(normalized(text, lang), want) << "input: " << text << " lang " << int(lang);
    }
}

// A piece of ASCII text is scanned as bytes, any other as characters; both read the same. Here
// the ASCII text is read once alone and once after a word that is not ASCII.
TEST(NormalizeTextProperty, AsciiTextReadsAsItDoesAmongOtherCharacters) {
    // The prefix "é " makes the whole text non-ASCII without altering how the rest is read: it is
    // itself unchanged, and its space keeps the first piece at a word start.
    std::mt19937 rng(31);
    for (int iter = 0; iter < 20000; ++iter) {
        std::string text = random_text(rng, true, false, true);
        for (Language lang : kNumberLanguages)
            ASSERT_EQ(normalized("é " + text, lang), "é " + normalized(text, lang))
                << "input: " << text << " lang " << int(lang);
    }
}

// Long texts are handled in pieces; where they are cut must not show.
TEST(NormalizeText, FarIntoALongTextAsAtItsStart) {
    // One unbroken word of 40,000 letters pushes the snippet far from the start. The snippets are
    // full of separators followed by a space or a digit, such as "1, 5" beside "1,5", where the
    // reading depends on characters further on.
    const std::string filler(40'000, 'a');
    const std::pair<Language, const char*> snippets[] = {
        {Language::Fr, "1, 5 et 1,5 et 12: 30 et 14. 30 et 5 % 3"},
        {Language::Fr, "x. € 5, $ 5; £ 5: 10 000 €. M. Dupont, etc. 1er"},
        {Language::Pt, "R$ 5, 1. 000 e 1.000, 2ª. 3° 4"},
        {Language::It, "ore, 14.30 e alle 14. 30, alle 14.30. Sig.ra"},
        {Language::Ru, "2024 г. Далее 1 мая, 2 книги; т. е. 9:00! 5 ₽? 21%"},
    };
    // The expected value comes from the same function on the short snippet, so this checks that
    // position makes no difference, not that the reading is right.
    for (auto [lang, snippet] : snippets) {
        EXPECT_EQ(normalized(filler + " " + snippet, lang),
                  filler + " " + normalized(snippet, lang))
            << snippet;
    }
}

TEST(NormalizeTextProperty, LongTextGivesWhatItsSentencesGive) {
    // Compares one pass over a long text with many short passes over its sentences, so a cut that
    // splits a number, an abbreviation or a character would show up as a difference.
    std::mt19937 rng(5);
    for (Language lang : kNumberLanguages) {
        std::string whole, want;
        while (whole.size() < 600'000) {
            // The space in front and the dot behind keep sentences independent: no number, word or
            // broken byte sequence can run on into the next one. Without them the joined text
            // could rightly be read differently from its parts.
            std::string sentence = " " + random_text(rng, true, true) + ".";
            whole += sentence;
            want += normalized(sentence, lang);
        }
        ASSERT_EQ(normalized(whole, lang), want) << int(lang);
    }
}

}  // namespace
}  // namespace quenlo
