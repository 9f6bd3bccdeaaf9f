/*
 * Maps an address in this process to the loaded module that holds it, and to a section and offset
 * in that module's file. CollectModule turns the loader's PT_LOAD headers into address ranges,
 * which FindModule searches; FindSection reads the section table from the file on disk.
 * LocateAddress joins the two, subtracting the load bias to turn a loaded address into one of the
 * file's virtual addresses. Nothing is cached, so a lookup walks the loader's list and the file
 * anew.
 */
#include "platform/module_lookup.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "platform/files.h"
#include "platform/folders.h"

namespace orb::platform {
namespace {

constexpr std::uintptr_t kPage = 4096;
// Bounds on what a section table may make us read: no real module comes near them.
constexpr std::uint64_t kMaxSections = 65536;
constexpr std::uint64_t kMaxNameTable = 16u << 20;

struct Segment {
    std::uintptr_t start;
    std::uintptr_t end;
};

// The exact segment ranges stay beside the module because its page-rounded start and end also
// cover the gaps, which must not match.
struct ModuleEntry {
    LoadedModule module;
    std::vector<Segment> segments;
};

// Callback for dl_iterate_phdr, which stops at the first nonzero return; returning 0 for a skipped
// object too keeps the walk going.
int CollectModule(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::vector<ModuleEntry>*>(data);
    ModuleEntry entry;
    entry.module.load_bias = info->dlpi_addr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        entry.segments.push_back({start, start + ph.p_memsz});
    }
    if (entry.segments.empty()) return 0;
    std::uintptr_t low = entry.segments.front().start, high = entry.segments.front().end;
    for (const Segment& s : entry.segments) {
        if (s.start < low) low = s.start;
        if (s.end > high) high = s.end;
    }
    // Rounds outwards to whole pages: a low of 0x1234 becomes 0x1000, and a high of 0x5001 becomes
    // 0x6000, while 0x5000 stays as it is.
    entry.module.start = low & ~(kPage - 1);
    entry.module.end = (high + kPage - 1) & ~(kPage - 1);
    // The main program is listed without a name.
    const bool main_program = out->empty() && (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0');
    entry.module.path = main_program ? ExePath() : std::string(info->dlpi_name ? info->dlpi_name : "");
    // A nameless object that comes after the first kept entry ends here, since there would be no
    // file to read sections from.
    if (entry.module.path.empty()) return 0;
    out->push_back(std::move(entry));
    return 0;
}

std::vector<ModuleEntry> Modules() {
    std::vector<ModuleEntry> modules;
    dl_iterate_phdr(CollectModule, &modules);
    return modules;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool ReadHeader(int fd, std::uint64_t offset, Elf64_Shdr& sh) { return ReadAt(fd, &sh, sizeof sh, offset); }

}  // namespace

std::vector<LoadedModule> LoadedModules() {
    std::vector<LoadedModule> out;
    for (ModuleEntry& e : Modules()) out.push_back(std::move(e.module));
    return out;
}

std::optional<LoadedModule> FindModule(std::uintptr_t address) {
    for (ModuleEntry& e : Modules()) {
        for (const Segment& s : e.segments) {
            // Moving out of the entry is fine because the list is a temporary of this call.
            if (address >= s.start && address < s.end) return std::move(e.module);
        }
    }
    return std::nullopt;
}

std::optional<SectionHit> FindSection(const std::string& elf_path, std::uint64_t virtual_address) {
    Fd file(::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    Elf64_Ehdr eh;
    if (!ReadAt(file.get(), &eh, sizeof eh, 0)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }
    // Large tables keep their real count and name-table index in the first entry.
    std::uint64_t count = eh.e_shnum;
    std::uint64_t names_index = eh.e_shstrndx;
    // For example, 65300 sections do not fit e_shnum, so it holds 0 and the first entry's sh_size
    // holds 65300.
    if (count == 0 || names_index == SHN_XINDEX) {
        Elf64_Shdr first;
        if (!ReadHeader(file.get(), eh.e_shoff, first)) return std::nullopt;
        if (count == 0) count = first.sh_size;
        if (names_index == SHN_XINDEX) names_index = first.sh_link;
    }
    if (count == 0 || count > kMaxSections || names_index >= count) return std::nullopt;

    Elf64_Shdr names_header;
    if (!ReadHeader(file.get(), eh.e_shoff + names_index * sizeof(Elf64_Shdr), names_header)) return std::nullopt;
    // A file without a name table has index 0, whose entry is not a string table, so it gives no
    // hit at all.
    if (names_header.sh_type != SHT_STRTAB || names_header.sh_size > kMaxNameTable) return std::nullopt;
    std::string names(names_header.sh_size, '\0');
    if (!names.empty() && !ReadAt(file.get(), names.data(), names.size(), names_header.sh_offset)) return std::nullopt;

    // Entry 0 is reserved and describes no section.
    for (std::uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr sh;
        if (!ReadHeader(file.get(), eh.e_shoff + i * sizeof(Elf64_Shdr), sh)) return std::nullopt;
        if (sh.sh_type == SHT_NULL || (sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_size == 0) continue;
        if ((sh.sh_flags & SHF_TLS) != 0 && sh.sh_type == SHT_NOBITS) continue;
        // The lower bound is tested first so that the subtraction cannot wrap, and comparing the
        // difference avoids overflow in sh_addr + sh_size. With address 0x1000 and size 0x200,
        // 0x11ff matches and 0x1200 does not.
        if (virtual_address < sh.sh_addr || virtual_address - sh.sh_addr >= sh.sh_size) continue;
        SectionHit hit;
        if (sh.sh_name < names.size()) {
            const char* begin = names.data() + sh.sh_name;
            // The length is bounded by the rest of the table, as the last name may lack its
            // terminator.
            hit.name.assign(begin, strnlen(begin, names.size() - sh.sh_name));
        }
        hit.offset = virtual_address - sh.sh_addr;
        return hit;
    }
    return std::nullopt;
}

CodeLocation LocateAddress(std::uintptr_t address) {
    CodeLocation where;
    std::optional<LoadedModule> module = FindModule(address);
    if (!module) return where;
    where.module_path = module->path;
    if (std::optional<SectionHit> hit = FindSection(module->path, address - module->load_bias)) {
        where.section = hit->name.empty() ? "-" : hit->name;
        where.offset = hit->name.empty() ? 0 : hit->offset;
    }
    return where;
}

}  // namespace orb::platform
