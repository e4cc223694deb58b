#include "base/json.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/quoted.h"
#include "base/utf.h"

namespace quenlo {
namespace {

constexpr int kMaxDepth = 128;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is zero (exact for the word as a whole).
constexpr std::uint64_t zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Neighbours of a value, as std::nextafter gives them where float_faithful asks, by a step of
// the bit pattern: a program that reads JSON then needs no C math library. For a finite float
// f >= 0 the next one up (from 0 the smallest subnormal), and for f > 0 the next one down; for a
// finite double d != 0 the next one away from zero and the next one towards it.
float next_float_up(float f) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) + 1); }
float next_float_down(float f) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) - 1); }
double next_away_from_zero(double d) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) + 1);
}
double next_towards_zero(double d) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) - 1);
}

// Whether any of the eight bytes at `p` ends a run of plain string text: '"', '\\' or a byte
// below 0x20.
inline std::uint64_t load_word(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bool word_has_special(const char* p) {
    const std::uint64_t v = load_word(p);
    return zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) |
           ((v - kOnes * 0x20) & ~v & kHighs);
}

inline bool plain_string_byte(char c) {
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
}

// The double nearest a decimal can lie exactly halfway between two floats when the decimal
// does not, and narrowing it would then round the decimal twice. Such a double is moved one
// step towards the float nearest the decimal itself; every other double is kept as read.
double float_faithful(double d, const char* first, const char* last) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kTop = 0x1p128;  // the step above the largest float
    const double m = std::fabs(d);
    if (m > (kMax + kTop) / 2) return d;
    double lo = kMax, hi = kTop;
    if (m < kMax) {
        float f = static_cast<float>(m);
        if (double(f) > m) f = next_float_down(f);
        lo = f;
        hi = next_float_up(f);
    }
    if (lo == m || (lo + hi) / 2 != m) return d;
    // Narrowing a midpoint gives the float with an even last bit; the largest float's is odd.
    const bool lo_even = lo < kMax && (std::bit_cast<std::uint32_t>(float(lo)) & 1u) == 0;
    float f = 0;
    const auto r = std::from_chars(first, last, f);
    double nearest = std::fabs(double(f));
    if (r.ec == std::errc::result_out_of_range)
        nearest = m > 1 ? hi : lo;
    else if (r.ec != std::errc())
        return d;
    if (nearest == hi && lo_even) return next_away_from_zero(d);
    if (nearest == lo && !lo_even) return next_towards_zero(d);
    return d;
}

// A recursive-descent reader that builds the value in place. Members and elements of the open
// containers wait on two stacks shared by every level, so each container's storage is allocated
// once at its exact size when it closes.
class Parser {
  public:
    explicit Parser(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Result<Json> document() {
        Json root;
        skip_ws();
        if (!parse_value(root, 0)) return std::unexpected(std::move(error_));
        skip_ws();
        if (p_ != end_) {
            error("trailing characters");
            return std::unexpected(std::move(error_));
        }
        return root;
    }

  private:
    // Records the fault at the current position and answers false, for `return error(...)`.
    bool error(std::string_view what) {
        // Line and column help a user find the fault in a hand-edited file.
        std::size_t line = 1, col = 1;
        for (const char* q = begin_; q < p_ && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        error_ = Error(fmt::format("{} at line {} column {}", what, line, col));
        return false;
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // `depth`: the containers around the value. A container nested deeper than kMaxDepth, the
    // outermost counting as 1, is refused whatever it holds.
    bool parse_value(Json& out, int depth) {
        if (p_ >= end_) return error("EOF while parsing a value");
        switch (*p_) {
            case '{':
                return parse_object(out, depth);
            case '[':
                return parse_array(out, depth);
            case '"': {
                out = Json::value_t::string;
                return parse_string(out.get_ref<std::string&>());
            }
            case 't':
                if (literal("true")) {
                    out = true;
                    return true;
                }
                break;
            case 'f':
                if (literal("false")) {
                    out = false;
                    return true;
                }
                break;
            case 'n':
                if (literal("null")) {
                    out = nullptr;
                    return true;
                }
                break;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        }
        return error("expected value");
    }

    bool parse_object(Json& out, int depth) {
        if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
        ++p_;
        const std::size_t base = members_.size();
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            out = Json::object();
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ >= end_ || *p_ != '"') return error("key must be a string");
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (p_ >= end_ || *p_ != ':') return error("expected `:`");
            ++p_;
            skip_ws();
            Json v;
            if (!parse_value(v, depth + 1)) return false;
            members_.emplace_back(std::move(key), std::move(v));
            skip_ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                break;
            }
            return error("expected `,` or `}`");
        }
        out = Json::object();
        // The ordered map is a vector of pairs; appending to the vector keeps duplicate names.
        auto& list = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        list.reserve(members_.size() - base);
        for (std::size_t i = base; i < members_.size(); ++i)
            list.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
        members_.resize(base);
        return true;
    }

    bool parse_array(Json& out, int depth) {
        if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
        ++p_;
        const std::size_t base = elements_.size();
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            out = Json::array();
            return true;
        }
        for (;;) {
            skip_ws();
            Json v;
            if (!parse_value(v, depth + 1)) return false;
            elements_.push_back(std::move(v));
            skip_ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                break;
            }
            return error("expected `,` or `]`");
        }
        out = Json::array();
        auto& list = out.get_ref<Json::array_t&>();
        list.reserve(elements_.size() - base);
        for (std::size_t i = base; i < elements_.size(); ++i)
            list.push_back(std::move(elements_[i]));
        elements_.resize(base);
        return true;
    }

    bool hex4(unsigned& v) {
        if (end_ - p_ < 4) return error("EOF while parsing a string");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return error("invalid escape");
        }
        return true;
    }

    // Past the plain bytes of a string, eight at a time where they allow.
    const char* plain_run(const char* q) const {
        while (end_ - q >= 8 && !word_has_special(q)) q += 8;
        while (q < end_ && plain_string_byte(*q)) ++q;
        return q;
    }

    // The string at `p_` (its opening quote) into `out`. A string without escapes is copied once
    // at its size; the text is already known to be UTF-8.
    bool parse_string(std::string& out) {
        ++p_;
        const char* run = p_;
        p_ = plain_run(p_);
        if (p_ < end_ && *p_ == '"') {
            out.assign(run, static_cast<std::size_t>(p_ - run));
            ++p_;
            return true;
        }
        out.clear();
        for (;;) {
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ >= end_) return error("EOF while parsing a string");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c != '\\') return error("control character while parsing a string");
            if (++p_ >= end_) return error("EOF while parsing a string");
            char e = *p_++;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned hi = 0;
                    if (!hex4(hi)) return false;
                    char32_t cp = hi;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!literal("\\u")) return error("lone leading surrogate");
                        unsigned lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return error("invalid escape");
            }
            run = p_;
            p_ = plain_run(p_);
        }
    }

    std::size_t digits() {
        const char* d = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return static_cast<std::size_t>(p_ - d);
    }

    bool parse_number(Json& out) {
        const char* start = p_;
        bool integer = true;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* int_start = p_;
        std::size_t n = digits();
        if (n == 0) return error("invalid number");
        if (n > 1 && *int_start == '0') return error("invalid number");
        if (p_ < end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (digits() == 0) return error("invalid number");
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) return error("invalid number");
        }
        if (integer) {
            // Up to 19 digits cannot overflow 64 bits.
            if (n <= 19) {
                std::uint64_t v = 0;
                for (const char* q = int_start; q < p_; ++q) v = v * 10 + std::uint64_t(*q - '0');
                if (!negative) {
                    out = v;
                    return true;
                }
                if (v <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) {
                    out = static_cast<std::int64_t>(0 - v);
                    return true;
                }
            } else if (!negative) {
                std::uint64_t v = 0;
                auto r = std::from_chars(int_start, p_, v);
                if (r.ec == std::errc()) {
                    out = v;
                    return true;
                }
            }
            // Out of the 64-bit range: kept as a double, so integer readers refuse it.
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow is refused; underflow reads as zero.
            std::string_view lexeme(start, static_cast<std::size_t>(p_ - start));
            bool tiny = lexeme.find_first_of("eE") != std::string_view::npos &&
                        lexeme.find("e-") != std::string_view::npos;
            if (!tiny) return error("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return error("invalid number");
        }
        out = float_faithful(d, start, p_);
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Error error_;
    std::vector<std::pair<std::string, Json>> members_;
    std::vector<Json> elements_;
};

// Formats decimal digits `d` with value 0.d × 10^exp10 the way the records expect: plain
// notation for moderate exponents, "1e-7" style otherwise, always with a fraction in plain form.
std::string pretty_decimal(bool negative, std::string_view digits, int kk, int max_int_digits) {
    std::string out;
    if (negative) out += '-';
    int length = static_cast<int>(digits.size());
    int k = kk - length;  // value = digits × 10^k
    if (k >= 0 && kk <= max_int_digits) {
        out.append(digits);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out += '.';
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    } else if (kk > -6 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else if (length == 1) {
        out.append(digits);
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out.append(digits.substr(1));
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// A decimal in scientific form: the digits d0 d1 ... (d0 not 0) of d0.d1... x 10^exp.
struct Decimal {
    bool negative = false;
    std::string digits;
    int exp = 0;

    // As std::to_chars writes it in scientific form.
    static Decimal of(std::string_view sci) {
        Decimal d;
        d.negative = sci[0] == '-';
        if (d.negative) sci.remove_prefix(1);
        const std::size_t e = sci.find('e');
        for (char c : sci.substr(0, e))
            if (c != '.') d.digits += c;
        std::string_view es = sci.substr(e + 1);
        if (!es.empty() && es[0] == '+') es.remove_prefix(1);
        std::from_chars(es.data(), es.data() + es.size(), d.exp);
        return d;
    }

    std::string text() const {
        std::string out = negative ? "-" : "";
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exp);
    }

    // One unit of the last digit more or less, in magnitude.
    Decimal step(bool up) const {
        Decimal d = *this;
        std::size_t i = d.digits.size();
        const char from = up ? '9' : '0', to = up ? '0' : '9';
        while (i > 0 && d.digits[i - 1] == from) d.digits[--i] = to;
        if (i == 0) {  // 9.99 up: 10.00, written 1.000 with the exponent one higher
            d.digits.insert(d.digits.begin(), '1');
            d.digits.pop_back();
            ++d.exp;
            return d;
        }
        d.digits[i - 1] = static_cast<char>(d.digits[i - 1] + (up ? 1 : -1));
        if (d.digits[0] == '0' && d.digits.size() > 1) {  // 1.000 down: 0.999, written 9.990
            d.digits.erase(0, 1);
            d.digits.push_back('0');
            --d.exp;
        }
        return d;
    }

    // Whether the reader takes the text as the double `value`: as the nearest double, and not
    // moved by float_faithful.
    bool reads_as(double value) const {
        const std::string t = text();
        double d = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        return r.ec == std::errc() &&
               std::bit_cast<std::uint64_t>(d) == std::bit_cast<std::uint64_t>(value) &&
               std::bit_cast<std::uint64_t>(float_faithful(d, t.data(), t.data() + t.size())) ==
                   std::bit_cast<std::uint64_t>(value);
    }
};

template <class F>
std::string format_shortest(F value, int max_int_digits) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    Decimal decimal = Decimal::of(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    if constexpr (std::is_same_v<F, double>) {
        // A double halfway between two floats whose shortest text lies on the side of the float
        // it does not narrow to would be moved by the reader. It gets a text of more digits: the
        // nearest to it, or else one unit of the last digit away on the other side; at 18 digits
        // one of those reads back.
        for (int precision = static_cast<int>(decimal.digits.size()) - 1;
             !decimal.reads_as(value) && precision <= 17; ++precision) {
            r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                              precision);
            const Decimal nearest =
                Decimal::of(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            decimal = nearest;
            for (bool up : {true, false})
                if (!decimal.reads_as(value)) decimal = nearest.step(up);
        }
    }
    std::string& digits = decimal.digits;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return pretty_decimal(decimal.negative, digits, decimal.exp + 1, max_int_digits);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed");
    if (!valid_utf8(text)) return fail("invalid UTF-8");
    return Parser(text).document();
}

std::string format_f32(float value) { return format_shortest(value, 13); }
std::string format_f64(double value) { return format_shortest(value, 16); }

namespace {

void append_escaped(std::string& out, std::string_view s, bool escape_delete) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Eight plain bytes at a time, as the reader skips them.
        while (s.size() - i >= 8 && !word_has_special(s.data() + i) &&
               !(escape_delete && zero_byte(load_word(s.data() + i) ^ (kOnes * 0x7f))))
            i += 8;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c != 0x7f || !escape_delete)) continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) { append_escaped(out, s, false); }
void append_quoted_string(std::string& out, std::string_view s) { append_escaped(out, s, true); }

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    auto& level = levels_.back();
    const bool first = level.empty;
    level.empty = false;
    if (!pretty_) {
        if (!first) out_ += ',';
        return;
    }
    // ",\n" and the indentation in one append while the depth allows.
    static constexpr std::string_view kBreak =
        ",\n                                                                "
        "                                                                ";
    const std::size_t indent = levels_.size() * 2;
    if (indent + 2 <= kBreak.size()) {
        out_.append(kBreak.substr(first ? 1 : 0, indent + (first ? 1 : 2)));
    } else {
        if (!first) out_ += ',';
        out_ += '\n';
        out_.append(indent, ' ');
    }
}

void JsonWriter::open(char c) {
    before_value();
    out_ += c;
    levels_.push_back({});
}

void JsonWriter::close(char c) {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (pretty_ && !empty) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
    out_ += c;
}

JsonWriter& JsonWriter::begin_object() {
    open('{');
    return *this;
}
JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}
JsonWriter& JsonWriter::begin_array() {
    open('[');
    return *this;
}
JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

void JsonWriter::append_text(std::string_view s) {
    if (valid_utf8(s)) {
        append_json_string(out_, s);
        return;
    }
    if (!invalid_) invalid_ = key_;
    append_json_string(out_, replace_invalid_utf8(s));
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    // One check of the name serves both the record of the last key and its output; assign keeps
    // the buffer of the previous key.
    if (valid_utf8(name)) {
        key_.assign(name);
        append_json_string(out_, name);
    } else {
        key_.clear();
        if (!invalid_) invalid_ = key_;
        append_json_string(out_, replace_invalid_utf8(name));
    }
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    before_value();
    append_text(s);
    return *this;
}

Result<std::string> JsonWriter::finish() {
    if (invalid_)
        return fail(invalid_->empty() ? std::string("a text is not valid UTF-8")
                                      : fmt::format("`{}` is not valid UTF-8", *invalid_));
    return take();
}
JsonWriter& JsonWriter::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
JsonWriter& JsonWriter::value(std::int64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}
JsonWriter& JsonWriter::value(std::uint64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}
JsonWriter& JsonWriter::value(float f) {
    before_value();
    out_ += format_f32(f);
    return *this;
}
JsonWriter& JsonWriter::value(double d) {
    before_value();
    out_ += format_f64(d);
    return *this;
}
JsonWriter& JsonWriter::value(const std::optional<std::string>& s) {
    return s ? value(std::string_view(*s)) : null();
}
JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
    begin_array();
    for (const auto& e : list) value(std::string_view(e));
    return end_array();
}

JsonWriter& JsonWriter::value(const std::map<std::string, std::string>& map) {
    begin_object();
    for (const auto& [k, v] : map) member(k, v);
    return end_object();
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

JsonWriter& JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            begin_object();
            for (const auto& [k, m] : v.get_ref<const Json::object_t&>()) {
                key(k);
                value(m);
            }
            return end_object();
        case Json::value_t::array:
            begin_array();
            for (const auto& m : v) value(m);
            return end_array();
        case Json::value_t::string:
            return value(std::string_view(v.get_ref<const std::string&>()));
        case Json::value_t::boolean:
            return value(v.get<bool>());
        case Json::value_t::number_integer:
            return value(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return value(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value(v.get<double>());
        default:
            return null();
    }
}

std::string write_json(const Json& v, bool pretty) {
    JsonWriter w(pretty);
    w.value(v);
    return w.take();
}

}  // namespace quenlo
