// The history of spoken items: one folder per item under <data>/history, pruned by count, total
// size and age; and the retention choice those limits are made from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "platform/system/files.h"

namespace quenlo {

// The user's history-retention choice as the front end sends it; the settings keep the same four
// values as `history_keep_all`, `history_max_items`, `history_max_mb` and `history_max_days`.
struct HistoryKeep {
    bool keep_all = false;
    std::uint32_t max_items = 0;
    std::uint32_t max_mb = 0;
    std::uint32_t max_days = 0;
    bool operator==(const HistoryKeep&) const = default;
};

// Shapes other than the form's own are refused as "invalid type: {}, expected struct HistoryKeep"
// and arrays of another length as "invalid length {}, expected struct HistoryKeep with 4 elements".
Result<HistoryKeep> read_history_keep(const Json& v);      // object form
Result<HistoryKeep> read_history_keep_seq(const Json& v);  // array form

// The limits the store prunes by; an absent one is no limit of that kind.
struct HistoryLimits {
    std::optional<std::uint64_t> max_items;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_days;
    bool operator==(const HistoryLimits&) const = default;

    // None when `keep_all`; otherwise each non-zero number, megabytes as 1,048,576 bytes.
    static HistoryLimits from_keep(const HistoryKeep& keep);
};

struct Entry {
    std::string id;
    std::uint64_t created = 0;
    std::string text;
    float duration_secs = 0;
    std::string voice_name;
    float speed = 1.0f;
    std::string source;
    std::string label;
    std::string file_name;  // empty: no audio
    std::string voice_id;
    bool conversation = false;
    bool operator==(const Entry&) const = default;
};

Result<Entry> read_entry_json(std::string_view text);
void write_entry(JsonWriter& w, const Entry& e);
std::string entry_pretty_json(const Entry& e);
std::string entry_compact_json(const Entry& e);
// What a row of the History screen shows of an entry, as a JSON array: [id, created, text,
// duration_secs, voice_name, source, label, file_name].
std::string entry_row_json(const Entry& e);

// Size of the plain files directly inside `dir`; 0 when it cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& dir);

class History {
  public:
    struct Audio {
        std::string file_name;
        std::string bytes;
    };
    struct Planned {
        std::string id;
        std::uint64_t bytes = 0;
        bool operator==(const Planned&) const = default;
    };

    // Starts with 100 items, 300 MB and no age limit. Removes the item folders a crash left
    // without meta.json, once they are ten minutes old.
    explicit History(std::filesystem::path dir, Clock clock = system_clock());

    Result<std::filesystem::path> entry_dir(std::string_view id) const;
    Result<Entry> get(std::string_view id) const;
    Result<std::filesystem::path> audio_path(std::string_view id) const;
    Result<Entry> add(std::string text, float duration_secs, std::string voice_name, float speed,
                      std::string source, std::string label, std::optional<Audio> audio,
                      std::string voice_id, bool conversation) const;
    // An item whose audio file is named after its text, with the given extension.
    Result<Entry> add_audio(std::string bytes, std::string_view extension, std::string text,
                            float duration_secs, std::string voice_name, float speed,
                            std::string source, std::string label) const;
    // Newest first; never fails.
    std::vector<Entry> list() const;
    // The first `count` entries of list(), without reading the records of the others; with
    // `after`, the first `count` of those older than the entry of that id (which need not be
    // there any more), so a long list can be read a page at a time.
    std::vector<Entry> newest(std::size_t count,
                              std::optional<std::string_view> after = std::nullopt) const;
    // newest() as the page receives it: a JSON array of the entries' compact records.
    std::string newest_json(std::size_t count,
                            std::optional<std::string_view> after = std::nullopt) const;
    // newest() as the History screen's rows: {"stamp": S, "rows": [row, ...]} with each entry's
    // entry_row_json. S names the state of the history the rows were taken from; asked `unless`
    // that stamp for the newest entries (no `after`) while nothing has changed since and every
    // folder's record is readable, the answer is {"stamp": S} alone: the rows the asker holds
    // are still the history's.
    std::string rows_json(std::size_t count, std::optional<std::string_view> after,
                          std::optional<std::uint64_t> unless) const;
    // (count, bytes)
    std::pair<std::uint64_t, std::uint64_t> usage() const;
    Status clear() const;
    // Replaces the limits and prunes; answers how many items were removed.
    std::uint64_t set_limits(const HistoryLimits& limits);
    HistoryLimits limits() const;
    std::uint64_t prune() const;
    std::vector<Planned> prune_plan(const HistoryLimits& limits) const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    // What the store knows of one folder of its folder, by the folder's name.
    struct Known {
        enum class Record : std::uint8_t { unread, entry, unreadable };
        std::string name;
        Record record = Record::unread;
        // Of an entry: the id its record names when that is not `name`, its date, and the bytes
        // of the files in its folder.
        std::string other_id;
        std::uint64_t created = 0;
        std::uint64_t bytes = 0;
        // Its compact record and its row, as a page sends them, while the room for them lasts;
        // empty when not kept. A record is written once, so what was read of it stays true.
        std::string json;
        std::string row;
        const std::string& id() const { return other_id.empty() ? name : other_id; }
    };
    // The folder's names, oldest first, and what was read of them, kept between calls: the
    // listing is made again when the folder's stamp has moved (a name added or removed by anyone)
    // or was too recent to tell two changes apart; a record is read once, and again while it is
    // missing or damaged. The store's own adds and removals are entered as they are made.
    struct Index {
        FolderListing listing;
        std::vector<Known> known;
        std::uint64_t entries = 0;   // of `known`, the readable ones
        std::uint64_t bytes = 0;     // and their bytes
        std::size_t json_bytes = 0;  // of the records and rows kept
        // Moves on whenever a name comes or goes or a record is entered anew.
        std::uint64_t stamp = 0;
    };
    // An entry's texts for the pages.
    struct Texts {
        std::string json;
        std::string row;
        static Texts of(const Entry& e) { return {entry_compact_json(e), entry_row_json(e)}; }
    };
    struct Sized {
        std::string id;
        std::uint64_t created = 0;
        std::uint64_t bytes = 0;
    };

    // Brings the listing up to date; under index_mu_.
    void relist() const;
    // Reads the records not read yet, and again those that were missing or damaged.
    void read_unread() const;
    // Every folder's record read, and the entries newest first by their ids.
    std::vector<Sized> sized_list() const;
    // Enters what was read of the folder `name`, or what this store has just made (`added`);
    // under index_mu_.
    void enter(std::string_view name, Known::Record record, std::string_view id,
               std::uint64_t created, std::uint64_t bytes, bool added, Texts texts) const;
    // The folder `name` when it is known; under index_mu_.
    Known* find(std::string_view name) const;
    // Keeps an entry's texts while there is room; under index_mu_.
    void keep_texts(Known& k, Texts texts) const;
    // A JSON array of the newest entries' compact records (`rows`: their rows), as newest().
    std::string newest_texts(std::size_t count, std::optional<std::string_view> after,
                             bool rows) const;
    // The folder `name` is gone; under index_mu_.
    void forget(std::string_view name) const;
    // Up to `count` folder names older than `after` (all with none), newest first.
    std::vector<std::string> names_before(std::optional<std::string_view> after,
                                          std::size_t count) const;

    std::filesystem::path dir_;
    Clock clock_;
    mutable std::mutex limits_mu_;
    HistoryLimits limits_;
    mutable std::mutex index_mu_;
    mutable Index index_;
};

}  // namespace quenlo
