#include "platform/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <utility>

#include "platform/system/files.h"

namespace quenlo::platform {

struct Tray::State {
    TrayConfig config;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*> items;
    std::set<std::string> written;  // picture keys whose files exist
    // Held for the "activate" handlers, which get the item's id.
    std::vector<std::unique_ptr<std::pair<State*, std::string>>> bindings;
};

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
    auto* binding = static_cast<std::pair<Tray::State*, std::string>*>(data);
    if (binding->first->config.on_item) binding->first->config.on_item(binding->second);
}

bool safe_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

// The picture's file "<key>.png" in the picture folder, written the first time the key is used.
Status write_picture(Tray::State& s, const std::string& key, const std::string& png) {
    if (!safe_key(key)) return fail(fmt::format("an unusable picture name \"{}\"", key));
    if (s.written.contains(key)) return {};
    const auto path = s.config.picture_dir / (key + ".png");
    if (auto ok = write_atomic(path, png); !ok) return ok;
    s.written.insert(key);
    return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayConfig config) {
    auto s = std::make_unique<State>();
    s->config = std::move(config);
    if (auto ok = write_picture(*s, s->config.picture_key, s->config.picture_png); !ok)
        return std::unexpected(std::move(ok.error()).context("write the tray picture"));
    s->menu = gtk_menu_new();
    g_object_ref_sink(s->menu);
    for (const auto& item : s->config.items) {
        GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.id.empty()) {
            auto& binding = s->bindings.emplace_back(
                std::make_unique<std::pair<State*, std::string>>(s.get(), item.id));
            g_signal_connect(widget, "activate", G_CALLBACK(on_activate), binding.get());
            s->items[item.id] = widget;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), widget);
        gtk_widget_show(widget);
    }
    s->indicator = app_indicator_new_with_path(
        s->config.id.c_str(), s->config.picture_key.c_str(),
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, s->config.picture_dir.c_str());
    if (!s->indicator) {
        g_object_unref(s->menu);
        return fail("the tray icon could not be made");
    }
    app_indicator_set_menu(s->indicator, GTK_MENU(s->menu));
    app_indicator_set_title(s->indicator, s->config.tooltip.c_str());
    if (auto it = s->items.find(s->config.secondary_item); it != s->items.end())
        app_indicator_set_secondary_activate_target(s->indicator, it->second);
    app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(s)));
}

Tray::Tray(std::unique_ptr<State> s) : s_(std::move(s)) {}

Tray::~Tray() {
    if (s_->indicator) g_object_unref(s_->indicator);
    if (s_->menu) g_object_unref(s_->menu);
}

Status Tray::set_picture(const std::string& key, const std::string& png) {
    if (auto ok = write_picture(*s_, key, png); !ok) return ok;
    app_indicator_set_icon_full(s_->indicator, key.c_str(), s_->config.tooltip.c_str());
    return {};
}

void Tray::set_tooltip(const std::string& text) {
    s_->config.tooltip = text;
    app_indicator_set_title(s_->indicator, text.c_str());
}

Status Tray::set_item_text(const std::string& item_id, const std::string& text) {
    auto it = s_->items.find(item_id);
    if (it == s_->items.end()) return fail(fmt::format("no tray item \"{}\"", item_id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
}

std::string Tray::item_text(const std::string& item_id) const {
    auto it = s_->items.find(item_id);
    if (it == s_->items.end()) return {};
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
    return label ? label : "";
}

void Tray::activate(const std::string& item_id) {
    if (auto it = s_->items.find(item_id); it != s_->items.end())
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

std::string Tray::title() const {
    const gchar* t = app_indicator_get_title(s_->indicator);
    return t ? t : "";
}

}  // namespace quenlo::platform
