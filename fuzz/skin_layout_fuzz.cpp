// A window layout of the skin archive that a branded installer carries: parsed into controls and
// laid out at the size it asks for and at a small one.
#include "fuzz/fuzz_support.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orb::ui::CPaintManagerUI pm(nullptr);
    std::string error;
    if (!orb::ui::BuildSkin(orb::fuzz::Text(data, size), pm, nullptr, &error)) {
        FUZZ_CHECK(!error.empty() && pm.GetRoot() == nullptr);
        return 0;
    }
    pm.SetClientSize(pm.GetInitSize());
    pm.SetClientSize({1, 1});
    return 0;
}
