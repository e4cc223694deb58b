// Field tables: one row per member of a stored record, in the order the record is written, so a
// single table drives both the strict reader and the exact writer.
//
//   constexpr Field<Entry> kEntryFields[] = {
//       required_field<&Entry::id>("id"),
//       defaulted_field<&Entry::label>("label"),
//       word_field<&Entry::kind>("kind", Need::required),  // a StoredWord
//       {"chapters", Need::required, read_chapters, write_chapters},  // a custom member
//   };
//   Result<Entry> e = read_record(json, kEntryFields);
//   write_record(writer, kEntryFields, entry);
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/words.h"

namespace quenlo {

// Whether a member must be there, or may be absent and leave the field at the record's default.
enum class Need { required, defaulted };

// One member of record R: its key, whether it may be absent, how a value is read into the record
// and how the record's field is written as that value (null in a table that is only ever read).
template <class R>
struct Field {
    std::string_view key;
    Need need;
    Status (*read)(const Json& v, std::string_view key, R& record);
    void (*write)(JsonWriter& w, const R& record);
};

namespace field_detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

template <auto M>
constexpr Field<RecordOf<M>> plain_field(std::string_view key, Need need) {
    using R = RecordOf<M>;
    return {key, need,
            [](const Json& v, std::string_view k, R& r) { return read_value(v, k, r.*M); },
            [](JsonWriter& w, const R& r) { w.value(r.*M); }};
}
}  // namespace field_detail

// A data member read by `read_value` and written by `JsonWriter::value`, so of a type both know.
template <auto M>
constexpr Field<field_detail::RecordOf<M>> required_field(std::string_view key) {
    return field_detail::plain_field<M>(key, Need::required);
}
template <auto M>
constexpr Field<field_detail::RecordOf<M>> defaulted_field(std::string_view key) {
    return field_detail::plain_field<M>(key, Need::defaulted);
}

// A `StoredWord` member: any JSON string is read, a word its table lacks kept as it is, and the
// word is written back as it was read.
template <auto M>
constexpr Field<field_detail::RecordOf<M>> word_field(std::string_view key, Need need) {
    using R = field_detail::RecordOf<M>;
    using W = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
    return {key, need,
            [](const Json& v, std::string_view k, R& r) -> Status {
                ASSIGN_OR_RETURN(auto word, json_string(v, k));
                r.*M = W::from_word(word);
                return {};
            },
            [](JsonWriter& w, const R& r) { w.value((r.*M).word()); }};
}

// The keys of a table in its order, as `record_members` takes them.
template <class R, std::size_t N>
constexpr std::array<std::string_view, N> field_keys(const Field<R> (&fields)[N]) {
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
    return keys;
}

// How many leading members the positional form needs: up to and including the last required one.
template <class R, std::size_t N>
constexpr std::size_t required_prefix(const Field<R> (&fields)[N]) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].need == Need::required) n = i + 1;
    return n;
}

// When absent required members are reported: with each member in table order, or all of them
// before any value is read.
enum class CheckOrder { by_field, required_first };

// Reads a record in its object or positional array form (see `record_members`), starting from
// R's defaults. Stops at the first fault: "missing field `k`", the value's own type error, a key
// given twice, an array longer than the table. The caller checks the shape it accepts first.
template <class R, std::size_t N>
Result<R> read_record(const Json& v, const Field<R> (&fields)[N],
                      CheckOrder order = CheckOrder::by_field) {
    static constexpr auto missing = [](std::string_view key) {
        return fail("missing field `" + std::string(key) + "`");
    };
    const auto keys = field_keys(fields);
    ASSIGN_OR_RETURN(auto members, record_members(v, keys));
    if (order == CheckOrder::required_first) {
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].need == Need::required && !members[i]) return missing(keys[i]);
    }
    R record{};
    for (std::size_t i = 0; i < N; ++i) {
        const Json* member = members[i];
        if (!member) {
            if (fields[i].need == Need::required) return missing(keys[i]);
            continue;
        }
        RETURN_IF_ERROR(fields[i].read(*member, keys[i], record));
    }
    return record;
}

// Writes every member as an object, in table order.
template <class R, std::size_t N>
void write_record(JsonWriter& w, const Field<R> (&fields)[N], const R& record) {
    w.begin_object();
    for (const auto& f : fields) {
        w.key(f.key);
        f.write(w, record);
    }
    w.end_object();
}

// The record's text, pretty or compact, for records whose text is known to be valid UTF-8
// (otherwise write with a JsonWriter and `finish()`).
template <class R, std::size_t N>
std::string record_text(const Field<R> (&fields)[N], const R& record, bool pretty) {
    JsonWriter w(pretty);
    write_record(w, fields, record);
    return w.take();
}

// Keeps a value read by a custom reader in a field: `return read_into(read_rules(v), r.rules);`.
template <class T>
Status read_into(Result<T> value, T& out) {
    ASSIGN_OR_RETURN(out, std::move(value));
    return {};
}

// A list whose elements `read_item` reads, stopping at the first that fails; `not_a_list` is the
// error for any other JSON value.
template <class T, class ReadItem>
Status read_list(const Json& v, std::string_view not_a_list, ReadItem&& read_item,
                 std::vector<T>& out) {
    if (!v.is_array()) return fail(std::string(not_a_list));
    std::vector<T> list;
    list.reserve(v.size());
    for (const Json& item : v) {
        ASSIGN_OR_RETURN(T read, read_item(item));
        list.push_back(std::move(read));
    }
    out = std::move(list);
    return {};
}

// A list of records, each written as an object by its table.
template <class R, std::size_t N>
void write_record_list(JsonWriter& w, const Field<R> (&fields)[N], const std::vector<R>& list) {
    w.begin_array();
    for (const R& record : list) write_record(w, fields, record);
    w.end_array();
}

}  // namespace quenlo
