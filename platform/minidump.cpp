/*
 * Builds a minidump of the calling process in one growing buffer and writes it to a file. The
 * header and a stream directory are reserved first; each stream is then laid out behind them and
 * entered in the directory. Records refer to each other by offset, so whatever a record points at,
 * such as the register context or the copied memory, is generally appended before the record is
 * filled in. Memory, mappings and modules are read from the running process, so the fault has to
 * be one of its own.
 */
#include "platform/minidump.h"

#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cpuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/files.h"
#include "platform/module_lookup.h"
#include "platform/sysinfo.h"

#if !defined(__x86_64__)
#error "the minidump writer knows the x86_64 context record only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "minidump fields are little-endian");

namespace orb::platform {
namespace {

using namespace mdmp;

// Stack bytes kept below the stack pointer (the red zone a leaf function may use).
constexpr std::uint64_t kRedZone = 128;
// Code bytes kept on each side of the faulting instruction.
constexpr std::uint64_t kCodeWindow = 128;

// The dump under construction: fields are written at offsets ("RVA"s) of the growing buffer.
class Blob {
public:
    // Rounds the end of the buffer up to the alignment, then adds zeroed space: at 33 bytes with
    // alignment 4 the block starts at 36. Fields that nobody writes therefore read as zero, which
    // the record writers below rely on. The result is an offset, not a pointer, because later
    // growth may move the buffer.
    std::uint32_t Reserve(std::size_t size, std::size_t align = 4) {
        bytes_.resize((bytes_.size() + align - 1) / align * align);
        const auto rva = static_cast<std::uint32_t>(bytes_.size());
        bytes_.resize(bytes_.size() + size);
        return rva;
    }
    std::uint32_t Append(const void* data, std::size_t size, std::size_t align = 4) {
        const std::uint32_t rva = Reserve(size, align);
        if (size) std::memcpy(bytes_.data() + rva, data, size);
        return rva;
    }
    // The range must have been reserved already. Copying by memcpy allows 64-bit fields at offsets
    // that are not multiples of 8, as in the module list. Callers name T so that the width of the
    // field is explicit.
    template <typename T>
    void Put(std::uint32_t at, T value) {
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    void PutBytes(std::uint32_t at, const void* data, std::size_t size) { std::memcpy(bytes_.data() + at, data, size); }
    // A length-prefixed UTF-16 text with a terminating zero (the length leaves it out).
    std::uint32_t AppendText(const std::string& utf8) {
        const std::u16string text = Utf16(utf8);
        // For "ab" this reserves 4 + 3 * 2 = 10 bytes, and the length field says 4.
        const std::uint32_t rva = Reserve(4 + (text.size() + 1) * 2);
        Put<std::uint32_t>(rva, static_cast<std::uint32_t>(text.size() * 2));
        PutBytes(rva + 4, text.data(), text.size() * 2);
        Put<std::uint16_t>(static_cast<std::uint32_t>(rva + 4 + text.size() * 2), 0);
        return rva;
    }
    std::string& bytes() { return bytes_; }

private:
    // Bytes that are not UTF-8 become U+FFFD.
    static std::u16string Utf16(const std::string& in) {
        std::u16string out;
        for (std::size_t i = 0; i < in.size();) {
            const auto c = static_cast<unsigned char>(in[i]);
            std::uint32_t cp = 0xFFFD;
            std::size_t len = 1;
            if (c < 0x80) {
                cp = c;
            } else {
                // The lead byte decides the length. Stray continuation bytes, C0, C1 and anything
                // above F4 get 0 and stay U+FFFD.
                const std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
                bool ok = need != 0 && i + need <= in.size();
                std::uint32_t v = need == 2 ? (c & 0x1F) : need == 3 ? (c & 0x0F) : (c & 0x07);
                for (std::size_t k = 1; ok && k < need; ++k) {
                    const auto cc = static_cast<unsigned char>(in[i + k]);
                    if ((cc & 0xC0) != 0x80) ok = false;
                    v = (v << 6) | (cc & 0x3F);
                }
                // The smallest value that needs this length; it refuses overlong forms such as E0
                // 80 80.
                const std::uint32_t min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    // Only a valid sequence is skipped whole. After a bad one the scan moves on by
                    // one byte, so E2 82 41 gives two U+FFFD and then "A".
                    len = need;
                }
            }
            if (cp >= 0x10000) {
                // Surrogate pair: U+1F600 leaves 0xF600, which splits into D83D and DE00.
                out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out += static_cast<char16_t>(cp);
            }
            i += len;
        }
        return out;
    }
    std::string bytes_;
};

// Where a block lies in the dump. PutLocation writes the size before the offset, as the format
// expects.
struct Location {
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

// A piece of copied memory: start is its address in the process, where is its place in the dump.
struct MemoryRange {
    std::uint64_t start = 0;
    Location where;
};

// Reads this process's memory without faulting on unmapped pages: the bytes that could be read
// from the start on.
std::string ReadOwnMemory(std::uint64_t start, std::uint64_t length) {
    std::string out(length, '\0');
    iovec local = {out.data(), out.size()};
    iovec remote = {reinterpret_cast<void*>(start), out.size()};
    // The kernel reports a bad address as an error instead of raising a signal. A short count
    // trims the result and -1 empties it.
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The end of the mapping of /proc/self/maps that contains the address; 0 when none does.
std::uint64_t MappingEnd(std::uint64_t address) {
    const std::optional<std::string> maps = ReadFile("/proc/self/maps");
    if (!maps) return 0;
    std::size_t at = 0;
    while (at < maps->size()) {
        std::size_t eol = maps->find('\n', at);
        if (eol == std::string::npos) eol = maps->size();
        unsigned long long low = 0, high = 0;
        // The upper bound is the first address past the mapping, so an address equal to it belongs
        // to the next mapping, if there is one.
        if (std::sscanf(maps->c_str() + at, "%llx-%llx", &low, &high) == 2 && address >= low && address < high)
            return high;
        at = eol + 1;
    }
    return 0;
}

// The x86_64 context record (CONTEXT of the published layout) from the signal context.
void PutContext(Blob& blob, std::uint32_t at, const ucontext_t& uc) {
    // Offsets are relative to the record at the given position, which must have kContextSize
    // zeroed bytes reserved.
    const greg_t* g = uc.uc_mcontext.gregs;
    // Control, integer, segment and floating-point registers are present.
    blob.Put<std::uint32_t>(at + 0x30, kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8);
    // One 64-bit value packs four selectors of 16 bits: 0x002B000000000033 holds cs 0x33 at the
    // bottom and ss 0x2B at the top.
    const std::uint64_t segs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    blob.Put<std::uint16_t>(at + 0x38, static_cast<std::uint16_t>(segs & 0xFFFF));          // cs
    blob.Put<std::uint16_t>(at + 0x40, static_cast<std::uint16_t>((segs >> 16) & 0xFFFF));  // gs
    blob.Put<std::uint16_t>(at + 0x3E, static_cast<std::uint16_t>((segs >> 32) & 0xFFFF));  // fs
    // The kernel stores ss in the top bits when it says so; user code always runs with 0x2b.
    const std::uint16_t ss = (uc.uc_flags & 0x2) != 0 ? static_cast<std::uint16_t>(segs >> 48) : 0x2B;
    blob.Put<std::uint16_t>(at + 0x42, ss);
    blob.Put<std::uint32_t>(at + 0x44, static_cast<std::uint32_t>(g[REG_EFL]));
    // The record's own register order, which the signal context does not share. Slot i goes to
    // 0x78 + 8 * i, so RSP (4) is at 0x98 and R15 (15) at 0xF0, right before RIP.
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (std::size_t i = 0; i < std::size(order); ++i)
        blob.Put<std::uint64_t>(static_cast<std::uint32_t>(at + 0x78 + i * 8), static_cast<std::uint64_t>(g[order[i]]));
    blob.Put<std::uint64_t>(at + 0xF8, static_cast<std::uint64_t>(g[REG_RIP]));
    // The FXSAVE image the kernel saved is the layout of the record's floating-point area.
    if (uc.uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*uc.uc_mcontext.fpregs) == 512, "FXSAVE area");
        blob.PutBytes(at + 0x100, uc.uc_mcontext.fpregs, 512);
        blob.Put<std::uint32_t>(at + 0x34, uc.uc_mcontext.fpregs->mxcsr);
    }
}

void PutLocation(Blob& blob, std::uint32_t at, Location where) {
    blob.Put<std::uint32_t>(at, where.size);
    blob.Put<std::uint32_t>(at + 4, where.rva);
}

// Copies process memory into the dump. The read comes first, so nothing is appended when it fails,
// and the recorded size is what was read, possibly less than the length asked for.
std::optional<MemoryRange> AppendMemory(Blob& blob, std::uint64_t start, std::uint64_t length) {
    if (length == 0) return std::nullopt;
    const std::string bytes = ReadOwnMemory(start, length);
    if (bytes.empty()) return std::nullopt;
    MemoryRange range;
    range.start = start;
    range.where.size = static_cast<std::uint32_t>(bytes.size());
    range.where.rva = blob.Append(bytes.data(), bytes.size(), 16);
    return range;
}

// The used part of the faulting thread's stack: from below the stack pointer to the top of the
// mapping that holds it.
std::optional<MemoryRange> AppendStack(Blob& blob, std::uint64_t stack_pointer) {
    // Without a mapping for the stack pointer, as after it was corrupted, the dump simply carries
    // no stack.
    const std::uint64_t top = MappingEnd(stack_pointer);
    if (top == 0) return std::nullopt;
    std::uint64_t start = stack_pointer >= kRedZone ? stack_pointer - kRedZone : 0;
    if (MappingEnd(start) != top) start = stack_pointer;  // the red zone would leave the mapping
    // Stacks grow downwards, so a capped copy keeps the innermost frames and drops the oldest
    // ones.
    const std::uint64_t length = std::min<std::uint64_t>(top - start, kMaxDumpedStackBytes);
    return AppendMemory(blob, start, length);
}

// Copies code from both sides of the instruction if possible. The first test keeps the subtraction
// from wrapping, for instance after a call through a null pointer.
std::optional<MemoryRange> AppendCode(Blob& blob, std::uint64_t instruction) {
    if (instruction < kCodeWindow) return AppendMemory(blob, instruction, kCodeWindow);
    if (std::optional<MemoryRange> around = AppendMemory(blob, instruction - kCodeWindow, 2 * kCodeWindow)) {
        // A short read may stop before the instruction. For 0x401010 the window starts at
        // 0x400F90; if only 0x70 bytes arrive it ends at 0x401000 and is rejected, and the read
        // below starts at the instruction itself.
        if (around->start + around->where.size > instruction) return around;
    }
    return AppendMemory(blob, instruction, kCodeWindow);
}

void PutSystemInfo(Blob& blob, std::uint32_t at) {
    blob.Put<std::uint16_t>(at + 0, kArchitectureAmd64);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    std::uint32_t vendor[3] = {0, 0, 0};
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // The vendor text is spelled by ebx, edx, ecx, in that order.
        vendor[0] = ebx;
        vendor[1] = edx;
        vendor[2] = ecx;
    }
    std::uint32_t version = 0, features = 0, extended = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        version = eax;
        features = edx;
        // The extended fields count only for certain base families. For eax 0x906EA the family is
        // 6, the model 0xE becomes 0x9E and the stepping is 0xA, so the revision field below is
        // 0x9E0A.
        unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF;
        if (family == 0xF) family += (eax >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
        blob.Put<std::uint16_t>(at + 2, static_cast<std::uint16_t>(family));
        blob.Put<std::uint16_t>(at + 4, static_cast<std::uint16_t>((model << 8) | (eax & 0xF)));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) extended = edx;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte wide, and sysconf gives -1 on failure, which becomes 1.
    blob.Put<std::uint8_t>(at + 6, static_cast<std::uint8_t>(std::clamp<long>(cpus, 1, 255)));
    blob.Put<std::uint8_t>(at + 7, 1);  // a workstation
    const KernelVersion kernel = GetKernelVersion();
    blob.Put<std::uint32_t>(at + 8, static_cast<std::uint32_t>(kernel.major));
    blob.Put<std::uint32_t>(at + 12, static_cast<std::uint32_t>(kernel.minor));
    blob.Put<std::uint32_t>(at + 16, static_cast<std::uint32_t>(kernel.patch));
    blob.Put<std::uint32_t>(at + 20, kPlatformLinux);
    blob.PutBytes(at + 32, vendor, sizeof vendor);
    blob.Put<std::uint32_t>(at + 44, version);
    blob.Put<std::uint32_t>(at + 48, features);
    blob.Put<std::uint32_t>(at + 52, extended);
    // The service-pack text: the kernel's own description.
    utsname un = {};
    std::string description;
    if (::uname(&un) == 0) description = std::string(un.sysname) + " " + un.release + " " + un.version + " " + un.machine;
    // The text is appended before Put looks up the buffer's address, so the growth does no harm.
    // If uname failed, an empty text is still written.
    blob.Put<std::uint32_t>(at + 24, blob.AppendText(description));
}

}  // namespace

// Gives an empty string without a context. Otherwise a missing stack or code range only leaves its
// part out.
std::string BuildMinidump(const FaultInfo& fault) {
    if (fault.context == nullptr) return std::string();
    const ucontext_t& uc = *fault.context;
    Blob blob;

    // Must equal the number of add_stream calls below. One call more would write its entry past
    // the directory, over the blocks that follow.
    constexpr std::uint32_t kStreams = 6;
    const std::uint32_t header = blob.Reserve(32);
    const std::uint32_t directory = blob.Reserve(kStreams * 12);
    blob.Put<std::uint32_t>(header + 0, kSignature);
    blob.Put<std::uint32_t>(header + 4, kVersion);
    blob.Put<std::uint32_t>(header + 8, kStreams);
    blob.Put<std::uint32_t>(header + 12, directory);
    blob.Put<std::uint32_t>(header + 20, static_cast<std::uint32_t>(std::time(nullptr)));
    std::uint32_t entry = 0;
    // An entry is 12 bytes: type, size, offset. The third stream therefore lands at directory +
    // 24.
    auto add_stream = [&](std::uint32_t type, Location where) {
        const std::uint32_t at = directory + entry++ * 12;
        blob.Put<std::uint32_t>(at, type);
        PutLocation(blob, at + 4, where);
    };

    Location context;
    context.size = kContextSize;
    // Stored once; both the thread and the exception record point at it.
    context.rva = blob.Reserve(kContextSize, 16);
    PutContext(blob, context.rva, uc);

    const auto stack_pointer = static_cast<std::uint64_t>(uc.uc_mcontext.gregs[REG_RSP]);
    // The stack and code bytes go in now, because the thread record and the memory list need their
    // final offsets and sizes.
    const std::optional<MemoryRange> stack = AppendStack(blob, stack_pointer);
    const std::optional<MemoryRange> code = AppendCode(blob, fault.instruction);

    // The faulting thread.
    Location threads;
    threads.size = 4 + kThreadSize;
    threads.rva = blob.Reserve(threads.size);
    blob.Put<std::uint32_t>(threads.rva, 1);
    const std::uint32_t thread = threads.rva + 4;
    blob.Put<std::uint32_t>(thread + 0, static_cast<std::uint32_t>(fault.thread_id));
    // Without a stack these fields stay zero from Reserve.
    if (stack) {
        blob.Put<std::uint64_t>(thread + 24, stack->start);
        PutLocation(blob, thread + 32, stack->where);
    }
    PutLocation(blob, thread + 40, context);
    add_stream(kThreadListStream, threads);

    // The loaded modules.
    const std::vector<LoadedModule> loaded = LoadedModules();
    Location modules;
    modules.size = static_cast<std::uint32_t>(4 + loaded.size() * kModuleSize);
    // All module records are reserved in one block because the format wants them adjacent. The
    // names are appended behind the block while the loop fills it.
    modules.rva = blob.Reserve(modules.size);
    blob.Put<std::uint32_t>(modules.rva, static_cast<std::uint32_t>(loaded.size()));
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const auto at = static_cast<std::uint32_t>(modules.rva + 4 + i * kModuleSize);
        blob.Put<std::uint64_t>(at + 0, loaded[i].start);
        blob.Put<std::uint32_t>(at + 8, static_cast<std::uint32_t>(loaded[i].end - loaded[i].start));
        const std::uint32_t name = blob.AppendText(loaded[i].path);
        blob.Put<std::uint32_t>(at + 20, name);
    }
    add_stream(kModuleListStream, modules);

    // The memory: the stack, then the code around the faulting instruction.
    std::vector<MemoryRange> ranges;
    if (stack) ranges.push_back(*stack);
    if (code) ranges.push_back(*code);
    Location memory;
    memory.size = static_cast<std::uint32_t>(4 + ranges.size() * kMemoryDescriptorSize);
    memory.rva = blob.Reserve(memory.size);
    blob.Put<std::uint32_t>(memory.rva, static_cast<std::uint32_t>(ranges.size()));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto at = static_cast<std::uint32_t>(memory.rva + 4 + i * kMemoryDescriptorSize);
        blob.Put<std::uint64_t>(at, ranges[i].start);
        PutLocation(blob, at + 8, ranges[i].where);
    }
    add_stream(kMemoryListStream, memory);

    // The exception: the signal as code, the faulting instruction as address.
    Location exception;
    exception.size = kExceptionStreamSize;
    exception.rva = blob.Reserve(kExceptionStreamSize, 8);
    blob.Put<std::uint32_t>(exception.rva + 0, static_cast<std::uint32_t>(fault.thread_id));
    blob.Put<std::uint32_t>(exception.rva + 8, static_cast<std::uint32_t>(fault.signal));
    blob.Put<std::uint64_t>(exception.rva + 24, fault.instruction);
    // The number of parameters that follow: the signal's code and the fault address.
    blob.Put<std::uint32_t>(exception.rva + 32, 2);
    // Widened with its sign, so a code of -6 becomes 0xFFFFFFFFFFFFFFFA.
    blob.Put<std::uint64_t>(exception.rva + 40, static_cast<std::uint64_t>(static_cast<std::int64_t>(fault.code)));
    blob.Put<std::uint64_t>(exception.rva + 48, fault.fault_address);
    PutLocation(blob, exception.rva + 160, context);
    add_stream(kExceptionStream, exception);

    Location system;
    system.size = kSystemInfoSize;
    system.rva = blob.Reserve(kSystemInfoSize);
    PutSystemInfo(blob, system.rva);
    add_stream(kSystemInfoStream, system);

    // The process id (the first of the record's optional members).
    Location misc;
    misc.size = kMiscInfoSize;
    misc.rva = blob.Reserve(kMiscInfoSize);
    // The record starts with its own size, and the flag after it marks the process id as valid.
    blob.Put<std::uint32_t>(misc.rva + 0, kMiscInfoSize);
    blob.Put<std::uint32_t>(misc.rva + 4, 0x1);
    blob.Put<std::uint32_t>(misc.rva + 8, static_cast<std::uint32_t>(::getpid()));
    add_stream(kMiscInfoStream, misc);

    // bytes() returns a reference, so without the move the whole dump would be copied.
    return std::move(blob.bytes());
}

bool WriteMinidumpFile(const std::string& path, const FaultInfo& fault) {
    const std::string bytes = BuildMinidump(fault);
    // An empty dump means there was no context; the path is then left untouched.
    if (bytes.empty()) return false;
    // The dump contains raw stack bytes, hence a mode that admits only the owner.
    return WriteFileReplace(path, bytes, 0600);
}

}  // namespace orb::platform
