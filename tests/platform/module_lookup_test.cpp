// Locating addresses: the loaded module from the loader's list, the section from the module's
// file. The expected values come from dladdr and readelf, not from the code under test.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/module_lookup.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_tree.h"

// The non-zero initial value puts this in .data, where the section test expects it.
int g_probe_data = 7;
// With no initial value it is zero-filled and goes to .bss, which takes up no room in the file.
int g_probe_zeroed;
// A constant at namespace scope is internal by default; extern gives it external linkage. As an
// array, its address is that of the characters themselves.
extern const char g_probe_constant[] = "a constant of the test program";

extern "C" __attribute__((noinline)) int ProbeFunction(int x) { return x * 3 + g_probe_data; }

namespace orb::platform {
namespace {

struct SectionRow {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// Name → (address, size) of every section readelf lists for the file.
std::map<std::string, SectionRow> ReadelfSections(const std::string& file, const test::TempTree& tree) {
    // -W keeps each section on one line, which the pattern below depends on.
    test::ToolResult r = test::RunTool({"/usr/bin/readelf", "-SW", file}, tree.root());
    std::map<std::string, SectionRow> out;
    // Captures name, address and size, and skips type and file offset: "[16] .text PROGBITS
    // 0000000000001080 001080 0001f2" gives .text, 0x1080 and 0x1f2.
    const std::regex row(R"(\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+))");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            out.emplace(m[1].str(), SectionRow{std::stoull(m[2].str(), nullptr, 16), std::stoull(m[3].str(), nullptr, 16)});
    }
    return out;
}

// Two paths to one library may differ by a link, so both sides are resolved before comparing. If
// realpath fails, the path is used as given, and free accepts the null pointer.
std::string Real(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : path;
    std::free(resolved);
    return out;
}

// ET_DYN covers shared libraries and position-independent programs. Only for these can the base
// from dladdr be taken as the load bias; a program linked at a fixed address has bias 0 but a
// non-zero base. A file that cannot be opened or is too short gives false.
bool IsPositionIndependent(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    Elf64_Ehdr eh{};
    const bool read = f && std::fread(&eh, sizeof eh, 1, f) == 1;
    if (f) std::fclose(f);
    return read && eh.e_type == ET_DYN;
}

TEST(ModuleLookup, NamesModuleSectionAndOffsetOfLoadedCodeAndData) {
    test::TempTree tree;
    struct Case {
        const char* name;
        const void* address;
        const char* section;
    } cases[] = {
        {"function of the program", reinterpret_cast<const void*>(&ProbeFunction), ".text"},
        {"initialised data", &g_probe_data, ".data"},
        {"zero-filled data", &g_probe_zeroed, ".bss"},
        {"constant data", g_probe_constant, ".rodata"},
        {"function of the C library", dlsym(RTLD_DEFAULT, "getpid"), ".text"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.address, nullptr) << c.name;
        Dl_info info{};
        ASSERT_NE(dladdr(c.address, &info), 0) << c.name;
        ASSERT_TRUE(IsPositionIndependent(info.dli_fname)) << c.name << ": the load base below is the bias";
        const std::map<std::string, SectionRow> sections = ReadelfSections(info.dli_fname, tree);
        ASSERT_TRUE(sections.count(c.section)) << c.name;
        const auto address = reinterpret_cast<std::uintptr_t>(c.address);
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);

        const CodeLocation where = LocateAddress(address);
        EXPECT_EQ(Real(where.module_path), Real(info.dli_fname)) << c.name;
        EXPECT_EQ(where.section, c.section) << c.name;
        // Subtracting the base gives the link-time address, and subtracting the section's address
        // gives the offset. With base 0x555555554000 and .text at 0x1080, address 0x555555555090
        // becomes 0x1090 and then 0x10.
        EXPECT_EQ(where.offset, address - base - sections.at(c.section).address) << c.name;
        // The offset is unsigned, so an address before its section would wrap to a huge value and
        // fail here.
        EXPECT_LT(where.offset, sections.at(c.section).size) << c.name;

        const std::optional<LoadedModule> module = FindModule(address);
        ASSERT_TRUE(module) << c.name;
        EXPECT_EQ(module->load_bias, base) << c.name;
        EXPECT_LE(module->start, address) << c.name;
        // The end is exclusive: it is the first address after the module.
        EXPECT_GT(module->end, address) << c.name;
    }
    // The program itself is named by its full path.
    EXPECT_EQ(LocateAddress(reinterpret_cast<std::uintptr_t>(&ProbeFunction)).module_path, ExePath());
}

TEST(ModuleLookup, AddressesOutsideEveryModuleGiveDashes) {
    // This page is mapped and readable but backed by no file, so being mapped is not enough to
    // belong to a module.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    const auto anonymous = reinterpret_cast<std::uintptr_t>(page);
    std::vector<char> heap(1 << 20);
    struct Case {
        const char* name;
        std::uintptr_t address;
    } cases[] = {
        {"anonymous mapping", anonymous},
        {"heap", reinterpret_cast<std::uintptr_t>(heap.data())},
        {"null page", 16},
    };
    for (const Case& c : cases) {
        const CodeLocation where = LocateAddress(c.address);
        EXPECT_EQ(where.module_path, "-") << c.name;
        EXPECT_EQ(where.section, "-") << c.name;
        EXPECT_EQ(where.offset, 0u) << c.name;
        EXPECT_FALSE(FindModule(c.address)) << c.name;
    }
    munmap(page, 4096);
    // Only the address as a number is used after munmap; a lookup that read from it would crash
    // here.
    EXPECT_EQ(LocateAddress(anonymous).module_path, "-") << "unmapped again";
}

TEST(ModuleLookup, ListsTheProgramFirstAndTheCLibrary) {
    const std::vector<LoadedModule> modules = LoadedModules();
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front().path, ExePath());
    Dl_info libc{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "getpid"), &libc), 0);
    bool found = false;
    for (const LoadedModule& m : modules) {
        EXPECT_LT(m.start, m.end) << m.path;
        // Segments are mapped in whole pages, so a start off a 4096 boundary would not be the
        // start of a mapping.
        EXPECT_EQ(m.start % 4096, 0u) << m.path;
        if (Real(m.path) == Real(libc.dli_fname)) found = true;
    }
    EXPECT_TRUE(found);
}

// A 64-bit ELF file of section headers only, written here byte by byte.
struct FakeSection {
    const char* name;
    std::uint32_t type;
    std::uint64_t flags;
    // A link-time address. FindSection gets addresses of the same kind, so no load bias enters
    // these tests.
    std::uint64_t address;
    // Stands in the header only; no section contents are written to the file.
    std::uint64_t size;
};

// The file is the ELF header, the name table, then the section table. For a single .text the names
// take 1 + 6 + 10 = 17 bytes, so the table starts at 64 + 17 = 81. It is not padded, and a reader
// cannot count on its alignment.
std::string MakeElf(const std::vector<FakeSection>& sections, bool extended_numbering = false) {
    // Offset 0 must be the empty name, because the null entry's name field is 0. The first real
    // name therefore starts at 1.
    std::string names(1, '\0');
    std::vector<std::uint32_t> name_at;
    for (const FakeSection& s : sections) {
        name_at.push_back(static_cast<std::uint32_t>(names.size()));
        names += s.name;
        names += '\0';
    }
    const std::uint32_t names_name = static_cast<std::uint32_t>(names.size());
    names += ".shstrtab";
    names += '\0';

    const std::size_t count = sections.size() + 2;  // the null entry, the sections, the name table
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shoff = sizeof(Elf64_Ehdr) + names.size();
    // ELF's extended numbering is meant for files with too many sections for these 16-bit fields:
    // the count is 0, the name index is SHN_XINDEX, and the true values stand in entry 0 as
    // sh_size and sh_link. Here it is used with few sections, to reach that path with a small
    // file.
    eh.e_shnum = extended_numbering ? 0 : static_cast<Elf64_Half>(count);
    eh.e_shstrndx = extended_numbering ? SHN_XINDEX : static_cast<Elf64_Half>(count - 1);

    // The entries start zeroed, so entry 0 is the null entry ELF requires unless extended
    // numbering fills it.
    std::vector<Elf64_Shdr> table(count);
    if (extended_numbering) {
        table[0].sh_size = count;
        table[0].sh_link = static_cast<Elf64_Word>(count - 1);
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Shifted by one, because entry 0 is not a real section.
        Elf64_Shdr& sh = table[i + 1];
        sh.sh_name = name_at[i];
        sh.sh_type = sections[i].type;
        sh.sh_flags = sections[i].flags;
        sh.sh_addr = sections[i].address;
        sh.sh_size = sections[i].size;
    }
    Elf64_Shdr& strtab = table[count - 1];
    strtab.sh_name = names_name;
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = sizeof(Elf64_Ehdr);
    strtab.sh_size = names.size();

    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out += names;
    out.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(Elf64_Shdr));
    return out;
}

TEST(ModuleLookup, SectionIsTheFirstLoadedOneHoldingTheAddress) {
    test::TempTree tree;
    // .tbss shares address 0x2000 with .data and comes first, yet 0x2008 must give .data. .first
    // and .second overlap from 0x3010 to 0x301F, where the earlier entry wins. .empty has size 0
    // and so holds no address, not even its own.
    const std::vector<FakeSection> sections = {
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, 0x100},
        {".comment", SHT_PROGBITS, 0, 0, 0x50},                      // not loaded: never matches
        {".tbss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 0x2000, 0x10},  // no address space
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x2000, 0x40},
        {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x2040, 0x20},
        {".empty", SHT_PROGBITS, SHF_ALLOC, 0x2800, 0},
        {".first", SHT_PROGBITS, SHF_ALLOC, 0x3000, 0x20},
        {".second", SHT_PROGBITS, SHF_ALLOC, 0x3010, 0x20},
        {".a_rather_long_section_name", SHT_PROGBITS, SHF_ALLOC, 0x4000, 0x10},
    };
    // Ends are exclusive: .text covers 0x1000 to 0x10FF, and 0x1100 is in none. 0x3025 lies past
    // .first, which ends at 0x3020, so it is 0x15 into .second. 0x10 would fall in .comment if
    // sections that are not loaded counted.
    struct Case {
        std::uint64_t address;
        const char* section;  // nullptr: none
        std::uint64_t offset;
    } cases[] = {
        {0x1000, ".text", 0},    {0x10FF, ".text", 0xFF}, {0x1100, nullptr, 0},    {0x10, nullptr, 0},
        {0x0, nullptr, 0},       {0x2008, ".data", 8},    {0x203F, ".data", 0x3F}, {0x2050, ".bss", 0x10},
        {0x2060, nullptr, 0},    {0x2800, nullptr, 0},    {0x3018, ".first", 0x18}, {0x3025, ".second", 0x15},
        {0x400F, ".a_rather_long_section_name", 0xF},
    };
    // Both ways of storing the section count must give the same answers.
    for (bool extended : {false, true}) {
        const std::string path = tree.Path(extended ? "extended.so" : "plain.so");
        tree.Write(extended ? "extended.so" : "plain.so", MakeElf(sections, extended));
        for (const Case& c : cases) {
            const std::optional<SectionHit> hit = FindSection(path, c.address);
            if (!c.section) {
                // The name is read only when there is a hit, since the message must not
                // dereference an empty optional.
                EXPECT_FALSE(hit) << std::hex << c.address << " " << (hit ? hit->name : "");
                continue;
            }
            ASSERT_TRUE(hit) << std::hex << c.address;
            EXPECT_EQ(hit->name, c.section) << std::hex << c.address;
            EXPECT_EQ(hit->offset, c.offset) << std::hex << c.address;
        }
    }
}

TEST(ModuleLookup, FilesThatAreNotReadable64BitElfHaveNoSections) {
    test::TempTree tree;
    std::string elf = MakeElf({{".text", SHT_PROGBITS, SHF_ALLOC, 0x1000, 0x100}});
    std::string thirty_two = elf;
    thirty_two[EI_CLASS] = ELFCLASS32;
    // The header still announces three entries, so the table now runs past the end of the file.
    std::string cut = elf.substr(0, elf.size() - sizeof(Elf64_Shdr));  // the name table's entry is gone
    std::string wild_names = elf;  // the name-table index points past the table
    // The table has only three entries, so 200 would read far outside it if it were not checked.
    reinterpret_cast<Elf64_Ehdr*>(wild_names.data())->e_shstrndx = 200;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text file", "just some text, long enough to fill an ELF header and more bytes than that"},
        {"empty", ""},
        {"32-bit class", thirty_two},
        {"truncated section table", cut},
        {"name table index out of range", wild_names},
    };
    for (const Case& c : cases) {
        tree.Write(c.name, c.bytes);
        EXPECT_FALSE(FindSection(tree.Path(c.name), 0x1000)) << c.name;
    }
    EXPECT_FALSE(FindSection(tree.Path("missing"), 0x1000));
    tree.Write("good", elf);
    EXPECT_TRUE(FindSection(tree.Path("good"), 0x1000)) << "the fixture itself is readable";
}

}  // namespace
}  // namespace orb::platform
