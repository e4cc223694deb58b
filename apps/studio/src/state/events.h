// Named events pushed to every window of the front end.
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // `payload` is a compact JSON value ("null" for an event without payload). Delivery failures
    // are the sink's own business: callers never wait on or react to them.
    virtual void emit(std::string_view event, std::string_view payload) = 0;
};

}  // namespace quenlo
