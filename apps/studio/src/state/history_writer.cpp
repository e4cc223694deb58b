/*
 * Turns reading reports into history entries and prunes old ones, telling the front end with
 * "history-changed" only when an entry was added or removed. The writer loop blocks on its
 * channel, the prune loop on its sleep.
 */
#include "apps/studio/src/state/history_writer.h"

#include <cstdio>

#include "base/json.h"
#include "base/utf.h"

namespace quenlo {

namespace {

std::optional<std::string> string_member(const Json& meta, const char* key) {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool write_history_report(const ReadReport& report, const History& history, float speed,
                          EventSink& events) {
    // Unreadable meta becomes a null value, for which string_member finds nothing, so the entry
    // falls back to source "agent" and label "AI agent".
    auto parsed = parse_json(report.meta);
    Json meta = parsed ? std::move(*parsed) : Json();
    std::string source = string_member(meta, "source").value_or("agent");
    // A "read" report of 0.9 s is dropped and one of 1.0 s kept; other sources are kept at any
    // length.
    if (source == "read" && report.secs < 1.0f) return false;

    auto meta_text = string_member(meta, "text");
    // The full text from meta counts only for a completed reading; otherwise the report's own text
    // is kept, with an ellipsis, even if completed but without a meta text.
    std::string text = report.completed && meta_text ? std::move(*meta_text)
                                                     : std::string(trim_end(report.text)) + "…";
    std::string label = string_member(meta, "label").value_or(source == "agent" ? "AI agent" : "");
    std::string voice = string_member(meta, "voice").value_or("");
    std::string voice_id = string_member(meta, "voice_id").value_or("");
    bool conversation = false;
    if (meta.is_object()) {
        auto it = meta.find("conversation");
        conversation = it != meta.end() && it->is_boolean() && it->get<bool>();
    }
    auto added =
        history.add(std::move(text), report.secs, std::move(voice), speed, std::move(source),
                    std::move(label), std::nullopt, std::move(voice_id), conversation);
    if (!added) {
        std::fprintf(stderr, "history: %s\n", added.error().chain().c_str());
        return false;
    }
    events.emit("history-changed", "null");
    return true;
}

void history_writer(Receiver<std::optional<ReadReport>> reports, const History& history,
                    const std::function<float()>& speed, EventSink& events) {
    // The outer optional is empty once the channel ends; an empty inner one is skipped and the
    // loop goes on.
    while (auto report = reports.recv()) {
        if (!*report) continue;
        write_history_report(**report, history, speed(), events);
    }
}

void history_tick(const History& history, EventSink& events) {
    if (history.prune() > 0) events.emit("history-changed", "null");
}

void history_tick_loop(const History& history, EventSink& events,
                       const std::function<void(std::chrono::seconds)>& sleep) {
    for (;;) {
        // Sleeping first puts the first prune an hour after the start.
        sleep(std::chrono::seconds(3600));
        history_tick(history, events);
    }
}

}  // namespace quenlo
