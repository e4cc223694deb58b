/*
 * Bounds one document's output by a running byte count, from which both the next entry's cap and
 * each charge's verdict follow.
 */
#include "docread/limits.h"

#include <fmt/format.h>

#include <algorithm>

namespace quenlo {

Error too_large_error(std::uint64_t bytes) {
    return Error(fmt::format("That file is too large ({} MB).", bytes / 1'048'576))
        .with_kind(ErrorKind::too_large);
}

std::uint64_t ReadBudget::remaining() const {
    return used_ >= limits_.document_budget ? 0 : limits_.document_budget - used_;
}

std::uint64_t ReadBudget::entry_cap() const { return std::min(limits_.entry_cap, remaining()); }

Status ReadBudget::charge(std::uint64_t bytes) {
    if (bytes > remaining()) {
        // The sum stops at UINT64_MAX instead of wrapping round to a small reported size.
        std::uint64_t total = used_ + std::min(bytes, UINT64_MAX - used_);
        // Spends the whole budget, so every later charge above zero bytes fails too.
        used_ = limits_.document_budget;
        return std::unexpected(too_large_error(total));
    }
    used_ += bytes;
    return {};
}

}  // namespace quenlo
