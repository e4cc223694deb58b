// Pronunciation rules and the history-retention choice, as stored and as commands send them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenlo {

// Speak `word` as `say`.
struct Pronunciation {
    std::string word;
    std::string say;
    bool operator==(const Pronunciation&) const = default;
};

Result<Pronunciation> read_pronunciation(const Json& v);
// The first element that fails makes the whole list fail.
Result<std::vector<Pronunciation>> read_pronunciations(const Json& v);
void write_pronunciation(JsonWriter& w, const Pronunciation& p);

struct HistoryKeep {
    bool keep_all = false;
    std::uint32_t max_items = 0;
    std::uint32_t max_mb = 0;
    std::uint32_t max_days = 0;
    bool operator==(const HistoryKeep&) const = default;
};

Result<HistoryKeep> read_history_keep(const Json& v);      // object form
Result<HistoryKeep> read_history_keep_seq(const Json& v);  // array form

struct HistoryLimits {
    std::optional<std::uint64_t> max_items;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_days;
    bool operator==(const HistoryLimits&) const = default;

    static HistoryLimits from_keep(const HistoryKeep& keep);
};

}  // namespace quenlo
