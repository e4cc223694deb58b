// A TCP client connection to a port on 127.0.0.1, with a bounded connect and bounded reads.
//
// One connection per object, used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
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
    // All of `bytes`, in as few writes as the system allows.
    Status write_all(std::string_view bytes);
    // Everything until the far end closes; a read that waits past the read time-out is an error.
    Result<std::string> read_to_end();

  private:
    explicit TcpClient(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quenlo::platform
