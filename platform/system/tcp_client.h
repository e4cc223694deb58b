// A TCP client connection to a port on 127.0.0.1, with a bounded connect and bounded reads.
//
// One connection per object, used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenlo::platform {

class TcpClient {
  public:
    // Connects to 127.0.0.1:`port`, giving up after `timeout`. The error is the system's
    // description of the failure ("Connection refused (os error 111)", "timed out").
    static Result<TcpClient> connect_loopback(std::uint16_t port,
                                              std::chrono::milliseconds timeout);

    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    ~TcpClient();

    // Each later read waits at most this long for data.
    Status set_read_timeout(std::chrono::milliseconds timeout);
    // No read or write goes on past this moment: a wait that reaches it is an error ("the answer
    // took too long"). None by default.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    // All of `bytes`, in as few writes as the system allows.
    Status write_all(std::string_view bytes);
    // Everything until the far end closes; a read that waits past the read time-out is an error,
    // and so is an answer longer than `max_bytes` (reading stops there).
    Result<std::string> read_to_end(std::size_t max_bytes = SIZE_MAX);
    // True when the socket at the far end belongs to this process's user and is open to read
    // what is written (`connection_peer_is_ours` of socket_owner.h).
    bool peer_is_ours() const;

  private:
    explicit TcpClient(int fd) : fd_(fd) {}
    // Waits until the socket is ready for `events`, within the read time-out (reads) and the
    // deadline.
    Status wait_for(short events);
    int fd_ = -1;
    std::chrono::milliseconds read_timeout_{-1};
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace quenlo::platform
