// The tray icon and its menu through libayatana-appindicator3 (a StatusNotifier item, or the
// XEmbed icon where no host exists).
//
// An indicator has no tooltip: the tooltip text becomes its title. It has no left click either:
// the middle click (secondary activate) runs the item named `secondary_item`. Pictures are PNG
// data written once each to a file of the private runtime folder, named by their key.
//
// Thread-safety: create and every member on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

struct TrayMenuItem {
    std::string id;  // empty: a separator
    std::string text;
};

struct TrayConfig {
    std::string id;
    std::filesystem::path picture_dir;  // private; the pictures' files go here
    std::string picture_key;            // the first picture's name and data
    std::string picture_png;
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    std::string secondary_item;
    std::function<void(const std::string& item_id)> on_item;
};

class Tray {
  public:
    static Result<std::unique_ptr<Tray>> create(TrayConfig config);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    Status set_picture(const std::string& key, const std::string& png);
    void set_tooltip(const std::string& text);
    Status set_item_text(const std::string& item_id, const std::string& text);
    // For tests: the item's current text, the indicator's title, and a click on an item.
    std::string item_text(const std::string& item_id) const;
    std::string title() const;
    void activate(const std::string& item_id);

    struct State;

  private:
    explicit Tray(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace quenlo::platform
