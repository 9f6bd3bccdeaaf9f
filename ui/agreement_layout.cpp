/*
 * Turns measured text widths into positions for the agreement sentence in two windows. The line
 * layout first decides how the pieces split over one or two centred rows, then places each piece
 * from the end of the one before. The privacy box stacks its blocks downwards, each starting where
 * the estimated lines of the block above end, and derives the window height and button positions
 * from the last one.
 */
#include "ui/agreement_layout.h"

namespace orb::ui {
namespace {

constexpr int kGap = 5;          // between two pieces of a row
constexpr int kCheckToText = 21; // check box (16) plus its gap
constexpr int kSecondRow = 20;   // the second row lies this far below the first

// The rectangle is 2 pixels larger than the text each way, but callers advance by the measured
// width, so neighbours in a row lie 3 pixels apart, not 5.
PieceRect Piece(int x, int y, TextSize s) { return {x, y, s.w + 2, s.h + 2}; }

}  // namespace

AgreementLine LayoutAgreementLine(const AgreementLineInput& in) {
    AgreementLine out;
    const bool has_tail = in.tail.w > 0;
    out.tail_shown = has_tail;
    // 36 is the check box with its gap (21) plus three gaps of 5.
    out.total = in.agree.w + in.privacy.w + in.conj.w + in.eula.w + 36;
    if (has_tail) out.total += kGap + in.tail.w;

    // A total of exactly 480 already splits, while a second row of exactly 480 is still accepted
    // below.
    if (out.total < kAgreementLineLimit) {
        out.kind = AgreementLineKind::OneLine;
        out.first = out.total;
        out.second = 0;
    } else {
        out.first = in.agree.w + kCheckToText;
        out.second = in.privacy.w + in.conj.w + in.eula.w + 2 * kGap;
        if (has_tail) out.second += kGap + in.tail.w;
        out.kind = AgreementLineKind::LinksBelow;
        // With widths 200, 200, 30 and 280 and no tail, the second row would be 520. Moving the
        // privacy link up makes the rows 426 and 315.
        if (out.second > kAgreementLineLimit) {
            out.kind = AgreementLineKind::PrivacyAbove;
            out.first = in.agree.w + in.privacy.w + kCheckToText + kGap;
            out.second = out.second - in.privacy.w - kGap;
        }
    }

    const int x1 = (kAgreementWindowWidth - out.first) / 2;
    const int x2 = (kAgreementWindowWidth - out.second) / 2;
    const int y = out.second > 0 ? 320 : 330;
    const int y2 = y + kSecondRow;

    out.check = {x1, y + 1, 16, 16};
    out.agree = Piece(x1 + kCheckToText, y, in.agree);
    if (out.kind == AgreementLineKind::LinksBelow) {
        out.privacy = Piece(x2, y2, in.privacy);
    } else {
        out.privacy = Piece(x1 + kCheckToText + in.agree.w + kGap, y, in.privacy);
    }
    // The joining word starts a new row only here; otherwise it follows the privacy link on
    // whichever row that took. The licence link and tail then take over its row.
    if (out.kind == AgreementLineKind::PrivacyAbove) {
        out.conj = Piece(x2, y2, in.conj);
    } else {
        out.conj = Piece(out.privacy.x + in.privacy.w + kGap, out.privacy.y, in.conj);
    }
    out.eula = Piece(out.conj.x + in.conj.w + kGap, out.conj.y, in.eula);
    if (has_tail) out.tail = Piece(out.eula.x + in.eula.w + kGap, out.eula.y, in.tail);
    return out;
}

PrivacyBoxLayout LayoutPrivacyBox(const PrivacyBoxInput& in) {
    // The labels are 200 wide and wrap words themselves; 195 pixels per wrapped line and 20
    // pixels per line is the estimate for every block.
    constexpr int kPerLine = 195;
    constexpr int kLine = 20;
    constexpr int kLeft = 24;
    PrivacyBoxLayout out;

    // A width of 194 gives one line, 195 gives two, and an empty text still counts as one.
    out.title_lines = in.title.w / kPerLine + 1;
    out.title = {kLeft, 36, 200, out.title_lines * kLine};

    const int y = 36 + out.title_lines * kLine + 8;
    out.content_lines = in.content.w / kPerLine + 1;
    out.content = {kLeft, y, 200, out.content_lines * kLine};

    const int wp = in.privacy.w, wn = in.conj.w, we = in.eula.w;
    out.link_lines = (wp + wn + we + 10) / kPerLine + 1;
    const int r = y + out.content_lines * kLine;
    int last_row = r;
    if (out.link_lines == 1) {
        // The column is 200 wide less 5 per gap: 190 for three links in a row, 195 for two, 200
        // for one alone.
        const int x = (190 - wp - wn - we) / 2 + kLeft;
        out.privacy = {x, r, wp + 2, kLine};
        out.conj = {x + wp + 5, r, wn + 2, kLine};
        out.eula = {x + wp + 5 + wn + 5, r, we + 2, kLine};
    } else if (out.link_lines == 2) {
        out.privacy = {(200 - wp) / 2 + kLeft, r, wp + 2, kLine};
        const int xn = (195 - wn - we) / 2 + kLeft;
        out.conj = {xn, r + kLine, wn + 2, kLine};
        out.eula = {xn + wn + 5, r + kLine, we + 2, kLine};
        last_row = r + kLine;
    } else {
        // Estimates above three lines also use three rows. A link wider than 200 starts left of
        // the margin: 230 gives x = 9.
        out.privacy = {(200 - wp) / 2 + kLeft, r, wp + 2, kLine};
        out.conj = {(200 - wn) / 2 + kLeft, r + kLine, wn + 2, kLine};
        out.eula = {(200 - we) / 2 + kLeft, r + 2 * kLine, we + 2, kLine};
        last_row = r + 2 * kLine;
    }

    out.tail_lines = in.tail.w / kPerLine + 1;
    // This is the top of the last block, not its lower edge; the height below adds the lines.
    int bottom = last_row;
    out.tail_shown = in.tail.w > 0;
    if (out.tail_shown) {
        out.tail = {kLeft, last_row + kLine, 200, out.tail_lines * kLine};
        bottom = last_row + kLine;
    }
    // tail_lines is at least 1, so a line is added also when the tail is hidden.
    out.window_height = bottom + out.tail_lines * kLine + 128;
    // The first button starts 24 below the last text line. Title 150, content 400, links 60, 20
    // and 70 and no tail give a link row at 124, height 272 and buttons at 168 and 208.
    out.agree_top = out.window_height - 104;
    out.not_agree_top = out.window_height - 64;
    return out;
}

}  // namespace orb::ui
