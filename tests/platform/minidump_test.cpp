// The minidump writer, read back field by field at the offsets of the published layout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/minidump.h"
#include "tests/support/temp_tree.h"

// The module check needs an address that surely lies in this program's own code; this function
// supplies it.
extern "C" __attribute__((noinline)) int MinidumpProbe(int x) { return x + 1; }

namespace orb::platform {
namespace {

namespace fs = std::filesystem;

// Little-endian reads of a dump; out-of-range reads fail the test and give 0.
struct Reader {
    // Only a reference is kept, so the dump string must outlive the reader.
    const std::string& bytes;
    template <typename T>
    T At(std::uint64_t offset) const {
        T value{};
        // Callers pass 32-bit offsets, so this 64-bit sum cannot wrap even if a damaged field
        // holds 0xFFFFFFFF.
        if (offset + sizeof(T) > bytes.size()) {
            ADD_FAILURE() << "read past the end at " << offset;
            return value;
        }
        // Copied rather than read through a cast pointer, because an offset in the dump need not
        // be aligned for T.
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    // A length-prefixed UTF-16 text, ASCII only.
    std::string Text(std::uint32_t rva) const {
        // The prefix counts bytes without the terminator: "abc" stores 6, the loop reads three
        // units from rva + 4, and the zero unit is at rva + 10.
        const auto length = At<std::uint32_t>(rva);
        std::string out;
        for (std::uint32_t i = 0; i < length / 2; ++i) out += static_cast<char>(At<std::uint16_t>(rva + 4 + i * 2));
        EXPECT_EQ(At<std::uint16_t>(rva + 4 + length), 0) << "terminated";
        return out;
    }
    // Directory entry of the stream type: (size, rva); size 0 when absent.
    std::pair<std::uint32_t, std::uint32_t> Stream(std::uint32_t type) const {
        // The header holds the stream count at 8 and the directory's offset at 12. Directory
        // entries take 12 bytes each: type, size, rva.
        const auto count = At<std::uint32_t>(8);
        const auto directory = At<std::uint32_t>(12);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t at = directory + i * 12;
            if (At<std::uint32_t>(at) == type) return {At<std::uint32_t>(at + 4), At<std::uint32_t>(at + 8)};
        }
        // Check the size before using the rva: with rva 0 the file header would be read as if it
        // were the stream.
        return {0, 0};
    }
};

// The fault points at the context beside it, so a copy would still refer to the original. Fill the
// object in place and keep it there.
struct Captured {
    ucontext_t context;
    FaultInfo fault;
};

// The registers of this very call, as a fault on this thread would hand them over.
__attribute__((noinline)) void Capture(Captured& c) {
    // A failed ASSERT leaves only this function, which must return void for it; the calling test
    // goes on.
    ASSERT_EQ(getcontext(&c.context), 0);
    // getcontext leaves the segment word out; the kernel fills it for a signal (cs, gs, fs, ss).
    c.context.uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>(0x002B000000000033LL);
    c.fault.signal = SIGSEGV;
    c.fault.code = SEGV_ACCERR;
    c.fault.fault_address = 0x1234;
    // getcontext records the place it returns to, so this is an address inside Capture, in code
    // that stays mapped and can be compared later.
    c.fault.instruction = static_cast<std::uintptr_t>(c.context.uc_mcontext.gregs[REG_RIP]);
    c.fault.thread_id = static_cast<int>(syscall(SYS_gettid));
    c.fault.context = &c.context;
}

// Capture runs in a nested call, so its stack pointer lies below this frame and the dumped stack,
// reaching upwards, must take in the marker. The marker is volatile so that its values really are
// stored in memory. From the header on, the checks follow the dump's own offsets: directory,
// stream, then the names, registers and memory that a stream refers to.
TEST(Minidump, HoldsTheFaultingThreadItsRegistersStackModulesAndSystem) {
    // A pattern on this frame's stack that the dump's stack memory must hold.
    volatile std::uint64_t marker[4] = {0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL, 0x0123456789ABCDEFULL, 42};
    static Captured c;
    Capture(c);
    const std::string dump = BuildMinidump(c.fault);
    ASSERT_GT(dump.size(), 32u);
    Reader r{dump};
    EXPECT_EQ(r.At<std::uint32_t>(0), 0x504D444Du) << "MDMP";
    // Only the low half is the format's version; the high half is left to the writer and is masked
    // off.
    EXPECT_EQ(r.At<std::uint32_t>(4) & 0xFFFF, 0xA793u);
    // The six are looked up by type below: 6 exception, 3 threads, 5 memory, 4 modules, 7 system
    // and 15 process information.
    EXPECT_EQ(r.At<std::uint32_t>(8), 6u) << "streams";
    EXPECT_NE(r.At<std::uint32_t>(20), 0u) << "time stamp";
    const gregset_t& g = c.context.uc_mcontext.gregs;

    // The exception: code, address, parameters, the registers.
    const auto [exception_size, exception] = r.Stream(6);
    // 168 bytes are 8 for the thread id and padding, 152 for the exception record with room for 15
    // parameters, and 8 for the size and rva of the registers, at 160 and 164.
    ASSERT_EQ(exception_size, 168u);
    EXPECT_EQ(r.At<std::uint32_t>(exception + 0), static_cast<std::uint32_t>(c.fault.thread_id));
    EXPECT_EQ(r.At<std::uint32_t>(exception + 8), static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(r.At<std::uint64_t>(exception + 24), c.fault.instruction);
    // The two parameters are the signal's code and the address that was touched. The latter
    // differs from the address at 24, which is the instruction's.
    EXPECT_EQ(r.At<std::uint32_t>(exception + 32), 2u);
    EXPECT_EQ(r.At<std::uint64_t>(exception + 40), static_cast<std::uint64_t>(SEGV_ACCERR));
    EXPECT_EQ(r.At<std::uint64_t>(exception + 48), 0x1234u);
    const auto context_size = r.At<std::uint32_t>(exception + 160);
    const auto context = r.At<std::uint32_t>(exception + 164);
    ASSERT_EQ(context_size, 1232u);
    // The register block contains an FXSAVE area, which needs 16-byte alignment.
    EXPECT_EQ(context % 16, 0u);
    EXPECT_EQ(r.At<std::uint32_t>(context + 0x30), 0x0010000Fu) << "amd64: control, integer, segments, float";
    // The dump and gregs order the registers differently, so each one is paired by hand: gregs
    // starts with r8, the dump's integer registers with rax.
    struct Reg {
        const char* name;
        std::uint32_t offset;
        int greg;
    } regs[] = {{"rax", 0x78, REG_RAX}, {"rcx", 0x80, REG_RCX}, {"rdx", 0x88, REG_RDX}, {"rbx", 0x90, REG_RBX},
                {"rsp", 0x98, REG_RSP}, {"rbp", 0xA0, REG_RBP}, {"rsi", 0xA8, REG_RSI}, {"rdi", 0xB0, REG_RDI},
                {"r8", 0xB8, REG_R8},   {"r9", 0xC0, REG_R9},   {"r10", 0xC8, REG_R10}, {"r11", 0xD0, REG_R11},
                {"r12", 0xD8, REG_R12}, {"r13", 0xE0, REG_R13}, {"r14", 0xE8, REG_R14}, {"r15", 0xF0, REG_R15},
                {"rip", 0xF8, REG_RIP}};
    for (const Reg& reg : regs)
        EXPECT_EQ(r.At<std::uint64_t>(context + reg.offset), static_cast<std::uint64_t>(g[reg.greg])) << reg.name;
    // Capture stored 0x002B000000000033: the lowest 16 bits are cs, 0x33, and the highest are ss,
    // 0x2B.
    EXPECT_EQ(r.At<std::uint16_t>(context + 0x38), 0x33) << "user code segment";
    EXPECT_EQ(r.At<std::uint16_t>(context + 0x42), 0x2B) << "user stack segment";
    EXPECT_EQ(std::memcmp(dump.data() + context + 0x100, c.context.uc_mcontext.fpregs, 512), 0) << "FXSAVE area";
    // The block holds mxcsr twice, here and inside the FXSAVE area compared above, and both must
    // agree.
    EXPECT_EQ(r.At<std::uint32_t>(context + 0x34), c.context.uc_mcontext.fpregs->mxcsr);

    // The thread list: this thread, the same registers, its stack from below the stack pointer.
    const auto [threads_size, threads] = r.Stream(3);
    // A 4-byte count and one 48-byte entry, since only the faulting thread is listed.
    ASSERT_EQ(threads_size, 4u + 48u);
    ASSERT_EQ(r.At<std::uint32_t>(threads), 1u);
    const std::uint32_t thread = threads + 4;
    EXPECT_EQ(r.At<std::uint32_t>(thread), static_cast<std::uint32_t>(c.fault.thread_id));
    EXPECT_EQ(r.At<std::uint32_t>(thread + 40), 1232u);
    // The thread refers to the same register block as the exception; it is stored once.
    EXPECT_EQ(r.At<std::uint32_t>(thread + 44), context);
    const auto stack_start = r.At<std::uint64_t>(thread + 24);
    const auto stack_size = r.At<std::uint32_t>(thread + 32);
    const auto stack_rva = r.At<std::uint32_t>(thread + 36);
    const auto rsp = static_cast<std::uint64_t>(g[REG_RSP]);
    EXPECT_LE(stack_start, rsp);
    // The x86-64 System V ABI lets a function use 128 bytes below its stack pointer, so the dump
    // may start that much lower, but no further.
    EXPECT_GE(stack_start, rsp - 128);
    const auto marker_at = reinterpret_cast<std::uint64_t>(&marker[0]);
    // These bounds must hold before the memcmp: the subtraction there is unsigned, and a marker
    // below the dumped range would turn into a huge offset.
    ASSERT_GT(marker_at, stack_start);
    ASSERT_LT(marker_at + sizeof marker, stack_start + stack_size) << "the caller's frame is dumped";
    ASSERT_LE(stack_rva + stack_size, dump.size());
    EXPECT_EQ(std::memcmp(dump.data() + stack_rva + (marker_at - stack_start), const_cast<std::uint64_t*>(marker),
                          sizeof marker),
              0);

    // The memory list: the stack, then the code around the instruction.
    const auto [memory_size, memory] = r.Stream(5);
    ASSERT_EQ(r.At<std::uint32_t>(memory), 2u);
    ASSERT_EQ(memory_size, 4u + 2 * 16u);
    EXPECT_EQ(r.At<std::uint64_t>(memory + 4), stack_start);
    EXPECT_EQ(r.At<std::uint32_t>(memory + 12), stack_size);
    // The list reuses the thread's copy of the stack, so the bytes are not stored a second time.
    EXPECT_EQ(r.At<std::uint32_t>(memory + 16), stack_rva);
    const auto code_start = r.At<std::uint64_t>(memory + 20);
    const auto code_size = r.At<std::uint32_t>(memory + 28);
    const auto code_rva = r.At<std::uint32_t>(memory + 32);
    ASSERT_LE(code_start, c.fault.instruction);
    ASSERT_GT(code_start + code_size, c.fault.instruction);
    // Code does not change while the program runs, so the whole range can be compared with live
    // memory, unlike the stack.
    EXPECT_EQ(std::memcmp(dump.data() + code_rva, reinterpret_cast<const void*>(code_start), code_size), 0);

    // The modules: this program, by its path, holding its code.
    const auto [modules_size, modules] = r.Stream(4);
    const auto module_count = r.At<std::uint32_t>(modules);
    ASSERT_GE(module_count, 2u);
    // The count takes 4 bytes and each module 108, with the rva of its name at 20.
    ASSERT_EQ(modules_size, 4u + module_count * 108u);
    const auto probe = reinterpret_cast<std::uint64_t>(&MinidumpProbe);
    bool program = false, libc = false;
    for (std::uint32_t i = 0; i < module_count; ++i) {
        const std::uint32_t at = modules + 4 + i * 108;
        const auto base = r.At<std::uint64_t>(at);
        const auto size = r.At<std::uint32_t>(at + 8);
        const std::string name = r.Text(r.At<std::uint32_t>(at + 20));
        EXPECT_GT(size, 0u) << name;
        if (name == ExePath()) {
            program = true;
            EXPECT_TRUE(probe >= base && probe < base + size);
            EXPECT_EQ(i, 0u) << "the program comes first";
        }
        if (name.find("libc.so") != std::string::npos) libc = true;
    }
    EXPECT_TRUE(program);
    EXPECT_TRUE(libc);

    // The system: x86_64 on Linux, the kernel's numbers and description.
    const auto [system_size, system] = r.Stream(7);
    ASSERT_EQ(system_size, 56u);
    EXPECT_EQ(r.At<std::uint16_t>(system), 9);
    EXPECT_GE(r.At<std::uint8_t>(system + 6), 1);
    EXPECT_EQ(r.At<std::uint32_t>(system + 20), 0x8201u);
    EXPECT_GT(r.At<std::uint32_t>(system + 8), 2u) << "kernel major number";
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.Text(r.At<std::uint32_t>(system + 24)).rfind("Linux ", 0), 0u);

    const auto [misc_size, misc] = r.Stream(15);
    ASSERT_EQ(misc_size, 24u);
    EXPECT_EQ(r.At<std::uint32_t>(misc), 24u);
    // Bit 0 of the flags says that the process id read next is valid.
    EXPECT_EQ(r.At<std::uint32_t>(misc + 4) & 1, 1u);
    EXPECT_EQ(r.At<std::uint32_t>(misc + 8), static_cast<std::uint32_t>(getpid()));
}

TEST(Minidump, NoContextGivesNoDump) {
    test::TempTree tree;
    // The context is left at its default. Without registers the builder returns an empty string,
    // and the file function must fail without leaving an empty file.
    FaultInfo fault;
    fault.signal = SIGSEGV;
    EXPECT_TRUE(BuildMinidump(fault).empty());
    EXPECT_FALSE(WriteMinidumpFile(tree.Path("x.dmp"), fault));
    EXPECT_FALSE(fs::exists(tree.Path("x.dmp")));
}

TEST(Minidump, FileIsWrittenAnewOwnerOnlyAndNeverThroughALink) {
    test::TempTree tree;
    static Captured c;
    Capture(c);
    tree.Write("victim", "must stay");
    struct Case {
        const char* name;
        void (*prepare)(const test::TempTree&);
        bool written;
    } cases[] = {
        {"no old file", [](const test::TempTree&) {}, true},
        {"old dump", [](const test::TempTree& t) { t.Write("bin/app.dmp", std::string(1 << 20, 'x')); }, true},
        {"planted link", [](const test::TempTree& t) { fs::create_symlink(t.Path("victim"), t.Path("bin/app.dmp")); },
         true},
        {"missing folder", [](const test::TempTree& t) { fs::remove_all(t.Path("bin")); }, false},
    };
    for (const Case& k : cases) {
        // Each case starts from an empty folder; otherwise the dump written by one case would be
        // the old file of the next.
        fs::remove_all(tree.Path("bin"));
        fs::create_directories(tree.Path("bin"));
        k.prepare(tree);
        const std::string path = tree.Path("bin/app.dmp");
        EXPECT_EQ(WriteMinidumpFile(path, c.fault), k.written) << k.name;
        EXPECT_EQ(tree.Read("victim"), "must stay") << k.name;
        if (!k.written) continue;
        // symlink_status does not follow links; a plain status would also accept a link to a
        // regular file.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << k.name;
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mode must be exact even where an old dump stood, whose own mode must not carry over.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << k.name;
        const std::string bytes = tree.Read("bin/app.dmp");
        EXPECT_EQ(bytes.substr(0, 4), "MDMP") << k.name;
        // The old dump is 1 MiB of filler, so writing over its beginning without shortening it
        // would leave the size at 1 MiB.
        EXPECT_LT(bytes.size(), std::size_t{1} << 20) << k.name << ": nothing of the old file is left";
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(tree.Path("bin"))) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << k.name << ": no temporary file is left behind";
    }
}

}  // namespace
}  // namespace orb::platform
