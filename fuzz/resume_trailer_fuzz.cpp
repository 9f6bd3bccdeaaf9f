// A resume file left on disk by an earlier attempt or another process: its trailer is read and
// accepted only when its ranges fit the data before it.
#include "download/resume_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes = orb::fuzz::Text(data, size);
    const std::string& path = orb::fuzz::WriteInputFile(bytes);
    int count = 0;
    std::vector<ns_LUX::RangeRecord> records;
    if (!ns_LUX::ReadTrailer(path, count, records)) return 0;
    FUZZ_CHECK(count >= 1 && count <= ns_LUX::kMaxRangeCount);
    FUZZ_CHECK(records.size() == static_cast<std::size_t>(count));

    // The download manager takes the records only for data of exactly the length they describe.
    const std::int64_t data_size = static_cast<std::int64_t>(size) - ns_LUX::kRangeRecordBytes * count -
                                   ns_LUX::kTrailerCountBytes;
    if (data_size < 0 || ns_LUX::ResumeFileLength(data_size, count) != static_cast<std::int64_t>(size)) return 0;
    if (!ns_LUX::RangesFitFile(records, data_size)) return 0;
    for (const ns_LUX::RangeRecord& r : records) {
        FUZZ_CHECK(r.start >= 0 && r.length >= 0 && r.start + r.length <= data_size);
        FUZZ_CHECK(r.downloaded >= 0 && r.downloaded <= r.length);
    }
    // Written back, the records give the same trailer bytes.
    FUZZ_CHECK(ns_LUX::EncodeTrailer(records, count) == bytes.substr(static_cast<std::size_t>(data_size)));
    return 0;
}
