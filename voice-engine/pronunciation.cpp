#include "voice-engine/pronunciation.h"

#include <fmt/format.h>

#include <array>

namespace quenlo {

namespace {
constexpr std::array<std::string_view, 2> kPronunciationKeys = {"word", "say"};
constexpr std::array<std::string_view, 4> kKeepKeys = {"keep_all", "max_items", "max_mb",
                                                       "max_days"};

Result<HistoryKeep> keep_from_members(const std::vector<const Json*>& m) {
    HistoryKeep k;
    for (std::size_t i = 0; i < kKeepKeys.size(); ++i) {
        auto v = required(m, kKeepKeys, i);
        if (!v) return std::unexpected(v.error());
        if (i == 0) {
            auto b = json_bool(**v, kKeepKeys[i]);
            if (!b) return std::unexpected(b.error());
            k.keep_all = *b;
            continue;
        }
        auto n = json_u32(**v, kKeepKeys[i]);
        if (!n) return std::unexpected(n.error());
        (i == 1 ? k.max_items : i == 2 ? k.max_mb : k.max_days) = *n;
    }
    return k;
}
}  // namespace

Result<Pronunciation> read_pronunciation(const Json& v) {
    if (v.is_array() && v.size() != 2)
        return fail(fmt::format("invalid length {}, expected 2 elements", v.size()));
    auto m = record_members(v, kPronunciationKeys);
    if (!m) return std::unexpected(m.error());
    Pronunciation p;
    for (std::size_t i = 0; i < 2; ++i) {
        auto member = required(*m, kPronunciationKeys, i);
        if (!member) return std::unexpected(member.error());
        auto s = json_string(**member, kPronunciationKeys[i]);
        if (!s) return std::unexpected(s.error());
        (i == 0 ? p.word : p.say) = std::move(*s);
    }
    return p;
}

Result<std::vector<Pronunciation>> read_pronunciations(const Json& v) {
    if (!v.is_array()) return fail("invalid type for `pronunciations`: expected a list");
    std::vector<Pronunciation> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto p = read_pronunciation(e);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

void write_pronunciation(JsonWriter& w, const Pronunciation& p) {
    w.begin_object().member("word", p.word).member("say", p.say).end_object();
}

Result<HistoryKeep> read_history_keep(const Json& v) {
    if (!v.is_object()) return fail("invalid type for `keep`: expected an object");
    auto m = record_members(v, kKeepKeys);
    if (!m) return std::unexpected(m.error());
    return keep_from_members(*m);
}

Result<HistoryKeep> read_history_keep_seq(const Json& v) {
    if (!v.is_array()) return fail("invalid type for `keep`: expected a list");
    if (v.size() != kKeepKeys.size())
        return fail(fmt::format("invalid length {}, expected 4 elements", v.size()));
    auto m = record_members(v, kKeepKeys);
    if (!m) return std::unexpected(m.error());
    return keep_from_members(*m);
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
