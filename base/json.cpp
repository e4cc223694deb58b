#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf.h"

namespace quenlo {
namespace {

constexpr int kMaxDepth = 128;

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Json> document() {
        skip_ws();
        auto v = parse_value(0);
        if (!v) return v;
        skip_ws();
        if (pos_ != s_.size()) return error("trailing characters");
        return v;
    }

private:
    std::unexpected<Error> error(std::string_view what) const {
        // Line and column help a user find the fault in a hand-edited file.
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return fail(fmt::format("{} at line {} column {}", what, line, col));
    }

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // `depth`: the containers around the value. A container nested deeper than kMaxDepth, the
    // outermost counting as 1, is refused whatever it holds.
    Result<Json> parse_value(int depth) {
        if (pos_ >= s_.size()) return error("EOF while parsing a value");
        switch (s_[pos_]) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"': {
                auto str = parse_string();
                if (!str) return std::unexpected(str.error());
                return Json(std::move(*str));
            }
            case 't':
                if (literal("true")) return Json(true);
                break;
            case 'f':
                if (literal("false")) return Json(false);
                break;
            case 'n':
                if (literal("null")) return Json(nullptr);
                break;
            default:
                if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number();
        }
        return error("expected value");
    }

    Result<Json> parse_object(int depth) {
        if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
        ++pos_;
        Json obj = Json::object();
        auto& members = obj.get_ref<Json::object_t&>();
        // The ordered map is a vector of pairs; appending to the vector keeps duplicate names.
        auto& list = static_cast<Json::object_t::Container&>(members);
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return obj;
        }
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != '"') return error("key must be a string");
            auto key = parse_string();
            if (!key) return std::unexpected(key.error());
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return error("expected `:`");
            ++pos_;
            skip_ws();
            auto v = parse_value(depth + 1);
            if (!v) return v;
            list.emplace_back(std::move(*key), std::move(*v));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return obj;
            }
            return error("expected `,` or `}`");
        }
    }

    Result<Json> parse_array(int depth) {
        if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
        ++pos_;
        Json arr = Json::array();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return arr;
        }
        for (;;) {
            skip_ws();
            auto v = parse_value(depth + 1);
            if (!v) return v;
            arr.push_back(std::move(*v));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return arr;
            }
            return error("expected `,` or `]`");
        }
    }

    Result<unsigned> hex4() {
        if (pos_ + 4 > s_.size()) return error("EOF while parsing a string");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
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
        return v;
    }

    Result<std::string> parse_string() {
        ++pos_;
        std::string out;
        for (;;) {
            std::size_t run = pos_;
            while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                   static_cast<unsigned char>(s_[pos_]) >= 0x20)
                ++pos_;
            out.append(s_.substr(run, pos_ - run));
            if (pos_ >= s_.size()) return error("EOF while parsing a string");
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c != '\\') return error("control character while parsing a string");
            if (++pos_ >= s_.size()) return error("EOF while parsing a string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return std::unexpected(hi.error());
                    char32_t cp = *hi;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!literal("\\u")) return error("lone leading surrogate");
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return error("invalid escape");
            }
        }
    }

    Result<Json> parse_number() {
        std::size_t start = pos_;
        bool integer = true;
        if (s_[pos_] == '-') ++pos_;
        auto digits = [&] {
            std::size_t d = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - d;
        };
        std::size_t int_start = pos_;
        std::size_t n = digits();
        if (n == 0) return error("invalid number");
        if (n > 1 && s_[int_start] == '0') return error("invalid number");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integer = false;
            ++pos_;
            if (digits() == 0) return error("invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integer = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) return error("invalid number");
        }
        std::string_view lexeme = s_.substr(start, pos_ - start);
        if (integer) {
            if (lexeme[0] == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
                if (r.ec == std::errc()) return Json(v);
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
                if (r.ec == std::errc()) return Json(v);
            }
            // Out of the 64-bit range: kept as a double, so integer readers refuse it.
        }
        double d = 0;
        auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow is refused; underflow reads as zero.
            bool tiny = lexeme.find_first_of("eE") != std::string_view::npos &&
                        lexeme.find("e-") != std::string_view::npos;
            if (!tiny) return error("number out of range");
            d = lexeme[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return error("invalid number");
        }
        return Json(d);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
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

template <class F>
std::string format_shortest(F value, int max_int_digits) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return pretty_decimal(negative, digits, exp + 1, max_int_digits);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed");
    if (!valid_utf8(text)) return fail("invalid UTF-8");
    return Parser(text).document();
}

std::string format_f32(float value) { return format_shortest(value, 13); }
std::string format_f64(double value) { return format_shortest(value, 16); }

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    auto& level = levels_.back();
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (pretty_) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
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

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    before_value();
    append_json_string(out_, s);
    return *this;
}
JsonWriter& JsonWriter::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}
JsonWriter& JsonWriter::value(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}
JsonWriter& JsonWriter::value(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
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

JsonWriter& JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            begin_object();
            for (const auto& [k, m] : v.items()) {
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

Result<std::vector<const Json*>> record_members(const Json& v,
                                                std::span<const std::string_view> keys) {
    std::vector<const Json*> found(keys.size(), nullptr);
    if (v.is_array()) {
        if (v.size() > keys.size())
            return fail(fmt::format("invalid length {}, expected at most {} elements", v.size(),
                                    keys.size()));
        for (std::size_t i = 0; i < v.size(); ++i) found[i] = &v[i];
        return found;
    }
    if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected a record", v.type_name()));
    for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != name) continue;
            if (found[i]) return fail(fmt::format("duplicate field `{}`", name));
            found[i] = &member;
            break;
        }
    }
    return found;
}

Result<const Json*> required(const std::vector<const Json*>& members,
                             std::span<const std::string_view> keys, std::size_t index) {
    if (!members[index]) return fail(fmt::format("missing field `{}`", keys[index]));
    return members[index];
}

namespace {
std::unexpected<Error> wrong_type(const Json& v, std::string_view key, std::string_view expected) {
    return fail(fmt::format("invalid type for `{}`: {}, expected {}", key, v.type_name(), expected));
}
}  // namespace

Result<std::string> json_string(const Json& v, std::string_view key) {
    if (!v.is_string()) return wrong_type(v, key, "a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> json_optional_string(const Json& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return wrong_type(v, key, "a string or null");
    return std::optional<std::string>(v.get<std::string>());
}

Result<bool> json_bool(const Json& v, std::string_view key) {
    if (!v.is_boolean()) return wrong_type(v, key, "a boolean");
    return v.get<bool>();
}

Result<std::uint64_t> json_u64(const Json& v, std::string_view key) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer())
        return fail(fmt::format("invalid value for `{}`: {}, expected an unsigned integer", key,
                                v.get<std::int64_t>()));
    return wrong_type(v, key, "an unsigned integer");
}

Result<std::uint32_t> json_u32(const Json& v, std::string_view key) {
    auto n = json_u64(v, key);
    if (!n) return std::unexpected(n.error());
    if (*n > std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("invalid value for `{}`: {}, expected a 32-bit unsigned integer",
                                key, *n));
    return static_cast<std::uint32_t>(*n);
}

Result<std::int64_t> json_i64(const Json& v, std::string_view key) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value for `{}`: {}, expected a 64-bit integer", key, n));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return wrong_type(v, key, "an integer");
}

Result<double> json_f64(const Json& v, std::string_view key) {
    if (!v.is_number()) return wrong_type(v, key, "a number");
    return v.get<double>();
}

Result<float> json_f32(const Json& v, std::string_view key) {
    auto d = json_f64(v, key);
    if (!d) return std::unexpected(d.error());
    return static_cast<float>(*d);
}

Result<std::vector<std::string>> json_string_list(const Json& v, std::string_view key) {
    if (!v.is_array()) return wrong_type(v, key, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return wrong_type(e, key, "a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {
template <class T>
Status assign(Result<T> r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}
}  // namespace

Status read_value(const Json& v, std::string_view key, std::string& out) {
    return assign(json_string(v, key), out);
}
Status read_value(const Json& v, std::string_view key, std::optional<std::string>& out) {
    return assign(json_optional_string(v, key), out);
}
Status read_value(const Json& v, std::string_view key, bool& out) {
    return assign(json_bool(v, key), out);
}
Status read_value(const Json& v, std::string_view key, std::uint64_t& out) {
    return assign(json_u64(v, key), out);
}
Status read_value(const Json& v, std::string_view key, std::uint32_t& out) {
    return assign(json_u32(v, key), out);
}
Status read_value(const Json& v, std::string_view key, float& out) {
    return assign(json_f32(v, key), out);
}
Status read_value(const Json& v, std::string_view key, double& out) {
    return assign(json_f64(v, key), out);
}

Status read_value(const Json& v, std::string_view key, std::vector<std::string>& out) {
    return assign(json_string_list(v, key), out);
}

Status read_value(const Json& v, std::string_view key, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return wrong_type(v, key, "a map of strings");
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : v.items()) {
        if (!value.is_string()) return wrong_type(value, key, "a string");
        map[name] = value.get<std::string>();
    }
    out = std::move(map);
    return {};
}

}  // namespace quenlo
