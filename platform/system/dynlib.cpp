/*
 * Wraps the system's loader so that one object owns each library handle.
 */
#include "platform/system/dynlib.h"

#include <dlfcn.h>

#include <string>
#include <utility>

namespace quenlo::platform {

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once into a variable, because dlerror clears its message when called.
        const char* why = ::dlerror();
        std::string text = why ? why : "cannot load the library";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return fail(std::move(text));
    }
    return DynamicLibrary(handle);
}

// The source is left with null, so its destructor does not unload the library a second time.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace quenlo::platform
