// A global-hotkey facility for tests: keeps its registrations in memory, refuses the shortcuts it
// is told another program holds, counts the calls, and presses a shortcut on request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/hotkeys.h"

namespace quenlo::platform {

class FakeHotkeys final : public GlobalHotkeys {
  public:
    explicit FakeHotkeys(Handler handler = {}) : handler_(std::move(handler)) {}

    // From now on, registering the shortcut `accelerator` names fails as if another program
    // held it. The text must parse.
    void refuse(std::string_view accelerator);
    // Unregistering fails from now on (the registration is dropped all the same).
    void fail_unregister(bool on) { fail_unregister_ = on; }

    Status register_hotkey(const Hotkey& hotkey) override;
    Status unregister_hotkey(const Hotkey& hotkey) override;
    void set_paused(bool paused) override { paused_ = paused; }
    bool paused() const { return paused_; }

    // The registered shortcuts, in registration order.
    const std::vector<Hotkey>& registered() const { return registered_; }
    bool is_registered(std::string_view accelerator) const;
    int register_calls() const { return register_calls_; }
    int unregister_calls() const { return unregister_calls_; }

    // Hands a press and then a release of `accelerator` to the handler when it is registered and
    // the facility is not paused; false otherwise.
    bool press(std::string_view accelerator);

  private:
    Handler handler_;
    std::vector<Hotkey> refused_;
    std::vector<Hotkey> registered_;
    bool fail_unregister_ = false;
    bool paused_ = false;
    int register_calls_ = 0;
    int unregister_calls_ = 0;
};

}  // namespace quenlo::platform
