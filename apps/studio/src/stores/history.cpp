#include "apps/studio/src/stores/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <system_error>

#include "apps/studio/src/stores/file_names.h"
#include "base/fields.h"
#include "platform/system/files.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// Past this a meta.json counts as damaged: the longest spoken text fits many times over.
constexpr std::size_t kMaxMetaBytes = 16u << 20;

// A folder without meta.json younger than this may be an add in progress.
constexpr std::chrono::seconds kIncompleteAge = std::chrono::minutes(10);

// The most of the entries' compact records kept in memory for the pages: past this, a page reads
// its records from the disk.
constexpr std::size_t kKeptRecordBytes = 32u << 20;

constexpr Field<HistoryKeep> kKeepFields[] = {
    required_field<&HistoryKeep::keep_all>("keep_all"),
    required_field<&HistoryKeep::max_items>("max_items"),
    required_field<&HistoryKeep::max_mb>("max_mb"),
    required_field<&HistoryKeep::max_days>("max_days"),
};

constexpr Field<Entry> kEntryFields[] = {
    required_field<&Entry::id>("id"),
    required_field<&Entry::created>("created"),
    required_field<&Entry::text>("text"),
    required_field<&Entry::duration_secs>("duration_secs"),
    required_field<&Entry::voice_name>("voice_name"),
    required_field<&Entry::speed>("speed"),
    required_field<&Entry::source>("source"),
    defaulted_field<&Entry::label>("label"),
    required_field<&Entry::file_name>("file_name"),
    defaulted_field<&Entry::voice_id>("voice_id"),
    defaulted_field<&Entry::conversation>("conversation"),
};

}  // namespace

Result<HistoryKeep> read_history_keep(const Json& v) {
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected struct HistoryKeep", v.type_name()));
    return read_record(v, kKeepFields);
}

Result<HistoryKeep> read_history_keep_seq(const Json& v) {
    if (!v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct HistoryKeep", v.type_name()));
    if (v.size() != std::size(kKeepFields))
        return fail(fmt::format("invalid length {}, expected struct HistoryKeep with {} elements",
                                v.size(), std::size(kKeepFields)));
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

Result<Entry> read_entry_json(std::string_view text) {
    ASSIGN_OR_RETURN(auto v, parse_json(text));
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct Entry", v.type_name()));
    return read_record(v, kEntryFields);
}

void write_entry(JsonWriter& w, const Entry& e) { write_record(w, kEntryFields, e); }

std::string entry_pretty_json(const Entry& e) { return record_text(kEntryFields, e, true); }

std::string entry_compact_json(const Entry& e) { return record_text(kEntryFields, e, false); }

std::string entry_row_json(const Entry& e) {
    JsonWriter w(false);
    w.begin_array()
        .value(e.id)
        .value(e.created)
        .value(e.text)
        .value(e.duration_secs)
        .value(e.voice_name)
        .value(e.source)
        .value(e.label)
        .value(e.file_name)
        .end_array();
    return w.take();
}

std::uint64_t folder_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        auto size = it->file_size(fe);
        if (!fe) total += size;
    }
    return total;
}

History::History(fs::path dir, Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)), limits_{100, 314'572'800ull, std::nullopt} {
    // Folders a crash left without meta.json are never listed, counted or pruned: remove them
    // once they are old enough not to be an add in progress.
    sweep_incomplete_records(dir_, "meta.json", kIncompleteAge);
}

Result<fs::path> History::entry_dir(std::string_view id) const {
    if (!valid_id(id)) return fail("bad history id");
    return dir_ / std::string(id);
}

Result<Entry> History::get(std::string_view id) const {
    ASSIGN_OR_RETURN(auto dir, entry_dir(id));
    ASSIGN_OR_RETURN(auto bytes, read_file(dir / "meta.json", kMaxMetaBytes), "not in history");
    return read_entry_json(bytes);
}

Result<fs::path> History::audio_path(std::string_view id) const {
    ASSIGN_OR_RETURN(auto e, get(id));
    if (e.file_name.empty()) return fail("this entry has no audio file");
    if (!safe_file_name(e.file_name)) return fail("bad history file name");
    // The folder whose meta.json was read, named by the checked argument: the id recorded
    // inside the file is outside input and never becomes part of a path unchecked.
    return dir_ / std::string(id) / e.file_name;
}

Result<Entry> History::add(std::string text, float duration_secs, std::string voice_name,
                           float speed, std::string source, std::string label,
                           std::optional<Audio> audio, std::string voice_id,
                           bool conversation) const {
    auto now = clock_();
    if (now.time_since_epoch().count() < 0) return fail("the system clock is set before 1970");
    if (audio && !safe_file_name(audio->file_name)) return fail("bad history file name");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    // The folder is made exclusively, so an item made in the same millisecond as another gets
    // the next id instead of overwriting it.
    ASSIGN_OR_RETURN(auto made, create_record_dir(dir_, "h", [now] { return now; }));

    if (audio) {
        RETURN_IF_ERROR(write_file(made.dir / audio->file_name, audio->bytes));
    }
    Entry e;
    e.id = made.id;
    // The seconds of the id, which move on past the clock's when a clash steps over a second.
    e.created = unix_seconds(made.time);
    e.text = std::move(text);
    e.duration_secs = duration_secs;
    e.voice_name = std::move(voice_name);
    e.speed = speed;
    e.source = std::move(source);
    e.label = std::move(label);
    e.file_name = audio ? audio->file_name : std::string();
    e.voice_id = std::move(voice_id);
    e.conversation = conversation;
    // The audio is complete before meta.json exists, so a listed item always has its audio.
    JsonWriter meta(true);
    write_entry(meta, e);
    ASSIGN_OR_RETURN(auto meta_text, meta.finish());
    // Written under another name and renamed, so a listing running meanwhile sees the whole
    // record or none of it.
    RETURN_IF_ERROR(write_file(made.dir / "meta.tmp", meta_text));
    fs::rename(made.dir / "meta.tmp", made.dir / "meta.json", ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    {
        const std::uint64_t bytes = folder_size(made.dir);
        std::lock_guard lock(index_mu_);
        enter(e.id, Known::Record::entry, e.id, e.created, bytes, true, Texts::of(e));
    }
    prune();
    return e;
}

Result<Entry> History::add_audio(std::string bytes, std::string_view extension, std::string text,
                                 float duration_secs, std::string voice_name, float speed,
                                 std::string source, std::string label) const {
    std::string name = fmt::format("{}.{}", export_file_name(text), extension);
    return add(std::move(text), duration_secs, std::move(voice_name), speed, std::move(source),
               std::move(label), Audio{std::move(name), std::move(bytes)}, "", false);
}

std::vector<Entry> History::list() const { return newest(SIZE_MAX); }

void History::relist() const {
    Index& x = index_;
    auto listed = x.listing.relist(dir_);
    if (!listed) return;
    // Another folder in its place (restored, moved back) shares none of what was read.
    if (listed->first == FolderListing::Seen::other_folder) x.known.clear();
    std::vector<std::string>& names = listed->second;
    std::erase_if(names, [](const std::string& n) { return !valid_id(n); });
    // What was read of the folders still there is kept; the new ones are unread.
    const bool same = names.size() == x.known.size() &&
                      std::equal(names.begin(), names.end(), x.known.begin(),
                                 [](const std::string& n, const Known& k) { return n == k.name; });
    if (!same) ++x.stamp;
    std::vector<Known> known;
    known.reserve(names.size());
    auto old = x.known.begin();
    x.entries = x.bytes = x.json_bytes = 0;
    for (std::string& name : names) {
        while (old != x.known.end() && old->name < name) ++old;
        if (old != x.known.end() && old->name == name) {
            known.push_back(std::move(*old));
        } else {
            known.push_back({});
            known.back().name = std::move(name);
        }
        if (known.back().record == Known::Record::entry) {
            ++x.entries;
            x.bytes += known.back().bytes;
        }
        x.json_bytes += known.back().json.size() + known.back().row.size();
    }
    x.known = std::move(known);
}

History::Known* History::find(std::string_view name) const {
    auto& known = index_.known;
    auto at = std::lower_bound(known.begin(), known.end(), name,
                               [](const Known& k, std::string_view n) { return k.name < n; });
    return at == known.end() || at->name != name ? nullptr : &*at;
}

void History::keep_texts(Known& k, Texts texts) const {
    const std::size_t size = texts.json.size() + texts.row.size();
    if (!k.json.empty() || index_.json_bytes + size > kKeptRecordBytes) return;
    index_.json_bytes += size;
    k.json = std::move(texts.json);
    k.row = std::move(texts.row);
}

void History::enter(std::string_view name, Known::Record record, std::string_view id,
                    std::uint64_t created, std::uint64_t bytes, bool added, Texts texts) const {
    Index& x = index_;
    auto at = std::lower_bound(x.known.begin(), x.known.end(), name,
                               [](const Known& k, std::string_view n) { return k.name < n; });
    if (at == x.known.end() || at->name != name) {
        // A folder read before it went is not entered again; one this store has just made may
        // be newer than the listing.
        if (!added) return;
        at = x.known.insert(at, Known{});
        at->name = std::string(name);
    }
    // What a read found never undoes what an add entered: the read may have begun before it.
    if (at->record == Known::Record::entry && record != Known::Record::entry) return;
    if (added || at->record != record) ++x.stamp;
    if (at->record == Known::Record::entry) {
        --x.entries;
        x.bytes -= at->bytes;
    }
    at->record = record;
    at->other_id = id == name ? std::string() : std::string(id);
    at->created = created;
    at->bytes = bytes;
    if (record == Known::Record::entry) {
        ++x.entries;
        x.bytes += bytes;
        if (!texts.json.empty()) keep_texts(*at, std::move(texts));
    } else {
        x.json_bytes -= at->json.size() + at->row.size();
        at->json.clear();
        at->row.clear();
    }
}

void History::forget(std::string_view name) const {
    Index& x = index_;
    auto at = std::lower_bound(x.known.begin(), x.known.end(), name,
                               [](const Known& k, std::string_view n) { return k.name < n; });
    if (at == x.known.end() || at->name != name) return;
    if (at->record == Known::Record::entry) {
        --x.entries;
        x.bytes -= at->bytes;
    }
    x.json_bytes -= at->json.size() + at->row.size();
    x.known.erase(at);
    ++x.stamp;
}

std::vector<std::string> History::names_before(std::optional<std::string_view> after,
                                               std::size_t count) const {
    const auto& known = index_.known;
    auto end = after
                   ? std::lower_bound(known.begin(), known.end(), *after,
                                      [](const Known& k, std::string_view n) { return k.name < n; })
                   : known.end();
    std::vector<std::string> out;
    for (auto it = end; it != known.begin() && out.size() < count;) out.push_back((--it)->name);
    return out;
}

std::vector<Entry> History::newest(std::size_t count, std::optional<std::string_view> after) const {
    // An add names the folder by the entry's id, so the highest names are the newest entries, and
    // only their records are read, a batch of names at a time.
    std::vector<Entry> out;
    std::optional<std::string> from;
    if (after) from = std::string(*after);
    while (out.size() < count) {
        std::vector<std::string> names;
        {
            std::lock_guard lock(index_mu_);
            relist();
            names = names_before(from, std::min<std::size_t>(count - out.size(), 4096));
        }
        if (names.empty()) break;
        for (auto& child : read_named_child_files(dir_, names, "meta.json", kMaxMetaBytes, false))
            if (child)
                if (auto e = read_entry_json(child->text)) out.push_back(std::move(*e));
        from = std::move(names.back());
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.id > b.id; });
    return out;
}

std::string History::newest_json(std::size_t count, std::optional<std::string_view> after) const {
    return newest_texts(count, after, false);
}

std::string History::rows_json(std::size_t count, std::optional<std::string_view> after,
                               std::optional<std::uint64_t> unless) const {
    std::uint64_t stamp = 0;
    // The records another writer added are read first, so that they count as read.
    if (unless && !after) read_unread();
    {
        std::lock_guard lock(index_mu_);
        relist();
        stamp = index_.stamp;
        // An unread or damaged record may be there by now: only a history read whole is the same.
        if (unless && *unless == stamp && !after && index_.entries == index_.known.size())
            return fmt::format(R"({{"stamp":{}}})", stamp);
    }
    // The stamp from before the rows were taken: a change meanwhile moves it past this one.
    return fmt::format(R"({{"stamp":{},"rows":{}}})", stamp, newest_texts(count, after, true));
}

std::string History::newest_texts(std::size_t count, std::optional<std::string_view> after,
                                  bool rows) const {
    // As newest(), with the texts kept in memory taken from there and those read kept.
    struct Piece {
        std::string id;
        std::string json;
    };
    std::vector<Piece> pieces;
    std::optional<std::string> from;
    if (after) from = std::string(*after);
    while (pieces.size() < count) {
        std::vector<std::string> names;
        std::vector<std::optional<Piece>> slots;
        std::vector<std::string> unread;
        {
            std::lock_guard lock(index_mu_);
            relist();
            names = names_before(from, std::min<std::size_t>(count - pieces.size(), 4096));
            slots.resize(names.size());
            for (std::size_t i = 0; i < names.size(); ++i) {
                const Known* k = find(names[i]);
                if (k && !k->json.empty())
                    slots[i] = Piece{k->id(), rows ? k->row : k->json};
                else
                    unread.push_back(names[i]);
            }
        }
        if (names.empty()) break;
        if (!unread.empty()) {
            auto read = read_named_child_files(dir_, unread, "meta.json", kMaxMetaBytes, false);
            std::vector<std::optional<Entry>> got(unread.size());
            for (std::size_t i = 0; i < unread.size(); ++i)
                if (read[i])
                    if (auto e = read_entry_json(read[i]->text)) got[i] = std::move(*e);
            std::lock_guard lock(index_mu_);
            for (std::size_t i = 0, n = 0; i < names.size(); ++i) {
                if (slots[i] || names[i] != unread[n]) continue;
                if (got[n]) {
                    Texts texts = Texts::of(*got[n]);
                    slots[i] = Piece{got[n]->id, rows ? texts.row : texts.json};
                    if (Known* k = find(names[i])) keep_texts(*k, std::move(texts));
                }
                if (++n == unread.size()) break;
            }
        }
        for (auto& slot : slots)
            if (slot) pieces.push_back(std::move(*slot));
        from = std::move(names.back());
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.id > b.id; });
    std::size_t size = 2;
    for (const Piece& p : pieces) size += p.json.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (const Piece& p : pieces) {
        if (out.size() > 1) out += ',';
        out += p.json;
    }
    out += ']';
    return out;
}

void History::read_unread() const {
    // Read outside the lock, so that a page asked for meanwhile waits for none of them.
    std::vector<std::string> unread;
    {
        std::lock_guard lock(index_mu_);
        relist();
        if (index_.entries == index_.known.size()) return;
        for (const Known& k : index_.known)
            if (k.record != Known::Record::entry) unread.push_back(k.name);
    }
    auto read = read_named_child_files(dir_, unread, "meta.json", kMaxMetaBytes, true);
    std::lock_guard lock(index_mu_);
    for (std::size_t i = 0; i < unread.size(); ++i) {
        auto e = read[i] ? read_entry_json(read[i]->text) : fail("");
        if (e)
            enter(unread[i], Known::Record::entry, e->id, e->created, read[i]->folder_bytes, false,
                  Texts::of(*e));
        else
            enter(unread[i], Known::Record::unreadable, unread[i], 0, 0, false, {});
    }
}

std::vector<History::Sized> History::sized_list() const {
    read_unread();
    std::vector<Sized> out;
    {
        std::lock_guard lock(index_mu_);
        out.reserve(index_.entries);
        for (auto it = index_.known.rbegin(); it != index_.known.rend(); ++it)
            if (it->record == Known::Record::entry)
                out.push_back({it->id(), it->created, it->bytes});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Sized& a, const Sized& b) { return a.id > b.id; });
    return out;
}

std::pair<std::uint64_t, std::uint64_t> History::usage() const {
    read_unread();
    std::lock_guard lock(index_mu_);
    return {index_.entries, index_.bytes};
}

Status History::clear() const {
    for (const auto& e : list()) {
        ASSIGN_OR_RETURN(auto dir, entry_dir(e.id));
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) return std::unexpected(errno_error(ec.value()));
        std::lock_guard lock(index_mu_);
        forget(e.id);
    }
    return {};
}

std::uint64_t History::set_limits(const HistoryLimits& limits) {
    {
        std::lock_guard lock(limits_mu_);
        limits_ = limits;
    }
    return prune();
}

HistoryLimits History::limits() const {
    std::lock_guard lock(limits_mu_);
    return limits_;
}

std::uint64_t History::prune() const {
    std::uint64_t removed = 0;
    for (const auto& p : prune_plan(limits())) {
        auto dir = entry_dir(p.id);
        if (!dir) continue;
        std::error_code ec;
        if (fs::remove_all(*dir, ec) > 0 && !ec) ++removed;
        if (!ec) {
            std::lock_guard lock(index_mu_);
            forget(p.id);
        }
    }
    return removed;
}

std::vector<History::Planned> History::prune_plan(const HistoryLimits& limits) const {
    // Without a limit nothing goes, so nothing needs reading: an add to a history kept whole
    // costs the same at any size.
    if (!limits.max_items && !limits.max_bytes && !limits.max_days) return {};
    auto t = clock_();
    bool clock_ok = t.time_since_epoch().count() >= 0;
    std::uint64_t now = unix_seconds(t);
    const auto entries = sized_list();
    std::uint64_t items = limits.max_items ? std::max<std::uint64_t>(*limits.max_items, 1) : 0;
    std::uint64_t max_age = limits.max_days ? *limits.max_days * 86'400ull : 0;
    std::vector<Planned> plan;
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto& e = entries[index];
        const std::uint64_t size = entries[index].bytes;
        total += size;
        if (index == 0) continue;
        bool remove =
            (limits.max_items && index >= items) || (limits.max_bytes && total > *limits.max_bytes);
        if (!remove && limits.max_days && clock_ok) {
            std::uint64_t age = e.created > now ? 0 : now - e.created;
            remove = age > max_age;
        }
        if (remove) plan.push_back({e.id, size});
    }
    return plan;
}

}  // namespace quenlo
