// Hot paths of the download engine: MD5 over memory and over a file, cutting a file into
// ranges and choosing a split, and building a range request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/download_http.h"
#include "download/md5.h"
#include "download/range_plan.h"
#include "download/verify.h"
#include "platform/random_access_file.h"

namespace {

// Each iteration hashes the same buffer with a fresh MD5 object, so set-up and finishing are part
// of the measured time. They weigh more at 64 KiB than at 4 MiB.
void BM_Md5Memory(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'k');
    for (auto _ : state) {
        ns_LUX::MD5 md5;
        md5.Update(data.data(), data.size());
        benchmark::DoNotOptimize(md5.FinalHex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Memory)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);

// FileMd5 of a file in the page cache: the file named by ORB_BENCH_MD5_FILE, else a 256 MiB
// file written for the run.
void BM_FileMd5(benchmark::State& state) {
    // Size of the sample file; replaced by the real length when a file is given, since the
    // throughput is computed from it.
    std::size_t size = 256u * 1024 * 1024;
    const char* given = std::getenv("ORB_BENCH_MD5_FILE");
    const char* tmp = std::getenv("TMPDIR");
    // A variable that is set but empty counts as not set, both here and in the later tests of
    // given.
    const std::string path = given && *given ? std::string(given) : std::string(tmp && *tmp ? tmp : "/tmp") + "/orb-bench-md5.bin";
    if (given && *given) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f || std::fseek(f, 0, SEEK_END) != 0) {
            // The condition above also fails when the file opened but could not be sought, and
            // then it still has to be closed.
            if (f) std::fclose(f);
            state.SkipWithError("cannot read ORB_BENCH_MD5_FILE");
            return;
        }
        size = static_cast<std::size_t>(std::ftell(f));
        std::fclose(f);
    } else {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot write the sample file");
            return;
        }
        const std::string block(1 << 20, 'm');
        // 256 MiB in blocks of 1 MiB makes 256 writes. This happens before the timed loop, so it
        // is not measured.
        for (std::size_t i = 0; i < size / block.size(); ++i) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    for (auto _ : state) benchmark::DoNotOptimize(ns_LUX::FileMd5(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    // Removes the sample written above, never a file the caller named.
    if (!(given && *given)) ::unlink(path.c_str());
}
BENCHMARK(BM_FileMd5)->Unit(benchmark::kMillisecond);

// The same digest read in blocks of the given size: how the block size alone changes the cost
// (a block that stays in the processor's cache is read from memory once).
void BM_Md5FileBlocks(benchmark::State& state) {
    // There is no sample file here: without the variable the benchmark is skipped.
    const char* given = std::getenv("ORB_BENCH_MD5_FILE");
    if (!given || !*given) {
        state.SkipWithError("set ORB_BENCH_MD5_FILE");
        return;
    }
    orb::platform::RandomAccessFile file;
    if (!file.Open(given, orb::platform::RandomAccessFile::Mode::kRead)) {
        state.SkipWithError("cannot read ORB_BENCH_MD5_FILE");
        return;
    }
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    // Allocated once outside the timed loop, so that the block sizes are compared without the cost
    // of allocation.
    std::vector<char> buffer(block);
    std::uint64_t total = 0;
    for (auto _ : state) {
        ns_LUX::MD5 md5;
        std::uint64_t offset = 0;
        for (;;) {
            const long long n = file.ReadSome(offset, buffer.data(), block);
            // Zero or a negative count ends the pass; a short read only moves the offset by what
            // arrived.
            if (n <= 0) break;
            md5.Update(buffer.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        // Counts the bytes actually read over all passes, so the reported rate holds without
        // knowing the file's size.
        total += offset;
        benchmark::DoNotOptimize(md5.FinalHex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_Md5FileBlocks)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);

void BM_ComputeRanges(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // The length is 2147495993 bytes, more than a signed 32-bit integer holds. Neither 6 nor 63
    // divides it, so the ranges cannot all be equal.
    for (auto _ : state) benchmark::DoNotOptimize(ns_LUX::ComputeRanges(2147483648LL + 12345, count));
}
BENCHMARK(BM_ComputeRanges)->Arg(6)->Arg(63);

void BM_PlanSplit(benchmark::State& state) {
    std::vector<ns_LUX::WorkerView> workers(static_cast<std::size_t>(state.range(0)));
    // Fills the last field with a fixed pattern, 0, 7919, 15838 and so on, so that the entries
    // differ but every run plans over the same input.
    for (std::size_t i = 0; i < workers.size(); ++i)
        workers[i] = ns_LUX::WorkerView{true, false, 1 << 26, static_cast<std::int64_t>((i * 7919) % 100000000)};
    // Entry 0 is overwritten after the loop, with both flags reversed and a last field of 0; its
    // index is what PlanSplit is given below.
    workers[0] = ns_LUX::WorkerView{false, true, 1 << 26, 0};
    for (auto _ : state) benchmark::DoNotOptimize(ns_LUX::PlanSplit(workers, 0));
}
BENCHMARK(BM_PlanSplit)->Arg(6)->Arg(63);

void BM_BuildRangeRequest(benchmark::State& state) {
    // Created once, before the timed loop, so that only the building of requests is measured.
    auto worker = ns_LUX::CDownloadHttp::Create(0, 1, nullptr, "http://dl.example.test:8080/packages/setup%20x64.bin?sig=abc");
    std::int64_t from = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(worker->BuildRangeRequest("GET", from, from + 357913940, false));
        // Moves the range on so that the numbers differ in each iteration; the distance between
        // the two ends stays the same.
        from += 4096;
    }
}
BENCHMARK(BM_BuildRangeRequest);

}  // namespace
