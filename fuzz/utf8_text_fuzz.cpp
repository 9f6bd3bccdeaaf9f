// UTF-8 text from any outside source as the limits and orders counted in UTF-16 units see it:
// truncation keeps a prefix within the limit and never cuts a character, the order is strict,
// and conversion to another charset never fails on bad bytes. Input: a limit byte, two texts
// separated by a NUL.
#include "fuzz/fuzz_support.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = data[0];
    std::vector<std::string> parts = orb::fuzz::Split(orb::fuzz::Text(data + 1, size - 1), '\0', 2);
    const std::string& a = parts[0];
    const std::string b = parts.size() > 1 ? parts[1] : std::string();

    const std::string cut = orb::platform::Utf16Truncate(a, limit);
    FUZZ_CHECK(a.compare(0, cut.size(), cut) == 0);
    FUZZ_CHECK(orb::platform::Utf16Length(cut) <= limit);
    if (orb::platform::Utf16Length(a) <= limit) FUZZ_CHECK(cut == a);
    if (orb::platform::IsValidUtf8(a)) FUZZ_CHECK(orb::platform::IsValidUtf8(cut));

    FUZZ_CHECK(!orb::platform::Utf16Less(a, a));
    FUZZ_CHECK(!(orb::platform::Utf16Less(a, b) && orb::platform::Utf16Less(b, a)));

    const std::string latin = orb::platform::ConvertCharset(a, "UTF-8", "ISO-8859-1");
    FUZZ_CHECK(latin.size() <= a.size());
    (void)orb::platform::ConvertCharset(a, "ISO-8859-1", "UTF-8");
    return 0;
}
