// Which loaded module (the executable or a shared library) holds an address, and which section of
// that module's file the address falls in: the facts a crash report names about the faulting code.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orb::platform {

struct LoadedModule {
    std::string path;              // the file; the executable's own path for the main program
    std::uintptr_t load_bias = 0;  // added to the file's virtual addresses to give loaded ones
    std::uintptr_t start = 0;      // lowest loaded address, page-aligned down
    std::uintptr_t end = 0;        // end of the highest loaded segment, page-aligned up
};

// Every module the dynamic loader has mapped, in its order (the executable first). Modules
// without a loaded segment are left out.
std::vector<LoadedModule> LoadedModules();
// The module one of whose loaded segments contains the address; nullopt when none does (the
// gaps between a module's segments belong to no module).
std::optional<LoadedModule> FindModule(std::uintptr_t address);

struct SectionHit {
    std::string name;          // as stored in the file's section-name table
    std::uint64_t offset = 0;  // of the address from the section's start
};
// The first section of a 64-bit ELF file, in section-table order, that occupies memory in the
// loaded image and whose range [address, address + size) contains the virtual address. Sections
// that are not loaded and thread-local zero-filled sections (which take no address space of
// their own) never match. nullopt when none matches or the file cannot be read as such a file.
std::optional<SectionHit> FindSection(const std::string& elf_path, std::uint64_t virtual_address);

struct CodeLocation {
    std::string module_path = "-";
    std::string section = "-";
    std::uint64_t offset = 0;  // from the section's start
};
// The module and section holding the address: "-", "-" and 0 when no module does; the module
// with "-" and 0 when none of its sections does (or its file cannot be read).
CodeLocation LocateAddress(std::uintptr_t address);

}  // namespace orb::platform
