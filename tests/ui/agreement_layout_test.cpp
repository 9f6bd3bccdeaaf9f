/*
 * Pins down the pixel geometry of two layouts, an agreement line centred in a 600-wide window and
 * a 248-wide privacy box, by feeding made-up text sizes to LayoutAgreementLine and
 * LayoutPrivacyBox. No window or font is involved: widths go in, and the returned rectangles and
 * row counts are compared. The table tests pair input widths with expected positions and loop over
 * them under the case's name, while the other tests sit on the exact widths where the layout
 * changes or rounding matters. The tests share no state, so they can run in any order.
 */
#include "ui/agreement_layout.h"

#include <gtest/gtest.h>

namespace orb::ui {
namespace {

struct Pos {
    int x, y;
};

struct LineCase {
    const char* name;
    int wA, wP, wN, wE, wT;
    AgreementLineKind kind;
    int total, first, second;
    Pos check, agree, privacy, conj, eula, tail;  // tail ignored when wT == 0
};

// Gives a text a fixed height of 18, so that widths alone decide the layout; the expected pieces
// are 2 wider than their text and 20 high.
TextSize W(int w) { return {w, 18}; }

TEST(AgreementLineLayout, PositionsOfEachLayout) {
    // In the first case the 16 pixel box and a gap of 5 make 21, the four texts make 429 and three
    // gaps of 5 bring the total to 465, so the box starts at (600 - 465) / 2 = 67. After a break
    // each row is centred by its own width: 321 and 244 start at 139 and 178.
    const LineCase cases[] = {
        {"one line", 220, 80, 24, 105, 0, AgreementLineKind::OneLine, 465, 465, 0,
         {67, 331}, {88, 330}, {313, 330}, {398, 330}, {427, 330}, {}},
        {"links below", 300, 90, 24, 120, 0, AgreementLineKind::LinksBelow, 570, 321, 244,
         {139, 321}, {160, 320}, {178, 340}, {273, 340}, {302, 340}, {}},
        {"links below with tail", 300, 90, 24, 120, 60, AgreementLineKind::LinksBelow, 635, 321, 309,
         {139, 321}, {160, 320}, {145, 340}, {240, 340}, {269, 340}, {394, 340}},
        {"privacy above", 200, 250, 30, 220, 0, AgreementLineKind::PrivacyAbove, 736, 476, 255,
         {62, 321}, {83, 320}, {288, 320}, {172, 340}, {207, 340}, {}},
        // One line with the tail on the same row.
        {"one line with tail", 200, 80, 24, 90, 30, AgreementLineKind::OneLine, 465, 465, 0,
         {67, 331}, {88, 330}, {293, 330}, {378, 330}, {407, 330}, {502, 330}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = LayoutAgreementLine({W(c.wA), W(c.wP), W(c.wN), W(c.wE), W(c.wT)});
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.total, c.total);
        EXPECT_EQ(out.first, c.first);
        EXPECT_EQ(out.second, c.second);
        EXPECT_EQ(out.check, (PieceRect{c.check.x, c.check.y, 16, 16}));
        EXPECT_EQ(out.agree, (PieceRect{c.agree.x, c.agree.y, c.wA + 2, 20}));
        EXPECT_EQ(out.privacy, (PieceRect{c.privacy.x, c.privacy.y, c.wP + 2, 20}));
        EXPECT_EQ(out.conj, (PieceRect{c.conj.x, c.conj.y, c.wN + 2, 20}));
        EXPECT_EQ(out.eula, (PieceRect{c.eula.x, c.eula.y, c.wE + 2, 20}));
        // W(0) still has a height, so an absent tail has to be recognised by its zero width.
        EXPECT_EQ(out.tail_shown, c.wT > 0);
        if (c.wT > 0) {
            EXPECT_EQ(out.tail, (PieceRect{c.tail.x, c.tail.y, c.wT + 2, 20}));
        }
    }
}

TEST(AgreementLineLayout, BoundariesOfTheLineLimit) {
    // total 479 stays on one line, total 480 breaks.
    EXPECT_EQ(LayoutAgreementLine({W(200), W(100), W(20), W(123), {}}).kind, AgreementLineKind::OneLine);
    const auto at480 = LayoutAgreementLine({W(200), W(100), W(20), W(124), {}});
    // 21 + 200 + 100 + 20 + 124 plus three gaps of 5.
    EXPECT_EQ(at480.total, 480);
    EXPECT_EQ(at480.kind, AgreementLineKind::LinksBelow);
    // A second line of exactly 480 keeps the links below; 481 moves the privacy link up.
    const auto second480 = LayoutAgreementLine({W(100), W(200), W(70), W(200), {}});
    // 200 + 5 + 70 + 5 + 200: the box and the agreement text are on the first row and do not count
    // here.
    EXPECT_EQ(second480.second, 480);
    EXPECT_EQ(second480.kind, AgreementLineKind::LinksBelow);
    EXPECT_EQ(LayoutAgreementLine({W(100), W(200), W(71), W(200), {}}).kind, AgreementLineKind::PrivacyAbove);
}

TEST(AgreementLineLayout, TooWideLineCentresWithDivisionTowardZero) {
    // A first line wider than the window: (600 - 651) / 2 is -25, not -26.
    const auto out = LayoutAgreementLine({W(630), W(10), W(10), W(10), {}});
    EXPECT_EQ(out.first, 651);
    EXPECT_EQ(out.check.x, -25);
}

struct BoxCase {
    const char* name;
    int wTi, wC, wP, wN, wE, wT;
    int tl, cl, al, tt;
    int content_y;
    Pos privacy, conj, eula;
    int tail_y;
    int height;
};

TEST(PrivacyBoxLayout, BlocksAndWindowHeight) {
    // In the first case 230 and 520 wrap at 200 into 2 and 3 lines, so the content starts at 36 +
    // 2 * 20 + 8 = 84 and the links at 144. The links together need 240, so the last two drop to a
    // row of 145, centred in 248 at 51.
    const BoxCase cases[] = {
        {"links on two rows", 230, 520, 90, 25, 115, 0, 2, 3, 2, 1, 84, {79, 144}, {51, 164}, {81, 164}, 0, 312},
        {"links on one row", 150, 300, 90, 25, 60, 0, 1, 2, 1, 1, 64, {31, 104}, {126, 104}, {156, 104}, 0, 252},
        {"with a tail", 150, 300, 90, 25, 60, 250, 1, 2, 1, 2, 64, {31, 104}, {126, 104}, {156, 104}, 124, 292},
        {"links on three rows", 100, 100, 200, 20, 180, 0, 1, 1, 3, 1, 64, {24, 84}, {114, 104}, {34, 124}, 0, 272},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = LayoutPrivacyBox({W(c.wTi), W(c.wC), W(c.wP), W(c.wN), W(c.wE), W(c.wT)});
        EXPECT_EQ(out.title_lines, c.tl);
        EXPECT_EQ(out.content_lines, c.cl);
        EXPECT_EQ(out.link_lines, c.al);
        // An empty tail still counts as 1 line but adds no height: the second case ends at 104 +
        // 20 + 128 = 252.
        EXPECT_EQ(out.tail_lines, c.tt);
        EXPECT_EQ(out.title, (PieceRect{24, 36, 200, c.tl * 20}));
        EXPECT_EQ(out.content, (PieceRect{24, c.content_y, 200, c.cl * 20}));
        EXPECT_EQ(out.privacy, (PieceRect{c.privacy.x, c.privacy.y, c.wP + 2, 20}));
        EXPECT_EQ(out.conj, (PieceRect{c.conj.x, c.conj.y, c.wN + 2, 20}));
        EXPECT_EQ(out.eula, (PieceRect{c.eula.x, c.eula.y, c.wE + 2, 20}));
        EXPECT_EQ(out.tail_shown, c.wT > 0);
        if (c.wT > 0) {
            EXPECT_EQ(out.tail, (PieceRect{24, c.tail_y, 200, c.tt * 20}));
        }
        EXPECT_EQ(out.window_width, 248);
        EXPECT_EQ(out.window_height, c.height);
        EXPECT_EQ(out.agree_top, c.height - 104);
        EXPECT_EQ(out.not_agree_top, c.height - 64);
    }
}

}  // namespace
}  // namespace orb::ui
