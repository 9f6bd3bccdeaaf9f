#include "platform/embedded_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orb::platform {
namespace {

#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;  // kernels that tell executable memory files apart
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

int NewMemoryFile(const std::string& name) {
    // Asked executable first; a kernel that does not know the flag refuses it.
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (fd < 0 && errno == EINVAL) fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void* EmbeddedModule::Symbol(const char* name) const { return handle ? dlsym(handle, name) : nullptr; }

EmbeddedModule LoadEmbeddedModule(std::string_view name, const unsigned char* image, std::size_t size,
                                  std::string* error) {
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return EmbeddedModule{};
    };
    if (!image || size == 0) return fail("the module is not part of this build");
    const std::string file_name(name);
    const int fd = NewMemoryFile(file_name);
    if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
    // Sealed before the loader maps it: nothing can change the code once it is checked in.
    if (!WriteAll(fd, image, size) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int saved = errno;
        close(fd);
        return fail(std::string("cannot write the module: ") + std::strerror(saved));
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    const char* why = handle ? nullptr : dlerror();
    close(fd);  // the loader's mappings keep the memory file
    if (!handle) return fail(why ? why : "dlopen failed");
    return EmbeddedModule{handle};
}

}  // namespace orb::platform
