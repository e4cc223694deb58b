// The strict JSON reader and the exact writer. What reads is written compact and pretty, and both
// texts read back as the same value and write again as the same text; the typed readers agree
// with the value's type. The input as one text also goes through the writer, which must write a
// string that reads back as that text when it is valid UTF-8 and refuse it otherwise; and its
// first bytes as a double and a float must come back from their text.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf.h"
#include "base/fuzz/check.h"

namespace {

using quenlo::Json;
using quenlo::fuzz::require;

void check_typed_readers(const Json& v) {
    require(quenlo::json_string(v, "k").has_value() == v.is_string(), "json_string");
    require(quenlo::json_bool(v, "k").has_value() == v.is_boolean(), "json_bool");
    require(quenlo::json_f64(v, "k").has_value() == v.is_number(), "json_f64");
    if (auto u = quenlo::json_u64(v, "k")) require(v == Json(*u), "json_u64 keeps the value");
    if (auto i = quenlo::json_i64(v, "k")) require(v == Json(*i), "json_i64 keeps the value");
    if (auto u = quenlo::json_u32(v, "k")) require(v == Json(*u), "json_u32 keeps the value");
    if (auto f = quenlo::json_f32(v, "k")) require(std::isfinite(*f), "json_f32 is finite");
    if (auto list = quenlo::json_string_list(v, "k")) require(list->size() == v.size(), "list");
}

void check_value(const Json& v) {
    for (bool pretty : {false, true}) {
        const std::string text = quenlo::write_json(v, pretty);
        auto again = quenlo::parse_json(text);
        require(again.has_value(), "the written text reads");
        require(*again == v, "the written text reads as the same value");
        require(quenlo::write_json(*again, pretty) == text, "writing again gives the same text");
    }
    check_typed_readers(v);
    static constexpr std::string_view kKeys[] = {"a", "b", "c"};
    if (auto members = quenlo::record_members(v, kKeys)) {
        require(v.is_object() || v.is_array(), "only objects and arrays are records");
        if (v.is_array()) require(v.size() <= std::size(kKeys), "no longer array than the keys");
    }
    if (v.is_object() || v.is_array())
        for (const Json& member : v) check_typed_readers(member);
}

void check_writer(std::string_view text) {
    quenlo::JsonWriter w(false);
    w.begin_object().member("k", text).key(text).value(true).end_object();
    const std::string written = w.text();
    auto finished = w.finish();
    require(finished.has_value() == quenlo::valid_utf8(text), "finish refuses invalid UTF-8");
    auto read = quenlo::parse_json(written);
    require(read.has_value(), "the writer's text reads");
    if (finished) {
        require(*finished == written, "finish gives the text");
        require((*read)["k"] == Json(std::string(text)), "a string reads back as written");
    }
}

void check_numbers(const std::uint8_t* data, std::size_t size) {
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        const std::string text = quenlo::format_f64(d);
        if (!std::isfinite(d)) {
            require(text == "null", "a double that is no number is null");
        } else {
            auto read = quenlo::parse_json(text);
            require(read && read->is_number_float(), "a double's text reads as a double");
            require(std::bit_cast<std::uint64_t>(read->get<double>()) ==
                        std::bit_cast<std::uint64_t>(d),
                    "a double's text reads as the same double");
        }
    }
    if (size >= sizeof(float)) {
        float f;
        std::memcpy(&f, data, sizeof f);
        const std::string text = quenlo::format_f32(f);
        if (!std::isfinite(f)) {
            require(text == "null", "a float that is no number is null");
        } else {
            auto read = quenlo::parse_json(text);
            require(read.has_value(), "a float's text reads");
            auto back = quenlo::json_f32(*read, "f");
            require(back && std::bit_cast<std::uint32_t>(*back) == std::bit_cast<std::uint32_t>(f),
                    "a float's text reads as the same float");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto v = quenlo::parse_json(input)) {
        require(quenlo::valid_utf8(input), "only valid UTF-8 reads");
        check_value(*v);
    }
    check_writer(input);
    check_numbers(data, size);
    return 0;
}
