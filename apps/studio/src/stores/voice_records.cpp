/*
 * Reads and writes the JSON of voice records from one table of fields per record type, so the keys
 * and their order are the same in both directions. Text goes through parse_json, then a reader
 * that checks the shape of the value, then read_record; the writers walk the same tables. Failures
 * come back as a Result with a message, and a preset becomes a VoiceMeta through to_meta, so
 * ready-made and user voices can share one list.
 */
#include "apps/studio/src/stores/voice_records.h"

#include <fmt/format.h>

#include "base/fields.h"

namespace quenlo {

namespace {

// Reads a record after checking the positional form has every required field.
template <class R, std::size_t N>
Result<R> read_struct(const Json& v, const Field<R> (&fields)[N], std::string_view record) {
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct {}", v.type_name(), record));
    // An array is matched by position, so it may stop early only where defaulted fields are left.
    // VoiceMeta, for example, takes 5 to 9 elements: five required fields come first, then four
    // defaulted ones.
    if (v.is_array() && (v.size() < required_prefix(fields) || v.size() > N))
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                record, N));
    return read_record(v, fields);
}

constexpr Field<Consent> kConsentFields[] = {
    required_field<&Consent::kind>("kind"),
    required_field<&Consent::confirmed_at>("confirmed_at"),
};

Status read_consent(const Json& v, std::string_view, VoiceMeta& m) {
    return read_into(read_consent_json(v), m.consent);
}

void write_consent(JsonWriter& w, const VoiceMeta& m) { write_consent_json(w, m.consent); }

// Row order matters twice: it gives the positions of the array form and the key order in
// write_listed_voice_json. Consent has its own pair of functions because it is a nested record
// with a table of its own.
constexpr Field<VoiceMeta> kMetaFields[] = {
    required_field<&VoiceMeta::id>("id"),
    required_field<&VoiceMeta::name>("name"),
    required_field<&VoiceMeta::created>("created"),
    required_field<&VoiceMeta::transcript>("transcript"),
    {"consent", Need::required, read_consent, write_consent},
    defaulted_field<&VoiceMeta::builtin>("builtin"),
    defaulted_field<&VoiceMeta::category>("category"),
    defaulted_field<&VoiceMeta::summary>("summary"),
    defaulted_field<&VoiceMeta::gender>("gender"),
};

constexpr Field<Preset> kPresetFields[] = {
    required_field<&Preset::id>("id"),
    required_field<&Preset::name>("name"),
    required_field<&Preset::summary>("summary"),
    required_field<&Preset::category>("category"),
    defaulted_field<&Preset::gender>("gender"),
    required_field<&Preset::transcript>("transcript"),
    required_field<&Preset::audio>("audio"),
    defaulted_field<&Preset::voice>("voice"),
    defaulted_field<&Preset::preview>("preview"),
};

template <class T>
Result<T> whole_text(std::string_view text, Result<T> (*read)(const Json&)) {
    ASSIGN_OR_RETURN(auto v, parse_json(text));
    return read(v);
}

}  // namespace

// The values follow the declaration order of VoiceMeta, where several neighbours are strings, so a
// reordered struct would still compile with its texts swapped. A preset has no creation or consent
// time, hence the two zeros, and builtin is set to true.
VoiceMeta Preset::to_meta() const {
    return VoiceMeta{id,   name,     0,       transcript, Consent{"designed", 0},
                     true, category, summary, gender};
}

Result<Consent> read_consent_json(const Json& v) {
    return read_struct(v, kConsentFields, "Consent");
}

Result<VoiceMeta> read_voice_meta(const Json& v) {
    return read_struct(v, kMetaFields, "VoiceMeta");
}

Result<Preset> read_preset(const Json& v) { return read_struct(v, kPresetFields, "Preset"); }

Result<VoiceMeta> read_voice_meta_json(std::string_view text) {
    return whole_text<VoiceMeta>(text, &read_voice_meta);
}

Result<std::vector<Preset>> read_preset_list_json(std::string_view text) {
    ASSIGN_OR_RETURN(auto v, parse_json(text));
    if (!v.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence", v.type_name()));
    std::vector<Preset> out;
    out.reserve(v.size());
    // One bad element fails the whole list; VoiceStore::open then goes on without ready-made
    // voices. An empty array gives an empty list.
    for (const auto& e : v) {
        ASSIGN_OR_RETURN(auto p, read_preset(e));
        out.push_back(std::move(p));
    }
    return out;
}

void write_consent_json(JsonWriter& w, const Consent& c) { write_record(w, kConsentFields, c); }

void write_voice_meta(JsonWriter& w, const VoiceMeta& m) { write_record(w, kMetaFields, m); }

std::string write_voice_meta_json(const VoiceMeta& m) { return record_text(kMetaFields, m, false); }

Result<std::string> voice_meta_to_json(const VoiceMeta& m) { return write_voice_meta_json(m); }

std::string write_listed_voice_json(const ListedVoice& v) {
    JsonWriter w(false);
    w.begin_object();
    // Walking the table by hand keeps the object open for the extra key, which record_text would
    // have closed. A row added to kMetaFields shows up here by itself.
    for (const auto& f : kMetaFields) {
        w.key(f.key);
        f.write(w, v.meta);
    }
    w.member("preview", v.preview).end_object();
    return w.take();
}

std::string voice_meta_pretty_json(const VoiceMeta& m) { return record_text(kMetaFields, m, true); }

}  // namespace quenlo
