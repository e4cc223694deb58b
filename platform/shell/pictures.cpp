/*
 * Reads a picture from the clipboard, and lets the user drag out a part of the screen that is then
 * put on the clipboard. Reading posts a request to the main thread and blocks the caller on a
 * future until on_image answers or the time is up. Capturing pictures the whole screen first,
 * covers it with a popup window showing that picture, and returns; the window's event handlers
 * then share one Picker until a release or Escape ends it. The captured part reaches the
 * clipboard, not the caller.
 */
#include "platform/shell/pictures.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <string>

namespace quenlo::platform {

namespace {

// Copies row by row because a row of the source may be padded: three RGB pixels take 9 bytes, yet
// the stride can be 12. The result has no padding, so a 3 by 2 picture gives 24 bytes. Expects
// 8-bit RGB samples, which on_image checks.
RgbaPicture to_rgba(GdkPixbuf* pixbuf) {
    RgbaPicture out;
    out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    std::uint8_t* d = out.pixels.data();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const guchar* s = data + y * stride;
        for (std::uint32_t x = 0; x < out.width; ++x, s += channels, d += 4) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
            // The fourth byte belongs to the pixel only when there is an alpha channel; otherwise
            // it would be the next pixel's red, or lie past the row.
            d[3] = alpha ? s[3] : 255;
        }
    }
    return out;
}

// Shared by the waiting thread and the clipboard callback, so whichever finishes last frees it.
struct Request {
    std::promise<Result<RgbaPicture>> done;
};

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    // Takes over the heap-allocated shared pointer made for this call, so it is freed on both ways
    // out.
    std::unique_ptr<std::shared_ptr<Request>> request(static_cast<std::shared_ptr<Request>*>(data));
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return (*request)->done.set_value(fail("the clipboard holds no picture"));
    (*request)->done.set_value(to_rgba(pixbuf));
}

// The picker's state, owned by its window. The screen picture is in device pixels; the window,
// its events and its drawing are in logical units, `scale` device pixels each.
struct Picker {
    // Not owned: the window owns the picker, and destroying it here as well would go round in a
    // circle.
    GtkWidget* window = nullptr;
    GdkPixbuf* shot = nullptr;
    cairo_surface_t* painted = nullptr;  // the shot as a surface of device scale `scale`
    // Null until the grab has succeeded, which tells end_picker whether there is one to release.
    GdkSeat* seat = nullptr;
    std::string hint;
    int scale = 1;
    bool dragging = false;
    // Where the drag began and where it is now. The end may lie left of or above the start, so
    // users of these take the minimum and maximum.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    ~Picker() {
        if (painted) cairo_surface_destroy(painted);
        if (shot) g_object_unref(shot);
    }
};

// Callers must not touch `p` afterwards.
void end_picker(Picker* p) {
    if (p->seat) gdk_seat_ungrab(p->seat);
    p->seat = nullptr;
    gtk_widget_destroy(p->window);  // frees the picker through the window's data
}

// The screen as it was, dimmed but for the rectangle being dragged, and one line of hint at the
// top while nothing is chosen yet.
gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* p = static_cast<Picker*>(data);
    cairo_set_source_surface(cr, p->painted, 0, 0);
    cairo_paint(cr);
    const double width = gtk_widget_get_allocated_width(w);
    const double height = gtk_widget_get_allocated_height(w);
    const double x = std::min(p->x0, p->x1), y = std::min(p->y0, p->y1);
    const double dx = std::abs(p->x1 - p->x0), dy = std::abs(p->y1 - p->y0);
    // With the even-odd rule the dragged rectangle, lying inside the full one, is covered twice
    // and so left unfilled: it stays bright while the rest is dimmed.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, width, height);
    if (p->dragging) cairo_rectangle(cr, x, y, dx, dy);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    if (p->dragging) {
        // The half unit keeps the one-unit line inside the selection: for x = 10 and dx = 20 its
        // centre runs from 10.5 to 29.5, so it covers 10 to 30. The maximum stops an empty drag
        // from giving a negative size.
        cairo_rectangle(cr, x + 0.5, y + 0.5, std::max(dx - 1, 0.0), std::max(dy - 1, 0.0));
        cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        return TRUE;
    }
    if (p->hint.empty()) return TRUE;
    PangoLayout* layout = gtk_widget_create_pango_layout(w, p->hint.c_str());
    PangoFontDescription* font = pango_font_description_from_string("Sans 13");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    // Centres the box, padding included: a width of 1920 and a text of 300 put it at 800, with the
    // text starting at 810.
    const double pad = 10, bx = std::round((width - tw) / 2 - pad), by = 24;
    cairo_rectangle(cr, bx, by, tw + 2 * pad, th + 2 * pad);
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 0.85);
    cairo_fill(cr);
    cairo_move_to(cr, bx + pad, by + pad);
    cairo_set_source_rgb(cr, 1, 1, 1);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return TRUE;
}

gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer data) {
    auto* p = static_cast<Picker*>(data);
    if (e->button != 1) return TRUE;
    p->dragging = true;
    // Both corners start at the same point, so a drag begins empty. Root coordinates serve because
    // the window sits at the root's origin, which makes them match the picture too.
    p->x0 = p->x1 = e->x_root;
    p->y0 = p->y1 = e->y_root;
    gtk_widget_queue_draw(w);
    return TRUE;
}

gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer data) {
    auto* p = static_cast<Picker*>(data);
    if (!p->dragging) return TRUE;
    p->x1 = e->x_root;
    p->y1 = e->y_root;
    gtk_widget_queue_draw(w);
    return TRUE;
}

// A logical coordinate as a device pixel of the shot, within 0..limit.
int to_device(double logical, int scale, int limit) {
    // At scale 2, 100.3 becomes 201. The limit itself is allowed, since a right or bottom edge
    // lies one past the last pixel.
    return std::clamp(static_cast<int>(std::lround(logical * scale)), 0, limit);
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* p = static_cast<Picker*>(data);
    // Also ignores a release whose press came before the picker was there.
    if (e->button != 1 || !p->dragging) return TRUE;
    p->x1 = e->x_root;
    p->y1 = e->y_root;
    const int sw = gdk_pixbuf_get_width(p->shot), sh = gdk_pixbuf_get_height(p->shot);
    // The corners are sorted, so the drag may go any way: at scale 2, from (300, 200) to (100, 50)
    // gives x = 200, y = 100 and a part of 400 by 300 pixels.
    const int x = to_device(std::min(p->x0, p->x1), p->scale, sw);
    const int y = to_device(std::min(p->y0, p->y1), p->scale, sh);
    const int x2 = to_device(std::max(p->x0, p->x1), p->scale, sw);
    const int y2 = to_device(std::max(p->y0, p->y1), p->scale, sh);
    // A plain click selects nothing; the clipboard is then left as it was, and the picker still
    // ends.
    if (x2 > x && y2 > y) {
        GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(p->shot, x, y, x2 - x, y2 - y);
        // The sub-picture shares the pixels of the full shot, so it is copied to keep the
        // clipboard from holding the whole screen in memory.
        GdkPixbuf* copy = gdk_pixbuf_copy(part);
        g_object_unref(part);
        gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy);
        g_object_unref(copy);
    }
    end_picker(p);
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    // Cancels without touching the clipboard; other keys are swallowed.
    if (e->keyval == GDK_KEY_Escape) end_picker(static_cast<Picker*>(data));
    return TRUE;
}

void delete_picker(gpointer data) { delete static_cast<Picker*>(data); }

}  // namespace

// Blocks the calling thread, which should not be the one running the main loop, since the
// clipboard's answer is delivered there.
Result<RgbaPicture> read_clipboard_picture(const MainThreadRunner& post,
                                           std::chrono::milliseconds time_limit) {
    auto request = std::make_shared<Request>();
    auto answer = request->done.get_future();
    // The request is captured by value: after a timeout the callback may still come, and it then
    // fills a promise that nobody reads instead of freed memory.
    post([request] {
        gtk_clipboard_request_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_image,
                                    new std::shared_ptr<Request>(request));
    });
    if (answer.wait_for(time_limit) != std::future_status::ready)
        return fail("the clipboard did not answer in time");
    return answer.get();
}

Status start_area_capture(std::string_view hint) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("there is no display");
    GdkWindow* root = gdk_get_default_root_window();
    // The root's size is logical; its picture comes at the device pixels behind it.
    const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    auto* p = new Picker;
    p->hint = hint;
    p->scale = std::max(gdk_window_get_scale_factor(root), 1);
    // Taken before the popup is shown, or the popup would be in the picture.
    p->shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (p->shot) p->painted = gdk_cairo_surface_create_from_pixbuf(p->shot, p->scale, nullptr);
    if (!p->shot || !p->painted || cairo_surface_status(p->painted) != CAIRO_STATUS_SUCCESS) {
        // No window owns the picker yet, so it is deleted directly.
        delete p;
        return fail("the screen could not be pictured");
    }
    // A popup is an override-redirect window: no window manager moves or decorates it.
    p->window = gtk_window_new(GTK_WINDOW_POPUP);
    // From here on the window owns the picker, and destroying the window is the way to free it.
    g_object_set_data_full(G_OBJECT(p->window), "quenlo-picker", p, delete_picker);
    gtk_window_move(GTK_WINDOW(p->window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(p->window), w, h);
    gtk_widget_set_app_paintable(p->window, TRUE);
    gtk_widget_add_events(p->window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_POINTER_MOTION_MASK | GDK_KEY_PRESS_MASK);
    g_signal_connect(p->window, "draw", G_CALLBACK(on_draw), p);
    g_signal_connect(p->window, "button-press-event", G_CALLBACK(on_press), p);
    g_signal_connect(p->window, "motion-notify-event", G_CALLBACK(on_motion), p);
    g_signal_connect(p->window, "button-release-event", G_CALLBACK(on_release), p);
    g_signal_connect(p->window, "key-press-event", G_CALLBACK(on_key), p);
    // Has to come before the cursor and the grab: the widget has no GdkWindow until it is
    // realised, and a grab needs one that is on screen.
    gtk_widget_show_all(p->window);
    GdkCursor* cross = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
    gdk_window_set_cursor(gtk_widget_get_window(p->window), cross);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // The keyboard is grabbed along with the pointer because a popup gets no focus from the window
    // manager; without it Escape would not arrive.
    GdkGrabStatus grabbed =
        gdk_seat_grab(seat, gtk_widget_get_window(p->window), GDK_SEAT_CAPABILITY_ALL, TRUE, cross,
                      nullptr, nullptr, nullptr);
    if (cross) g_object_unref(cross);
    // A picker without the grab might not be possible to leave, so it is taken down at once.
    if (grabbed != GDK_GRAB_SUCCESS) {
        gtk_widget_destroy(p->window);
        return fail("the pointer and keyboard could not be held");
    }
    p->seat = seat;
    return {};
}

}  // namespace quenlo::platform
