// The job record: job.json read strictly and written in its one layout, the tracks answer, and the
// titles chapters go by.
#include <fmt/format.h>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/audiobook_internal.h"
#include "base/json.h"
#include "base/utf.h"

namespace quenlo {

using audiobook_detail::write_job;

namespace {

constexpr std::string_view kJobKeys[] = {
    "id",          "doc_id",       "title",           "author",     "voice_id", "voice_name",
    "speed",       "rules",        "format",          "output",     "chapters", "current",
    "pieces_done", "pieces_total", "partial_samples", "state",      "error",    "created",
    "finished",    "chars_total",  "chars_done",      "render_secs"};
constexpr std::string_view kChapterKeys[] = {"title", "chars", "secs", "done"};

// The object, or the array form of exactly `keys.size()` values, as `record_members` reads it.
Result<std::vector<const Json*>> members_of(const Json& v, std::span<const std::string_view> keys,
                                            std::string_view what) {
    if (v.is_array() && v.size() != keys.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what,
                                keys.size()));
    if (!v.is_array() && !v.is_object())
        return fail(fmt::format("invalid type: {}, expected {}", v.type_name(), what));
    return record_members(v, keys);
}

Result<JobChapter> read_job_chapter(const Json& v) {
    auto members = members_of(v, kChapterKeys, "struct JobChapter");
    if (!members) return std::unexpected(members.error());
    JobChapter c;
    RecordReader r(*members, kChapterKeys);
    r.required(0, c.title).required(1, c.chars).required(2, c.secs).required(3, c.done);
    if (!r.ok()) return std::unexpected(r.error());
    return c;
}

Result<std::vector<JobChapter>> read_job_chapters(const Json& v) {
    if (!v.is_array()) return fail("invalid type for `chapters`: expected a list");
    std::vector<JobChapter> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto c = read_job_chapter(e);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

}  // namespace

namespace audiobook_detail {

void write_job(JsonWriter& w, const Job& j) {
    w.begin_object()
        .member("id", j.id)
        .member("doc_id", j.doc_id)
        .member("title", j.title)
        .member("author", j.author)
        .member("voice_id", j.voice_id)
        .member("voice_name", j.voice_name)
        .member("speed", j.speed);
    w.key("rules").begin_array();
    for (const auto& p : j.rules) write_pronunciation(w, p);
    w.end_array();
    w.member("format", j.format).member("output", j.output);
    w.key("chapters").begin_array();
    for (const auto& c : j.chapters)
        w.begin_object()
            .member("title", c.title)
            .member("chars", c.chars)
            .member("secs", c.secs)
            .member("done", c.done)
            .end_object();
    w.end_array();
    w.member("current", j.current)
        .member("pieces_done", j.pieces_done)
        .member("pieces_total", j.pieces_total)
        .member("partial_samples", j.partial_samples)
        .member("state", j.state)
        .member("error", j.error)
        .member("created", j.created)
        .member("finished", j.finished)
        .member("chars_total", j.chars_total)
        .member("chars_done", j.chars_done)
        .member("render_secs", j.render_secs)
        .end_object();
}

}  // namespace audiobook_detail

std::optional<std::size_t> match_job_field(std::string_view key) {
    for (std::size_t i = 0; i < std::size(kJobKeys); ++i)
        if (kJobKeys[i] == key) return i + 1;
    return std::nullopt;
}

Result<Job> read_job_json(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto members = members_of(*parsed, kJobKeys, "struct Job");
    if (!members) return std::unexpected(members.error());
    Job j;
    RecordReader r(*members, kJobKeys);
    r.required(0, j.id).required(1, j.doc_id).required(2, j.title).required(3, j.author);
    r.required(4, j.voice_id).required(5, j.voice_name).required(6, j.speed);
    if (r.ok() && !r.member(7)) r.set_error(Error("missing field `rules`"));
    if (r.ok()) {
        auto rules = read_pronunciations(*r.member(7));
        if (!rules)
            r.set_error(rules.error());
        else
            j.rules = std::move(*rules);
    }
    r.required(8, j.format).required(9, j.output);
    if (r.ok() && !r.member(10)) r.set_error(Error("missing field `chapters`"));
    if (r.ok()) {
        auto chapters = read_job_chapters(*r.member(10));
        if (!chapters)
            r.set_error(chapters.error());
        else
            j.chapters = std::move(*chapters);
    }
    r.required(11, j.current).required(12, j.pieces_done).required(13, j.pieces_total);
    r.required(14, j.partial_samples).required(15, j.state).defaulted(16, j.error);
    r.required(17, j.created).required(18, j.finished).required(19, j.chars_total);
    r.required(20, j.chars_done).required(21, j.render_secs);
    if (!r.ok()) return std::unexpected(r.error());
    return j;
}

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

std::string chapter_title(std::span<const JobChapter> chapters, std::size_t index,
                          const Translate& translate) {
    std::string_view t = trim(chapters[index].title);
    if (!t.empty()) return std::string(t);
    return translate(fmt::format("Part {}", index + 1));
}

}  // namespace quenlo
