// Range workers against the vendor simulator in its own process: a package fetched in several
// ranges, with the simulator's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "download/download_http.h"
#include "download/md5.h"
#include "download/verify.h"
#include "platform/files.h"
#include "platform/positioned_io.h"
#include "tests/download/range_worker_fixture.h"
#include "tests/support/temp_tree.h"
#include "tests/support/vendor_sim.h"

namespace ns_LUX {
namespace {

using orb::test::QuickTuning;
using orb::test::RecordingOwner;
using orb::test::TempTree;
using orb::test::VendorSim;

constexpr std::int64_t kSize = 3 * 1024 * 1024 + 1;  // one byte past an even split into 4
constexpr int kWorkers = 4;

// Brings the simulator's digest to the upper case that FileMd5 is compared in. The cast to
// unsigned char matters because toupper is undefined for negative values.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The faults text is pasted in as a raw JSON object, so it must be valid JSON by itself; "{}"
// means none.
std::string Config(const std::string& faults) {
    return R"({"listeners":[{"name":"a","address":"127.0.0.1","port":0}],)"
           R"("packages":[{"path":"/packages/big.bin","size":)" +
           std::to_string(kSize) + R"(,"seed":11,"faults":)" + faults + "}]}";
}

struct SimCase {
    const char* name;
    std::string faults;
    bool complete;  // every range arrives
};

TEST(RangeWorkerSim, PackageInRangesUnderSimulatorFaults) {
    const std::vector<SimCase> cases = {
        {"no fault", "{}", true},
        {"connections dropped after 300000 bytes", R"({"drop_after":300000})", true},
        {"chunked answers", R"({"chunked":true})", true},
        {"503 for the first requests", R"({"fail_first":2})", true},
        {"redirect to the other path form", R"({"redirects":[{"kind":"relative"},{"kind":"host_relative"}]})", true},
        {"ranges ignored", R"({"ignore_range":true})", false},
        {"Content-Range off by one", R"({"wrong_content_range":true})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        VendorSim sim;
        ASSERT_TRUE(sim.Start(Config(c.faults))) << sim.error();
        const std::string url = sim.Url("/packages/big.bin");
        const std::string expected = Upper(sim.Package("/packages/big.bin").md5);
        // An empty digest would let the "not equal" check of the incomplete cases pass without
        // proving anything.
        ASSERT_EQ(expected.size(), 32u);

        RecordingOwner owner;
        // Six tries leave room for repeated drops: a range of 786432 bytes cut every 300000 bytes
        // needs at least three connections.
        WorkerTuning tuning = QuickTuning(6);
        auto probe = CDownloadHttp::Create(-1, 1, &owner, url);
        probe->SetTuning(tuning);
        ASSERT_TRUE(probe->GetRemoteSiteInfo());
        EXPECT_EQ(probe->FileSize(), kSize);

        const std::string file = tree.Path("big.bin.~P2S");
        int fd = orb::platform::OpenReadWriteNoFollow(file, true);
        ASSERT_GE(fd, 0);
        // Gives the file its full size up front, so that bytes no worker writes read back as
        // zeros. The last check of the incomplete cases relies on this.
        ASSERT_TRUE(orb::platform::TruncateDescriptor(fd, kSize));
        std::vector<std::shared_ptr<CDownloadHttp>> workers;
        const std::int64_t part = kSize / kWorkers;
        std::int64_t start = 0;
        for (int i = 0; i < kWorkers; ++i) {
            // The first worker takes the remainder. For 3145729 bytes, part is 786432 and the
            // lengths are 786433 and three times 786432, so the ranges start at 0, 786433, 1572865
            // and 2359297 and meet without gap or overlap.
            std::int64_t length = part + (i == 0 ? kSize % kWorkers : 0);
            auto w = CDownloadHttp::Create(i, 1, &owner, probe->RedirectedUrl().empty() ? url : probe->RedirectedUrl());
            w->SetTuning(tuning);
            w->SetExpectedFileSize(kSize);
            ASSERT_TRUE(w->SetResumeFile(file, fd));
            ASSERT_TRUE(w->Download(start, length, 0));
            workers.push_back(w);
            start += length;
        }
        // Workers may still be running here, so each must hold a descriptor of its own.
        orb::platform::CloseFile(fd);
        // The file may be read only after every thread has ended. No range is empty, so each
        // worker has an event to wait on.
        for (auto& w : workers) w->ThreadDoneEvent()->Wait();

        int done = 0;
        for (auto& w : workers) done += w->Succeeded() ? 1 : 0;
        if (c.complete) {
            EXPECT_EQ(done, kWorkers);
            EXPECT_EQ(FileMd5(file), expected);
            // Equality also shows that no byte was reported twice, even where a connection dropped
            // and a range was resumed.
            EXPECT_EQ(owner.written(), kSize);
        } else {
            // Only the range from byte 0 can use an answer that starts at byte 0; nothing else
            // was written.
            EXPECT_LE(done, 1);
            EXPECT_NE(FileMd5(file), expected);
            EXPECT_LE(owner.written(), part + kSize % kWorkers);
            std::string bytes = *orb::platform::ReadFile(file);
            EXPECT_EQ(bytes.find_first_not_of('\0', static_cast<std::size_t>(part + kSize % kWorkers)), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace ns_LUX
