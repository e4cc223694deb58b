// Room for a long result written in one pass, sized from what the input has given so far.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/system/memory.h"

namespace quenlo {

// `out` holds what `done` bytes of input gave. Once what `rest` more bytes would give at the same
// rate no longer fits, makes room for that and an eighth more. A long result is so written into
// one buffer of about its own size, instead of being copied each time the string doubles, into a
// buffer of up to twice that size: past a few megabytes each such buffer is a fresh mapping from
// the system, every page of which is touched again on every call.
inline void reserve_for_rest(std::string& out, std::size_t done, std::size_t rest) {
    if (done == 0 || rest == 0) return;
    const double rate = static_cast<double>(out.size()) / static_cast<double>(done);
    const double projected = rate * static_cast<double>(rest);
    if (static_cast<double>(out.size()) + projected <= static_cast<double>(out.capacity())) return;
    // At least half as much again, so a rate that keeps creeping up costs only a few copies.
    const std::size_t want = std::max(out.size() + static_cast<std::size_t>(projected * 1.125) + 64,
                                      out.capacity() + out.capacity() / 2);
    std::string bigger;
    bigger.reserve(want);  // exactly `want`: reserving in a string in use may double instead
    // A fresh buffer of tens of megabytes otherwise costs a page fault per 4 KiB on first touch.
    platform::prefer_large_pages(bigger.data(), bigger.capacity());
    bigger.append(out);
    out.swap(bigger);
}

// The same for a list of items made from the input: once what `rest` more bytes would add at the
// rate seen over `done` bytes no longer fits, makes room for that and an eighth more in one move,
// instead of moving every item at each doubling into a list of up to twice the size.
template <class T>
void reserve_items_for_rest(std::vector<T>& items, std::size_t done, std::size_t rest) {
    if (done == 0 || rest == 0) return;
    const double rate = static_cast<double>(items.size()) / static_cast<double>(done);
    const auto projected = static_cast<std::size_t>(rate * static_cast<double>(rest) * 1.125);
    if (items.size() + projected <= items.capacity()) return;
    items.reserve(std::max(items.size() + projected + 16, items.capacity() + items.capacity() / 2));
}

}  // namespace quenlo
