/*
 * Puts an icon with a menu in the desktop's tray through libayatana-appindicator. The indicator
 * takes an icon name and a folder rather than image bytes, so pictures are first written as files
 * and then chosen by key. Tray::create writes the first picture, builds the menu and then makes
 * the indicator that refers to both. A chosen item travels from GTK's "activate" signal through a
 * binding in State to config.on_item, with the item's id. A subclass of the indicator supplies the
 * icon for desktops without a StatusNotifier host.
 */
#include "platform/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <set>
#include <utility>

#include "platform/system/files.h"

namespace quenlo::platform {

// Lives on the heap and stays at one address, because the menu's handlers hold pointers to it and
// to its bindings.
struct Tray::State {
    TrayConfig config;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    // Borrowed from the menu, which owns the widgets. Separators have no id and are not listed.
    std::map<std::string, GtkWidget*> items;
    std::set<std::string> written;  // picture keys whose files exist
    // Held for the "activate" handlers, which get the item's id.
    std::vector<std::unique_ptr<std::pair<State*, std::string>>> bindings;
};

namespace {

// `data` is one of State's bindings. Without an on_item callback the choice is ignored.
void on_activate(GtkMenuItem*, gpointer data) {
    auto* binding = static_cast<std::pair<Tray::State*, std::string>*>(data);
    if (binding->first->config.on_item) binding->first->config.on_item(binding->second);
}

// The indicator with an icon of our own for desktops without a StatusNotifier host, where the
// library falls back to an XEmbed tray icon. The library's own fallback names its icon right
// after making it; gtk_status_icon_new has already put the icon's tray window up by then, so the
// name re-creates that window while a size request of the first one is still open, and GTK later
// thaws updates of a window that never froze them (a Gdk-CRITICAL on every start). Ours leaves
// the window its program class and otherwise behaves as the library's: the status shows or hides
// it, a click opens the menu, a middle click activates the secondary target.
struct TrayIndicator {
    // The parent comes first, as GObject needs: a pointer to this is also used as a pointer to an
    // AppIndicator.
    AppIndicator parent;
};
struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is what an XEmbed tray shows

    void
    show_status(AppIndicator* self, GtkStatusIcon* icon) {
    // Reads the whole state from the indicator each time, so the status and icon signals can share
    // this one function.
    const AppIndicatorStatus status = app_indicator_get_status(self);
    if (status == APP_INDICATOR_STATUS_PASSIVE) {
        gtk_status_icon_set_visible(icon, FALSE);
        return;
    }
    const gchar* name = app_indicator_get_icon(self);
    if (const gchar* attention = app_indicator_get_attention_icon(self);
        status == APP_INDICATOR_STATUS_ATTENTION && attention)
        name = attention;
    if (!name) return;
    const gchar* folder = app_indicator_get_icon_theme_path(self);
    const auto file = folder ? std::filesystem::path(folder) / (std::string(name) + ".png")
                             : std::filesystem::path();
    // With an error code the check does not throw; an unreadable path counts as no file, and the
    // name is then looked up in the icon theme.
    std::error_code ec;
    if (!file.empty() && std::filesystem::is_regular_file(file, ec))
        gtk_status_icon_set_from_file(icon, file.c_str());
    else
        gtk_status_icon_set_from_icon_name(icon, name);
    gtk_status_icon_set_visible(icon, TRUE);
}

void on_new_status(AppIndicator* self, const gchar*, gpointer icon) {
    show_status(self, GTK_STATUS_ICON(icon));
}

void on_new_icon(AppIndicator* self, gpointer icon) { show_status(self, GTK_STATUS_ICON(icon)); }

void on_icon_activate(GtkStatusIcon*, gpointer self) {
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(self));
    if (!menu) return;
    // GTK hands out a copy of the event that the caller must free, or null when no event is being
    // handled.
    GdkEvent* event = gtk_get_current_event();
    gtk_menu_popup_at_pointer(menu, event);
    if (event) gdk_event_free(event);
}

void on_icon_menu(GtkStatusIcon* icon, guint, guint, gpointer self) {
    on_icon_activate(icon, self);
}

gboolean on_icon_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer self) {
    // Button 2 is the middle one. FALSE leaves the event to other handlers.
    if (event->button != 2) return FALSE;
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) return FALSE;
    // A button can be released away from where it was pressed, so the position is checked. Right
    // and bottom edges are outside: with x 100 and width 24, 123 counts and 124 does not.
    const bool inside = event->x_root >= area.x && event->x_root < area.x + area.width &&
                        event->y_root >= area.y && event->y_root < area.y + area.height;
    GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(self));
    if (!inside || !target || !gtk_widget_get_visible(target) || !gtk_widget_get_sensitive(target))
        return FALSE;
    gtk_widget_activate(target);
    return TRUE;
}

GtkStatusIcon* make_fallback_icon(AppIndicator* self) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    gtk_status_icon_set_title(icon, app_indicator_get_title(self));
    // The icon is the handlers' data in all three connections, which lets drop_fallback_icon find
    // and remove them together.
    g_signal_connect(self, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(on_new_status), icon);
    g_signal_connect(self, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(on_new_icon), icon);
    g_signal_connect(self, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, G_CALLBACK(on_new_icon), icon);
    show_status(self, icon);
    g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activate), self);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_menu), self);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), self);
    return icon;
}

void drop_fallback_icon(AppIndicator* self, GtkStatusIcon* icon) {
    // Must come before the icon is released; the indicator lives on, and its next signal would
    // otherwise reach a freed icon.
    g_signal_handlers_disconnect_by_data(self, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* klass) {
    // The library calls these two through the class, so setting them here replaces its own
    // fallback for this type only.
    klass->parent_class.fallback = make_fallback_icon;
    klass->parent_class.unfallback = drop_fallback_icon;
}

void tray_indicator_init(TrayIndicator*) {}

// The key becomes a file name, so only letters, digits, '-' and '_' pass: "idle-2" does, "../idle"
// and "a.b" do not. This keeps the file inside the picture folder.
bool safe_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

// The picture's file "<key>.png" in the picture folder, written the first time the key is used.
Status write_picture(Tray::State& s, const std::string& key, const std::string& png) {
    if (!safe_key(key)) return fail(fmt::format("an unusable picture name \"{}\"", key));
    // A key stands for one fixed picture: when it is used again, `png` is not looked at. A changed
    // picture needs a new key.
    if (s.written.contains(key)) return {};
    const auto path = s.config.picture_dir / (key + ".png");
    RETURN_IF_ERROR(write_atomic(path, png));
    // Noted only after the write succeeded, so a failed one is tried again at the next use.
    s.written.insert(key);
    return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayConfig config) {
    auto s = std::make_unique<State>();
    s->config = std::move(config);
    // Comes before any GTK object is made, so a failure here leaves nothing to release.
    RETURN_IF_ERROR(write_picture(*s, s->config.picture_key, s->config.picture_png),
                    "write the tray picture");
    s->menu = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes it ours, to be given back by ~Tray or
    // the failure path below.
    g_object_ref_sink(s->menu);
    for (const auto& item : s->config.items) {
        // An empty id means a separator, and its text is not used.
        GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.id.empty()) {
            auto& binding = s->bindings.emplace_back(
                std::make_unique<std::pair<State*, std::string>>(s.get(), item.id));
            g_signal_connect(widget, "activate", G_CALLBACK(on_activate), binding.get());
            // If two items share an id, both report it when chosen, but lookups by id find the
            // later one.
            s->items[item.id] = widget;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), widget);
        gtk_widget_show(widget);
    }
    // Made with g_object_new because app_indicator_new would create the library's own type,
    // without our fallback icon.
    s->indicator = APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", s->config.id.c_str(),
                                              "category", "ApplicationStatus", "icon-name",
                                              s->config.picture_key.c_str(), "icon-theme-path",
                                              s->config.picture_dir.c_str(), nullptr));
    if (!s->indicator) {
        g_object_unref(s->menu);
        return fail("the tray icon could not be made");
    }
    app_indicator_set_menu(s->indicator, GTK_MENU(s->menu));
    app_indicator_set_title(s->indicator, s->config.tooltip.c_str());
    // An unknown or empty secondary_item leaves the middle click without a target.
    if (auto it = s->items.find(s->config.secondary_item); it != s->items.end())
        app_indicator_set_secondary_activate_target(s->indicator, it->second);
    // An indicator starts passive, that is hidden, so it is shown only once menu, title and target
    // are in place.
    app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(s)));
}

Tray::Tray(std::unique_ptr<State> s) : s_(std::move(s)) {}

// The body runs before s_ is destroyed, so the indicator and menu are let go while the State their
// handlers point to still exists.
Tray::~Tray() {
    if (s_->indicator) g_object_unref(s_->indicator);
    if (s_->menu) g_object_unref(s_->menu);
}

// The file is written before the indicator is told its name. On failure the old picture stays.
Status Tray::set_picture(const std::string& key, const std::string& png) {
    RETURN_IF_ERROR(write_picture(*s_, key, png));
    app_indicator_set_icon_full(s_->indicator, key.c_str(), s_->config.tooltip.c_str());
    return {};
}

void Tray::set_tooltip(const std::string& text) {
    // Kept as well as shown, because set_picture passes it on as the icon's description.
    s_->config.tooltip = text;
    app_indicator_set_title(s_->indicator, text.c_str());
}

Status Tray::set_item_text(const std::string& item_id, const std::string& text) {
    auto it = s_->items.find(item_id);
    if (it == s_->items.end()) return fail(fmt::format("no tray item \"{}\"", item_id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
}

// An unknown id gives an empty string, the same as an item with an empty label.
std::string Tray::item_text(const std::string& item_id) const {
    auto it = s_->items.find(item_id);
    if (it == s_->items.end()) return {};
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
    return label ? label : "";
}

// Emits the item's "activate" signal, so on_item runs just as for a user's click. An unknown id
// does nothing.
void Tray::activate(const std::string& item_id) {
    if (auto it = s_->items.find(item_id); it != s_->items.end())
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

std::string Tray::title() const {
    const gchar* t = app_indicator_get_title(s_->indicator);
    return t ? t : "";
}

}  // namespace quenlo::platform
