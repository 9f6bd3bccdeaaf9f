// Event messages a package installer sends to the window, kept as records of the track report.
#include "fuzz/fuzz_support.h"
#include "telemetry/track_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message = orb::fuzz::Text(data, size);
    orb::TrackReport& track = orb::TrackReport::Instance();
    track.ResetForTest();
    std::optional<std::string> record = orb::TrackReport::EventRecordFromMessage(message);
    if (record) FUZZ_CHECK(record->size() <= message.size() + 3);
    track.AddTrackEvent(message);
    const std::vector<std::string> events = track.Events();
    FUZZ_CHECK(events.size() <= 1);
    if (!events.empty()) FUZZ_CHECK(record && events[0] == *record);
    return 0;
}
