/*
 * Turns the back end's records into JSON text for the front end. A public writer builds its value
 * in a JsonWriter of its own and appends the finished text, so what `out` already holds stays in
 * front. Records that also occur inside others go through the `put` overloads, which write into
 * the caller's writer instead. Members that are JSON text already are inserted raw.
 */
#include "apps/studio/src/state/payloads.h"

namespace quenlo {
namespace {

// Each record's members, written into a writer another record may be using.
void put(JsonWriter& w, const AgentLink& v) {
    // Writes a complete object, so a caller nesting it in a record must have opened the key just
    // before. A link with replies alone gives {"replies":true,"alerts":false,"tool":false}.
    w.begin_object()
        .member("replies", v.replies)
        .member("alerts", v.alerts)
        .member("tool", v.tool)
        .end_object();
}

void put(JsonWriter& w, const CastEntry& v) {
    w.begin_object().member("speaker", v.speaker).member("voice", v.voice).end_object();
}

// The record as one compact JSON value appended to `out`.
template <class T>
void append_record(std::string& out, const T& v) {
    // Takes types that have a `put` overload above. `out` grows only once the whole record is
    // written.
    JsonWriter w(false);
    put(w, v);
    out += w.text();
}

}  // namespace

void write_status_info_json(std::string& out, const StatusInfo& v) {
    JsonWriter w(false);
    w.begin_object()
        .member("state", v.state)
        .member("message", v.message)
        .member("done", v.done)
        .member("total", v.total)
        .member("code", v.code)
        .end_object();
    out += w.text();
}

void write_mic_level_json(std::string& out, const MicLevel& v) {
    JsonWriter w(false);
    w.begin_object().member("level", v.level).member("secs", v.secs).end_object();
    out += w.text();
}

void write_play_status_json(std::string& out, const std::optional<PlayStatus>& v) {
    JsonWriter w(false);
    // With nothing playing the value is a bare null, not an object with null members.
    if (!v) {
        w.null();
    } else {
        w.begin_object()
            .member("id", v->id)
            .member("piece", v->piece)
            .member("pieces", v->pieces)
            .member("started", v->started)
            .member("paused", v->paused)
            .end_object();
    }
    out += w.text();
}

void write_reading_end_json(std::string& out, const JobEnd& v) {
    JsonWriter w(false);
    w.begin_object().member("id", v.id).member("completed", v.completed).end_object();
    out += w.text();
}

void write_gen_progress_json(std::string& out, const GenProgress& v) {
    JsonWriter w(false);
    w.begin_object()
        .member("done", v.done)
        .member("total", v.total)
        .member("audio_secs", v.audio_secs)
        .end_object();
    out += w.text();
}

void write_gen_encoding_json(std::string& out, const GenEncoding& v) {
    JsonWriter w(false);
    w.begin_object()
        .member("stage", v.stage)
        .member("share", v.share)
        .member("audio_secs", v.audio_secs)
        .end_object();
    out += w.text();
}

void write_gen_done_json(std::string& out, const GenDone& v) {
    JsonWriter w(false);
    w.begin_object()
        .member("history_id", v.history_id)
        .member("audio_secs", v.audio_secs)
        .member("elapsed_secs", v.elapsed_secs)
        .member("cancelled", v.cancelled)
        .key("error");
    // The error is a JSON text already; as a string member it would arrive quoted and escaped. The
    // else branch gives the key opened above its value, which it needs in either case.
    if (v.error)
        w.raw(*v.error);
    else
        w.null();
    w.end_object();
    out += w.text();
}

void write_cast_entry_json(std::string& out, const CastEntry& v) { append_record(out, v); }

void write_cast_json(std::string& out, const std::optional<std::vector<CastEntry>>& cast) {
    JsonWriter w(false);
    // No cast and an empty cast stay distinct: nullopt gives null, an empty vector gives [].
    if (!cast) {
        w.null();
    } else {
        w.begin_array();
        for (const CastEntry& entry : *cast) put(w, entry);
        w.end_array();
    }
    out += w.text();
}

void write_opened_doc_json(std::string& out, const OpenedDoc& v) {
    JsonWriter w(false);
    w.begin_object().member("name", v.name).member("text", v.text).key("doc");
    // The document is inserted as a nested object, not as a string holding JSON.
    w.raw(doc_compact_json(v.doc)).end_object();
    out += w.text();
}

void write_made_json(std::string& out, const Made& v) {
    JsonWriter w(false);
    w.begin_object()
        .member("path", v.path)
        .member("seconds", v.seconds)
        .member("start", v.start)
        .member("voice", v.voice)
        .member("text", v.text)
        .end_object();
    out += w.text();
}

void write_agent_details_json(std::string& out, const AgentDetails& v) {
    JsonWriter w(false);
    // `mcp_json` goes in as an ordinary string, unlike the raw members elsewhere, so the page
    // receives it as text and not as a nested object.
    w.begin_object()
        .member("running", v.running)
        .member("api_url", v.api_url)
        .member("key", v.key)
        .member("say_path", v.say_path)
        .member("mcp_json", v.mcp_json)
        .end_object();
    out += w.text();
}

// Shares its `put` with the links nested in write_app_info_json, so a member added there appears
// in both outputs.
void write_agent_link_json(std::string& out, const AgentLink& v) { append_record(out, v); }

void write_app_info_json(std::string& out, const AppInfo& v) {
    JsonWriter w(false);
    w.begin_object().key("voices").begin_array();
    // The voices and the settings come from their own writers as finished JSON, hence raw.
    for (const ListedVoice& voice : v.voices) w.raw(write_listed_voice_json(voice));
    w.end_array();
    w.key("settings").raw(write_settings_json(v.settings));
    w.member("shortcut_errors", v.shortcut_errors).member("autostart", v.autostart);
    w.member("ui_lang", v.ui_lang);
    w.key("claude");
    // Continues in `w`, so the object becomes the value of the key just opened; each key and its
    // `put` must stay together.
    put(w, v.claude);
    w.key("codex");
    put(w, v.codex);
    w.key("claude_app");
    put(w, v.claude_app);
    // The installed flags are siblings of the link objects, not members of them; claude and codex
    // have none.
    w.member("claude_app_installed", v.claude_app_installed);
    w.key("cursor");
    put(w, v.cursor);
    w.member("cursor_installed", v.cursor_installed);
    w.key("hermes");
    put(w, v.hermes);
    w.member("hermes_installed", v.hermes_installed)
        .member("version", v.version)
        .member("updated_from", v.updated_from)
        .member("audiobook_folder", v.audiobook_folder)
        .member("audiobook_folder_label", v.audiobook_folder_label)
        .end_object();
    out += w.text();
}

void write_listen_result_json(std::string& out, const ListenResult& v) {
    JsonWriter w(false);
    w.begin_object().member("id", v.id).key("spans").begin_array();
    // Each span becomes a two-element array, start then end. Id 7 with spans 0 to 5 and 5 to 12
    // and first 1 gives {"id":7,"spans":[[0,5],[5,12]],"first":1}.
    for (const auto& [start, end] : v.spans) w.begin_array().value(start).value(end).end_array();
    w.end_array().member("first", v.first).end_object();
    out += w.text();
}

}  // namespace quenlo
