// The local speech service: turning it on and off, the request checks and routes of its HTTP
// server on 127.0.0.1, the agent speech policy and the speech route's audio files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/stores/voice_records.h"
#include "base/error.h"
#include "base/words.h"
#include "platform/net/http_server.h"

namespace quenlo {

struct AppState;

// What one running service shares with the threads that serve it: its places for speech and its
// counts. Each service has its own, so two services in one process never share a place.
struct AgentService;

// The running server, held by `AppState::agent_server`. Its listener closes as soon as the
// service is turned off; requests already handed to its pool are still answered.
class AgentServer {
  public:
    AgentServer(std::shared_ptr<platform::HttpServer> http, std::shared_ptr<AgentService> service)
        : http_(std::move(http)), service_(std::move(service)) {}
    platform::HttpServer& http() const { return *http_; }
    // This service's threads still running: its server's pool and speech queued while the engine
    // loads.
    std::size_t threads() const;
    // This service's speech route requests synthesising or waiting for a place.
    std::size_t speech_requests() const;

  private:
    std::shared_ptr<platform::HttpServer> http_;
    std::shared_ptr<AgentService> service_;
};

// How long no speech request may have run before the service gives the C heap's free memory back
// to the system: 1 s unless set. A wait under way takes a new delay at once (tests shorten it).
void set_agent_heap_idle_delay(std::chrono::milliseconds delay);

// The ports tried after the stored one, in this order.
inline constexpr std::uint16_t kFirstAgentPort = 47821;
inline constexpr std::uint16_t kLastAgentPort = 47830;

// On: binds the stored port, else the first free one of 47821..47830 (agent.json rewritten on a
// change), and starts the server's thread pool; off: stops the server. Either way
// `agents_enabled` is saved. Blocks; the error texts are in the interface language.
Status set_agent_service(const AppHandle& app, bool on);

// Threads of every service of the process (their pools, queued speech) still running, also of
// services already turned off.
std::size_t agent_service_threads();

// The answer to a request that its head alone settles: a host or origin that is not local, /health,
// a missing or wrong key. None for a request with the right key. Pure; the server's head reader
// calls it on every head.
std::optional<platform::HttpAnswer> agent_head_answer(const std::string& key, std::uint16_t port,
                                                      const platform::HttpHead& head);

// Checks host, origin, key, `agents_enabled` and size, then routes; answers the request itself.
// Speech takes one of `service`'s places, and queued speech runs on a thread `service` counts.
void handle_agent_request(const AppHandle& app, const std::shared_ptr<AgentService>& service,
                          const std::string& key, std::uint16_t port,
                          platform::HttpRequest& request);

// What an agent's text is: its final answer ("reply"), a question or a permission request
// ("alert"), or text to say as it is ("plain"). The user's reply, alert and quiet settings apply
// to replies and alerts only.
enum class AgentStyle { reply, alert, plain };
inline constexpr WordTable<AgentStyle, 3> kAgentStyleWords{
    {{AgentStyle::reply, "reply"}, {AgentStyle::alert, "alert"}, {AgentStyle::plain, "plain"}}};
static_assert(kAgentStyleWords.one_row_each());
// The style `word` names; plain for any other word, the empty one included.
AgentStyle agent_style_named(std::string_view word);

struct SpeakBody {
    std::string text;
    std::string source;
    AgentStyle style = AgentStyle::plain;
    std::vector<std::uint32_t> pids;
};
struct OpenAiSpeech {
    std::string input;
    std::string voice;
    std::optional<std::string> response_format;  // null and absent alike
};
// Strict readers: the required member, each member's type, no member twice, nothing after.
Result<SpeakBody> read_speak_body_json(std::string_view bytes);
Result<OpenAiSpeech> read_openai_speech_json(std::string_view bytes);
std::string default_speech_format();

// One voice of GET /v1/voices.
struct AgentVoiceEntry {
    std::string id, name;
    bool own = false;
    std::string kind, gender, about;
};
std::vector<AgentVoiceEntry> agent_voice_list(const std::vector<VoiceMeta>& voices);

// What the policy asks of the world: the local wall-clock minute of the day and the process that
// owns the window in front (0: none known).
struct AgentPolicyEnv {
    std::function<std::uint32_t()> minute_of_day;
    std::function<std::uint32_t()> foreground_pid;
    static AgentPolicyEnv system();
};

// Spoken (true: a job was queued; false: the policy kept quiet), or a refusal for the user. Every
// setting it goes by comes from one copy of the settings, taken before `env` is asked anything.
using SpeakOutcome = Result<bool>;
SpeakOutcome speak_for_agent(AppState& state, std::string_view text, AgentStyle style,
                             std::string_view source, std::span<const std::uint32_t> pids,
                             const Translate& translate,
                             const AgentPolicyEnv& env = AgentPolicyEnv::system());

// "H:MM" to the minute of the day; none for anything else.
std::optional<std::uint32_t> parse_clock_time(std::string_view text);

struct SpeechFile {
    std::string bytes;
    std::string content_type;
};
// The whole text synthesised in the named voice (else the agent voice, else the active one) and
// encoded as "mp3", "aac"/"m4a", "wav" or "pcm"; the format is looked at only after synthesis.
// `stop_asked`, when given, is asked after each piece: true stops the synthesis ("stopped").
Result<SpeechFile> synthesize_speech_file(AppState& state, std::string_view text,
                                          std::string_view voice, std::string_view format,
                                          const Translate& translate,
                                          const std::function<bool()>& stop_asked = {});

}  // namespace quenlo
