// Shared libraries loaded at run time.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace quenlo::platform {

// A loaded shared library; unloaded when dropped unless `keep_loaded` was called.
class DynamicLibrary {
  public:
    // Resolves every symbol at once. The error is the loader's message, without context.
    static Result<DynamicLibrary> open(const std::filesystem::path& path);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&&) = delete;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    // The library stays loaded for the rest of the process.
    void keep_loaded() { handle_ = nullptr; }

  private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace quenlo::platform
