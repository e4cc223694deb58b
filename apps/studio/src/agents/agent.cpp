#include "apps/studio/src/agents/agent.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <variant>

#include "apps/studio/src/agents/agent_audio.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "apps/studio/src/state/i18n.h"
#include "base/fields.h"
#include "base/utf.h"
#include "platform/system/foreground.h"
#include "platform/system/memory.h"
#include "platform/system/private_files.h"
#include "voice-engine/text.h"

namespace quenlo {

namespace {

constexpr std::size_t kMaxBody = 1'048'576;
constexpr std::size_t kMaxSpeechChars = 20'000;
constexpr std::string_view kFilesPrefix = "/v1/audio/files/";

constexpr std::string_view kNotLocal = "Only local apps can use Tallowby.";
constexpr std::string_view kBadKey = "Missing or wrong Tallowby key.";
constexpr std::string_view kAgentsOff = "AI agents are turned off in Tallowby settings.";
constexpr std::string_view kTooLarge = "Request too large.";
constexpr std::string_view kNotFound = "Not found.";

constexpr std::string_view kSpeechBusy = "Tallowby is busy making other speech. Try again soon.";
// The speech library takes C texts, which a NUL would cut short.
constexpr std::string_view kNulInText = "The text holds a NUL character, which can't be spoken.";

// Every service made in this process, for `agent_service_threads`; expired ones are dropped when
// the next is made.
std::mutex g_services_mu;
std::vector<std::weak_ptr<AgentService>> g_services;

}  // namespace

namespace {

// Gives the C heap's free memory back once no speech request of any service has run for a
// while. Trimming after every request cost a fourteenth of the service's processor time: the
// pages it gave back were faulted in again by the next request. One waiting thread at most; it
// starts when the last request of a busy time ends and ends with the release, or as soon as a
// request is running again (the end of that one starts the next wait).
class IdleHeapRelease {
  public:
    void begin() {
        std::lock_guard lock(mu_);
        ++busy_;
    }
    void end() {
        std::lock_guard lock(mu_);
        if (--busy_ > 0) return;
        idle_since_ = std::chrono::steady_clock::now();
        if (waiting_) return;
        try {
            std::thread([this] { wait_then_release(); }).detach();
            waiting_ = true;
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "agent service: cannot start a thread: %s\n", e.what());
        }
    }
    void set_delay(std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(mu_);
            delay_ = delay;
        }
        changed_.notify_all();
    }

  private:
    void wait_then_release() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (busy_ > 0) {
                waiting_ = false;
                return;
            }
            const auto due = idle_since_ + delay_;
            if (std::chrono::steady_clock::now() >= due) break;
            changed_.wait_until(lock, due);
        }
        waiting_ = false;
        lock.unlock();
        platform::release_free_heap();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t busy_ = 0;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point idle_since_;
    std::chrono::milliseconds delay_{1000};
};

// Never destroyed: its thread may still wait while the process ends.
IdleHeapRelease& idle_heap() {
    static auto* release = new IdleHeapRelease;
    return *release;
}

}  // namespace

// One service's places for speech and its counts, held by its server and by each of its threads.
// Speech route requests synthesising at once: each holds a whole text's samples and its encoded
// file until the answer is out of its hands, so the places bound the service's memory; others wait
// for a place, and give up as soon as their client has gone. Past the waiting ones, a request is
// refused at once, so speech never takes the serving threads that other requests need.
struct AgentService {
    static constexpr std::ptrdiff_t kSpeechAtOnce = 2;
    static constexpr std::size_t kSpeechWaiting = 16;
    std::counting_semaphore<kSpeechAtOnce> speech_places{kSpeechAtOnce};
    std::atomic<std::size_t> speech_requests{0};  // synthesising or waiting for a place
    std::atomic<std::size_t> threads{0};

    static std::shared_ptr<AgentService> make() {
        auto service = std::make_shared<AgentService>();
        std::lock_guard lock(g_services_mu);
        std::erase_if(g_services, [](const auto& w) { return w.expired(); });
        g_services.push_back(service);
        return service;
    }

    // Runs `body` on a detached thread counted in `threads`, which holds the service. False when
    // none could be started: the work is left undone and the service goes on.
    static bool start_counted(const std::shared_ptr<AgentService>& service,
                              std::function<void()> body) {
        ++service->threads;
        try {
            std::thread([service, body = std::move(body)] {
                body();
                --service->threads;
            }).detach();
            return true;
        } catch (const std::system_error& e) {
            --service->threads;
            std::fprintf(stderr, "agent service: cannot start a thread: %s\n", e.what());
            return false;
        }
    }

    // A speech request begins and ends. Once the service has been idle for a while the C heap's
    // free pages go back to the system: those the texts' samples and files took, which the
    // allocator would otherwise keep resident for as long as the program runs.
    void speech_began() {
        ++speech_requests;
        idle_heap().begin();
    }
    void speech_ended() {
        --speech_requests;
        idle_heap().end();
    }
};

std::size_t AgentServer::threads() const { return service_->threads.load(); }

void set_agent_heap_idle_delay(std::chrono::milliseconds delay) { idle_heap().set_delay(delay); }
std::size_t AgentServer::speech_requests() const { return service_->speech_requests.load(); }

namespace {

// --- Answers
// --------------------------------------------------------------------------------------

void respond_json(platform::HttpRequest& request, int status, std::string_view json) {
    (void)request.respond(status, {{"Content-Type", "application/json"}}, json);
}

std::string error_json(std::string_view text) {
    std::string body = "{\"error\":{\"message\":";
    append_json_string(body, text);
    body += "}}";
    return body;
}

void respond_error(platform::HttpRequest& request, int status, std::string_view text) {
    respond_json(request, status, error_json(text));
}

platform::HttpAnswer json_answer(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Every byte pair is compared; only the total is tested.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

std::string_view trim_ascii_space(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string voices_json(const std::vector<AgentVoiceEntry>& voices) {
    JsonWriter w(false);
    w.begin_object().key("voices").begin_array();
    for (const AgentVoiceEntry& v : voices) {
        w.begin_object();
        w.member("id", v.id).member("name", v.name).member("own", v.own);
        w.member("kind", v.kind).member("gender", v.gender).member("about", v.about);
        w.end_object();
    }
    w.end_array().end_object();
    return w.take();
}

void queued_agent_speech(const AppHandle& app, const SpeakBody& body) {
    AppState& state = app.state;
    if (auto engine = wait_for_engine(state, app.translate); !engine) return;
    auto spoken =
        speak_for_agent(state, body.text, body.style, body.source, body.pids, app.translate);
    if (!spoken)
        std::fprintf(stderr, "agent speech after loading: %s\n", spoken.error().message().c_str());
}

void route_speak(const AppHandle& app, const std::shared_ptr<AgentService>& service,
                 platform::HttpRequest& request, std::string_view bytes) {
    auto body = read_speak_body_json(bytes);
    if (!body) return respond_error(request, 400, "Expected {\"text\": \"...\"}.");
    const bool loading = std::holds_alternative<EngineLoading>(*app.state.engine_state.lock());
    if (loading) {
        AgentService::start_counted(
            service, [app, body = std::move(*body)] { queued_agent_speech(app, body); });
        return respond_json(request, 200, "{\"spoken\":true,\"queued\":true}");
    }
    auto spoken = speak_for_agent(app.state, body->text, body->style, body->source, body->pids,
                                  app.translate);
    if (!spoken) return respond_error(request, 409, spoken.error().message());
    respond_json(request, 200, *spoken ? "{\"spoken\":true}" : "{\"spoken\":false}");
}

void route_speech(const AppHandle& app, AgentService& service, platform::HttpRequest& request,
                  std::string_view bytes) {
    auto body = read_openai_speech_json(bytes);
    if (!body) return respond_error(request, 400, "Expected {\"input\": \"...\"}.");
    if (char_count(body->input) > kMaxSpeechChars)
        return respond_error(request, 400, "Input too long (max 20,000 characters).");
    const std::string format = body->response_format.value_or(default_speech_format());
    service.speech_began();
    struct Counted {
        AgentService& service;
        ~Counted() { service.speech_ended(); }
    } counted{service};
    if (service.speech_requests > AgentService::kSpeechAtOnce + AgentService::kSpeechWaiting)
        return respond_error(request, 503, kSpeechBusy);
    // A client that has gone gets nothing: no place is waited for, the synthesis stops.
    while (!service.speech_places.try_acquire_for(std::chrono::milliseconds(50)))
        if (request.client_gone()) return;
    struct Place {
        AgentService& service;
        ~Place() { service.speech_places.release(); }
    } place{service};
    if (request.client_gone()) return;
    auto gone = [&request] { return request.client_gone(); };
    // The synthesis runs on a thread of its own that ends with it. The C heap gives each thread a
    // heap of its own and hands a heap whose thread has ended to the next new thread; so the
    // megabytes of a text's samples and file stay in about as many heaps as there are places,
    // instead of in the heap of every serving thread that ever made speech, each keeping its
    // largest size for good.
    Result<SpeechFile> file;
    auto synthesize = [&] {
        file = synthesize_speech_file(app.state, body->input, body->voice, format, app.translate,
                                      gone);
    };
    try {
        std::thread(synthesize).join();
    } catch (const std::system_error&) {
        synthesize();
    }
    if (gone()) return;
    if (!file) return respond_error(request, 400, file.error().message());
    (void)request.respond(200,
                          {{"Content-Type", file->content_type},
                           {"X-AI-Generated", "true"},
                           {"X-Digital-Source-Type", std::string(kDigitalSourceType)}},
                          file->bytes);
}

void route(const AppHandle& app, const std::shared_ptr<AgentService>& service,
           platform::HttpRequest& request, std::string_view path, std::string_view body) {
    AppState& state = app.state;
    const std::string& method = request.method();
    if (method == "GET") {
        if (path == "/v1/voices")
            return respond_json(request, 200, voices_json(agent_voice_list(state.voices.list())));
        if (path.size() >= kFilesPrefix.size() && path.starts_with(kFilesPrefix)) {
            auto job = agent_job_status(state.jobs, std::string(path.substr(kFilesPrefix.size())));
            if (!job)
                return respond_error(
                    request, 404, "There's no such job. Jobs are forgotten when Tallowby closes.");
            return respond_json(request, 200, write_agent_job_json(*job));
        }
        return respond_error(request, 404, kNotFound);
    }
    if (method != "POST") return respond_error(request, 404, kNotFound);
    if (path == "/v1/stop") {
        stop_reading(state);
        return respond_json(request, 200, "{\"stopped\":true}");
    }
    if (path == "/v1/speak") return route_speak(app, service, request, body);
    if (path == "/v1/audio/speech") return route_speech(app, *service, request, body);
    if (path == "/v1/audio/files") {
        auto ask = read_ask_json(body);
        if (!ask)
            return respond_error(request, 400, "Expected {\"lines\": [{\"text\": \"...\"}]}.");
        auto job = start_agent_audio_job(app, *ask);
        if (!job) return respond_error(request, 400, job.error().message());
        return respond_json(request, 200, write_agent_job_json(*job));
    }
    if (path.size() >= kFilesPrefix.size() && path.starts_with(kFilesPrefix) &&
        path.ends_with("/cancel")) {
        std::string_view id = path.substr(kFilesPrefix.size());
        while (id.ends_with("/cancel")) id.remove_suffix(7);
        auto job = cancel_agent_job(state.jobs, std::string(id));
        if (!job) return respond_error(request, 404, "There's no such job.");
        return respond_json(request, 200, write_agent_job_json(*job));
    }
    respond_error(request, 404, kNotFound);
}

std::uint32_t local_minute_of_day() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
}

bool quiet_now(const Settings& s, std::uint32_t now) {
    auto from = parse_clock_time(s.quiet_from);
    auto to = parse_clock_time(s.quiet_to);
    if (!from || !to) return false;
    if (*from < *to) return *from <= now && now < *to;
    if (*from > *to) return now >= *from || now < *to;
    return false;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// The Queue message to the player, which is made first when there is none; a player whose
// thread has gone is replaced once.
SpeakOutcome queue_for_agent(AppState& state, const std::shared_ptr<const Voice>& voice,
                             ReadJob job, float speed, const Translate& translate) {
    auto player = state.player.lock();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!*player) {
            ASSIGN_OR_RETURN(auto engine, ready_engine(state, translate));
            auto started = Narrator::start(engine, voice, std::chrono::milliseconds(500),
                                           report_channel_sink(state.read_reports));
            if (!started) return i18n::page_failure(started.error(), translate);
            player->emplace(std::move(*started));
        }
        (*player)->set_speed(speed);
        if ((*player)->send(PlayerCommand{PlayerCommand::Queue{job}})) {
            state.tray_wake.ring();  // the tray loop reports the new reading
            return true;
        }
        player->reset();  // the player's thread is gone
    }
    return fail(translate("narrator thread died"));
}

}  // namespace

std::size_t agent_service_threads() {
    std::lock_guard lock(g_services_mu);
    std::size_t n = 0;
    for (const auto& weak : g_services)
        if (auto service = weak.lock()) n += service->threads.load();
    return n;
}

// --- Service lifecycle -------------------------------------------------------------------------

Status set_agent_service(const AppHandle& app, bool on) {
    AppState& state = app.state;
    auto server_slot = state.agent_server.lock();
    if (on && !*server_slot) {
        auto agent = state.agent.lock();
        std::shared_ptr<platform::HttpServer> http;
        std::uint16_t port = 0;
        Error last;
        std::vector<std::uint16_t> ports{agent->port};
        for (std::uint32_t p = kFirstAgentPort; p <= kLastAgentPort; ++p)
            ports.push_back(static_cast<std::uint16_t>(p));
        for (std::uint16_t p : ports) {
            auto bound = platform::HttpServer::bind_local(p);
            if (bound) {
                http = std::move(*bound);
                port = p;
                break;
            }
            last = std::move(bound.error());
        }
        if (!http)
            return fail(
                app.translate(fmt::format("no free port for the agent service: {}", last.chain())));
        if (port != agent->port) {
            agent->port = port;
            const auto path = state.data_dir / "agent.json";
            // Through a temporary file and a rename, 0600: a file cut short would mint a new key
            // at the next start.
            if (auto ok = platform::write_atomic_private(path, write_agent_info_json(*agent)); !ok)
                return fail(app.translate(
                    std::move(ok.error()).context(fmt::format("write {}", path.string())).chain()));
        }
        auto service = AgentService::make();
        auto server = std::make_shared<AgentServer>(http, service);
        // Heads that need no key, or fail their checks, are answered by the server's head reader;
        // every other request is answered on the pool thread that took it.
        if (auto served = platform::HttpServer::serve(
                http,
                [app, service, key = agent->key, port](platform::HttpRequest& request) {
                    handle_agent_request(app, service, key, port, request);
                },
                [service](std::function<void()> body) {
                    return AgentService::start_counted(service, std::move(body));
                },
                [key = agent->key, port](const platform::HttpHead& head) {
                    return agent_head_answer(key, port, head);
                });
            !served)
            return i18n::page_failure(served.error(), app.translate);
        *server_slot = std::move(server);
    } else if (!on && *server_slot) {
        (*server_slot)->http().stop();
        server_slot->reset();
    }
    auto settings = state.settings.lock();
    settings->agents_enabled = on;
    if (auto saved = Settings::save(state.data_dir, *settings); !saved)
        return i18n::page_failure(saved.error(), app.translate);
    return {};
}

// --- Requests ------------------------------------------------------------------------------------

std::optional<platform::HttpAnswer> agent_head_answer(const std::string& key, std::uint16_t port,
                                                      const platform::HttpHead& head) {
    // In this order: the Host header names our loopback address and port,
    const std::string host_ip = fmt::format("127.0.0.1:{}", port);
    const std::string host_name = fmt::format("localhost:{}", port);
    auto host = head.header("Host");
    if (!host || (*host != host_ip && *host != host_name))
        return json_answer(403, error_json(kNotLocal));
    // there is no Origin (no browser page may call the service),
    if (head.header("Origin")) return json_answer(403, error_json(kNotLocal));
    // /health answers without a key,
    const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (path == "/health") return json_answer(200, "{\"ok\":true,\"app\":\"Quenlo\"}");
    // and every other path needs the key.
    auto auth = head.header("Authorization");
    if (!auth || auth->size() < 7 || !auth->starts_with("Bearer ") ||
        !same_key(trim_ascii_space(auth->substr(7)), key))
        return json_answer(401, error_json(kBadKey));
    return std::nullopt;
}

void handle_agent_request(const AppHandle& app, const std::shared_ptr<AgentService>& service,
                          const std::string& key, std::uint16_t port,
                          platform::HttpRequest& request) {
    // The checks that need no key: host, origin, health and the key itself.
    if (auto answer = agent_head_answer(key, port, request.head())) {
        (void)request.respond(answer->status, answer->headers, answer->body);
        return;
    }
    // Then, with the key accepted: agents switched on in the settings,
    if (!app.state.settings.lock()->agents_enabled) return respond_error(request, 503, kAgentsOff);
    // a body within its limit,
    auto body = request.read_body(kMaxBody);
    if (!body) return respond_error(request, 413, kTooLarge);
    // and the route that answers it.
    const std::string& target = request.target();
    route(app, service, request, std::string_view(target).substr(0, target.find('?')), *body);
}

// --- Bodies
// ----------------------------------------------------------------------------------------

namespace {

Status read_style(const Json& v, std::string_view key, SpeakBody& body) {
    ASSIGN_OR_RETURN(auto word, json_string(v, key));
    body.style = agent_style_named(word);
    return {};
}

Status read_pids(const Json& v, std::string_view key, SpeakBody& body) {
    return read_list(
        v, "`pids` is not a list", [key](const Json& p) { return json_u32(p, key); }, body.pids);
}

constexpr Field<SpeakBody> kSpeakFields[] = {
    required_field<&SpeakBody::text>("text"),
    defaulted_field<&SpeakBody::source>("source"),
    {"style", Need::defaulted, read_style, nullptr},
    {"pids", Need::defaulted, read_pids, nullptr},
};

// Null reads as absent.
Status read_response_format(const Json& v, std::string_view key, OpenAiSpeech& body) {
    if (v.is_null()) return {};
    ASSIGN_OR_RETURN(auto format, json_string(v, key));
    body.response_format = std::move(format);
    return {};
}

constexpr Field<OpenAiSpeech> kSpeechFields[] = {
    required_field<&OpenAiSpeech::input>("input"),
    defaulted_field<&OpenAiSpeech::voice>("voice"),
    {"response_format", Need::defaulted, read_response_format, nullptr},
};

}  // namespace

AgentStyle agent_style_named(std::string_view word) {
    return kAgentStyleWords.find(word).value_or(AgentStyle::plain);
}

Result<SpeakBody> read_speak_body_json(std::string_view bytes) {
    ASSIGN_OR_RETURN(auto doc, parse_json(bytes));
    if (!doc.is_object()) return fail("not an object");
    return read_record(doc, kSpeakFields);
}

Result<OpenAiSpeech> read_openai_speech_json(std::string_view bytes) {
    ASSIGN_OR_RETURN(auto doc, parse_json(bytes));
    if (!doc.is_object()) return fail("not an object");
    return read_record(doc, kSpeechFields);
}

std::string default_speech_format() { return "mp3"; }

std::vector<AgentVoiceEntry> agent_voice_list(const std::vector<VoiceMeta>& voices) {
    std::vector<AgentVoiceEntry> out;
    out.reserve(voices.size());
    for (const VoiceMeta& v : voices)
        out.push_back({v.id, v.name, !v.builtin, v.category, v.gender, v.summary});
    return out;
}

// --- Agent speech policy -----------------------------------------------------------------------

AgentPolicyEnv AgentPolicyEnv::system() {
    return {local_minute_of_day, platform::foreground_process_id};
}

std::optional<std::uint32_t> parse_clock_time(std::string_view text) {
    std::string_view t = trim(text);
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hour = parse_u32(t.substr(0, colon));
    auto minute = parse_u32(t.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return *hour * 60 + *minute;
}

SpeakOutcome speak_for_agent(AppState& state, std::string_view text, AgentStyle style,
                             std::string_view source, std::span<const std::uint32_t> pids,
                             const Translate& translate, const AgentPolicyEnv& env) {
    // One copy for every setting below, so a change made meanwhile never mixes with older values.
    const Settings s = clone_settings(*state.settings.lock());
    std::string said(text);
    std::size_t limit = 2500;
    // Replies and alerts may be silenced by the user's settings.
    if (style == AgentStyle::reply || style == AgentStyle::alert) {
        if (s.quiet_hours && quiet_now(s, env.minute_of_day())) return false;
        if (s.quiet_when_watching) {
            const std::uint32_t front = env.foreground_pid();
            if (front != 0 && std::find(pids.begin(), pids.end(), front) != pids.end())
                return false;
        }
        if (style == AgentStyle::alert) {
            said = translate(said);
            if (!s.agent_alerts) return false;
        } else {
            // A word this copy does not know reads as "full".
            if (s.agent_reply == AgentReply::off) return false;
            if (s.agent_reply == AgentReply::brief) limit = 280;
        }
    }
    // The text made speakable; nothing is said when nothing is left.
    const std::string cleaned = clean_for_speech(said, true, limit);
    if (trim(cleaned).empty()) return false;
    if (cleaned.find('\0') != std::string::npos) return fail(translate(kNulInText));
    // The source's voice while it exists, else the active one.
    std::optional<std::string> wanted = s.agent_voice;
    if (auto it = s.agent_voices.find(std::string(source)); it != s.agent_voices.end())
        wanted = it->second;
    std::string voice_id;
    if (wanted && state.voices.meta(*wanted)) {
        voice_id = *wanted;
    } else {
        ASSIGN_OR_RETURN(auto active, active_voice_id(s, translate));
        voice_id = std::move(active);
    }
    ASSIGN_OR_RETURN(auto voice, voice_for_id(state, voice_id, translate));
    // Meta for the history; none for the test sentence.
    std::optional<std::string> meta;
    if (source != "test") {
        std::string label = source.empty() || source == "MCP" ? "AI agent"
                            : source == "command line"        ? "a script"
                                                              : std::string(source);
        JsonWriter w(false);
        w.begin_object();
        w.member("label", label);
        w.member("voice", voice_display_name(state, voice_id));
        w.member("voice_id", voice_id);
        w.member("text", cleaned);
        w.end_object();
        meta = w.take();
    }
    // The job, queued behind what plays.
    ReadJob job;
    job.text = apply_replacements(cleaned, s.pronunciations);
    job.meta = std::move(meta);
    job.voice = voice;
    return queue_for_agent(state, voice, std::move(job), s.speed, translate);
}

// --- Speech route --------------------------------------------------------------------------------

Result<SpeechFile> synthesize_speech_file(AppState& state, std::string_view text,
                                          std::string_view voice_name, std::string_view format,
                                          const Translate& translate,
                                          const std::function<bool()>& stop_asked) {
    std::optional<std::string> id = voice_id_by_name(state, voice_name);
    if (!id) id = state.settings.lock()->agent_voice;
    if (!id) {
        ASSIGN_OR_RETURN(auto active, active_voice_id(state, translate));
        id = std::move(active);
    }
    ASSIGN_OR_RETURN(auto voice, voice_for_id(state, *id, translate));
    if (text.find('\0') != std::string_view::npos) return fail(translate(kNulInText));
    // Asked after each piece; the engine then stops at its next chunk.
    std::atomic<bool> cancel{false};
    SynthesisProgress progress;
    if (stop_asked)
        progress = [&](std::uint64_t, std::uint64_t, float) {
            if (stop_asked()) cancel = true;
        };
    auto spoken = [&](auto&& stream) -> Status {
        auto made = stream_text(state, text, voice, false, cancel, progress, translate, stream);
        if (!made) return fail(i18n::plain_chain(made.error(), translate));
        if (!*made) return fail(translate("stopped"));
        return {};
    };
    // The file is made as the speech is finished, piece by piece, rather than from one buffer of
    // all of it: the same bytes, while the next pieces are synthesised.
    if (format == "pcm") {
        std::string pcm;
        RETURN_IF_ERROR(spoken([&pcm](std::span<const float> s) { pcm += pcm16_bytes(s); }));
        return SpeechFile{std::move(pcm), "audio/pcm"};
    }
    using Kind = ExportStream::Kind;
    std::optional<std::pair<Kind, std::string>> kind;
    if (format == "mp3") kind.emplace(Kind::mp3, "audio/mpeg");
    if (format == "aac" || format == "m4a") kind.emplace(Kind::m4a, "audio/mp4");
    if (format == "wav") kind.emplace(Kind::wav, "audio/wav");
    if (!kind) {
        // Refused only once the whole text has been synthesised.
        RETURN_IF_ERROR(spoken([](std::span<const float>) {}));
        return fail(fmt::format("Unsupported format {}; use mp3, aac, wav or pcm.", format));
    }
    ExportStream file(kind->first);
    RETURN_IF_ERROR(spoken([&file](std::span<const float> s) { file.add(s); }));
    auto bytes = file.finish();
    if (!bytes) return i18n::page_failure(bytes.error(), translate);
    return SpeechFile{std::move(*bytes), std::move(kind->second)};
}

}  // namespace quenlo
