// Size limits of the document reader, shared by every format reader.
//
// A document file is refused above kMaxDocumentFileBytes before any reader touches it. What a file
// unpacks into is bounded separately: each archive entry is read with a cap, and every byte a
// document yields (unpacked entries and the text made from them) counts against one budget per
// document, so a small compressed entry or a piece table that repeats itself cannot grow into
// gigabytes. Overruns give the same "too large" message as an oversized file.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace quenlo {

inline constexpr std::uint64_t kMaxDocumentFileBytes = 52'428'800;  // 50 MiB
// One unpacked archive entry (a document.xml of a very long book is a few tens of MiB).
inline constexpr std::uint64_t kMaxEntryBytes = 134'217'728;  // 128 MiB
// Everything one document yields: unpacked entries plus the text made from them.
inline constexpr std::uint64_t kMaxDocumentBudgetBytes = 268'435'456;  // 256 MiB

struct ReadLimits {
    std::uint64_t entry_cap = kMaxEntryBytes;
    std::uint64_t document_budget = kMaxDocumentBudgetBytes;
};

// "That file is too large ({} MB)." with the size in whole MiB, rounded down, of kind
// `too_large`.
Error too_large_error(std::uint64_t bytes);

// The bytes one document may still yield. Not thread-safe: one budget belongs to one reading.
class ReadBudget {
  public:
    explicit ReadBudget(ReadLimits limits = {}) : limits_(limits) {}

    // The most one more archive entry may unpack into: the entry cap or what is left of the
    // budget, whichever is smaller.
    std::uint64_t entry_cap() const;
    std::uint64_t used() const { return used_; }
    std::uint64_t remaining() const;

    // Counts `bytes` against the budget; fails with the "too large" message once it is overrun.
    Status charge(std::uint64_t bytes);

  private:
    ReadLimits limits_;
    std::uint64_t used_ = 0;
};

}  // namespace quenlo
