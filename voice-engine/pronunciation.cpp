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

constexpr Field<HistoryKeep> kKeepFields[] = {
    required_field<&HistoryKeep::keep_all>("keep_all"),
    required_field<&HistoryKeep::max_items>("max_items"),
    required_field<&HistoryKeep::max_mb>("max_mb"),
    required_field<&HistoryKeep::max_days>("max_days"),
};

}  // namespace

Result<Pronunciation> read_pronunciation(const Json& v) {
    if (v.is_array() && v.size() != std::size(kPronunciationFields))
        return fail(fmt::format("invalid length {}, expected {} elements", v.size(),
                                std::size(kPronunciationFields)));
    return read_record(v, kPronunciationFields);
}

Result<std::vector<Pronunciation>> read_pronunciations(const Json& v) {
    std::vector<Pronunciation> out;
    auto read =
        read_list(v, "invalid type for `pronunciations`: expected a list", read_pronunciation, out);
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

void write_pronunciation(JsonWriter& w, const Pronunciation& p) {
    write_record(w, kPronunciationFields, p);
}

Result<HistoryKeep> read_history_keep(const Json& v) {
    if (!v.is_object()) return fail("invalid type for `keep`: expected an object");
    return read_record(v, kKeepFields);
}

Result<HistoryKeep> read_history_keep_seq(const Json& v) {
    if (!v.is_array()) return fail("invalid type for `keep`: expected a list");
    if (v.size() != std::size(kKeepFields))
        return fail(fmt::format("invalid length {}, expected {} elements", v.size(),
                                std::size(kKeepFields)));
    return read_record(v, kKeepFields);
}

HistoryLimits HistoryLimits::from_keep(const HistoryKeep& keep) {
    HistoryLimits l;
    if (keep.keep_all) return l;
    if (keep.max_items != 0) l.max_items = keep.max_items;
    if (keep.max_mb != 0) l.max_bytes = std::uint64_t{keep.max_mb} * 1'048'576u;
    if (keep.max_days != 0) l.max_days = keep.max_days;
    return l;
}

}  // namespace quenlo
