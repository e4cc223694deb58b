/*
 * Loads FFmpeg's shared libraries at run time and publishes one table of their functions for the
 * whole process. load_ffmpeg fills the table under a lock, and ffmpeg() then reads it without one
 * through an atomic pointer. A failed load publishes nothing, so the next call starts afresh.
 */
#include "platform/media/ffmpeg.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include <atomic>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/system/dynlib.h"

namespace quenlo::media {

namespace {

// Each library after the ones it links, under the name of the major version built against.
constexpr const char* kLibraries[] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

std::mutex g_load_mu;
std::atomic<const Ffmpeg*> g_loaded = nullptr;  // set once, under g_load_mu

}  // namespace

Result<const Ffmpeg*> load_ffmpeg() {
    if (const Ffmpeg* f = g_loaded.load()) return f;
    std::lock_guard lock(g_load_mu);
    // Another thread may have finished loading while this one waited for the lock.
    if (const Ffmpeg* f = g_loaded.load()) return f;
    std::vector<platform::DynamicLibrary> libraries;
    for (const char* name : kLibraries) {
        ASSIGN_OR_RETURN(auto library, platform::DynamicLibrary::open(name));
        libraries.push_back(std::move(library));
    }
    auto f = std::make_unique<Ffmpeg>();
    // Searches the libraries in load order and gives the first match, so callers need not know
    // which one holds a function.
    const auto find = [&libraries](const char* name) -> void* {
        for (const auto& library : libraries)
            if (void* address = library.symbol(name)) return address;
        return nullptr;
    };
#define QUENLO_FFMPEG_FIND(name)                                \
    f->name = reinterpret_cast<decltype(&::name)>(find(#name)); \
    if (f->name == nullptr) return fail("FFmpeg's libraries lack " #name);
    QUENLO_FFMPEG_FUNCTIONS(QUENLO_FFMPEG_FIND)
#undef QUENLO_FFMPEG_FIND
    for (auto& library : libraries) library.keep_loaded();
    // Published only once every function is found, and never freed, so references from ffmpeg()
    // stay valid.
    g_loaded = f.release();
    return g_loaded.load();
}

const Ffmpeg& ffmpeg() {
    const Ffmpeg* f = g_loaded.load();
    if (f == nullptr) std::abort();  // only code that runs after a successful load calls this
    return *f;
}

}  // namespace quenlo::media
