/*
 * Reads and writes pronunciation rules as JSON, with one field table driving both directions so
 * that they agree on names and order.
 */
#include "voice-engine/pronunciation.h"

#include <fmt/format.h>

#include <iterator>

#include "base/fields.h"

namespace quenlo {

namespace {

constexpr Field<Pronunciation> kPronunciationFields[] = {
    required_field<&Pronunciation::word>("word"),
    required_field<&Pronunciation::say>("say"),
};

}  // namespace

Result<Pronunciation> read_pronunciation(const Json& v) {
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct Pronunciation", v.type_name()));
    // An array carries the fields by position, so it needs exactly one element per table entry:
    // two here, word then say.
    if (v.is_array() && v.size() != std::size(kPronunciationFields))
        return fail(fmt::format("invalid length {}, expected struct Pronunciation with {} elements",
                                v.size(), std::size(kPronunciationFields)));
    return read_record(v, kPronunciationFields);
}

Result<std::vector<Pronunciation>> read_pronunciations(const Json& v) {
    std::vector<Pronunciation> out;
    // Each element passes through read_pronunciation, so a list may mix both forms.
    RETURN_IF_ERROR(read_list(v, "invalid type for `pronunciations`: expected a list",
                              read_pronunciation, out));
    return out;
}

void write_pronunciation(JsonWriter& w, const Pronunciation& p) {
    write_record(w, kPronunciationFields, p);
}

}  // namespace quenlo
