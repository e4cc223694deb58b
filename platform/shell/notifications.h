// System notifications through libnotify, shown off the caller's thread.
//
// Thread-safety: `notify` may be called from any thread and never waits for the notification
// service. Notifications are shown one after another, in the order given, on the notifier's own
// thread (which runs a GLib main context of its own for libnotify's signals); the result handler
// runs there. libnotify's state is process-wide: notifiers show one at a time across the process,
// and the last one to go uninitialises it. One notifier per process is the intended use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace quenlo::platform {

class Notifier {
  public:
    // After each notification: success once the service has taken it, else its error.
    using ResultHandler = std::function<void(const Status&)>;

    struct Options {
        std::string app_name = "Quenlo";
        std::string icon = {};  // an icon name or file path; empty: none
        // Without one, the first failure is written to standard error, "notifications: …", and
        // later ones are dropped silently.
        ResultHandler on_result = {};
    };

    explicit Notifier(Options options);
    Notifier() : Notifier(Options{}) {}
    // Waits for the notification being shown, if any; those still queued are dropped. Not to be
    // called from inside the result handler.
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Queues a notification. Title and body are plain UTF-8 text; the body is escaped for a
    // service that reads markup in it.
    void notify(std::string title, std::string body);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace quenlo::platform
