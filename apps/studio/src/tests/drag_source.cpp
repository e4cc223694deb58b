// A drag source for the window tests, as a file manager is one: a window titled "drag source" at
// (argv[1], argv[2]), 160 × 100, from which a drag with the first button carries the files
// argv[3..] as a list of file URIs, or with "--text TEXT" the plain text TEXT. It prints "ready"
// once mapped, "drag began" when a drag begins, "accepted" once the window under the pointer has
// answered that it takes the drag, and "drag ended" or "drag failed" after each drag; it ends on
// SIGTERM.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;  // the dragged files as URIs
const char* text = nullptr;     // or the dragged text

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    if (text) {
        gtk_selection_data_set_text(data, text, -1);
        return;
    }
    std::vector<gchar*> list;
    for (auto& uri : uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

// The target's answers come in as the drag's selected action; looked at until one takes it.
void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
    say("drag began");
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* context = static_cast<GdkDragContext*>(data);
            if (gdk_drag_context_get_selected_action(context) == 0) return G_SOURCE_CONTINUE;
            say("accepted");
            g_object_unref(context);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(context));
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) return 2;
    if (std::string(argv[3]) == "--text" && argc > 4) {
        text = argv[4];
    } else {
        for (int i = 3; i < argc; ++i) {
            gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
            if (!uri) return 2;
            uris.emplace_back(uri);
            g_free(uri);
        }
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 100);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new(text ? "text" : "files"));
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    if (text)
        gtk_drag_source_add_text_targets(area);
    else
        gtk_drag_source_add_uri_targets(area);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
    g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
    g_signal_connect(area, "drag-end",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("drag ended"); }),
                     nullptr);
    g_signal_connect(
        area, "drag-failed",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean {
            say("drag failed");
            return FALSE;
        }),
        nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         say("ready");
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
