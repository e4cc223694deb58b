// What the parts of the HTTP server share: the state between the head reader and the serving
// threads, the parsing of heads and the bytes of answers, and the socket reads and writes with
// deadlines. Private to platform/net.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/http_server.h"

namespace quenlo::platform::detail {

using Clock = std::chrono::steady_clock;

// A connection whose whole head has arrived, parsed, waiting to be handed out.
struct ReadyHead {
    int fd = -1;
    Clock::time_point accepted_at, queued_at;
    std::string rest;  // bytes read past the head
    HttpHead head;
};

// A connection a serving thread gives back to the head reader once its answer is written, or
// partly written: the rest of the answer, then the linger when it is wanted.
struct Handback {
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    std::size_t reserved = 0;  // of `ServerShared::held`, given back when the answer is out
    bool linger = false;
};

struct ServerShared {
    explicit ServerShared(HttpLimits l) : limits(l) {}
    const HttpLimits limits;
    int wake_fd = -1;  // an eventfd that wakes the head reader; written only while it runs
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;              // handed out and not yet closed or given back, under mu
    std::atomic<bool> stopped{false};  // set under mu
    std::deque<ReadyHead> ready;       // oldest first, under mu
    bool room_wanted = false;          // the reader waits for a ready head to be taken, under mu
    std::vector<Handback> handed;      // under mu
    bool reader_done = false;          // the head reader has ended, under mu
    std::atomic<std::size_t> held{0};  // answer bytes given to the head reader, not yet sent
    std::unique_ptr<HttpTriage> triage_store;  // set once, by `serve`
    std::atomic<const HttpTriage*> triage{nullptr};

    // Under mu.
    void wake_reader() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    // A serving thread lets go of a connection it was handed: under mu.
    void let_go() {
        --open;
        if (stopped && open == 0 && !reader_done) wake_reader();
    }
    // Takes `n` bytes of the budget for slow readers; false when they do not fit.
    bool reserve(std::size_t n) {
        std::size_t now = held.load();
        do {
            if (now + n > limits.max_held_bytes) return false;
        } while (!held.compare_exchange_weak(now, now + n));
        return true;
    }
    // Gives the connection to the head reader; false once it has ended (the caller keeps it).
    bool hand_back(Handback h) {
        {
            std::lock_guard lock(mu);
            if (reader_done) return false;
            if (handed.empty()) wake_reader();
            handed.push_back(std::move(h));
            let_go();
        }
        cv.notify_all();
        return true;
    }
};

// --- Heads and answers (http_head.cpp) ---

bool ascii_iequal(std::string_view a, std::string_view b);

// The request line and the headers of `head` (without its blank line) into `out`.
Status parse_head(std::string_view head, HttpHead& out);

// Whether every byte the client declared came with its head, and nothing more.
bool head_is_whole(const HttpHead& head, std::string_view rest);

// The bytes of one answer: status line, headers, length and close, then the body unless the
// request was a HEAD.
std::string answer_bytes(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool head_request);

// --- Socket reads and writes on non-blocking sockets (http_socket.cpp) ---

// Waits for `events` on `fd` until `deadline`; false at the deadline or on a poll failure.
bool wait_fd(int fd, short events, Clock::time_point deadline);

// Reads what is there (at least one byte) before the deadline; 0 at the end of the stream.
// The socket is non-blocking: what is already there is taken without a wait.
Result<std::size_t> read_some(int fd, char* out, std::size_t n, Clock::time_point deadline);

// Sends what the socket takes without waiting; the count sent, or the failure.
Result<std::size_t> send_now(int fd, std::string_view data);

Status send_all(int fd, std::string_view data, Clock::time_point deadline);

// --- The head reader (http_head_reader.cpp) ---

// Runs the head reader of `shared` on the calling thread until the server has stopped and every
// connection it holds is finished; it owns `listen_fd` and `epoll_fd` and closes them and
// `shared->wake_fd`.
void run_head_reader(std::shared_ptr<ServerShared> shared, int listen_fd, int epoll_fd);

}  // namespace quenlo::platform::detail
