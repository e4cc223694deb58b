// Strict JSON reading and the exact writers the stored records use.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo {

using Json = nlohmann::ordered_json;

// Parses one JSON document (RFC 8259). Refuses invalid UTF-8, a byte-order mark, text after the
// top-level value, lone surrogates and nesting deeper than 128. Integers written without fraction
// or exponent become integers; every other number becomes a double. Member order is kept, and a
// member given twice is kept twice so record readers can refuse it.
Result<Json> parse_json(std::string_view text);

// Shortest decimal text that parse_json reads back as the same value: 1.0, 1.25, 1e-7, 1e20; null
// if not finite. The reader moves a double that lies halfway between two floats when its decimal
// does not (see json_f32), so such a double may take up to 18 digits.
std::string format_f32(float value);
std::string format_f64(double value);

// Appends `s` as a JSON string literal, escaping only '"', '\\' and characters below U+0020.
void append_json_string(std::string& out, std::string_view s);

// Writes JSON text member by member. Pretty output indents two spaces per level, puts a space
// after each colon and ends without a line feed; compact output has no whitespace at all.
// A key or text that is not valid UTF-8 is never copied: text() and take() hold it with U+FFFD in
// place of each bad sequence, and finish() refuses the whole output, so a stored record never
// holds what its reader would refuse.
class JsonWriter {
  public:
    explicit JsonWriter(bool pretty) : pretty_(pretty) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b);
    JsonWriter& value(std::int64_t n);
    JsonWriter& value(std::uint64_t n);
    JsonWriter& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
    JsonWriter& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
    JsonWriter& value(float f);
    JsonWriter& value(double d);
    JsonWriter& value(const std::optional<std::string>& s);
    JsonWriter& value(const std::vector<std::string>& list);
    JsonWriter& value(const std::map<std::string, std::string>& map);
    JsonWriter& null();
    // A value another writer finished, copied as it is.
    JsonWriter& raw(std::string_view json);
    // Any parsed value, numbers other than integers written as doubles.
    JsonWriter& value(const Json& v);

    template <class T>
    JsonWriter& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // The output, or an error naming the member of the first text that is not valid UTF-8.
    Result<std::string> finish();

  private:
    void before_value();
    void append_text(std::string_view s);
    void open(char c);
    void close(char c);

    struct Level {
        bool empty = true;
    };
    bool pretty_;
    bool after_key_ = false;
    std::vector<Level> levels_;
    std::string out_;
    std::string key_;                     // the last key written
    std::optional<std::string> invalid_;  // the key before the first text that is not UTF-8
};

std::string write_json(const Json& v, bool pretty);

// Reads a record in its object form or its positional array form. `keys` are the member names in
// field order; the answer holds one pointer per key, null where the member is absent. Unknown
// members are skipped; a known member given twice or an array longer than `keys` is refused.
Result<std::vector<const Json*>> record_members(const Json& v,
                                                std::span<const std::string_view> keys);

// Typed values; each refuses a value of another JSON type, naming the key.
Result<std::string> json_string(const Json& v, std::string_view key);
Result<std::optional<std::string>> json_optional_string(const Json& v, std::string_view key);
Result<bool> json_bool(const Json& v, std::string_view key);
// Integers written without fraction or exponent, within range.
Result<std::uint64_t> json_u64(const Json& v, std::string_view key);
Result<std::uint32_t> json_u32(const Json& v, std::string_view key);
Result<std::int64_t> json_i64(const Json& v, std::string_view key);
// Any JSON number.
Result<double> json_f64(const Json& v, std::string_view key);
Result<float> json_f32(const Json& v, std::string_view key);
Result<std::vector<std::string>> json_string_list(const Json& v, std::string_view key);

// Reads one member value into a field of the matching type.
Status read_value(const Json& v, std::string_view key, std::string& out);
Status read_value(const Json& v, std::string_view key, std::optional<std::string>& out);
Status read_value(const Json& v, std::string_view key, bool& out);
Status read_value(const Json& v, std::string_view key, std::uint64_t& out);
Status read_value(const Json& v, std::string_view key, std::uint32_t& out);
Status read_value(const Json& v, std::string_view key, float& out);
Status read_value(const Json& v, std::string_view key, double& out);
Status read_value(const Json& v, std::string_view key, std::vector<std::string>& out);
// An object whose members are all strings; a name given twice keeps its last value.
Status read_value(const Json& v, std::string_view key, std::map<std::string, std::string>& out);

}  // namespace quenlo
