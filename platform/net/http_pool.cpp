#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "platform/net/http_internal.h"

namespace quenlo::platform {

namespace {

// The threads of one `serve`: how many were started and how many wait for a connection.
struct Pool {
    std::weak_ptr<HttpServer> server;
    std::function<void(HttpRequest&)> handle;
    HttpServer::ThreadStarter start;
    std::size_t cap = 0;
    std::atomic<std::size_t> threads{0};
    std::atomic<std::size_t> idle{0};
};

bool add_worker(const std::shared_ptr<Pool>& pool);

void worker(const std::shared_ptr<Pool>& pool) {
    for (;;) {
        std::optional<HttpRequest> request;
        {
            auto server = pool->server.lock();
            if (!server) break;
            request = server->next();
        }
        if (!request) break;
        // The last idle thread took this connection: one more waits for the next, up to the cap.
        if (pool->idle.fetch_sub(1) == 1) (void)add_worker(pool);
        pool->handle(*request);
        request.reset();
        pool->idle.fetch_add(1);
    }
    pool->idle.fetch_sub(1);
    pool->threads.fetch_sub(1);
}

bool add_worker(const std::shared_ptr<Pool>& pool) {
    std::size_t n = pool->threads.load();
    do {
        if (n >= pool->cap) return false;
    } while (!pool->threads.compare_exchange_weak(n, n + 1));
    pool->idle.fetch_add(1);
    if (pool->start([pool] { worker(pool); })) return true;
    pool->idle.fetch_sub(1);
    pool->threads.fetch_sub(1);
    return false;
}

}  // namespace

Status HttpServer::serve(const std::shared_ptr<HttpServer>& server,
                         std::function<void(HttpRequest&)> handle, ThreadStarter start,
                         HttpTriage triage) {
    if (triage && !server->shared_->triage_store) {
        server->shared_->triage_store = std::make_unique<HttpTriage>(std::move(triage));
        server->shared_->triage.store(server->shared_->triage_store.get(),
                                      std::memory_order_release);
    }
    auto pool = std::make_shared<Pool>();
    pool->server = server;
    pool->handle = std::move(handle);
    pool->start = start ? std::move(start) : ThreadStarter([](std::function<void()> body) {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    });
    pool->cap = std::max<std::size_t>(1, server->limits_.max_connections);
    // Two threads to begin with, so one waits while the other starts a third.
    if (!add_worker(pool)) return fail("cannot start a thread for the server");
    (void)add_worker(pool);
    return {};
}

}  // namespace quenlo::platform
