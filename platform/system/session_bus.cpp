/*
 * Makes two blocking D-Bus requests through GIO. For sleep, the descriptor in logind's reply is
 * handed to a shared holder that closes it with the last reference. For showing a path, the
 * session bus is tried first and xdg-open is started when no reply came. Bus errors are freed, not
 * reported: the caller gets an empty hold or the fallback's result.
 */
#include "platform/system/session_bus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/system/process.h"

namespace quenlo::platform {
namespace {

constexpr int kTimeoutMs = 3000;

// logind keeps the lock for as long as the descriptor is open. shared_ptr<void> remembers the real
// type, so this destructor still runs.
struct Inhibitor {
    int fd = -1;
    ~Inhibitor() {
        if (fd >= 0) ::close(fd);
    }
};

// The caller owns one reference to the result and must unref it; null when the bus cannot be
// reached.
GDBusConnection* bus(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
    if (error) g_error_free(error);
    return c;
}

}  // namespace

std::shared_ptr<void> inhibit_sleep(std::string_view who, std::string_view why) {
    // Made first so that every failure below still returns a non-null pointer.
    auto hold = std::make_shared<Inhibitor>();
    GDBusConnection* system = bus(G_BUS_TYPE_SYSTEM);
    if (!system) return hold;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", std::string(who).c_str(), std::string(why).c_str(),
                      "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &fds, nullptr, &error);
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // The reply carries only an index into the list. The getter duplicates the descriptor, so
        // it outlives the list, and gives -1 on failure, which the destructor skips.
        if (fds && index >= 0) hold->fd = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    if (fds) g_object_unref(fds);
    g_object_unref(system);
    return hold;
}

Status reveal_in_file_manager(const std::filesystem::path& path, bool is_file) {
    if (GDBusConnection* session = bus(G_BUS_TYPE_SESSION)) {
        GError* error = nullptr;
        // Null for a relative path, which then goes straight to xdg-open.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        bool shown = false;
        if (uri) {
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                session, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", is_file ? "ShowItems" : "ShowFolders",
                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                nullptr, &error);
            if (reply) {
                shown = true;
                g_variant_unref(reply);
            }
            g_free(uri);
        }
        if (error) g_error_free(error);
        g_object_unref(session);
        if (shown) return {};
    }
    const std::filesystem::path folder = is_file ? path.parent_path() : path;
    // xdg-open ends at once when it finds nothing to open the folder with.
    return start_program_checked({"xdg-open", folder.string()}, {.quiet = true, .no_input = true},
                                 std::chrono::milliseconds(1500));
}

}  // namespace quenlo::platform
