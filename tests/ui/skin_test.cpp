// The skin archive of the build: layouts parse into the control trees the windows expect, and
// every picture they name is in the archive at both scales.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "resources/compiled_resources.h"
#include "tests/support/temp_tree.h"
#include "tests/ui/test_window.h"
#include "ui/toolkit/containers.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/image_ref.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/web_browser.h"

namespace orb::ui {
namespace {

using test::TestWindow;

// Loads the skin archive out of the compiled resources for each test. The resources go in first
// because the archive is itself resource 133. A failed ASSERT in SetUp keeps the test body from
// running, so the tests can rely on a loaded archive.
class SkinTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallCompiledResources();
        ASSERT_TRUE(SkinArchive::LoadFromResource(133, "skin.xml"));
    }
};

// What one control of a layout should look like right after the window is created. pos holds left,
// top, right and bottom, not width and height: 204, 265, 396, 305 is a button 192 wide and 40
// high.
struct Expect {
    const char* name;
    const char* cls;
    Rect pos;
    bool shown;
};

TEST_F(SkinTest, MainWindowTreeHasTheLayoutPositions) {
    TestWindow w("skin.xml", "ORB");
    // Width 500 and height 400 are passed here so that the next check can show which size is used.
    // A return value of 0 would mean that no window was created, and nothing below could be
    // tested.
    ASSERT_NE(w.Create(nullptr, "Product", 0x80B, 0, 0, 0, 500, 400), 0u);
    EXPECT_EQ(w.GetWindowRect().width(), 600);  // the skin's size wins over 500
    EXPECT_EQ(w.GetWindowRect().height(), 400);
    CPaintManagerUI& pm = w.GetPaintManager();
    EXPECT_EQ(pm.GetShadow().size, 6);
    EXPECT_EQ(pm.GetShadow().darkness, 25);
    EXPECT_EQ(pm.GetShadow().offset, (Point{0, 2}));
    EXPECT_TRUE(pm.GetShadow().show);
    // The caption rectangle stays empty although lay_caption fills the top 30 rows: that strip is
    // an ordinary control of the layout.
    EXPECT_EQ(pm.GetCaptionRect(), (Rect{0, 0, 0, 0}));

    // Positions are those of the layout and are not clipped to the window. edit_install_dir spans
    // 401 to 430 in a window 400 high and still counts as shown, so IsShown does not tell whether
    // a control can be seen inside the window. Controls that take turns share a rectangle, such as
    // btn_install with btn_run and btn_downIcon with btn_upIcon; only one of each pair starts out
    // shown.
    const Expect table[] = {
        {"lay_main", "VerticalLayout", {0, 0, 600, 400}, true},
        {"lab_bk0", "Label", {0, 0, 600, 440}, true},
        {"lab_bk", "Label", {0, 0, 600, 400}, true},
        {"lay_before", "VerticalLayout", {0, 0, 600, 440}, true},
        {"btn_install", "Button", {204, 265, 396, 305}, true},
        {"cbx_agree", "CheckBox", {89, 330, 139, 346}, true},
        {"lbl_agree", "Label", {139, 330, 389, 350}, true},
        {"btn_privacy", "Button", {334, 330, 484, 350}, true},
        {"btn_eula", "Button", {412, 330, 472, 350}, true},
        {"btn_settings", "Button", {450, 368, 575, 388}, true},
        {"btn_downIcon", "Button", {570, 375, 578, 383}, true},
        {"btn_upIcon", "Button", {570, 375, 578, 383}, false},
        {"edit_install_dir", "Edit", {171, 401, 442, 430}, true},
        {"btn_select_dir", "Button", {442, 404, 466, 428}, true},
        {"cbx_ext_install", "CheckBox", {140, 380, 420, 396}, false},
        {"lay_download", "VerticalLayout", {0, 0, 600, 400}, false},
        {"lab_banner", "Label", {0, 0, 600, 338}, false},
        {"web_banner", "WebBrowserExUI", {0, 0, 600, 338}, false},
        {"progress_download", "Progress", {58, 350, 542, 356}, false},
        {"lbl_progress_value", "Label", {500, 360, 540, 380}, false},
        {"btn_run", "Button", {204, 265, 396, 305}, false},
        {"edit_package", "Edit", {5, 325, 595, 349}, false},
        {"lay_failed", "Container", {0, 0, 600, 400}, false},
        {"lbl_bk", "Label", {0, 0, 600, 400}, false},
        {"lbl_icon", "Label", {30, 30, 87, 87}, false},
        {"edit_contact", "Edit", {35, 200, 565, 230}, false},
        {"edit_remark", "RichEdit", {35, 240, 565, 335}, false},
        {"btn_send_report", "Button", {430, 350, 565, 380}, false},
        {"lay_license", "Container", {0, 0, 600, 536}, false},
        {"web_license", "WebBrowserExUI", {16, 401, 584, 533}, false},
        {"lay_caption", "HorizontalLayout", {0, 0, 600, 30}, true},
        {"btn_minimal", "Button", {536, 4, 560, 28}, true},
        {"btn_close", "Button", {568, 4, 592, 28}, true},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.name);
        CControlUI* c = pm.FindControl(e.name);
        // A missing control has to end the test here, as the lines below would go through a null
        // pointer. The trace adds the control's name to the failure message.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetClass(), e.cls);
        EXPECT_EQ(c->GetPos(), e.pos);
        EXPECT_EQ(c->IsShown(), e.shown);
    }
    EXPECT_FALSE(pm.FindControl("btn_send_report")->IsEnabled());
    // The static casts are not checked at run time; they rely on the class names compared in the
    // table above. This box starts ticked although it is hidden, whereas the agreement box starts
    // unticked.
    EXPECT_TRUE(static_cast<CCheckBoxUI*>(pm.FindControl("cbx_ext_install"))->IsSelected());
    EXPECT_FALSE(static_cast<CCheckBoxUI*>(pm.FindControl("cbx_agree"))->IsSelected());
    EXPECT_TRUE(static_cast<CEditUI*>(pm.FindControl("edit_install_dir"))->IsReadOnly());
    EXPECT_EQ(static_cast<CWebBrowserUI*>(pm.FindControl("web_banner"))->GetClsid(), "{8856F961-340A-11D0-A96B-00C04FD705A2}");
    EXPECT_EQ(pm.FindControl("lab_bk")->GetBkImage().res_id, 136);
    EXPECT_EQ(pm.FindControl("lbl_folder_bk")->GetBkImage().corner, (Rect{5, 5, 5, 5}));

    // Fonts by id, and an unknown id falls back to the default (id 1).
    EXPECT_EQ(pm.GetFont(6), (FontStyle{"Segoe UI", 15, true, false, false}));
    // The flags after the size are bold first, then underline, so id 11 is the underlined font of
    // size 12 and id 6 the bold one of size 15.
    EXPECT_EQ(pm.GetFont(11), (FontStyle{"Segoe UI", 12, false, true, false}));
    EXPECT_EQ(pm.GetFont(5), (FontStyle{"Segoe UI", 18, true, false, false}));
    EXPECT_EQ(pm.GetFont(99), pm.GetFont(1));

    // Lookups that find nothing.
    EXPECT_EQ(pm.FindControl("ie"), nullptr);
    EXPECT_EQ(pm.FindControl(""), nullptr);
    // x = 700 lies to the right of the 600 wide window, so no control can contain the point.
    EXPECT_EQ(pm.FindControl(Point{700, 10}), nullptr);
    // The control under a point: the topmost shown one.
    EXPECT_EQ(pm.FindControl(Point{300, 280})->GetName(), "btn_install");
    EXPECT_EQ(pm.FindControl(Point{580, 10})->GetName(), "btn_close");
    // This point lies in lay_main, in both background labels and in lay_before, and lay_before is
    // the one on top. lay_download and lay_failed cover it too, but they are hidden and must be
    // passed over.
    EXPECT_EQ(pm.FindControl(Point{100, 100})->GetName(), "lay_before");
    w.Close(0);
}

// One dialog layout with the size it asks for and the controls to look up in it. The list need not
// name each control of the layout.
struct DialogExpect {
    const char* file;
    Size size;
    std::vector<Expect> controls;
};

TEST_F(SkinTest, DialogLayouts) {
    // As in the main window, positions may reach past the edge: btn_close of mask.xml spans 608 to
    // 632 in a layout 600 wide, and btn_cancel of messagebox.xml ends at 252 in one 250 high. The
    // two message box buttons start hidden.
    const DialogExpect dialogs[] = {
        {"messagebox.xml",
         {250, 250},
         {{"lbl_title", "Label", {10, 5, 210, 25}, true},
          {"btn_close", "Button", {216, 5, 240, 29}, true},
          {"lab_icon", "Label", {95, 24, 151, 80}, true},
          {"edit_content", "RichEdit", {24, 84, 226, 184}, true},
          {"btn_ok", "Button", {24, 180, 226, 212}, false},
          {"btn_cancel", "Button", {24, 220, 226, 252}, false}}},
        {"privacybox.xml",
         {248, 264},
         {{"lbl_title", "Label", {24, 32, 224, 50}, true},
          {"lbl_content", "Label", {24, 60, 224, 100}, true},
          {"box_btn_privacy", "Button", {24, 100, 104, 120}, true},
          {"box_lbl_and", "Label", {104, 100, 144, 120}, true},
          {"box_btn_eula", "Button", {130, 100, 210, 120}, true},
          {"box_lbl_tail", "Label", {104, 100, 144, 120}, true},
          {"btn_agree_install", "Button", {24, 170, 224, 202}, true},
          {"btn_not_agree", "Button", {24, 210, 224, 242}, true}}},
        {"mask.xml",
         {600, 330},
         {{"lay_main", "VerticalLayout", {0, 0, 600, 330}, true},
          {"btn_minimal", "Button", {576, 4, 600, 28}, true},
          {"btn_close", "Button", {608, 4, 632, 28}, true}}},
        {"selectfolder.xml", {400, 180}, {{"edit_folder", "Edit", {20, 62, 352, 90}, true}}},
    };
    for (const DialogExpect& d : dialogs) {
        SCOPED_TRACE(d.file);
        TestWindow w(d.file);
        ASSERT_NE(w.Create(nullptr, "box", 0x80B, 0), 0u);
        // Create was given no width or height, so the size to compare is the one the layout itself
        // states.
        EXPECT_EQ(w.GetPaintManager().GetInitSize(), d.size);
        for (const Expect& e : d.controls) {
            SCOPED_TRACE(e.name);
            CControlUI* c = w.GetPaintManager().FindControl(e.name);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->GetClass(), e.cls);
            EXPECT_EQ(c->GetPos(), e.pos);
            EXPECT_EQ(c->IsShown(), e.shown);
        }
        w.Close(0);
    }
    TestWindow box("messagebox.xml");
    ASSERT_NE(box.Create(nullptr, "box", 0x80B, 0), 0u);
    EXPECT_EQ(box.GetPaintManager().GetFont(1).size, 14);
    TestWindow mask("mask.xml");
    ASSERT_NE(mask.Create(nullptr, "mask", 0x80B, 0), 0u);
    EXPECT_EQ(mask.GetPaintManager().GetLayeredOpacity(), 255);
    EXPECT_FALSE(mask.GetPaintManager().GetShadow().show);
    // The invisible label takes no mouse: a press there lands on lay_main (the drag area).
    EXPECT_EQ(mask.GetPaintManager().FindControl(Point{300, 200})->GetName(), "lay_main");
}

TEST_F(SkinTest, EveryPictureOfEveryLayoutIsInTheArchiveAtBothScales) {
    // Group 1 is the attribute and group 2 its value, which may contain single quotes, as in
    // file='a.png', but no double quote. The raw string needs the delimiter re because the pattern
    // contains a closing parenthesis followed by a double quote, which would end a plain raw
    // string early.
    const std::regex file_attr(R"re((normalimage|hotimage|pushedimage|disabledimage|selectedimage|selectedhotimage|bkimage|foreimage)="([^"]*)")re");
    std::set<std::string> seen;
    for (const char* layout : {"skin.xml", "messagebox.xml", "privacybox.xml", "mask.xml", "selectfolder.xml"}) {
        auto xml = SkinArchive::Read(layout);
        ASSERT_TRUE(xml) << layout;
        // The matches point into the text held by xml, and the iterator keeps a pointer to the
        // expression, so both have to outlive the loop.
        for (std::sregex_iterator it(xml->begin(), xml->end(), file_attr), end; it != end; ++it) {
            auto image = ParseImageRef((*it)[2].str());
            ASSERT_TRUE(image) << (*it)[2];
            // A picture with a resource id is not a file of the archive. It is only checked to
            // load, and the checks on file names below are skipped for it.
            if (image->res_id) {
                EXPECT_TRUE(LoadImageBytes(*image)) << "resource " << image->res_id;
                continue;
            }
            seen.insert(image->file);
            auto one = SkinArchive::Read(image->file);
            ASSERT_TRUE(one) << image->file;
            // A PNG file starts with one byte that is not a letter, followed by the letters PNG,
            // hence the offset of 1.
            EXPECT_EQ(one->substr(1, 3), "PNG") << image->file;
            std::string hi = image->file.substr(0, image->file.size() - 4) + "@2x.png";
            EXPECT_TRUE(SkinArchive::Read(hi)) << hi;
            // A request for scale 2 that fell back to the 1x picture would return the same bytes
            // as the plain file, so equal bytes count as a failure.
            EXPECT_NE(*LoadImageBytes(*image, 2), *one) << "2x picture of " << image->file;
        }
    }
    // The pictures the windows set in code.
    for (const char* name : {"success.png", "warn.png", "folder_bk.png"}) EXPECT_TRUE(SkinArchive::Read(name)) << name;
    // Without this, an expression that matches nothing would let the loops above run empty and the
    // test pass. The set counts distinct file names, so a picture used by several controls or
    // layouts counts once.
    EXPECT_GT(seen.size(), 20u);
}

TEST_F(SkinTest, ResourcesOfTheWindow) {
    auto bg = platform::Resources::Find("PNG", 136);
    auto icon = platform::Resources::Find("ICON", 101);
    ASSERT_TRUE(bg);
    ASSERT_TRUE(icon);
    EXPECT_EQ(bg->substr(1, 3), "PNG");
    // The icon resource holds PNG data as well, not the ICO format its type might suggest.
    EXPECT_EQ(icon->substr(1, 3), "PNG");
}

// The background at scale 2: the generic build carries a 2x picture; a branded background without
// a 2x of its own is drawn from its own 1x, never replaced by the generic 2x.
TEST_F(SkinTest, BackgroundAtTwiceTheSize) {
    const ImageRef bg = *ParseImageRef("res='136' restype='PNG'");
    // Receives the scale of the picture that was really delivered, which can be lower than the
    // scale asked for. A caller needs it to know how large the returned picture is meant to be.
    int used = 0;
    auto generic2 = LoadImageBytes(bg, 2, "", &used);
    ASSERT_TRUE(generic2);
    EXPECT_EQ(used, 2);
    // The 2x picture has the same id as the 1x one and differs only in its resource type, PNG2X
    // instead of PNG.
    EXPECT_EQ(*generic2, std::string(*platform::Resources::Find("PNG2X", 136)));
    EXPECT_EQ(*LoadImageBytes(bg, 1, "", &used), std::string(*platform::Resources::Find("PNG", 136)));
    EXPECT_EQ(used, 1);

    test::TempTree tree;
    // bundle lists the resources added to the executable as type/id and content; at2 and used are
    // the bytes and the scale expected when scale 2 is asked for. With only a 1x of its own, the
    // bundle's picture comes back with used = 1; with both, its 2x comes back. A bundle that
    // brings no picture at all leaves the compiled 2x in use.
    struct Case {
        std::vector<std::pair<std::string, std::string>> bundle;
        std::string at2;
        int used;
    } cases[] = {
        {{{"PNG/136", "branded 1x"}}, "branded 1x", 1},
        {{{"PNG/136", "branded 1x"}, {"PNG2X/136", "branded 2x"}}, "branded 2x", 2},
        {{{"XML/200", "<settings/>"}}, *generic2, 2},
    };
    for (const auto& c : cases) {
        const std::string exe = tree.Path("branded");
        // The system's true program only serves as the body the bundle is attached to; the test
        // never runs the result. Each round writes to the same path again.
        ASSERT_TRUE(platform::WriteBundledExecutable("/bin/true", *platform::BuildBundleZip(c.bundle), exe));
        ASSERT_TRUE(platform::Resources::LoadAppendedBundle(exe));
        EXPECT_EQ(*LoadImageBytes(bg, 2, "", &used), c.at2);
        EXPECT_EQ(used, c.used);
        // Drops the bundle and puts the compiled resources back, so that the next case, and
        // whatever test follows, starts without the pictures of this one.
        platform::Resources::Reset();
        InstallCompiledResources();
    }
}

// A layout of its own for the parser's rules.
class SkinParseTest : public ::testing::Test {
protected:
    // With the archive emptied, nothing an earlier test loaded can supply a layout: these tests
    // parse text of their own or expect a lookup to fail.
    void SetUp() override { SkinArchive::Reset(); }
};

TEST_F(SkinParseTest, TagsFactoryAndStacking) {
    const char* xml = R"(<Window size="300,200">
      <Font id="2" name="Segoe UI" size="14" bold="true" default="true"/>
      <VerticalLayout name="root">
        <Label name="top" height="50" text="a"/>
        <Label name="gone" height="30" visible="false"/>
        <HorizontalLayout name="row" height="40">
          <Button name="b1" width="100"/>
          <Button name="b2" width="60"/>
        </HorizontalLayout>
        <webbrowserex name="custom" pos="10,10,20,20"/>
        <Mystery name="skipped"><Label name="inside"/></Mystery>
        <Label name="floating" pos="5,150,25,170"/>
      </VerticalLayout>
    </Window>)";
    // This window is never created and its skin name is never read; it is only the owner that the
    // paint manager asks for.
    TestWindow host("unused");
    std::vector<std::string> asked;
    CPaintManagerUI pm(&host);
    std::string error;
    // The callback is asked only for tags the parser does not know itself, and gets them as
    // written in the layout. When it returns null, the element is dropped with everything in it,
    // which is why the label inside Mystery does not exist either.
    ASSERT_TRUE(BuildSkin(xml, pm,
                          [&](std::string_view tag) -> CControlUI* {
                              asked.emplace_back(tag);
                              if (tag == "webbrowserex") return new CWebBrowserUI;
                              return nullptr;
                          },
                          &error));
    EXPECT_EQ(error, "");
    // No real window sets the client size here, so the test does. All positions below follow from
    // a root of 300 by 200.
    pm.SetClientSize(pm.GetInitSize());
    EXPECT_EQ(asked, (std::vector<std::string>{"webbrowserex", "Mystery"}));
    // A child without a width fills the width of a vertical layout, here 300.
    EXPECT_EQ(pm.FindControl("top")->GetPos(), (Rect{0, 0, 300, 50}));
    // A hidden child of a layout takes no room.
    EXPECT_EQ(pm.FindControl("row")->GetPos(), (Rect{0, 50, 300, 90}));
    EXPECT_EQ(pm.FindControl("b1")->GetPos(), (Rect{0, 50, 100, 90}));
    // b2 starts where b1 ends, at 100, and ends at 100 + 60 = 160. Neither button states a height,
    // so both take the row's, from 50 to 90.
    EXPECT_EQ(pm.FindControl("b2")->GetPos(), (Rect{100, 50, 160, 90}));
    EXPECT_EQ(pm.FindControl("custom")->GetClass(), "WebBrowser");
    EXPECT_EQ(pm.FindControl("skipped"), nullptr);
    EXPECT_EQ(pm.FindControl("inside"), nullptr);
    // A child with a pos takes no part in the stacking and keeps its own coordinates, which are
    // unchanged here because the root starts at 0,0.
    EXPECT_EQ(pm.FindControl("floating")->GetPos(), (Rect{5, 150, 25, 170}));
    // There is no font with id -1, so the lookup gives the default, the font of size 14 marked so
    // in the layout.
    EXPECT_EQ(pm.GetFont(-1).size, 14);

    // Moving and resizing by code.
    CControlUI* b1 = pm.FindControl("b1");
    b1->SetFixedXY({7, 8});
    // The row starts at 0,50, so 7,8 becomes 7,58. The size of 100 by 40 is kept, which puts the
    // right edge at 107 and the bottom at 98.
    EXPECT_EQ(b1->GetPos(), (Rect{7, 58, 107, 98}));  // relative to its parent row
    b1->SetFixedHeight(20);
    EXPECT_EQ(b1->GetFixedHeight(), 20);
    // The new height shows in the position at once, 58 + 20 = 78, with no further layout call by
    // the test.
    EXPECT_EQ(b1->GetPos(), (Rect{7, 58, 107, 78}));
    EXPECT_TRUE(b1->SetAttribute("pos", "1,2,3,4"));
    EXPECT_EQ(b1->GetFixedPos(), (Rect{1, 2, 3, 4}));
    // A value that cannot be parsed is reported by returning false: pos needs all four numbers,
    // and a colour has to be written with # and digits, not as a name.
    EXPECT_FALSE(b1->SetAttribute("pos", "1,2,3"));
    EXPECT_FALSE(b1->SetAttribute("textcolor", "red"));
    EXPECT_TRUE(b1->SetAttribute("textcolor", "#3c3c3c"));
    EXPECT_EQ(b1->GetTextColor(), 0xFF3C3C3Cu);
}

TEST_F(SkinParseTest, RejectedLayouts) {
    TestWindow host("unused");
    const char* bad[] = {
        "",
        "<Window><Label>",                      // does not parse
        "<Dialog><Label name='a'/></Dialog>",   // not a window
        "<Window size='10,10'><Font id='1'/></Window>",  // no control
    };
    for (const char* xml : bad) {
        SCOPED_TRACE(xml);
        // Each layout gets a new manager, so the null root checked below cannot be affected by the
        // layout before it.
        CPaintManagerUI pm(&host);
        std::string error;
        EXPECT_FALSE(BuildSkin(xml, pm, nullptr, &error));
        // A refused layout must leave both a message for the caller and a manager without a root,
        // not a half built tree.
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(pm.GetRoot(), nullptr);
    }
    // A window whose layout is not in the archive is not created.
    TestWindow missing("nothing.xml");
    // The failure shows twice, as the 0 returned by Create and as a handle that stays 0.
    EXPECT_EQ(missing.Create(nullptr, "x", 0, 0), 0u);
    EXPECT_EQ(missing.GetHWND(), 0u);
}

TEST(ImageRefTest, Table) {
    struct Case {
        const char* text;
        bool ok;
        ImageRef image;
    };
    // An ImageRef lists file, resource id, resource type, corner, source and fade. Empty text is
    // valid and means no picture, a bare name is a file, and a resource without a type is taken as
    // PNG. Refused are a corner with two numbers, an unclosed quote, an id that is not a number, a
    // corner without any picture, and a fade of 300. For refused texts the image column is not
    // compared.
    const Case cases[] = {
        {"", true, {}},
        {"btn_normal.png", true, {"btn_normal.png"}},
        {"file='folder_bk.png' corner='5,5,5,5'", true, {"folder_bk.png", 0, "", {5, 5, 5, 5}}},
        {"res='136' restype='PNG'", true, {"", 136, "PNG"}},
        {"res='136'", true, {"", 136, "PNG"}},
        {"file='a.png' source='0,0,10,10' fade='128'", true, {"a.png", 0, "", {}, {0, 0, 10, 10}, 128}},
        {"file='a.png' corner='5,5'", false, {}},
        {"file='a.png", false, {}},
        {"res='x' restype='PNG'", false, {}},
        {"corner='1,1,1,1'", false, {}},
        {"file='a.png' fade='300'", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto image = ParseImageRef(c.text);
        // Stops the test on a mismatch, so that the dereference below happens only when there is a
        // value.
        ASSERT_EQ(image.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*image, c.image);
        }
    }
}

TEST(ImageRefTest, Colours) {
    EXPECT_EQ(ParseColor("#fff9f9f9"), 0xFFF9F9F9u);
    EXPECT_EQ(ParseColor("#01ffffff"), 0x01FFFFFFu);
    // Eight digits start with the alpha, as in the lines above. Six digits carry none and get FF,
    // fully opaque: #7a7b7f becomes 0xFF7A7B7F.
    EXPECT_EQ(ParseColor("#7a7b7f"), 0xFF7A7B7Fu);
    EXPECT_EQ(ParseColor("#60000000"), 0x60000000u);
    // Refused are empty text, a missing #, five, seven or nine digits, and a digit that is not
    // hexadecimal.
    for (const char* bad : {"", "7a7b7f", "#12345", "#1234567", "#gg0000", "#123456789"}) EXPECT_FALSE(ParseColor(bad)) << bad;
}

}  // namespace
}  // namespace orb::ui
