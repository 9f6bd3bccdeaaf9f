// The language texts of a (branded) installer. Input: the brand word, a newline, then the
// "XML" 131 resource.
#include "app/lang_table.h"
#include "fuzz/fuzz_support.h"
#include "platform/resources.h"

// Registers the text after the first newline as the sole compiled resource, loads it under the
// brand word, and checks both lookups against the listed texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts = orb::fuzz::Split(orb::fuzz::Text(data, size), '\n', 2);
    const std::string brand = parts[0];
    const std::string xml = parts.size() > 1 ? parts[1] : std::string();
    // The entry points into xml without copying, so xml must stay unchanged until the Reset below.
    const orb::platform::ResourceEntry table[] = {
        {"XML", 131, reinterpret_cast<const unsigned char*>(xml.data()), xml.size()},
    };
    orb::platform::Resources::SetCompiledTable(table, 1);
    orb::LanguageTable lang(1033, 1033);
    const bool loaded = lang.loadLangXML(brand);
    orb::platform::Resources::Reset();
    FUZZ_CHECK(loaded || lang.Texts().empty());
    for (const auto& [key, text] : lang.Texts()) {
        FUZZ_CHECK(lang.GetTextOrEmpty(key) == text);
        // An empty text comes back as its key here, but as empty from GetTextOrEmpty.
        FUZZ_CHECK(lang.GetText(key) == (text.empty() ? key : text));
    }
    return 0;
}
