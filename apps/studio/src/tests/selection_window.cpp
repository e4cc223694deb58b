// A window for the desktop tests: a text view holding argv[1] with all of it selected and the
// keyboard focus, titled "selection"; it prints "ready" once mapped, then "text: " and the
// whole text after each change, "click: " and the screen position of each button press, and ends
// on SIGTERM.
#include <gtk/gtk.h>

#include <cstdio>

static void print_text(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::printf("text: %s\n", text);
    std::fflush(stdout);
    g_free(text);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "selection");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_window_move(GTK_WINDOW(window), 600, 400);
    GtkWidget* view = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, argc > 1 ? argv[1] : "", -1);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::puts("ready");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(buffer, "changed", G_CALLBACK(print_text), nullptr);
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                         std::printf("click: %d %d\n", static_cast<int>(e->x_root),
                                     static_cast<int>(e->y_root));
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
