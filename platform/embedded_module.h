// Shared objects carried inside the installer's own executable and loaded only when a process
// needs them (the window toolkit and the web engine stay out of a process that shows no window).
// The bytes come from the executable itself, never from a path or a variable, so nothing outside
// the file that runs decides what code a root process maps.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orb::platform {

// A loaded module; stays loaded for the life of the process.
struct EmbeddedModule {
    void* handle = nullptr;
    // The address of an exported symbol; null when the module has none of that name.
    void* Symbol(const char* name) const;
};

// Copies the image into a sealed anonymous memory file named after the module and maps it with
// the dynamic loader (its own dependencies come from the system's library folders). Symbols it
// exports become visible to modules loaded after it. On failure: a null handle and the reason
// (the system's or the loader's message) in *error.
EmbeddedModule LoadEmbeddedModule(std::string_view name, const unsigned char* image, std::size_t size,
                                  std::string* error);

}  // namespace orb::platform
