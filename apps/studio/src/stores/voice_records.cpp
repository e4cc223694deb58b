#include "apps/studio/src/stores/voice_records.h"

#include <fmt/format.h>

#include <array>

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 2> kConsentKeys = {"kind", "confirmed_at"};
constexpr std::array<std::string_view, 9> kMetaKeys = {
    "id", "name", "created", "transcript", "consent", "builtin", "category", "summary", "gender"};
constexpr std::array<std::string_view, 9> kPresetKeys = {
    "id", "name", "summary", "category", "gender", "transcript", "audio", "voice", "preview"};

// Reads the members of a record and checks the positional form has every required field.
template <std::size_t N>
Result<std::vector<const Json*>> members(const Json& v, const std::array<std::string_view, N>& keys,
                                         std::string_view record, std::size_t required_count) {
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct {}", v.type_name(), record));
    if (v.is_array() && v.size() < required_count)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                record, N));
    if (v.is_array() && v.size() > N)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                record, N));
    return record_members(v, keys);
}

template <class T>
Result<T> whole_text(std::string_view text, Result<T> (*read)(const Json&)) {
    auto v = parse_json(text);
    if (!v) return std::unexpected(v.error());
    return read(*v);
}

}  // namespace

VoiceMeta Preset::to_meta() const {
    return VoiceMeta{id, name, 0, transcript, Consent{"designed", 0}, true, category, summary, gender};
}

Result<Consent> read_consent_json(const Json& v) {
    auto m = members(v, kConsentKeys, "Consent", 2);
    if (!m) return std::unexpected(m.error());
    Consent c;
    RecordReader r(*m, kConsentKeys);
    r.required(0, c.kind).required(1, c.confirmed_at);
    if (!r.ok()) return std::unexpected(r.error());
    return c;
}

Result<VoiceMeta> read_voice_meta(const Json& v) {
    auto m = members(v, kMetaKeys, "VoiceMeta", 5);
    if (!m) return std::unexpected(m.error());
    VoiceMeta meta;
    RecordReader r(*m, kMetaKeys);
    r.required(0, meta.id).required(1, meta.name).required(2, meta.created).required(3, meta.transcript);
    if (r.ok() && !r.member(4)) r.set_error(Error("missing field `consent`"));
    if (r.ok()) {
        auto consent = read_consent_json(*r.member(4));
        if (!consent) return std::unexpected(consent.error());
        meta.consent = std::move(*consent);
    }
    r.defaulted(5, meta.builtin).defaulted(6, meta.category).defaulted(7, meta.summary).defaulted(8, meta.gender);
    if (!r.ok()) return std::unexpected(r.error());
    return meta;
}

Result<Preset> read_preset(const Json& v) {
    auto m = members(v, kPresetKeys, "Preset", 7);
    if (!m) return std::unexpected(m.error());
    Preset p;
    RecordReader r(*m, kPresetKeys);
    r.required(0, p.id).required(1, p.name).required(2, p.summary).required(3, p.category);
    r.defaulted(4, p.gender).required(5, p.transcript).required(6, p.audio);
    r.defaulted(7, p.voice).defaulted(8, p.preview);
    if (!r.ok()) return std::unexpected(r.error());
    return p;
}

Result<VoiceMeta> read_voice_meta_json(std::string_view text) {
    return whole_text<VoiceMeta>(text, &read_voice_meta);
}

Result<std::vector<Preset>> read_preset_list_json(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", v->type_name()));
    std::vector<Preset> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto p = read_preset(e);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

void write_consent_json(JsonWriter& w, const Consent& c) {
    w.begin_object().member("kind", c.kind).member("confirmed_at", c.confirmed_at).end_object();
}

void write_voice_meta(JsonWriter& w, const VoiceMeta& m) {
    w.begin_object()
        .member("id", m.id)
        .member("name", m.name)
        .member("created", m.created)
        .member("transcript", m.transcript)
        .key("consent");
    write_consent_json(w, m.consent);
    w.member("builtin", m.builtin)
        .member("category", m.category)
        .member("summary", m.summary)
        .member("gender", m.gender)
        .end_object();
}

std::string write_voice_meta_json(const VoiceMeta& m) {
    JsonWriter w(false);
    write_voice_meta(w, m);
    return w.take();
}

Result<std::string> voice_meta_to_json(const VoiceMeta& m) { return write_voice_meta_json(m); }

std::string voice_meta_pretty_json(const VoiceMeta& m) {
    JsonWriter w(true);
    write_voice_meta(w, m);
    return w.take();
}

}  // namespace quenlo
