// Where the pieces of the agreement sentence go: the line below the Install button of the main
// window, and the blocks of the privacy box (which also decide the box's height). Both are pure
// functions of the measured single-line text sizes, so they run and are tested without a window.
// All divisions cut toward zero, as C++ integer division does (-7 / 2 == -3).
#pragma once
#include <string>

namespace orb::ui {

struct TextSize {
    int w = 0;  // 0 for an empty text
    int h = 0;
};

struct PieceRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const PieceRect&) const = default;
};

// The main window's window width the lines are centred in, and the widest line kept on one row.
inline constexpr int kAgreementWindowWidth = 600;
inline constexpr int kAgreementLineLimit = 480;

enum class AgreementLineKind {
    OneLine,       // everything on one row
    LinksBelow,    // check box and agreement text above, links (and closing words) below
    PrivacyAbove,  // the privacy link stays on the first row, the rest goes below
};

struct AgreementLineInput {
    TextSize agree;    // A: "main_privacy_tip"
    TextSize privacy;  // P: the privacy link
    TextSize conj;     // N: the joining word
    TextSize eula;     // E: the licence link
    TextSize tail;     // T: closing words; w == 0 hides the tail label
};

struct AgreementLine {
    AgreementLineKind kind = AgreementLineKind::OneLine;
    int total = 0;   // logged as totalWidth
    int first = 0;   // logged as firstLineWidth
    int second = 0;  // logged as secondLineWidth (0 for one line)
    PieceRect check;
    PieceRect agree;
    PieceRect privacy;
    PieceRect conj;
    PieceRect eula;
    bool tail_shown = false;
    PieceRect tail;  // meaningful only when tail_shown
};

AgreementLine LayoutAgreementLine(const AgreementLineInput& in);

struct PrivacyBoxInput {
    TextSize title;
    TextSize content;
    TextSize privacy;
    TextSize conj;
    TextSize eula;
    TextSize tail;  // w == 0 hides the tail
};

struct PrivacyBoxLayout {
    int title_lines = 0;
    int content_lines = 0;
    int link_lines = 0;
    int tail_lines = 0;
    PieceRect title;
    PieceRect content;
    PieceRect privacy;
    PieceRect conj;
    PieceRect eula;
    bool tail_shown = false;
    PieceRect tail;
    int window_width = 248;
    int window_height = 0;
    int agree_top = 0;      // btn_agree_install at (24, agree_top)
    int not_agree_top = 0;  // btn_not_agree at (24, not_agree_top)
};

PrivacyBoxLayout LayoutPrivacyBox(const PrivacyBoxInput& in);

}  // namespace orb::ui
