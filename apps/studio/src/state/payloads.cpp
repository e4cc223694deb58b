#include "apps/studio/src/state/payloads.h"

namespace quenlo {
namespace {

// Appends members one after the other: `Obj o(out); o.key("a").str(x); ... o.end();`. Nested
// records of other modules arrive as finished JSON text and go in unchanged.
class Obj {
  public:
    explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
    Obj& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        append_json_string(out_, name);
        out_ += ':';
        return *this;
    }
    Obj& str(std::string_view name, std::string_view v) {
        key(name);
        append_json_string(out_, v);
        return *this;
    }
    Obj& opt(std::string_view name, const std::optional<std::string>& v) {
        if (v) return str(name, *v);
        return raw(name, "null");
    }
    Obj& flag(std::string_view name, bool v) { return raw(name, v ? "true" : "false"); }
    Obj& num(std::string_view name, std::uint64_t v) { return raw(name, std::to_string(v)); }
    Obj& num(std::string_view name, float v) { return raw(name, format_f32(v)); }
    Obj& num(std::string_view name, double v) { return raw(name, format_f64(v)); }
    Obj& raw(std::string_view name, std::string_view json) {
        key(name);
        out_ += json;
        return *this;
    }
    void end() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

void write_status_info_json(std::string& out, const StatusInfo& v) {
    Obj(out)
        .str("state", v.state)
        .str("message", v.message)
        .num("done", v.done)
        .num("total", v.total)
        .str("code", v.code)
        .end();
}

void write_mic_level_json(std::string& out, const MicLevel& v) {
    Obj(out).num("level", v.level).num("secs", v.secs).end();
}

void write_clip_check_json(std::string& out, const ClipCheck& v) {
    Obj(out)
        .str("name", v.name)
        .flag("watermark", v.watermark)
        .num("share", v.share)
        .flag("labelled", v.labelled)
        .end();
}

void write_play_status_json(std::string& out, const std::optional<PlayStatus>& v) {
    if (!v) {
        out += "null";
        return;
    }
    Obj(out)
        .num("id", v->id)
        .num("piece", v->piece)
        .num("pieces", v->pieces)
        .flag("started", v->started)
        .flag("paused", v->paused)
        .end();
}

void write_gen_progress_json(std::string& out, const GenProgress& v) {
    Obj(out).num("done", v.done).num("total", v.total).num("audio_secs", v.audio_secs).end();
}

void write_gen_done_json(std::string& out, const GenDone& v) {
    Obj(out)
        .opt("history_id", v.history_id)
        .num("audio_secs", v.audio_secs)
        .num("elapsed_secs", v.elapsed_secs)
        .flag("cancelled", v.cancelled)
        .opt("error", v.error)
        .end();
}

void write_cast_entry_json(std::string& out, const CastEntry& v) {
    Obj(out).str("speaker", v.speaker).str("voice", v.voice).end();
}

void write_cast_json(std::string& out, const std::optional<std::vector<CastEntry>>& cast) {
    if (!cast) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < cast->size(); ++i) {
        if (i) out += ',';
        write_cast_entry_json(out, (*cast)[i]);
    }
    out += ']';
}

void write_opened_doc_json(std::string& out, const OpenedDoc& v) {
    Obj(out).str("name", v.name).str("text", v.text).raw("doc", doc_compact_json(v.doc)).end();
}

void write_made_json(std::string& out, const Made& v) {
    Obj(out)
        .str("path", v.path)
        .num("seconds", v.seconds)
        .num("start", v.start)
        .str("voice", v.voice)
        .str("text", v.text)
        .end();
}

void write_agent_details_json(std::string& out, const AgentDetails& v) {
    Obj(out)
        .flag("running", v.running)
        .str("api_url", v.api_url)
        .str("key", v.key)
        .str("say_path", v.say_path)
        .str("mcp_json", v.mcp_json)
        .end();
}

void write_agent_link_json(std::string& out, const AgentLink& v) {
    Obj(out).flag("replies", v.replies).flag("alerts", v.alerts).flag("tool", v.tool).end();
}

void write_app_info_json(std::string& out, const AppInfo& v) {
    std::string voices = "[";
    for (std::size_t i = 0; i < v.voices.size(); ++i) {
        if (i) voices += ',';
        voices += write_voice_meta_json(v.voices[i]);
    }
    voices += ']';
    std::string errors = "{";
    for (const auto& [action, text] : v.shortcut_errors) {
        if (errors.size() > 1) errors += ',';
        append_json_string(errors, action);
        errors += ':';
        append_json_string(errors, text);
    }
    errors += '}';
    auto link = [](const AgentLink& l) { return json_text(write_agent_link_json, l); };
    Obj(out)
        .raw("voices", voices)
        .raw("settings", write_settings_json(v.settings))
        .raw("shortcut_errors", errors)
        .flag("autostart", v.autostart)
        .str("ui_lang", v.ui_lang)
        .raw("claude", link(v.claude))
        .raw("codex", link(v.codex))
        .raw("claude_app", link(v.claude_app))
        .flag("claude_app_installed", v.claude_app_installed)
        .raw("cursor", link(v.cursor))
        .flag("cursor_installed", v.cursor_installed)
        .raw("hermes", link(v.hermes))
        .flag("hermes_installed", v.hermes_installed)
        .str("version", v.version)
        .opt("updated_from", v.updated_from)
        .str("audiobook_folder", v.audiobook_folder)
        .str("audiobook_folder_label", v.audiobook_folder_label)
        .end();
}

void write_listen_result_json(std::string& out, const ListenResult& v) {
    std::string spans = "[";
    for (std::size_t i = 0; i < v.spans.size(); ++i) {
        if (i) spans += ',';
        spans +=
            '[' + std::to_string(v.spans[i].first) + ',' + std::to_string(v.spans[i].second) + ']';
    }
    spans += ']';
    Obj(out).num("id", v.id).raw("spans", spans).num("first", v.first).end();
}

}  // namespace quenlo
