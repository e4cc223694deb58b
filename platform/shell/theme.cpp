#include "platform/shell/theme.h"

#include <gio/gio.h>

#include <cstring>

namespace quenlo::platform {

bool prefers_light_theme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key) return false;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    const bool light = scheme && std::strcmp(scheme, "prefer-light") == 0;
    g_free(scheme);
    g_object_unref(settings);
    return light;
}

}  // namespace quenlo::platform
