#include "platform/shell/theme.h"

#include <gio/gio.h>

#include <cstring>
#include <mutex>

namespace quenlo::platform {

namespace {

// The settings object, made once: making one per look costs far more than reading a key. None
// when the schema or its key is missing.
GSettings* interface_settings() {
    static GSettings* const settings = []() -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema =
            g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema) return nullptr;
        const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
        g_settings_schema_unref(schema);
        return has_key ? g_settings_new("org.gnome.desktop.interface") : nullptr;
    }();
    return settings;
}

std::mutex read_mutex;

}  // namespace

bool prefers_light_theme() {
    GSettings* settings = interface_settings();
    if (!settings) return false;
    std::lock_guard lock(read_mutex);
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    const bool light = scheme && std::strcmp(scheme, "prefer-light") == 0;
    g_free(scheme);
    return light;
}

}  // namespace quenlo::platform
