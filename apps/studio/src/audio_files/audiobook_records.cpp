// The job record: job.json read strictly and written in its one layout, the tracks answer, and the
// titles chapters go by.
#include <fmt/format.h>

#include <utility>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/audiobook_internal.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/utf.h"
#include "base/words.h"

namespace quenlo {

namespace {

// `other` has no row: its word is the job's own.
constexpr WordTable<JobState, 5> kStateWords{{
    {JobState::queued, "queued"},
    {JobState::running, "running"},
    {JobState::paused, "paused"},
    {JobState::done, "done"},
    {JobState::error, "error"},
}};
static_assert(kStateWords.one_row_each());

// The object, or the array form of exactly `fields` values.
Status check_shape(const Json& v, std::size_t fields, std::string_view what) {
    // An array must match the field count exactly, as its values are known only by position: three
    // values for a chapter give "invalid length 3, expected struct JobChapter with 4 elements".
    // For an object only the type is checked here; its members are left to read_record.
    if (v.is_array() && v.size() != fields)
        return fail(
            fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, fields));
    if (!v.is_array() && !v.is_object())
        return fail(fmt::format("invalid type: {}, expected {}", v.type_name(), what));
    return {};
}

// The order matters twice: members are written in it, and the array form is read by it. The
// table's size is also the length check_shape demands, so a new row changes which arrays are
// accepted.
constexpr Field<JobChapter> kChapterFields[] = {
    required_field<&JobChapter::title>("title"),
    required_field<&JobChapter::chars>("chars"),
    required_field<&JobChapter::secs>("secs"),
    required_field<&JobChapter::done>("done"),
};

Result<JobChapter> read_job_chapter(const Json& v) {
    RETURN_IF_ERROR(check_shape(v, std::size(kChapterFields), "struct JobChapter"));
    return read_record(v, kChapterFields);
}

Status read_rules(const Json& v, std::string_view, Job& j) {
    return read_into(read_pronunciations(v), j.rules);
}
void write_rules(JsonWriter& w, const Job& j) {
    w.begin_array();
    for (const auto& p : j.rules) write_pronunciation(w, p);
    w.end_array();
}

Status read_chapters(const Json& v, std::string_view, Job& j) {
    return read_list(v, "invalid type for `chapters`: expected a list", read_job_chapter,
                     j.chapters);
}
void write_chapters(JsonWriter& w, const Job& j) {
    write_record_list(w, kChapterFields, j.chapters);
}

// A word without a row in kStateWords isn't refused. "archived", say, is read as `other` with the
// word kept in other_state, and write_state puts the same word back, so reading and saving a job
// doesn't lose it.
Status read_state(const Json& v, std::string_view key, Job& j) {
    std::string word;
    RETURN_IF_ERROR(read_value(v, key, word));
    j.state = job_state_named(word);
    if (j.state == JobState::other) j.other_state = std::move(word);
    return {};
}
// `other` has to be caught before the table is asked, as it has no word there.
void write_state(JsonWriter& w, const Job& j) {
    w.value(j.state == JobState::other ? std::string_view(j.other_state) : job_state_word(j.state));
}

// job.json's members in the order they are written; a field's number is its place here.
constexpr Field<Job> kJobFields[] = {
    required_field<&Job::id>("id"),
    required_field<&Job::doc_id>("doc_id"),
    required_field<&Job::title>("title"),
    required_field<&Job::author>("author"),
    required_field<&Job::voice_id>("voice_id"),
    required_field<&Job::voice_name>("voice_name"),
    required_field<&Job::speed>("speed"),
    {"rules", Need::required, read_rules, write_rules},
    word_field<&Job::format>("format", Need::required),
    required_field<&Job::output>("output"),
    {"chapters", Need::required, read_chapters, write_chapters},
    required_field<&Job::current>("current"),
    required_field<&Job::pieces_done>("pieces_done"),
    required_field<&Job::pieces_total>("pieces_total"),
    required_field<&Job::partial_samples>("partial_samples"),
    {"state", Need::required, read_state, write_state},
    defaulted_field<&Job::error>("error"),
    required_field<&Job::created>("created"),
    required_field<&Job::finished>("finished"),
    required_field<&Job::chars_total>("chars_total"),
    required_field<&Job::chars_done>("chars_done"),
    required_field<&Job::render_secs>("render_secs"),
};

}  // namespace

namespace audiobook_detail {

// The table that reads a job also writes it, so the two can't drift apart in names or order.
void write_job(JsonWriter& w, const Job& j) { write_record(w, kJobFields, j); }

}  // namespace audiobook_detail

using audiobook_detail::write_job;

std::string_view job_state_word(JobState state) { return kStateWords.word(state); }

JobState job_state_named(std::string_view word) {
    return kStateWords.find(word).value_or(JobState::other);
}

// Places count from one, so "id" is 1 and "render_secs" is 22. The key must match exactly,
// including case; an unknown one gives nullopt. Moving a row in kJobFields changes these numbers.
std::optional<std::size_t> match_job_field(std::string_view key) {
    for (std::size_t i = 0; i < std::size(kJobFields); ++i)
        if (kJobFields[i].key == key) return i + 1;
    return std::nullopt;
}

// Text that isn't JSON fails first, then a wrong outer shape, then the fields. `error` is the one
// member not marked as required.
Result<Job> read_job_json(std::string_view text) {
    ASSIGN_OR_RETURN(auto parsed, parse_json(text));
    RETURN_IF_ERROR(check_shape(parsed, std::size(kJobFields), "struct Job"));
    return read_record(parsed, kJobFields);
}

// Differs from write_job_pretty only in the writer's flag; members and order are the same. This is
// the form emit_job sends.
std::string write_job_json(const Job& job) {
    JsonWriter w(false);
    write_job(w, job);
    return w.take();
}

std::string write_job_pretty(const Job& job) {
    JsonWriter w(true);
    write_job(w, job);
    return w.take();
}

// Both lists are written even when empty, as `chapters` is for a book with one file per chapter.
std::string write_tracks_json(const AudiobookTracks& t) {
    JsonWriter w(false);
    w.begin_object().key("tracks").begin_array();
    for (const auto& tr : t.tracks)
        w.begin_object()
            .member("path", tr.path)
            .member("title", tr.title)
            .member("secs", tr.secs)
            .member("bytes", tr.bytes)
            .end_object();
    w.end_array().key("chapters").begin_array();
    for (const auto& c : t.chapters)
        w.begin_object().member("title", c.title).member("start", c.start).end_object();
    w.end_array().end_object();
    return w.take();
}

// `index` must be below chapters.size(), since a span doesn't check it. A title of spaces alone
// counts as empty.
std::string chapter_title(std::span<const JobChapter> chapters, std::size_t index,
                          const Translate& translate) {
    std::string_view t = trim(chapters[index].title);
    if (!t.empty()) return std::string(t);
    // Numbered from one for the reader: index 0 becomes "Part 1". The number is already in the
    // text when it goes to `translate`.
    return translate(fmt::format("Part {}", index + 1));
}

}  // namespace quenlo
