// The analytics kit's data file of pending records, left by an earlier run: only whole JSON
// objects are taken, at most the capacity, and they are saved and read back unchanged.
#include <cjson/cJSON.h>

#include "fuzz/fuzz_support.h"
#include "telemetry/analytics_store.h"

namespace {

// The whole text is one JSON object, with nothing but blanks after it.
bool WholeObject(const std::string& text) {
    const char* end = nullptr;
    cJSON* item = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    bool ok = cJSON_IsObject(item);
    cJSON_Delete(item);
    if (!ok || !end) return false;
    for (const char* p = end; p < text.data() + text.size(); ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = orb::fuzz::WriteInputFile(orb::fuzz::Text(data, size));
    orb::AnalyticsStore store(path, 8);
    store.Load();
    FUZZ_CHECK(store.size() <= store.capacity());
    for (const std::string& record : store.records()) {
        for (char c : record) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
        // Records are sent joined into one JSON array: each must be one object and nothing more.
        FUZZ_CHECK(WholeObject(record));
    }
    FUZZ_CHECK(store.Save());
    orb::AnalyticsStore again(path, 8);
    again.Load();
    FUZZ_CHECK(again.records() == store.records());
    return 0;
}
