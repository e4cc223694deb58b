/*
 * Converts a Voice to JSON text and back, and stores that text on disk. One table of fields serves
 * both directions: encoding walks it to write, and decoding hands it to the record reader, so a
 * field's key and its reader and writer stay together. Loading goes from bytes to parsed JSON to
 * Voice, stopping at the first step that fails, with the path added to the error.
 */
#include "voice-engine/voice.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

// Past this a voice file counts as damaged; a voice reference takes some tens of kilobytes.
constexpr std::size_t kMaxVoiceFileBytes = 16u << 20;

// Reads the number at 64 bits and checks the range before narrowing: 2147483648 is refused here,
// where the bare cast would turn it into -2147483648.
Result<std::int32_t> json_i32(const Json& v, std::string_view key) {
    ASSIGN_OR_RETURN(auto n, json_i64(v, key));
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
        return fail(fmt::format("invalid value for `{}`: {}, expected a 32-bit integer", key, n));
    return static_cast<std::int32_t>(n);
}

// The first element that fails ends the read, and its error carries the list's key, not the
// element's position. An empty array gives an empty list.
Result<std::vector<float>> json_f32_list(const Json& v, std::string_view key) {
    if (!v.is_array())
        return fail(fmt::format("invalid type for `{}`: {}, expected a list of numbers", key,
                                v.type_name()));
    std::vector<float> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        ASSIGN_OR_RETURN(auto f, json_f32(e, key));
        out.push_back(f);
    }
    return out;
}

Result<std::vector<std::int32_t>> json_i32_list(const Json& v, std::string_view key) {
    if (!v.is_array())
        return fail(fmt::format("invalid type for `{}`: {}, expected a list of integers", key,
                                v.type_name()));
    std::vector<std::int32_t> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        ASSIGN_OR_RETURN(auto n, json_i32(e, key));
        out.push_back(n);
    }
    return out;
}

// The member is a template argument, so each instance is a plain function that a constexpr table
// entry can hold.
template <std::int32_t Voice::*M>
Status read_i32(const Json& v, std::string_view key, Voice& voice) {
    return read_into(json_i32(v, key), voice.*M);
}
template <std::int32_t Voice::*M>
void write_i32(JsonWriter& w, const Voice& voice) {
    w.value(voice.*M);
}

Status read_spk_emb(const Json& v, std::string_view key, Voice& voice) {
    return read_into(json_f32_list(v, key), voice.spk_emb);
}
void write_spk_emb(JsonWriter& w, const Voice& voice) {
    w.begin_array();
    for (float f : voice.spk_emb) w.value(f);
    w.end_array();
}

Status read_codes(const Json& v, std::string_view key, Voice& voice) {
    return read_into(json_i32_list(v, key), voice.codes);
}
// The codes go out as one flat array in stored order; their shape travels separately in `ref_t`
// and `num_codebooks`.
void write_codes(JsonWriter& w, const Voice& voice) {
    w.begin_array();
    for (std::int32_t c : voice.codes) w.value(c);
    w.end_array();
}

// The order here is the key order of the written file, so moving an entry changes the bytes that
// encode_voice gives. A new required entry also makes files written without it fail to load.
constexpr Field<Voice> kFields[] = {
    required_field<&Voice::version>("version"),
    required_field<&Voice::talker>("talker"),
    required_field<&Voice::ref_text>("ref_text"),
    {"spk_emb", Need::required, read_spk_emb, write_spk_emb},
    {"num_codebooks", Need::required, read_i32<&Voice::num_codebooks>,
     write_i32<&Voice::num_codebooks>},
    {"ref_t", Need::required, read_i32<&Voice::ref_t>, write_i32<&Voice::ref_t>},
    {"codes", Need::required, read_codes, write_codes},
};
constexpr std::size_t kFieldCount = std::size(kFields);

}  // namespace

std::string encode_voice(const Voice& v) { return record_text(kFields, v, false); }

Result<Voice> voice_from_json(const Json& value) {
    // The array form has no keys to report as missing, so a short one is refused by its length:
    // six values give "invalid length 6, expected struct Voice with 7 elements".
    if (value.is_array() && value.size() < kFieldCount)
        return fail(fmt::format("invalid length {}, expected struct Voice with {} elements",
                                value.size(), kFieldCount));
    if (!value.is_array() && !value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct Voice", value.type_name()));
    // A missing member is reported before any value is read.
    return read_record(value, kFields, CheckOrder::required_first);
}

Status Voice::save(const std::filesystem::path& path) const {
    RETURN_IF_ERROR(write_file(path, encode_voice(*this)), fmt::format("write {}", path.string()));
    return {};
}

Result<Voice> Voice::load(const std::filesystem::path& path) {
    ASSIGN_OR_RETURN(auto bytes, read_file(path, kMaxVoiceFileBytes),
                     fmt::format("read {}", path.string()));
    // Malformed JSON and well-formed JSON that is not a Voice both get the same "parse" context,
    // with the underlying error kept inside it.
    auto parse_error = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("parse {}", path.string())));
    };
    auto json = parse_json(bytes);
    if (!json) return parse_error(std::move(json.error()));
    auto voice = voice_from_json(*json);
    if (!voice) return parse_error(std::move(voice.error()));
    return voice;
}

}  // namespace quenlo
