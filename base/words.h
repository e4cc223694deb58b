// Closed sets of words: an enum whose values are stored and sent as words, with one table that
// gives every value its word. The table is the only place a word is spelt; code compares values.
//
//   enum class Reply { off, brief, full };
//   inline constexpr WordTable<Reply, 3> kReplyWords{
//       {{Reply::off, "off"}, {Reply::brief, "short"}, {Reply::full, "full"}}};
//   static_assert(kReplyWords.one_row_each());
//   kReplyWords.word(Reply::brief);  // "short"
//   kReplyWords.find("full");        // Reply::full; none for "Full" or "long"
//
// A stored record keeps such a member as a `StoredWord`, which also holds a word the table does
// not know, so that the record is written back with the bytes it was read with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quenlo {

template <class E, std::size_t N>
struct WordTable {
    using Value = E;

    // One row per value, in the set's order.
    std::pair<E, std::string_view> rows[N];

    // The word of `value`; empty for a value without a row.
    constexpr std::string_view word(E value) const {
        for (const auto& [v, w] : rows)
            if (v == value) return w;
        return {};
    }

    // The value `word` names, matched exactly (letter case and blanks count); none for any other.
    constexpr std::optional<E> find(std::string_view word) const {
        for (const auto& [v, w] : rows)
            if (w == word) return v;
        return std::nullopt;
    }

    // No value and no word in two rows, and no empty word: checked where a table is defined.
    constexpr bool one_row_each() const {
        for (std::size_t i = 0; i < N; ++i) {
            if (rows[i].second.empty()) return false;
            for (std::size_t j = i + 1; j < N; ++j)
                if (rows[i].first == rows[j].first || rows[i].second == rows[j].second)
                    return false;
        }
        return true;
    }
};

// A member of a stored record whose value is a word of `Words`. A file may hold a word this copy
// does not know (a newer copy or a hand wrote it): such a word names no value, and it is kept so
// that the record is written back unchanged.
template <const auto& Words>
class StoredWord {
  public:
    using Value = typename std::remove_cvref_t<decltype(Words)>::Value;

    // Implicit: a value is its own stored word.
    StoredWord(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // Any text, as a record's reader takes it.
    static StoredWord from_word(std::string_view word) {
        StoredWord stored(Value{});
        stored.value_ = Words.find(word);
        if (!stored.value_) stored.unknown_ = std::string(word);
        return stored;
    }

    // The value the word names; none for a word the table does not know.
    std::optional<Value> value() const { return value_; }
    // The word as it is written: the value's word, or the unknown word unchanged.
    std::string_view word() const { return value_ ? Words.word(*value_) : unknown_; }

    bool operator==(Value value) const { return value_ == value; }
    bool operator==(const StoredWord&) const = default;

  private:
    std::optional<Value> value_;
    std::string unknown_;  // the word read, while `value_` is none
};

}  // namespace quenlo
