// The crash sequence with recording steps: order, the report only when due, the facts handed on,
// the dump; and the address text.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/crash_handler.h"
#include "platform/folders.h"
#include "tests/support/temp_tree.h"

// The tests use this function's address as a known code location in the running executable.
// Keeping it out of line gives it a body and an address of its own, inside .text.
extern "C" __attribute__((noinline)) int CrashHandlerProbe(int x) { return x * 5; }

namespace orb {
namespace {

namespace fs = std::filesystem;

// The recording lambdas capture nothing, so they leave their traces in these globals, which are
// cleared before each case.
std::vector<std::string> g_steps;
std::vector<CrashFacts> g_facts;
bool g_due = false;

// Both record and event save the facts, so one full run leaves two entries in g_facts. The answer
// of collect is read from g_due when the step runs, not when the steps are built.
CrashSteps RecordingSteps() {
    CrashSteps steps;
    steps.record = [](const CrashFacts& f) {
        g_steps.push_back("record");
        g_facts.push_back(f);
    };
    steps.collect_task_report = [] {
        g_steps.push_back("collect");
        return g_due;
    };
    steps.send_track_report = [] { g_steps.push_back("send"); };
    steps.report_event = [](const CrashFacts& f) {
        g_steps.push_back("event");
        g_facts.push_back(f);
    };
    return steps;
}

TEST(CrashHandler, StepsRunInOrderAndTheReportOnlyWhenDue) {
    test::TempTree tree;
    static ucontext_t context;
    ASSERT_EQ(getcontext(&context), 0);
    platform::FaultInfo fault;
    fault.signal = SIGSEGV;
    fault.instruction = reinterpret_cast<std::uintptr_t>(&CrashHandlerProbe);
    fault.thread_id = static_cast<int>(syscall(SYS_gettid));
    // FaultInfo holds only a pointer here, so the context must outlive every RunCrashSequence call
    // below.
    fault.context = &context;

    struct Case {
        bool due;
        std::vector<std::string> steps;
    } cases[] = {
        {true, {"record", "collect", "send", "event"}},
        {false, {"record", "collect", "event"}},
    };
    for (const Case& c : cases) {
        g_steps.clear();
        g_facts.clear();
        g_due = c.due;
        SetCrashSteps(RecordingSteps());
        const std::string dump = tree.Path(c.due ? "due.dmp" : "not-due.dmp");
        RunCrashSequence(fault, dump);
        EXPECT_EQ(g_steps, c.steps) << c.due;
        ASSERT_EQ(g_facts.size(), 2u);
        for (const CrashFacts& f : g_facts) {
            EXPECT_EQ(f.code, static_cast<std::uint32_t>(SIGSEGV));
            EXPECT_EQ(f.address, fault.instruction);
            EXPECT_EQ(f.module_path, platform::ExePath());
            EXPECT_EQ(f.section, ".text");
        }
        // A minidump file starts with the bytes MDMP. Each case has its own file name, so the dump
        // of the first case can't satisfy the second.
        EXPECT_EQ(tree.Read(c.due ? "due.dmp" : "not-due.dmp").substr(0, 4), "MDMP") << "the dump comes last";
    }

    // Without registered steps the dump is still written; without a path none is.
    SetCrashSteps(CrashSteps());
    RunCrashSequence(fault, tree.Path("alone.dmp"));
    EXPECT_TRUE(fs::exists(tree.Path("alone.dmp")));
    RunCrashSequence(fault, "");
}

TEST(CrashHandler, LocatesTheFaultingCode) {
    // Mapping a page and releasing it at once yields an address that belonged to no module and is
    // now unmapped.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    munmap(page, 4096);
    // The code comes back as given even when the address can't be placed; the module and section
    // then read "-" and the offset is 0.
    const CrashFacts outside = LocateCrash(11, reinterpret_cast<std::uintptr_t>(page));
    EXPECT_EQ(outside.module_path, "-");
    EXPECT_EQ(outside.section, "-");
    EXPECT_EQ(outside.offset, 0u);
    EXPECT_EQ(outside.code, 11u);

    const auto probe = reinterpret_cast<std::uintptr_t>(&CrashHandlerProbe);
    const CrashFacts a = LocateCrash(6, probe);
    // Only the difference is checked, because the offset of the probe itself changes with each
    // build.
    const CrashFacts b = LocateCrash(6, probe + 3);
    EXPECT_EQ(a.module_path, platform::ExePath());
    EXPECT_EQ(a.section, ".text");
    EXPECT_EQ(b.offset, a.offset + 3);
}

TEST(CrashHandler, AddressTextHasAtLeastEightUpperCaseDigits) {
    struct Case {
        std::uint64_t address;
        const char* text;
    } cases[] = {
        {0, "0x00000000"},
        {0xBEEF, "0x0000BEEF"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
        {0x7F0545C1A000, "0x7F0545C1A000"},
    };
    // Eight digits is a minimum, not a width: 0xBEEF is padded to 0000BEEF, while a twelve-digit
    // address keeps all its digits.
    for (const Case& c : cases) EXPECT_EQ(CrashAddressText(c.address), c.text);
}

TEST(CrashHandler, DumpIsNamedAfterTheExecutable) { EXPECT_EQ(CrashDumpPath(), platform::ExePath() + ".dmp"); }

}  // namespace
}  // namespace orb
