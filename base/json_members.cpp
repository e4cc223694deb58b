// The record readers of parsed JSON: the members of a record by their keys, and each member as
// the value of its field's type, with an error that names the key.
#include "base/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quenlo {

// The pointers in the answer lead into `v`, so `v` has to outlive them and stay unchanged while
// they are in use. An array is matched to `keys` by position and an object by name; both leave
// null where nothing was given.
Result<std::vector<const Json*>> record_members(const Json& v,
                                                std::span<const std::string_view> keys) {
    std::vector<const Json*> found(keys.size(), nullptr);
    if (v.is_array()) {
        if (v.size() > keys.size())
            return fail(fmt::format("invalid length {}, expected at most {} elements", v.size(),
                                    keys.size()));
        // A shorter array is fine: three elements against seven keys fill found[0] to found[2] and
        // leave the other four null, the same as absent members.
        for (std::size_t i = 0; i < v.size(); ++i) found[i] = &v[i];
        return found;
    }
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected a record", v.type_name()));
    // Walking the stored pairs themselves, rather than looking each key up, is what brings a
    // repeated member to light, since a lookup by name would stop at one of them.
    for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != name) continue;
            // A pointer already set marks the key as seen. A member whose value is JSON null
            // counts too, because its pointer is not null.
            if (found[i]) return fail(fmt::format("duplicate field `{}`", name));
            found[i] = &member;
            break;
        }
    }
    return found;
}

namespace {
// Returns the bare unexpected value, so one helper serves readers of every Result type and Status
// alike. The library's type_name says "number" for integers and doubles, so a fraction given for
// an integer reads as "number, expected an unsigned integer".
std::unexpected<Error> wrong_type(const Json& v, std::string_view key, std::string_view expected) {
    return fail(
        fmt::format("invalid type for `{}`: {}, expected {}", key, v.type_name(), expected));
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
    // is_number_integer also holds for unsigned values, so the unsigned test has to come first.
    // What reaches this line is held as signed, such as -1, and its value goes into the message.
    if (v.is_number_integer())
        return fail(fmt::format("invalid value for `{}`: {}, expected an unsigned integer", key,
                                v.get<std::int64_t>()));
    return wrong_type(v, key, "an unsigned integer");
}

Result<std::uint32_t> json_u32(const Json& v, std::string_view key) {
    ASSIGN_OR_RETURN(auto n, json_u64(v, key));
    // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296
    // would turn into 0.
    if (n > std::numeric_limits<std::uint32_t>::max())
        return fail(
            fmt::format("invalid value for `{}`: {}, expected a 32-bit unsigned integer", key, n));
    return static_cast<std::uint32_t>(n);
}

Result<std::int64_t> json_i64(const Json& v, std::string_view key) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // An unsigned value may lie above the signed range: 9223372036854775807 passes, and one
        // more is refused here instead of becoming negative in the cast.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(
                fmt::format("invalid value for `{}`: {}, expected a 64-bit integer", key, n));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return wrong_type(v, key, "an integer");
}

Result<double> json_f64(const Json& v, std::string_view key) {
    if (!v.is_number()) return wrong_type(v, key, "a number");
    return v.get<double>();
}

// Going through double would round a large integer twice. Take 2^54 + 2^30 + 1: as a double it
// loses the 1, lands halfway between two floats and then rounds down to 2^54, while the direct
// cast rounds up to 2^54 + 2^31.
Result<float> json_f32(const Json& v, std::string_view key) {
    // Integers narrow in one rounding; a double is one the parser keeps faithful to its decimal.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    ASSIGN_OR_RETURN(auto d, json_f64(v, key));
    // The largest float is 2^128 - 2^104, so the limit below is 2^128 - 2^103, which a double
    // holds exactly. A value right at the limit is refused as well, since a tie would round away
    // from the largest float.
    constexpr double kMax = std::numeric_limits<float>::max();
    const double m = std::fabs(d);
    // Beyond the largest float by half a step or more, the nearest 32-bit value is no number.
    if (m >= (kMax + 0x1p128) / 2)
        return fail(
            fmt::format("invalid value for `{}`: {}, expected a 32-bit float", key, format_f64(d)));
    // Still nearest to the largest float but outside the range a cast to float is defined for, so
    // the result is picked by hand. For example, -3.4028235e38 gives the negative of the largest
    // float.
    if (m > kMax) return std::copysign(std::numeric_limits<float>::max(), d);
    return static_cast<float>(d);
}

Result<std::vector<std::string>> json_string_list(const Json& v, std::string_view key) {
    if (!v.is_array()) return wrong_type(v, key, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One bad element refuses the whole list. The message carries the list's key and the
        // element's type, not its position.
        if (!e.is_string()) return wrong_type(e, key, "a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {
// T is deduced from both arguments, so the reader's type and the field's type must be the same; a
// 64-bit result can't slip into a 32-bit field. On an error `out` is not assigned.
template <class T>
Status assign(Result<T> r, T& out) {
    ASSIGN_OR_RETURN(out, std::move(r));
    return {};
}
}  // namespace

Status read_value(const Json& v, std::string_view key, std::string& out) {
    return assign(json_string(v, key), out);
}
// JSON null is a value here: it empties `out`, even if the field held a string before.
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
    // Filled apart from `out`, so a bad member found halfway leaves the field as it was. On
    // success the new map replaces the old contents and is not merged with them.
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : v.items()) {
        if (!value.is_string()) return wrong_type(value, key, "a string");
        map[name] = value.get<std::string>();
    }
    out = std::move(map);
    return {};
}

}  // namespace quenlo
