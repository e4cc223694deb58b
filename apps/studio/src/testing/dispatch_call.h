// Calling the dispatcher from a test: the slot that holds a call's one answer, from whichever
// thread gives it, and a call answered as "json …" or "error …".
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "apps/studio/src/commands/dispatch.h"
#include "base/json.h"
#include "platform/shell/bridge.h"

namespace quenlo {

class AnswerSlot {
  public:
    void set(shell::Answer a) {
        std::lock_guard lock(mu_);
        answer_ = std::move(a);
        thread_ = std::this_thread::get_id();
        ++count_;
        cv_.notify_all();
    }
    // The answer, or none when `limit` passes first.
    std::optional<shell::Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return count_ > 0; })) return std::nullopt;
        return answer_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mu_);
        return thread_;
    }
    int count() {
        std::lock_guard lock(mu_);
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    shell::Answer answer_;
    std::thread::id thread_;
    int count_ = 0;
};

// The lines of a failure record as the page shows them, one after the other on lines of their
// own; the record's text itself when it is none.
inline std::string failure_lines(const std::string& record_json) {
    const auto record = Json::parse(record_json, nullptr, false);
    if (!record.is_object() || !record["message"].is_string() || !record["causes"].is_array())
        return record_json;
    std::string out = record["message"].get<std::string>();
    for (const auto& cause : record["causes"]) out += "\n" + cause.get<std::string>();
    return out;
}

// "json …" or "error …", so a failure shows which it was; a failure record as its lines.
inline std::string answer_text(const std::optional<shell::Answer>& a) {
    if (!a) return "no answer";
    if (a->kind == shell::Answer::Kind::failure) return "error " + failure_lines(a->data);
    return (a->kind == shell::Answer::Kind::error ? "error " : "json ") + a->data;
}

// Dispatches `name` with `args` and waits up to `limit` for its answer, as answer_text gives it.
inline std::string ask_command(const CommandEnv& env, std::string_view name, std::string args,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto slot = std::make_shared<AnswerSlot>();
    shell::CommandCall call{"main", std::string(name), false, std::move(args),
                            shell::Responder([slot](shell::Answer a) { slot->set(std::move(a)); })};
    EXPECT_TRUE(dispatch_command(env, call)) << name;
    return answer_text(slot->wait(limit));
}

}  // namespace quenlo
