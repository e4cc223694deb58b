/*
 * Carries clipboard work from other threads to the main loop, where the GTK requests are made.
 * Reads and writes post a job through `ask_main_loop` and sleep until it answers or a time limit
 * passes; on the main thread itself writes run directly and reads give up at once. The answer
 * travels in a shared `Pending`, so a callback that comes late still has somewhere to put it.
 * Separately, the owner-change signal raises a counter in Shared, on which `wait_change` sleeps.
 */
#include "platform/shell/system_clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quenlo::platform {

struct SystemClipboard::Shared {
    std::atomic<std::uint64_t> sequence{0};
    std::mutex changes_mu;
    std::condition_variable changed;
    gulong handler = 0;
    std::thread::id main_thread = std::this_thread::get_id();
};

namespace {

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Runs `job` on the main loop; the job calls its `done` with the answer, perhaps later.
template <class T>
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> answer;
    void give(T value) {
        std::lock_guard lock(mu);
        if (!answer) answer = std::move(value);
        cv.notify_all();
    }
};

// Must not be called on the main thread, which would sleep here instead of running the job. None
// means the time ran out, but that does not cancel the job: it still runs when the loop reaches
// it, and `pending` lives on through the copy it holds.
template <class T>
std::optional<T> ask_main_loop(std::function<void(std::shared_ptr<Pending<T>>)> job,
                               std::chrono::milliseconds wait) {
    auto pending = std::make_shared<Pending<T>>();
    auto* held = new std::function<void()>([job = std::move(job), pending] { job(pending); });
    // g_idle_add_full may be called from any thread. GLib passes on only a plain pointer, so the
    // function is on the heap, and the last argument frees it once the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    std::unique_lock lock(pending->mu);
    pending->cv.wait_for(lock, wait, [&] { return pending->answer.has_value(); });
    return pending->answer;
}

void on_owner_change(GtkClipboard*, GdkEvent*, gpointer data) {
    auto* shared = static_cast<SystemClipboard::Shared*>(data);
    {
        // The count rises under the mutex: otherwise a waiter could compare the old value, miss
        // this notify and then sleep until its time limit.
        std::lock_guard lock(shared->changes_mu);
        shared->sequence.fetch_add(1);
    }
    shared->changed.notify_all();
}

std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

struct FileLists {
    std::string uri_list;  // one URI a line, each line ending in CR LF
    std::string gnome;     // "copy", then one URI a line
};

enum Target : guint { kUriList = 1, kGnome = 2, kText = 3 };

}  // namespace

SystemClipboard::SystemClipboard() : shared_(std::make_shared<Shared>()) {
    shared_->handler =
        g_signal_connect(board(), "owner-change", G_CALLBACK(on_owner_change), shared_.get());
}

SystemClipboard::~SystemClipboard() {
    if (shared_->handler && shared_->main_thread == std::this_thread::get_id())
        g_signal_handler_disconnect(board(), shared_->handler);
}

std::uint64_t SystemClipboard::sequence() const { return shared_->sequence.load(); }

bool SystemClipboard::wait_change(std::uint64_t seen, std::chrono::milliseconds within) const {
    if (shared_->main_thread == std::this_thread::get_id()) return sequence() != seen;
    std::unique_lock lock(shared_->changes_mu);
    // The condition is tested before sleeping, so a change between the caller's reading of `seen`
    // and this call returns at once.
    return shared_->changed.wait_for(lock, within, [&] { return sequence() != seen; });
}

ClipboardText SystemClipboard::read_text() {
    if (shared_->main_thread == std::this_thread::get_id())
        return {ClipboardText::Kind::occupied, {}};
    auto answer = ask_main_loop<ClipboardText>(
        [](std::shared_ptr<Pending<ClipboardText>> pending) {
            // GTK's callback takes one plain pointer, so a reference to `pending` is put on the
            // heap; `mine` takes it over in the callback and frees it on return.
            auto* held = new std::shared_ptr<Pending<ClipboardText>>(std::move(pending));
            gtk_clipboard_request_text(
                board(),
                [](GtkClipboard*, const gchar* text, gpointer p) {
                    std::unique_ptr<std::shared_ptr<Pending<ClipboardText>>> mine(
                        static_cast<std::shared_ptr<Pending<ClipboardText>>*>(p));
                    if (text)
                        (*mine)->give({ClipboardText::Kind::text, text});
                    else
                        (*mine)->give({ClipboardText::Kind::none, {}});
                },
                held);
        },
        kAnswerWait);
    if (!answer) return {ClipboardText::Kind::occupied, {}};
    return *answer;
}

Status SystemClipboard::write_text(std::string text) {
    // `set` owns the text and the job takes a copy of it, because the job may run after this call
    // has given up and returned.
    auto set = [text = std::move(text)] {
        gtk_clipboard_set_text(board(), text.data(), static_cast<gint>(text.size()));
    };
    if (shared_->main_thread == std::this_thread::get_id()) {
        set();
        return {};
    }
    auto done = ask_main_loop<bool>(
        [set](std::shared_ptr<Pending<bool>> pending) {
            set();
            pending->give(true);
        },
        std::chrono::seconds(5));
    if (!done) return fail("the main loop did not take the clipboard text");
    return {};
}

std::optional<ClipboardPicture> SystemClipboard::read_picture() {
    if (shared_->main_thread == std::this_thread::get_id()) return std::nullopt;
    using Answer = std::optional<ClipboardPicture>;
    auto answer = ask_main_loop<Answer>(
        [](std::shared_ptr<Pending<Answer>> pending) {
            auto* held = new std::shared_ptr<Pending<Answer>>(std::move(pending));
            gtk_clipboard_request_image(
                board(),
                [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer p) {
                    std::unique_ptr<std::shared_ptr<Pending<Answer>>> mine(
                        static_cast<std::shared_ptr<Pending<Answer>>*>(p));
                    // The loop below copies bytes as R, G, B, so other sample sizes or colour
                    // spaces count as no picture.
                    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
                        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
                        return (*mine)->give(std::nullopt);
                    ClipboardPicture picture;
                    picture.width = gdk_pixbuf_get_width(pixbuf);
                    picture.height = gdk_pixbuf_get_height(pixbuf);
                    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
                    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
                    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
                    // Widened before multiplying: 30000 x 30000 x 4 is 3.6 billion, more than an
                    // int holds.
                    picture.rgba.reserve(static_cast<std::size_t>(picture.width) *
                                         static_cast<std::size_t>(picture.height) * 4);
                    for (int y = 0; y < picture.height; ++y) {
                        // Rows may be padded, so they are stepped by the stride: three RGB pixels
                        // take 9 bytes, but with a stride of 12 the second row starts at byte 12.
                        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                        for (int x = 0; x < picture.width; ++x) {
                            const guchar* px = row + x * channels;
                            picture.rgba.insert(picture.rgba.end(), {px[0], px[1], px[2]});
                            picture.rgba.push_back(channels == 4 ? px[3] : 255);
                        }
                    }
                    (*mine)->give(std::move(picture));
                },
                held);
        },
        std::chrono::seconds(2));
    if (!answer) return std::nullopt;
    // The outer optional is empty when the time ran out, the inner one when there was no usable
    // picture. The caller gets none for both.
    return std::move(*answer);
}

Status SystemClipboard::set_files(std::span<const std::filesystem::path> files) {
    auto lists = std::make_shared<FileLists>();
    lists->gnome = "copy";
    for (const auto& f : files) {
        std::string uri = file_uri(f);
        // Returns before the clipboard is touched, so one bad path leaves the old contents in
        // place.
        if (uri.empty()) return fail("a path that is no file URI: " + f.string());
        lists->uri_list += uri + "\r\n";
        lists->gnome += "\n" + uri;
    }
    auto set = [lists]() -> bool {
        static const GtkTargetEntry targets[] = {
            {const_cast<gchar*>("text/uri-list"), 0, kUriList},
            {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnome},
            {const_cast<gchar*>("UTF8_STRING"), 0, kText},
            {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
        };
        // GTK asks for the bytes later, when someone pastes, so the lists must outlive this call:
        // this reference keeps them until the clear callback deletes it as the contents are
        // replaced.
        auto* held = new std::shared_ptr<FileLists>(lists);
        return gtk_clipboard_set_with_data(
            board(), targets, G_N_ELEMENTS(targets),
            [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
                const FileLists& l = **static_cast<std::shared_ptr<FileLists>*>(p);
                // The text targets get the URI list too, so a paste into a text field gives the
                // URIs.
                const std::string& bytes = info == kGnome ? l.gnome : l.uri_list;
                gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                       reinterpret_cast<const guchar*>(bytes.data()),
                                       static_cast<gint>(bytes.size()));
            },
            [](GtkClipboard*, gpointer p) { delete static_cast<std::shared_ptr<FileLists>*>(p); },
            held);
    };
    bool ok = false;
    if (shared_->main_thread == std::this_thread::get_id()) {
        ok = set();
    } else {
        auto done = ask_main_loop<bool>(
            [set](std::shared_ptr<Pending<bool>> pending) { pending->give(set()); },
            std::chrono::seconds(5));
        // A timeout counts as a refusal, though the job may still set the files later.
        ok = done.value_or(false);
    }
    if (!ok) return fail("the clipboard refused the files");
    return {};
}

}  // namespace quenlo::platform
