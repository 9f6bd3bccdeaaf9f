// The skin archive a branded installer carries (zip): its layouts and pictures are read by name.
#include "fuzz/fuzz_support.h"
#include "ui/toolkit/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes = orb::fuzz::Text(data, size);
    if (orb::ui::SkinArchive::SetZip(bytes)) {
        for (const char* name : {"skin.xml", "images/background.png", "mask.xml"}) (void)orb::ui::SkinArchive::Read(name);
        (void)orb::ui::SkinArchive::Read("background.png", "images/");
    }
    orb::ui::SkinArchive::Reset();
    return 0;
}
