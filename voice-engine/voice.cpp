#include "voice-engine/voice.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/system/files.h"

namespace quenlo {

namespace {

// Past this a voice file counts as damaged; a voice reference takes some tens of kilobytes.
constexpr std::size_t kMaxVoiceFileBytes = 16u << 20;

constexpr std::array<std::string_view, 7> kKeys = {"version",       "talker", "ref_text", "spk_emb",
                                                   "num_codebooks", "ref_t",  "codes"};

Result<std::int32_t> json_i32(const Json& v, std::string_view key) {
    auto n = json_i64(v, key);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n < std::numeric_limits<std::int32_t>::min() ||
        *n > std::numeric_limits<std::int32_t>::max())
        return fail(fmt::format("invalid value for `{}`: {}, expected a 32-bit integer", key, *n));
    return static_cast<std::int32_t>(*n);
}

Result<std::vector<float>> json_f32_list(const Json& v, std::string_view key) {
    if (!v.is_array())
        return fail(fmt::format("invalid type for `{}`: {}, expected a list of numbers", key,
                                v.type_name()));
    std::vector<float> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        auto f = json_f32(e, key);
        if (!f) return std::unexpected(std::move(f.error()));
        out.push_back(*f);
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
        auto n = json_i32(e, key);
        if (!n) return std::unexpected(std::move(n.error()));
        out.push_back(*n);
    }
    return out;
}

template <class T>
Status take(Result<T> r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

}  // namespace

std::string encode_voice(const Voice& v) {
    JsonWriter w(false);
    w.begin_object();
    w.member("version", v.version);
    w.member("talker", v.talker);
    w.member("ref_text", v.ref_text);
    w.key("spk_emb").begin_array();
    for (float f : v.spk_emb) w.value(f);
    w.end_array();
    w.member("num_codebooks", v.num_codebooks);
    w.member("ref_t", v.ref_t);
    w.key("codes").begin_array();
    for (std::int32_t c : v.codes) w.value(c);
    w.end_array();
    w.end_object();
    return w.take();
}

Result<Voice> voice_from_json(const Json& value) {
    if (value.is_array() && value.size() < kKeys.size())
        return fail(
            fmt::format("invalid length {}, expected struct Voice with 7 elements", value.size()));
    if (!value.is_array() && !value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct Voice", value.type_name()));
    auto members = record_members(value, kKeys);
    if (!members) return std::unexpected(std::move(members.error()));
    std::array<const Json*, 7> m{};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        auto r = required(*members, kKeys, i);
        if (!r) return std::unexpected(std::move(r.error()));
        m[i] = *r;
    }
    Voice v;
    Status s;
    if (!(s = take(json_u32(*m[0], kKeys[0]), v.version))) return std::unexpected(s.error());
    if (!(s = take(json_string(*m[1], kKeys[1]), v.talker))) return std::unexpected(s.error());
    if (!(s = take(json_string(*m[2], kKeys[2]), v.ref_text))) return std::unexpected(s.error());
    if (!(s = take(json_f32_list(*m[3], kKeys[3]), v.spk_emb))) return std::unexpected(s.error());
    if (!(s = take(json_i32(*m[4], kKeys[4]), v.num_codebooks))) return std::unexpected(s.error());
    if (!(s = take(json_i32(*m[5], kKeys[5]), v.ref_t))) return std::unexpected(s.error());
    if (!(s = take(json_i32_list(*m[6], kKeys[6]), v.codes))) return std::unexpected(s.error());
    return v;
}

Status Voice::save(const std::filesystem::path& path) const {
    if (auto w = write_file(path, encode_voice(*this)); !w)
        return std::unexpected(
            std::move(w.error()).context(fmt::format("write {}", path.string())));
    return {};
}

Result<Voice> Voice::load(const std::filesystem::path& path) {
    auto bytes = read_file(path, kMaxVoiceFileBytes);
    if (!bytes)
        return std::unexpected(
            std::move(bytes.error()).context(fmt::format("read {}", path.string())));
    auto parse_error = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("parse {}", path.string())));
    };
    auto json = parse_json(*bytes);
    if (!json) return parse_error(std::move(json.error()));
    auto voice = voice_from_json(*json);
    if (!voice) return parse_error(std::move(voice.error()));
    return voice;
}

}  // namespace quenlo
