// The local speech service running on a real application state with the scripted engine and the
// player on the null audio device, called through libcurl as an outside program would.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "apps/studio/src/testing/speaking_fixture.h"
#include "platform/net/http_server.h"

namespace quenlo {

// Each test starts the service with start(), sends requests with call() and reads the reply from
// an Answer. SetUp stores a port and kTestKey in the state's agent settings; call() reads that
// port back and sends the same key as a bearer token, so both sides agree without per-test setup.
// TearDown switches the service off and waits for its threads before the player goes.
inline const std::string kTestKey = "qn-0123456789abcdef0123456789abcdef0123456789abcdef";

// A status of 0 means the transfer did not complete, since http_call fills it in only after curl
// reports success.
struct Answer {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // the answer's, in order
    // Names compare without regard to case and the first match wins. An absent header and one with
    // an empty value both give "".
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
        return "";
    }
};

// One request with libcurl. `headers` are added to (or, as "Name:", remove) curl's own.
inline Answer http_call(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers,
                        const std::optional<std::string>& body) {
    Answer a;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (body) {
        // curl keeps this pointer without copying, so body must outlive the perform call. The
        // explicit size below lets the body hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // curl does not copy the list either, so it is freed only after the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // The unary plus turns the lambda into a plain function pointer, which a variadic C function
    // needs. Returning less than s * n would make curl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
            std::string line(p, s * n);
            auto colon = line.find(':');
            // curl also passes the status line and the closing blank line here; neither is stored.
            // "Content-Type: audio/wav\r\n" becomes the pair "Content-Type", "audio/wav".
            if (colon != std::string::npos && !line.starts_with("HTTP/")) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
                while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
                static_cast<Answer*>(u)->headers.emplace_back(line.substr(0, colon), v);
            }
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return a;
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    auto s = platform::HttpServer::bind_local(0);
    EXPECT_TRUE(s);
    return s ? (*s)->port() : 0;
}

inline void wait_for_service_threads() {
    // Polls for up to 3000 * 10 ms, about 30 seconds, then records a failure without ending the
    // test.
    for (int i = 0; i < 3000 && agent_service_threads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(agent_service_threads(), 0u);
}

class ServiceTest : public SpeakingTest {
  protected:
    ServiceTest() : SpeakingTest("service") {}
    void SetUp() override {
        SpeakingTest::SetUp();
        // Built after the base SetUp, from the state and sink_.
        handle_.emplace(
            AppHandle{state(), sink_, [](std::string_view s) { return std::string(s); }, {}});
        state().agent.replace(AgentInfo{free_port(), kTestKey});
    }
    void TearDown() override {
        (void)set_agent_service(app(), false);
        wait_for_service_threads();
        // The player goes before the fixture's folders.
        state().player.lock()->reset();
    }
    const AppHandle& app() { return *handle_; }
    std::filesystem::path data() const { return app_.data(); }
    std::uint16_t port() { return state().agent.copy().port; }
    // A failed assertion here returns only from start(), so the calling test's body still goes on.
    void start() {
        auto on = set_agent_service(app(), true);
        ASSERT_TRUE(on) << on.error().chain();
    }
    Answer call(const std::string& method, const std::string& path,
                std::optional<std::string> body = std::nullopt,
                std::vector<std::string> headers = {}) {
        bool own_key = false;
        // A caller's own "Authorization:" header, matched in exactly this spelling, replaces the
        // default key. Passing the bare "Authorization:" sends no such header at all, which gives
        // a request without a key.
        for (const auto& h : headers) own_key = own_key || h.starts_with("Authorization:");
        if (!own_key) headers.insert(headers.begin(), "Authorization: Bearer " + kTestKey);
        return http_call(port(), method, path, headers, body);
    }

    RecordingSink sink_;
    // Declared after sink_, so it is destroyed before the sink it was given.
    std::optional<AppHandle> handle_;
};

}  // namespace quenlo
