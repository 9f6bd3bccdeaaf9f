#include "ui/toolkit/headless/headless_window.h"

namespace orb::ui {
namespace {

// Keeps what a display would show; the window model reads its own state, so this only has to
// answer the questions a backend is asked (mapped, work area, scale).
class HeadlessWindow : public NativeWindow {
public:
    void Show(bool /*activate*/) override { mapped_ = true; }
    void Hide() override { mapped_ = false; }
    bool IsMapped() const override { return mapped_; }
    void SetFrame(const Rect& /*frame*/) override {}
    void Invalidate(const Rect& /*area*/) override {}
    void SetSensitive(bool sensitive) override { sensitive_ = sensitive; }
    bool IsSensitive() const override { return sensitive_; }
    void SetTopmost(bool topmost) override { topmost_ = topmost; }
    bool IsTopmost() const override { return topmost_; }
    void Minimize() override { mapped_ = false; }
    void Present(const std::string& /*startup_id*/) override { mapped_ = true; }
    void SetTitle(const std::string& /*title*/) override {}
    void SetIconPng(std::string_view /*png*/) override {}
    Rect WorkArea() const override { return HeadlessWorkArea(); }
    int ScaleFactor() const override { return 1; }
    bool SupportsAlpha() const override { return true; }
    // No list to show without a display: automation selects items directly.
    void ShowDropDown(CComboUI& /*combo*/) override {}

private:
    bool mapped_ = false;
    bool sensitive_ = true;
    bool topmost_ = false;
};

}  // namespace

std::unique_ptr<NativeWindow> CreateHeadlessWindow(WindowImplBase& /*window*/, const NativeCreateParams& /*params*/) {
    return std::make_unique<HeadlessWindow>();
}

}  // namespace orb::ui
