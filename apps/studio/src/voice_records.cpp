/*
 * Turns JSON into voice metadata, consent records and ready-made voices, and writes metadata back
 * to JSON. Each reader first asks `members` for one pointer per key, in the order of a key table,
 * then copies the fields by index and returns at the first error. A record may be an object, or an
 * array whose elements follow that same order. The compact and the pretty metadata writers share
 * one member list, so their contents stay the same.
 */
#include "apps/studio/src/voice_records.h"

#include <fmt/format.h>

#include <array>

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 2> kConsentKeys = {"kind", "confirmed_at"};
// The positions matter twice: they are the order of an array record and the indexes written out in
// `read_voice_meta`. A key inserted in the middle shifts both, so the indexes there must move with
// it.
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
    // Only arrays are measured: with five of nine required, lengths 5 to 9 pass. An object's
    // missing field is found later, as a null pointer, when that field is taken.
    if (v.is_array() && v.size() < required_count)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                record, N));
    if (v.is_array() && v.size() > N)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                record, N));
    return record_members(v, keys);
}

// An absent optional field leaves `out` untouched, so the struct's own default stands. `out` is
// also unchanged when the value has the wrong type.
template <std::size_t N>
Status take_string(const std::vector<const Json*>& m, const std::array<std::string_view, N>& keys,
                   std::size_t i, bool is_required, std::string& out) {
    if (!m[i]) {
        if (is_required) return fail(fmt::format("missing field `{}`", keys[i]));
        return {};
    }
    auto s = json_string(*m[i], keys[i]);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

// Unlike `take_string` it has no optional case: an absent number is always an error.
template <std::size_t N>
Status take_u64(const std::vector<const Json*>& m, const std::array<std::string_view, N>& keys,
                std::size_t i, std::uint64_t& out) {
    if (!m[i]) return fail(fmt::format("missing field `{}`", keys[i]));
    auto n = json_u64(*m[i], keys[i]);
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
}

// Error texts take their key from `kPresetKeys`, so the index must be one of that table; other
// records can't use this helper as it stands.
Status take_optional(const std::vector<const Json*>& m, std::size_t i,
                     std::optional<std::string>& out) {
    if (!m[i]) return {};
    auto s = json_optional_string(*m[i], kPresetKeys[i]);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

template <class T>
Result<T> whole_text(std::string_view text, Result<T> (*read)(const Json&)) {
    auto v = parse_json(text);
    if (!v) return std::unexpected(v.error());
    return read(*v);
}

}  // namespace

// The initialisers are positional and must follow the member order of `VoiceMeta`. A ready-made
// voice has no creation or consent time, so both are 0; its audio, voice and preview entries are
// not carried over.
VoiceMeta Preset::to_meta() const {
    return VoiceMeta{id, name, 0, transcript, Consent{"designed", 0}, true, category, summary, gender};
}

Result<Consent> read_consent_json(const Json& v) {
    auto m = members(v, kConsentKeys, "Consent", 2);
    if (!m) return std::unexpected(m.error());
    Consent c;
    if (auto s = take_string(*m, kConsentKeys, 0, true, c.kind); !s) return std::unexpected(s.error());
    if (auto s = take_u64(*m, kConsentKeys, 1, c.confirmed_at); !s)
        return std::unexpected(s.error());
    return c;
}

Result<VoiceMeta> read_voice_meta(const Json& v) {
    auto m = members(v, kMetaKeys, "VoiceMeta", 5);
    if (!m) return std::unexpected(m.error());
    VoiceMeta r;
    const auto& k = kMetaKeys;
    Status s;
    if (!(s = take_string(*m, k, 0, true, r.id))) return std::unexpected(s.error());
    if (!(s = take_string(*m, k, 1, true, r.name))) return std::unexpected(s.error());
    if (!(s = take_u64(*m, k, 2, r.created))) return std::unexpected(s.error());
    if (!(s = take_string(*m, k, 3, true, r.transcript))) return std::unexpected(s.error());
    // The nested record needs its own null check before the pointer is followed. It may itself be
    // an array, then of exactly two elements.
    if (!(*m)[4]) return fail("missing field `consent`");
    auto consent = read_consent_json(*(*m)[4]);
    if (!consent) return std::unexpected(consent.error());
    r.consent = std::move(*consent);
    // Without the key, `builtin` keeps the value a fresh `VoiceMeta` has.
    if ((*m)[5]) {
        auto b = json_bool(*(*m)[5], k[5]);
        if (!b) return std::unexpected(b.error());
        r.builtin = *b;
    }
    if (!(s = take_string(*m, k, 6, false, r.category))) return std::unexpected(s.error());
    if (!(s = take_string(*m, k, 7, false, r.summary))) return std::unexpected(s.error());
    if (!(s = take_string(*m, k, 8, false, r.gender))) return std::unexpected(s.error());
    return r;
}

// Seven elements are required of an array, although `gender`, at index 4, may be absent from an
// object. An array can't skip a middle element, so one of six elements fails.
Result<Preset> read_preset(const Json& v) {
    auto m = members(v, kPresetKeys, "Preset", 7);
    if (!m) return std::unexpected(m.error());
    Preset p;
    const auto& k = kPresetKeys;
    // Must list the members in the order of the first seven keys, because the loop pairs target
    // and key by the same index.
    std::string* texts[] = {&p.id, &p.name, &p.summary, &p.category, &p.gender, &p.transcript, &p.audio};
    for (std::size_t i = 0; i < 7; ++i) {
        auto s = take_string(*m, k, i, i != 4, *texts[i]);
        if (!s) return std::unexpected(s.error());
    }
    if (auto s = take_optional(*m, 7, p.voice); !s) return std::unexpected(s.error());
    if (auto s = take_optional(*m, 8, p.preview); !s) return std::unexpected(s.error());
    return p;
}

Result<VoiceMeta> read_voice_meta_json(std::string_view text) {
    return whole_text<VoiceMeta>(text, &read_voice_meta);
}

// One bad entry fails the whole list, with that entry's error and no partial result. An empty
// array gives an empty list.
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

// Writes all nine members, empty texts included, in the order of `kMetaKeys`, so `read_voice_meta`
// finds every key again.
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

// Wraps the plain writer for callers that expect a `Result`; no error is produced here.
Result<std::string> voice_meta_to_json(const VoiceMeta& m) { return write_voice_meta_json(m); }

std::string voice_meta_pretty_json(const VoiceMeta& m) {
    JsonWriter w(true);
    write_voice_meta(w, m);
    return w.take();
}

}  // namespace quenlo
