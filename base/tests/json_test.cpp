/*
 * Exercises the JSON reader, the float formatting, the writer and the typed record readers on
 * fixed texts and on generated floats. Several tests close the loop: text from the formatters or
 * the writer is read again and must give back the same value, for doubles down to the bit. The
 * record tests parse first and then narrow the parsed value to a field's type, so a text can be
 * good JSON and still be refused as a field.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/quoted.h"

namespace quenlo {
namespace {

TEST(JsonParse, RefusesWhatIsNotOneStrictDocument) {
    // Among these are an empty text, a second document, a byte order mark, broken UTF-8, lone
    // surrogate halves, trailing commas and a raw tab inside a string. The last entry, 1e400, is
    // well formed but beyond the range of a double.
    const char* bad[] = {
        "",
        "{} {}",
        "{\"a\":1} x",
        "\xEF\xBB\xBF{}",
        "{\"a\":\"\xC3\x28\"}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\udc00\"}",
        "[1,]",
        "{\"a\":1,}",
        "01",
        "1.",
        "-",
        "1e",
        "nul",
        "\"tab\there\"",
        "{'a':1}",
        "1e400",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_json(text)) << text;
}

TEST(JsonParse, AcceptsWhitespaceAroundAndKeepsOrderAndDuplicates) {
    auto v = parse_json(" \n{\"b\": 1, \"a\": [true, null], \"b\": 2}\t ");
    ASSERT_TRUE(v) << v.error().chain();
    // Both `b` members survive parsing, in written order. The reader has to keep them, or
    // record_members could not tell that a field was given twice.
    std::vector<std::string> keys;
    for (const auto& [k, _] : v->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(JsonParse, NumbersKeepTheirWrittenKind) {
    struct Case {
        const char* text;
        bool integer;
    };
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit integer; one more no longer
    // fits and is read as a floating-point number. A fraction or an exponent also makes a number a
    // non-integer, even when its value is whole, as in 2.0 and 1e3.
    const Case cases[] = {
        {"5", true},    {"-5", true},   {"4294967296", true}, {"18446744073709551615", true},
        {"2.0", false}, {"1e3", false}, {"-0.5", false},      {"18446744073709551616", false},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->is_number_integer(), c.integer) << c.text;
    }
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
    // The raw string leaves the escapes for the parser to decode. The pair d83d, de00 joins to
    // 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which takes four bytes in UTF-8.
    auto v = parse_json(R"(["\u00e9\ud83d\ude00\n\/\"\\"])");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n/\"\\");
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
    // The brackets are never closed, so the text is bad in any case; the point is that the parser
    // returns an error instead of running out of stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_json(deep));
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse_json(ok));
}

TEST(JsonParse, NestingCountsContainersWithTheOutermostAsOne) {
    // `levels` containers, each the only member of the one around it, the innermost holding
    // `inner`.
    auto nested = [](int levels, bool objects, const std::string& inner) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
        s += inner;
        for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
        return s;
    };
    for (bool objects : {false, true}) {
        for (const std::string& inner : {std::string(), std::string("1"), std::string("\"x\"")}) {
            // An object must hold a value: the innermost object holds `inner`, or null.
            const std::string value = objects && inner.empty() ? "null" : inner;
            // 128 levels are the most that parse, whatever the innermost container holds: nothing,
            // a number or a string.
            EXPECT_TRUE(parse_json(nested(128, objects, value))) << objects << " " << inner;
            auto deep = parse_json(nested(129, objects, value));
            ASSERT_FALSE(deep) << objects << " " << inner;
            // Other faults would fail the parse too, so the message is checked to show that depth
            // was the cause.
            EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
        }
    }
}

TEST(JsonFloat, ShortestRoundTripText) {
    struct Case {
        float value;
        const char* text;
    };
    // A whole number in plain notation keeps its `.0`, so it reads back as a non-integer. Small
    // values are written out down to 1e-6, and 1e-7 takes an exponent. Infinity and NaN have no
    // form in JSON and become null.
    const Case cases[] = {
        {1.0f, "1.0"},
        {1.25f, "1.25"},
        {1e-7f, "1e-7"},
        {0.1f, "0.1"},
        {3.0f, "3.0"},
        {-2.5f, "-2.5"},
        {0.0f, "0.0"},
        {1e20f, "1e20"},
        {123456.0f, "123456.0"},
        {0.001f, "0.001"},
        {1.5e-5f, "0.000015"},
        {1e-6f, "0.000001"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
    EXPECT_EQ(format_f64(0.1), "0.1");
    EXPECT_EQ(format_f64(1e21), "1e21");
    EXPECT_EQ(format_f64(1234567890123.0), "1234567890123.0");
}

TEST(JsonFloat, EveryWrittenFloatReadsBack) {
    // A linear congruential step, wrapping at 32 bits, walks through bit patterns from a fixed
    // start: the floats vary widely in size and sign, yet each run tests the same ones.
    std::uint32_t bits = 0x3f800000;
    for (int i = 0; i < 20000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Infinity and NaN are written as null, which does not read back as a number.
        if (!std::isfinite(f)) continue;
        std::string text = format_f32(f);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
}

// The reader moves a double that lies halfway between two floats when the decimal does not, so
// that the float read is the nearest to the decimal; the text written for such a double is one
// the reader keeps as that double.
TEST(JsonFloat, EveryWrittenDoubleReadsBackAlsoHalfwayBetweenFloats) {
    // The last value is an exact midpoint: the low 29 bits of a double lie beyond a float's 23-bit
    // fraction, and here they are 0x10000000, half a float step.
    std::vector<double> values = {0.1, 1e-300, 123.456,
                                  std::bit_cast<double>(0x3a65407310000000ull)};
    std::uint32_t bits = 0x3f800000;
    for (int i = 0; i < 20000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Beyond the largest finite float lies infinity, so it has no finite midpoint on that
        // side.
        if (!std::isfinite(f) || std::fabs(f) == std::numeric_limits<float>::max()) continue;
        // The neighbour is taken on the side away from zero, for negative floats too.
        const float next = std::nextafter(f, f < 0 ? -INFINITY : INFINITY);
        // The sum is formed in double, where it is exact: a midpoint needs just one bit more than
        // a float holds.
        values.push_back((double(f) + double(next)) / 2);
    }
    for (double d : values) {
        const std::string text = format_f64(d);
        auto read = parse_json(text);
        ASSERT_TRUE(read) << text;
        // Comparing bits instead of values also tells 0.0 from -0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read->get<double>()),
                  std::bit_cast<std::uint64_t>(d))
            << text;
        // Counts significant digits: the exponent is cut off, and zeros at either end are left
        // out, so 0.1 gives the digits `01` and a count of 1. 17 digits are enough to identify a
        // double, so the limit of 18 leaves room for one more.
        std::string digits;
        for (char c : text.substr(0, text.find('e')))
            if (c >= '0' && c <= '9') digits += c;
        const auto first = digits.find_first_not_of('0');
        const auto last = digits.find_last_not_of('0');
        EXPECT_LE(last - first + 1, 18u) << text;
    }
    EXPECT_EQ(format_f64(std::bit_cast<double>(0x3a65407310000000ull)), "2.1458789440525329e-27");
}

TEST(JsonWrite, PrettyAndCompactLayouts) {
    JsonWriter p2(true);
    p2.begin_object()
        .member("name", "a\"b\\c\n\x01\xC3\xA9")
        .key("list")
        .begin_array()
        .value(std::uint32_t{1})
        .begin_object()
        .member("x", true)
        .end_object()
        .end_array()
        .key("empty")
        .begin_array()
        .end_array()
        .key("map")
        .begin_object()
        .end_object()
        .member("speed", 1.0f)
        .end_object();
    EXPECT_EQ(p2.text(),
              "{\n"
              "  \"name\": \"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": true\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"map\": {},\n"
              "  \"speed\": 1.0\n"
              "}");
    // The indented text is parsed and written compactly, so both layouts must carry the same
    // members in the same order, and `speed` must still be 1.0 and not 1.
    auto parsed = parse_json(p2.text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write_json(*parsed, false),
              "{\"name\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\"list\":[1,{\"x\":true}],\"empty\":[],"
              "\"map\":{},\"speed\":1.0}");
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
    std::string out;
    append_json_string(out, "\b\t\n\f\r\x1f/<>\xE2\x80\xA8");
    EXPECT_EQ(out, "\"\\b\\t\\n\\f\\r\\u001f/<>\xE2\x80\xA8\"");
}

// DEL is escaped in the quoted strings of TOML and YAML, never in JSON, at any place of a long run
// of plain bytes.
TEST(JsonWrite, QuotedStringsEscapeDeleteToo) {
    // One DEL sits after ten plain bytes, the other is the very last byte.
    const std::string text = "abcdefghij\x7fklmnopqrstuvw\x7f";
    std::string plain, escaped;
    append_json_string(plain, text);
    append_quoted_string(escaped, text);
    EXPECT_EQ(plain, "\"" + text + "\"");
    EXPECT_EQ(escaped, "\"abcdefghij\\u007fklmnopqrstuvw\\u007f\"");
    auto back = parse_json(escaped);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<std::string>(), text);
}

// A key's place in this table is the place of its value in what record_members returns.
constexpr std::array<std::string_view, 3> kKeys = {"a", "b", "c"};

TEST(JsonRecord, ObjectAndArrayForms) {
    // The keys stand out of table order, and `zz`, which the table does not have, is passed over.
    // The missing `b` leaves a null in its slot.
    auto obj = parse_json(R"({"c": 3, "zz": {"deep": []}, "a": 1})");
    ASSERT_TRUE(obj);
    auto m = record_members(*obj, kKeys);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0]->get<int>(), 1);
    EXPECT_EQ((*m)[1], nullptr);
    EXPECT_EQ((*m)[2]->get<int>(), 3);

    // In the array form values are matched by position: 1 goes to `a`, 2 to `b`, and `c` stays
    // null.
    auto arr = parse_json("[1, 2]");
    auto ma = record_members(*arr, kKeys);
    ASSERT_TRUE(ma);
    EXPECT_EQ((*ma)[1]->get<int>(), 2);
    EXPECT_EQ((*ma)[2], nullptr);
}

TEST(JsonRecord, RefusesDuplicatesLongArraysAndOtherValues) {
    // `x` is repeated before `a` is, yet the error names `a`: repeats count only for keys in the
    // table.
    auto dup = record_members(*parse_json(R"({"a": 1, "x": 0, "x": 0, "a": 2})"), kKeys);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `a`");
    EXPECT_FALSE(record_members(*parse_json("[1,2,3,4]"), kKeys));
    for (const char* text : {"null", "true", "1", "\"s\""})
        EXPECT_FALSE(record_members(*parse_json(text), kKeys)) << text;
}

TEST(JsonRecord, TypedValuesAreStrict) {
    struct Case {
        const char* text;
        bool u32_ok;
    };
    // 4294967295 is 2^32 - 1, the largest value that fits. 2.0 and 1e2 are refused although they
    // are whole, because the written kind decides.
    const Case cases[] = {{"0", true},    {"4294967295", true}, {"4294967296", false},
                          {"-1", false},  {"1.5", false},       {"2.0", false},
                          {"1e2", false}, {"\"7\"", false},     {"true", false}};
    for (const auto& c : cases)
        EXPECT_EQ(json_u32(*parse_json(c.text), "n").has_value(), c.u32_ok) << c.text;
    EXPECT_FALSE(json_string(*parse_json("null"), "s"));
    EXPECT_FALSE(json_optional_string(*parse_json("1"), "s"));
    // The star unwraps the result and leaves the inner optional: null is a good answer here and
    // means no string, while json_string refuses it.
    EXPECT_EQ(*json_optional_string(*parse_json("null"), "s"), std::nullopt);
    EXPECT_EQ(*json_f32(*parse_json("3"), "speed"), 3.0f);
    EXPECT_FALSE(json_string_list(*parse_json(R"(["a", 1])"), "l"));
}

TEST(JsonWriter, TextThatIsNotUtf8IsNeverWritten) {
    // The second value holds a lone Latin-1 byte, the third ends after two bytes of a three-byte
    // sequence; each becomes one U+FFFD. When the key itself is broken, the error cannot name the
    // member and speaks of `a text`.
    const struct {
        std::string key, value;
        std::string expected_text;  // what text() holds
        std::optional<std::string> refused;
    } cases[] = {
        {"dir", "/home/a/Musik", R"({"dir":"/home/a/Musik"})", std::nullopt},
        {"dir", "/home/a/M\xfcsik", "{\"dir\":\"/home/a/M\xef\xbf\xbdsik\"}",
         "`dir` is not valid UTF-8"},
        {"dir", "cut \xe2\x82", "{\"dir\":\"cut \xef\xbf\xbd\"}", "`dir` is not valid UTF-8"},
        {"k\xff", "v", "{\"k\xef\xbf\xbd\":\"v\"}", "a text is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        JsonWriter w(false);
        w.begin_object().member(c.key, c.value).end_object();
        EXPECT_EQ(w.text(), c.expected_text) << c.value;
        EXPECT_TRUE(parse_json(w.text())) << c.value;
        // text() holds repaired, parseable JSON, but finish() still returns the error, so a caller
        // using finish() learns that the text was altered.
        auto finished = w.finish();
        EXPECT_EQ(finished.has_value(), !c.refused) << c.value;
        if (c.refused) {
            EXPECT_EQ(finished.error().chain(), *c.refused) << c.value;
        }
    }
    // Inside lists and maps as well.
    JsonWriter w(true);
    // A well-formed member after the broken one must not clear the error.
    w.begin_object()
        .member("list", std::vector<std::string>{"a", "b\xc0"})
        .member("later", "fine")
        .end_object();
    ASSERT_FALSE(w.finish());
}

TEST(JsonRecord, FloatsAreTheNearestToTheDecimalOrRefused) {
    constexpr float kMax = std::numeric_limits<float>::max();
    // Just above 1 floats are 2^-23 apart, so 1 + 2^-24 is a tie and goes to the even neighbour,
    // 1.0. One more digit at the end tips it upward, although both decimals are nearest to the
    // same double: rounding by way of a double alone would lose the difference. At the top of the
    // range, a decimal less than half a step beyond kMax still reads as kMax, and the midpoint
    // itself is refused.
    const struct {
        const char* text;
        std::optional<float> expected;  // none: refused
    } cases[] = {
        {"1.000000059604644775390625", 1.0f},  // exactly halfway: the even neighbour
        {"1.0000000596046447753906251", std::nextafter(1.0f, 2.0f)},
        {"-1.0000000596046447753906251", -std::nextafter(1.0f, 2.0f)},
        {"1.000000178813934326171875", 1.0000002f},  // halfway below an even float
        {"1.0000001788139343261718749", std::nextafter(1.0f, 2.0f)},
        {"1.00000017881393432617187501", 1.0000002f},
        {"18014399583223809", 18014400656965632.0f},  // 2^54 + 2^30 + 1, an integer
        {"0.1", 0.1f},
        {"1e-50", 0.0f},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        {"3.4028235e38", kMax},
        {"3.4028235677973366e38", kMax},
        {"340282356779733661637539395458142568447", kMax},  // just short of half a step beyond
        {"340282356779733661637539395458142568448", std::nullopt},
        {"3.5e38", std::nullopt},
        {"1e39", std::nullopt},
        {"-1e39", std::nullopt},
        {"1e300", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        // Even 1e300 parses, since it fits a double; the refusal comes from json_f32.
        ASSERT_TRUE(parsed) << c.text;
        auto f = json_f32(*parsed, "speed");
        if (!c.expected) {
            ASSERT_FALSE(f) << c.text << " read as " << *f;
            // The error quotes the parsed double as format_f64 writes it, not the digits of the
            // input.
            EXPECT_EQ(f.error().chain(),
                      fmt::format("invalid value for `speed`: {}, expected a 32-bit float",
                                  format_f64(parsed->get<double>())));
            continue;
        }
        ASSERT_TRUE(f) << c.text << ": " << f.error().chain();
        EXPECT_EQ(*f, *c.expected) << c.text;
    }
    // The double of an exact midpoint is left as it is.
    EXPECT_EQ(parse_json("1.000000059604644775390625")->get<double>(), 1.0 + 0x1p-24);
}

}  // namespace
}  // namespace quenlo
