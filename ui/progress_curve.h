// The download page's numbers: the raw percent of the download phase (0..70), the install-phase
// boost that slowly adds up to 28 more, the shown percent on an error-function curve that moves
// fast early and slowly near the end, and the remaining time estimated from the package size.
// Pure functions; the window's progress tick strings them together (ProgressTicker below).
#pragma once
#include <cstdint>

namespace orb::ui {

// Integer part of (active ÷ tasks) × done × 100 × 0.7 ÷ total in floating point; -1 when total
// or task_count is not positive (the window then keeps its last value).
int RawDownloadPercent(std::int64_t total, std::int64_t done, std::int32_t task_count,
                       std::int32_t active_count);

// The shown percent for v: the larger of v, 100 × erf(0.024 × v ÷ √2) and 1, integer part.
// 0 → 1, 10 → 18, 30 → 52, 50 → 76, 69 → 90, 90 → 96, 98 → 98, 100 → 100.
int ShownPercent(int v);

// Seconds of the whole estimate: package size ÷ 3 MiB clamped to 60..300; then what is left of it
// at the shown percent d: the integer part of (1 − d ÷ 100) × T.
int EstimateSeconds(std::int64_t package_size);
int RemainingSeconds(std::int64_t package_size, int shown_percent);

inline constexpr int kBoostFrom = 69;     // raw percent from which the install boost runs
inline constexpr float kBoostCap = 28.0f;

// One window's progress state across ticks. Not thread-safe: the UI thread owns it.
class ProgressTicker {
  public:
    struct Tick {
        int v = 0;            // raw + boost, integer part
        int shown = 0;        // d: this tick's percent (m_wShownPercent)
        int bar = 0;          // the highest percent ever shown (g_wShownMax): the bar never moves back
        int remaining = 0;    // seconds
        bool install_phase = false;  // shown >= 90: the install text instead of the download text
    };

    // install_time_seconds: the effective install time; 0 or less counts as 1.
    // modal_open: a message box is showing, so the boost pauses.
    Tick Advance(int raw_percent, int install_time_seconds, std::int64_t package_size, bool modal_open);

    float boost() const { return boost_; }
    void set_shown_max(int value) { shown_max_ = value; }

  private:
    float boost_ = 0.0f;
    int shown_max_ = 0;
};

}  // namespace orb::ui
