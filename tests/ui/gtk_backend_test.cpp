// The GTK backend under a private Xvfb: the same text measures as headless, a real window of the
// skin's size that draws its background picture, clicks through the X server, HiDPI pictures.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "resources/compiled_resources.h"
#include "tests/support/desktop.h"
#include "tests/support/temp_tree.h"
#include "tests/support/xvfb.h"
#include "tests/ui/test_window.h"
#include "ui/toolkit/automation.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/folder_chooser.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/text_measure.h"

namespace orb::ui {
namespace {

using test::TestWindow;

// One text and font to measure. Results are matched to cases by position in the table, not by
// text.
struct MeasureCase {
    const char* text;
    FontStyle font;
};
const MeasureCase kMeasureTable[] = {
    {"Install", {"Segoe UI", 15, true}},
    {"I have read and agree to the", {"Segoe UI", 12}},
    {"Privacy Policy", {"Segoe UI", 12, false, true}},
    {"and", {"Segoe UI", 14}},
    {"You must be logged in as administrator when installing this program.", {"Segoe UI", 14}},
    {"Ünïcødé déjà vu — 100%", {"Segoe UI", 18, true}},
    {"Load lang xml error.", {"Segoe UI", 10}},
};

// Measures taken before GTK ever ran in this process: what the headless backend sees.
std::vector<Size>& HeadlessMeasures() {
    // Lives for the whole process, so the sizes taken during suite setup are still there when the
    // comparing test runs, whichever tests ran before it.
    static std::vector<Size> sizes;
    return sizes;
}

// Starts one X server and one GTK for the whole suite, because GTK is initialised once per process
// and stays tied to the display it opened. The skin is loaded again before each test. The tests
// therefore share a screen, and a window left open by one could cover or take the clicks of the
// next.
class GtkBackendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to stay ahead of InitGtkBackend: measured afterwards, the sizes would no longer be
        // headless ones and the comparison would prove nothing.
        for (const MeasureCase& c : kMeasureTable) HeadlessMeasures().push_back(MeasureText(c.text, c.font));
        display_ = new test::XvfbDisplay();
        // Leaves ready_ false, so SetUp fails each test with a message instead of letting it run
        // without a display.
        if (!display_->ok()) return;
        // The environment is set before GTK starts, since GDK picks its backend and display from
        // it at initialisation.
        setenv("DISPLAY", display_->display().c_str(), 1);
        // With a Wayland session around, GDK could otherwise open the window there, out of reach
        // of the X clicks and of the screen grabs.
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        ready_ = InitGtkBackend();
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test touches GTK when it
        // did not start.
        ASSERT_TRUE(ready_) << "no display";
        InstallCompiledResources();
        ASSERT_TRUE(SkinArchive::LoadFromResource(133, "skin.xml"));
    }

    // The window's pixels as the X server has them.
    static GdkPixbuf* Grab(const Rect& r) {
        // Takes the rectangle in screen coordinates from the root window, so whatever lies on top
        // at that spot is included. The caller owns the returned pixbuf and must unref it; it is
        // null when the grab fails.
        return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, r.width(), r.height());
    }
    static bool WaitMapped(WindowImplBase& w) {
        // Mapping happens asynchronously, so the loop has to run meanwhile; after 5 seconds the
        // window counts as failed.
        if (!RunUntil([&] { return w.IsWindowVisible(); }, 5000)) return false;
        // Waits until the server has handled the requests sent so far.
        gdk_display_sync(gdk_display_get_default());
        // A condition that never holds turns RunUntil into a timed wait that keeps serving events,
        // which drawing depends on; a plain sleep would block it.
        RunUntil([] { return false; }, 300);  // let it draw
        return true;
    }
    // Creates the window on the display, centred, shown and drawn.
    static ::testing::AssertionResult OpenOnScreen(WindowImplBase& w) {
        // A handle of 0 means that the window was not created, and nothing below may use it then.
        if (w.Create(nullptr, "Product", 0x80B, 0, 0, 0, 0, 0, BackendKind::Gtk) == 0) return ::testing::AssertionFailure() << "not created";
        w.CenterWindow();
        w.ShowWindow(true, true);
        if (!WaitMapped(w)) return ::testing::AssertionFailure() << "never mapped";
        return ::testing::AssertionSuccess();
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static test::XvfbDisplay* display_;
    static bool ready_;
};
test::XvfbDisplay* GtkBackendTest::display_ = nullptr;
bool GtkBackendTest::ready_ = false;

struct Rgb {
    int r, g, b;
};

// Rows are stepped by the rowstride because they may be padded beyond width times channels. With 3
// channels and a stride of 1800, point (20, 60) is at byte 60 * 1800 + 20 * 3 = 108060. An alpha
// channel is skipped over, and the point must lie inside the picture, as nothing checks it.
Rgb PixelAt(GdkPixbuf* pb, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return {p[0], p[1], p[2]};
}

// Decodes a complete PNG held in memory. The caller owns the result and must unref it.
GdkPixbuf* DecodePng(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Closing tells the loader that no more bytes follow, which finishes the picture.
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader and would go away with it, so a reference is taken before
    // the loader is released.
    g_object_ref(pb);
    g_object_unref(loader);
    return pb;
}

TEST_F(GtkBackendTest, TextMeasuresTheSameAsHeadless) {
    for (std::size_t i = 0; i < std::size(kMeasureTable); ++i) {
        SCOPED_TRACE(kMeasureTable[i].text);
        // Sizes must match exactly: a layout computed headless is only valid on screen if no text
        // is even a pixel wider there.
        EXPECT_EQ(MeasureText(kMeasureTable[i].text, kMeasureTable[i].font), HeadlessMeasures()[i]);
    }
}

TEST_F(GtkBackendTest, MainWindowShowsTheSkinSizeAndDrawsTheBackground) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));

    // The GTK toplevel is larger than the skin by a margin on each side, while GetWindowRect gives
    // the skin's area alone. The checks below convert between the two.
    GtkWindowParts parts = GetGtkWindowParts(w.GetNativeWindow());
    ASSERT_NE(parts.window, nullptr);
    int gw = 0, gh = 0;
    gdk_window_get_geometry(gtk_widget_get_window(parts.window), nullptr, nullptr, &gw, &gh);
    EXPECT_EQ(gw, 600 + 2 * parts.margin);
    EXPECT_EQ(gh, 400 + 2 * parts.margin);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(parts.window), &ox, &oy);
    EXPECT_EQ(ox + parts.margin, w.GetWindowRect().left);
    EXPECT_EQ(oy + parts.margin, w.GetWindowRect().top);
    // (1024 - 600) / 2 = 212 and (768 - 400) / 2 = 184; adding 600 and 400 gives the other corner.
    EXPECT_EQ(w.GetWindowRect(), (Rect{212, 184, 812, 584}));  // centred on the 1024x768 screen

    GdkPixbuf* shot = Grab(w.GetWindowRect());
    ASSERT_NE(shot, nullptr);
    GdkPixbuf* bg = DecodePng(*platform::Resources::Find("PNG", 136));
    // Points no control covers: the background picture shows there as it is.
    const Point points[] = {{20, 60}, {300, 110}, {300, 150}, {550, 150}, {100, 250}, {450, 220}, {20, 390}};
    // The grab begins at the window's own corner, so one point addresses the same spot in the
    // screenshot and in the picture.
    for (Point p : points) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        Rgb a = PixelAt(shot, p.x, p.y), b = PixelAt(bg, p.x, p.y);
        // Each channel may differ by up to 3 of 255 levels.
        EXPECT_NEAR(a.r, b.r, 3);
        EXPECT_NEAR(a.g, b.g, 3);
        EXPECT_NEAR(a.b, b.b, 3);
    }
    // The install button's picture is drawn over it (its blue, not the light background).
    Rgb button = PixelAt(shot, 215, 285);
    EXPECT_LT(button.r, 80);
    EXPECT_GT(button.b, 200);
    g_object_unref(bg);
    g_object_unref(shot);
    w.Close(0);
    // Handles what closing left in the queue, so that it does not run in the middle of the next
    // test on the same display.
    DrainPendingEvents();
}

TEST_F(GtkBackendTest, ClicksThroughTheXServerReachTheControls) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));
    Rect r = w.GetWindowRect();
    // The points are relative to the window and are shifted to screen coordinates here. A failing
    // ASSERT inside a lambda leaves only the lambda: the test is marked as failed but carries on
    // after the call.
    auto click = [&](int x, int y) { ASSERT_TRUE(test::ClickAt(r.left + x, r.top + y)); };
    click(300, 285);
    // The click travels to the X server and back as an event, so the notification can arrive only
    // while the loop runs.
    ASSERT_TRUE(RunUntil([&] { return !w.notes.empty(); }, 5000));
    EXPECT_EQ(w.notes.front(), "click:btn_install:0");
    // Without this the first click's note would make the check for silence below fail.
    w.notes.clear();
    // A hidden control under the point takes no click (the finish page's run button).
    w.GetPaintManager().FindControl("btn_install")->Hide();
    click(300, 285);
    // Something that should not happen cannot be waited for, so the loop gets a fixed 300 ms in
    // which a wrong click would show up.
    RunUntil([] { return false; }, 300);
    EXPECT_TRUE(w.notes.empty());
    w.Close(0);
    DrainPendingEvents();
}

TEST_F(GtkBackendTest, ComboOpensItsListAndTheChosenItemIsSelected) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));
    // The click below is at row 416, which is outside the window at its usual 400 rows.
    w.ResizeClient(600, 440);  // the settings row, where the combo sits under the folder row
    // These controls overlap the combo and could take the click meant for it.
    for (const char* over : {"lbl_install_dir", "lbl_folder_bk", "btn_select_dir", "edit_install_dir"}) {
        w.GetPaintManager().FindControl(over)->Hide();
    }
    // The cast is unchecked and relies on the skin declaring this control as a combo.
    auto* combo = static_cast<CComboUI*>(w.GetPaintManager().FindControl("cmb_language"));
    for (const char* name : {"English", "Deutsch", "Français"}) combo->AddItem(name);
    // Starts from the first item, so that choosing index 1 later is a real change of selection.
    combo->SelectItem(0, false, false);
    RunUntil([] { return false; }, 200);
    Rect r = w.GetWindowRect();
    ASSERT_TRUE(test::ClickAt(r.left + 300, r.top + 416));
    RunUntil([] { return false; }, 400);
    // The list opens under the combo; its second row is the second item.
    GtkWidget* menu = nullptr;
    // GTK gives an open menu a toplevel window of its own, so the list is searched for among the
    // toplevels and not inside the test window.
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
        // Popups can exist without being on screen; only a mapped one counts as opened.
        if (GTK_IS_WINDOW(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
            gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP) {
            menu = GTK_WIDGET(l->data);
        }
    }
    ASSERT_NE(menu, nullptr) << "no list opened";
    int mx = 0, my = 0;
    gdk_window_get_origin(gtk_widget_get_window(menu), &mx, &my);
    int mh = gdk_window_get_height(gtk_widget_get_window(menu));
    // At row 430 or lower, the list cannot cover the point that was clicked.
    EXPECT_GE(my, r.top + 430);
    // Three items of equal height put the middle of the list inside the second: in a list 90 high,
    // 45 falls in the row from 30 to 60.
    ASSERT_TRUE(test::ClickAt(mx + 20, my + mh / 2));
    ASSERT_TRUE(RunUntil([&] { return !w.notes.empty(); }, 3000));
    EXPECT_EQ(w.notes.back(), "itemselect:cmb_language:1");
    EXPECT_EQ(combo->GetText(), "Deutsch");
    w.Close(0);
    DrainPendingEvents();
}

// A copy of what one accessible child reported, usable after the child itself has been released.
struct AccessibleEntry {
    std::string name;
    AtkRole role;
    bool enabled;
    bool checked;
    bool showing;
    std::string description;
};

TEST_F(GtkBackendTest, ScreenReadersSeeTheControlsOnScreenWithRolesNamesAndAClickAction) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));
    CPaintManagerUI& pm = w.GetPaintManager();
    pm.FindControl("cbx_agree")->SetAccessibleName("I have read and agree to the Privacy Policy");
    pm.FindControl("lbl_install_dir")->SetText("Installation folder:");
    pm.FindControl("edit_install_dir")->SetText("/opt/Tevnook/");
    for (const char* name : {"btn_minimal", "btn_close", "btn_select_dir"}) pm.FindControl(name)->SetToolTip(name);
    AtkObject* canvas = gtk_widget_get_accessible(GetGtkWindowParts(w.GetNativeWindow()).fixed);
    // Takes a fresh snapshot of the tree on each call, keyed by name. Of two children with the
    // same name the later one replaces the earlier, so the folder label and its field, which share
    // a name, are examined by walking the children instead.
    auto entries = [&] {
        std::map<std::string, AccessibleEntry> out;
        for (int i = 0; i < atk_object_get_n_accessible_children(canvas); ++i) {
            // Returns a new reference, as does the state set; both are released at the end of the
            // round. The name and description belong to the child and are copied into the entry
            // before that.
            AtkObject* child = atk_object_ref_accessible_child(canvas, i);
            AtkStateSet* states = atk_object_ref_state_set(child);
            const char* description = atk_object_get_description(child);
            AccessibleEntry e{atk_object_get_name(child) ? atk_object_get_name(child) : "", atk_object_get_role(child),
                              static_cast<bool>(atk_state_set_contains_state(states, ATK_STATE_ENABLED)),
                              static_cast<bool>(atk_state_set_contains_state(states, ATK_STATE_CHECKED)),
                              static_cast<bool>(atk_state_set_contains_state(states, ATK_STATE_SHOWING)),
                              description ? description : ""};
            // Catches a control that a screen reader could not announce, whichever page is
            // showing.
            EXPECT_FALSE(e.name.empty()) << "unnamed child " << i << " role " << atk_role_get_name(e.role);
            out[e.name] = e;
            g_object_unref(states);
            g_object_unref(child);
        }
        return out;
    };
    auto seen = entries();
    // Checked with count first, because the map's operator[] would quietly add an empty entry for
    // a missing name.
    ASSERT_TRUE(seen.count("Install"));
    EXPECT_EQ(seen["Install"].role, ATK_ROLE_PUSH_BUTTON);
    const std::string agreement = "I have read and agree to the Privacy Policy";
    ASSERT_TRUE(seen.count(agreement)) << "the box is named by its sentence";
    EXPECT_EQ(seen[agreement].role, ATK_ROLE_CHECK_BOX);
    EXPECT_FALSE(seen[agreement].checked);
    // If the link were missing, the added entry would have role 0, which is no link, so the
    // comparison still fails.
    EXPECT_EQ(seen["Privacy Policy"].role, ATK_ROLE_LINK);
    EXPECT_EQ(seen["EULA"].role, ATK_ROLE_LINK);
    EXPECT_FALSE(seen.count("Run")) << "the finish page is hidden";
    // Below the window's 400 rows: not in the tree until the window grows to show them.
    EXPECT_FALSE(seen.count("Installation folder:"));
    w.ResizeClient(600, 440);
    // The earlier snapshot does not follow the resize and has to be taken again.
    seen = entries();
    ASSERT_TRUE(seen.count("Installation folder:"));
    // The folder field is named by its label, and the label itself is there too.
    int named_by_label = 0;
    for (int i = 0; i < atk_object_get_n_accessible_children(canvas); ++i) {
        AtkObject* child = atk_object_ref_accessible_child(canvas, i);
        // The label carries this name too, so the role tells the field apart.
        if (std::string(atk_object_get_name(child)) == "Installation folder:" && atk_object_get_role(child) == ATK_ROLE_ENTRY)
            ++named_by_label;
        g_object_unref(child);
    }
    EXPECT_EQ(named_by_label, 1);
    // The field and its label point at each other.
    for (int i = 0; i < atk_object_get_n_accessible_children(canvas); ++i) {
        AtkObject* child = atk_object_ref_accessible_child(canvas, i);
        const std::string name = atk_object_get_name(child);
        const AtkRole role = atk_object_get_role(child);
        if (name == "Installation folder:") {
            AtkRelationSet* relations = atk_object_ref_relation_set(child);
            // The relation runs both ways: the field must name its label under LABELLED_BY, and
            // the label must name its field under LABEL_FOR. Both children pass through here, each
            // with its own expectation.
            const AtkRelationType wanted = role == ATK_ROLE_ENTRY ? ATK_RELATION_LABELLED_BY : ATK_RELATION_LABEL_FOR;
            AtkRelation* relation = atk_relation_set_get_relation_by_type(relations, wanted);
            ASSERT_NE(relation, nullptr) << atk_role_get_name(role);
            // The relation and its targets are borrowed from the set, so they are used before the
            // set is released.
            GPtrArray* targets = atk_relation_get_target(relation);
            ASSERT_EQ(targets->len, 1u);
            EXPECT_EQ(atk_object_get_role(ATK_OBJECT(g_ptr_array_index(targets, 0))), role == ATK_ROLE_ENTRY ? ATK_ROLE_LABEL : ATK_ROLE_ENTRY);
            g_object_unref(relations);
        }
        g_object_unref(child);
    }
    EXPECT_FALSE(seen.count("/opt/Tevnook/")) << "a field is not named by its value";
    // Its value is its text.
    for (int i = 0; i < atk_object_get_n_accessible_children(canvas); ++i) {
        AtkObject* child = atk_object_ref_accessible_child(canvas, i);
        if (atk_object_get_role(child) == ATK_ROLE_ENTRY && std::string(atk_object_get_name(child)) == "Installation folder:") {
            ASSERT_TRUE(ATK_IS_TEXT(child));
            // An end of -1 reads to the end of the text. The string is a new allocation that has
            // to be freed with g_free.
            gchar* value = atk_text_get_text(ATK_TEXT(child), 0, -1);
            EXPECT_STREQ(value, "/opt/Tevnook/");
            g_free(value);
            // One slash, "opt", a slash, the seven letters of "Tevnook" and the last slash make
            // 13.
            EXPECT_EQ(atk_text_get_character_count(ATK_TEXT(child)), 13);
            // The end offset is exclusive: "/opt/" fills 0 to 4, so the name covers 5 to 11.
            gchar* part = atk_text_get_text(ATK_TEXT(child), 5, 12);
            EXPECT_STREQ(part, "Tevnook");
            g_free(part);
        } else {
            // Children that are not the folder field, its label included, must not offer the text
            // interface.
            EXPECT_FALSE(ATK_IS_TEXT(child)) << atk_object_get_name(child);
        }
        g_object_unref(child);
    }
    w.ResizeClient(600, 400);

    // The failure page's fields once it shows: described by their placeholders.
    pm.FindControl("lay_before")->Hide();
    pm.FindControl("lay_failed")->Show();
    // The tooltip becomes the field's name, as the lookup of "Contact" below shows, while the
    // placeholder becomes its description.
    pm.FindControl("edit_contact")->SetToolTip("Contact");
    static_cast<CEditUI*>(pm.FindControl("edit_contact"))->SetPlaceholderText("Contact information (email/mobile number)");
    pm.FindControl("btn_send_report")->SetText("Send report");
    pm.FindControl("btn_download_pkg")->SetText("Download");
    pm.FindControl("btn_help")->SetText("Help");
    pm.FindControl("edit_remark")->SetToolTip("Remark");
    seen = entries();
    EXPECT_EQ(seen["Contact"].role, ATK_ROLE_ENTRY);
    EXPECT_EQ(seen["Contact"].description, "Contact information (email/mobile number)");
    EXPECT_FALSE(seen["Send report"].enabled);
    // Hiding a page's container takes the controls inside it out of the tree as well.
    EXPECT_FALSE(seen.count("Install"));

    // The click action is the user's click.
    pm.FindControl("lay_failed")->Hide();
    pm.FindControl("lay_before")->Show();
    for (int i = 0; i < atk_object_get_n_accessible_children(canvas); ++i) {
        AtkObject* child = atk_object_ref_accessible_child(canvas, i);
        if (std::string(atk_object_get_name(child)) == agreement) {
            // Triggers the child's first action, the way a screen reader would, without any
            // pointer event.
            EXPECT_TRUE(atk_action_do_action(ATK_ACTION(child), 0));
        }
        g_object_unref(child);
    }
    // The action's effect is delivered through the loop, so it is awaited before the state is
    // read.
    ASSERT_TRUE(RunUntil([&] { return !w.notes.empty(); }, 2000));
    EXPECT_EQ(w.notes.front(), "click:cbx_agree:0");
    // Reads the tree anew; the box was unchecked at the start of the test.
    EXPECT_TRUE(entries()[agreement].checked);
    w.Close(0);
    DrainPendingEvents();
}

// The list of a right-to-left window's combo opens under the combo's right edge, read from the right.
TEST_F(GtkBackendTest, ARightToLeftComboListsFromTheRight) {
    TestWindow w("skin.xml", "ORB");
    // Set before the window is created, so that its first layout is already mirrored.
    w.GetPaintManager().SetRightToLeft(true);
    ASSERT_TRUE(OpenOnScreen(w));
    w.ResizeClient(600, 440);
    CPaintManagerUI& pm = w.GetPaintManager();
    for (const char* over : {"lbl_install_dir", "lbl_folder_bk", "btn_select_dir", "edit_install_dir"}) pm.FindControl(over)->Hide();
    auto* combo = static_cast<CComboUI*>(pm.FindControl("cmb_language"));
    combo->AddItem("English");
    combo->AddItem("\u0627\u0644\u0639\u0631\u0628\u064a\u0629");
    RunUntil([] { return false; }, 200);
    // Read after the loop has run, since mirroring and resizing move the combo. The click then
    // aims at the middle of this rectangle and not at a fixed point.
    const Rect at = combo->GetPos();
    const Rect window = w.GetWindowRect();
    ASSERT_TRUE(test::ClickAt(window.left + (at.left + at.right) / 2, window.top + (at.top + at.bottom) / 2));
    GtkWidget* list = nullptr;
    // Polls for the popup, so the test goes on as soon as the list is mapped and fails after 3
    // seconds without one.
    ASSERT_TRUE(RunUntil(
        [&] {
            for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
                if (gtk_widget_get_mapped(GTK_WIDGET(l->data)) && gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP)
                    list = GTK_WIDGET(l->data);
            return list != nullptr;
        },
        3000));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(list), &x, &y);
    // The list's width depends on its items, so its right edge is worked out from the origin and
    // width before it is compared with the combo's.
    const int right = x + gdk_window_get_width(gtk_widget_get_window(list));
    EXPECT_NEAR(right, window.left + at.right, 24) << "the list ends at the combo's right edge";
    // The popup toplevel is only a shell; the menu whose text direction matters is its single
    // child.
    GtkWidget* menu = gtk_bin_get_child(GTK_BIN(list));
    ASSERT_TRUE(GTK_IS_MENU(menu));
    EXPECT_EQ(gtk_widget_get_direction(menu), GTK_TEXT_DIR_RTL);
    // Takes the open menu down, and its hold on input with it, before the window under it is
    // closed.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    w.Close(0);
    DrainPendingEvents();
}

// Engine widgets on the canvas (the web views) are in the tree only while they show a page,
// named by its title. A header bar stands in for a web view here: it has a "title" too.
TEST_F(GtkBackendTest, EngineWidgetsAreInTheTreeOnlyWhileTheyShowATitledPage) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));
    GtkWidget* canvas = GetGtkWindowParts(w.GetNativeWindow()).fixed;
    GtkWidget* page = gtk_header_bar_new();
    // The canvas takes ownership of the new widget, so it is not released separately.
    gtk_fixed_put(GTK_FIXED(canvas), page, 0, 0);
    AtkObject* tree = gtk_widget_get_accessible(canvas);
    // Answers "absent", or "listed:" followed by the name, so that a widget in the tree without a
    // name is told apart from one that is not in it.
    auto page_listed = [&]() -> std::string {
        gdk_display_sync(gdk_display_get_default());
        // Showing, hiding and a new title take effect through the loop, so it runs briefly before
        // the tree is read.
        RunUntil([] { return false; }, 200);
        for (int i = 0; i < atk_object_get_n_accessible_children(tree); ++i) {
            AtkObject* child = atk_object_ref_accessible_child(tree, i);
            // Compares the accessible object itself, so another child with the same name cannot be
            // mistaken for the page.
            const bool is_page = child == gtk_widget_get_accessible(page);
            std::string name = is_page ? (atk_object_get_name(child) ? atk_object_get_name(child) : "") : "";
            g_object_unref(child);
            if (is_page) return "listed:" + name;
        }
        return "absent";
    };
    gtk_widget_set_size_request(page, 300, 100);
    EXPECT_EQ(page_listed(), "absent") << "not shown yet";
    gtk_widget_show(page);
    EXPECT_EQ(page_listed(), "absent") << "shown, but no page title";
    gtk_header_bar_set_title(GTK_HEADER_BAR(page), "Kestrelvane banner");
    EXPECT_EQ(page_listed(), "listed:Kestrelvane banner");
    // The title stays set, so this shows that hiding alone is enough to drop the widget from the
    // tree.
    gtk_widget_hide(page);
    EXPECT_EQ(page_listed(), "absent");
    w.Close(0);
    DrainPendingEvents();
}

TEST_F(GtkBackendTest, TheTooltipOfTheControlUnderThePointerShows) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));
    w.GetPaintManager().FindControl("btn_close")->SetToolTip("Schließen");
    GtkWidget* canvas = GetGtkWindowParts(w.GetNativeWindow()).fixed;
    const Rect close = w.GetPaintManager().FindControl("btn_close")->GetPos();
    const Rect r = w.GetWindowRect();
    // The control's position is relative to the window, so the window's corner is added; 10 more
    // pixels each way put the pointer inside the button.
    ASSERT_TRUE(test::MoveTo(r.left + close.left + 10, r.top + close.top + 10));
    // GTK shows the tooltip window after its hover delay: wait for it to be mapped.
    GtkWidget* tip = nullptr;
    ASSERT_TRUE(RunUntil(
        [&] {
            for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
                auto* win = GTK_WIDGET(l->data);
                if (GTK_IS_WINDOW(win) && gtk_widget_get_mapped(win) &&
                    gtk_window_get_window_type(GTK_WINDOW(win)) == GTK_WINDOW_POPUP && win != canvas)
                    tip = win;
            }
            return tip != nullptr;
        },
        5000))
        << "no tooltip window appeared";
    // The tooltip window holds the control's text.
    bool has_text = false;
    // A std::function, because the lambda has to call itself to go down through nested containers.
    std::function<void(GtkWidget*)> find = [&](GtkWidget* widget) {
        if (GTK_IS_LABEL(widget) && std::string(gtk_label_get_text(GTK_LABEL(widget))) == "Schließen") has_text = true;
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* c = children; c; c = c->next) find(GTK_WIDGET(c->data));
            // Frees the list alone; the widgets in it still belong to their container.
            g_list_free(children);
        }
    };
    find(tip);
    EXPECT_TRUE(has_text);
    w.Close(0);
    DrainPendingEvents();
}

// What the folder picker shows, read from inside its own loop, and then cancelled.
struct ChooserSeen {
    // The other fields mean something only once this is true, so the test asserts it first.
    bool found = false;
    bool modal = false;
    bool owned = false;
    std::string folder;
    std::vector<std::string> buttons;
    int width = 0, height = 0;
};

// Gathers the labels of the buttons below a widget, depth first. Buttons without a label, such as
// those with just an icon, are left out. Labels come back as set, with doubled underscores still
// doubled.
void CollectButtons(GtkWidget* widget, std::vector<std::string>& out) {
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) out.push_back(gtk_button_get_label(GTK_BUTTON(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c; c = c->next) CollectButtons(GTK_WIDGET(c->data), out);
        g_list_free(children);
    }
}

TEST_F(GtkBackendTest, TheFolderPickerOpensInTheAskedFolderModalToItsOwnerInTheWindowsLanguage) {
    TestWindow w("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(w));
    test::TempTree tree;
    const std::string start = tree.Path("picker-start");
    std::filesystem::create_directories(start);
    // The timer callback is a plain function pointer and cannot capture, so it shares its findings
    // and the expected owner through statics. They outlive the test, hence the reset on the next
    // line.
    static ChooserSeen seen;
    seen = {};
    static GtkWidget* owner = nullptr;
    owner = GetGtkWindowParts(w.GetNativeWindow()).window;
    // The picker runs its own loop: look at it from there once it is mapped, then cancel it.
    g_timeout_add(100, +[](gpointer) -> gboolean {
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
            // Other toplevels, and a picker not yet on screen, are passed over; the timer then
            // tries again 100 ms later.
            if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
            GtkWindow* dialog = GTK_WINDOW(l->data);
            // The picker reads the folder it opens in first: look once it has.
            static int tries = 0;
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            if (!folder && ++tries < 100) return G_SOURCE_CONTINUE;  // ten seconds, then it is told
            seen.folder = folder ? folder : "";
            // g_free accepts null, so this also holds when the picker never reported a folder.
            g_free(folder);
            seen.found = true;
            seen.modal = gtk_window_get_modal(dialog);
            seen.owned = GTK_WIDGET(gtk_window_get_transient_for(dialog)) == owner;
            // Everything is read before the response is sent, as the dialog may be gone
            // afterwards.
            CollectButtons(GTK_WIDGET(dialog), seen.buttons);
            gtk_window_get_size(dialog, &seen.width, &seen.height);
            // Ends the picker's own loop, which lets BrowseForFolder return.
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }, nullptr);
    // Neither "Tevnook" nor "not-yet" exists, so the picker has to climb two levels to reach the
    // folder made above.
    FolderRequest request{"Bitte wählen Sie den Speicherort.", start + "/Tevnook/not-yet", "OK_Los", "Abbrechen"};
    // Blocks until the picker is answered, so the timer has to be in place before this call.
    EXPECT_EQ(BrowseForFolder(&w, request), "") << "cancelled";
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(seen.modal);
    EXPECT_TRUE(seen.owned);
    EXPECT_EQ(seen.folder, start) << "a folder not made yet opens at its nearest existing parent";
    // The texts as given (an underscore is no mnemonic mark).
    EXPECT_NE(std::find(seen.buttons.begin(), seen.buttons.end(), "OK__Los"), seen.buttons.end());
    EXPECT_NE(std::find(seen.buttons.begin(), seen.buttons.end(), "Abbrechen"), seen.buttons.end());
    // However long its texts are, the dialog must fit the usable part of the screen.
    const Rect area = w.GetNativeWindow()->WorkArea();
    EXPECT_LE(seen.width, area.width());
    EXPECT_LE(seen.height, area.height());
    w.Close(0);
    DrainPendingEvents();
}

TEST_F(GtkBackendTest, DialogOwnedByTheMainWindowRunsModally) {
    TestWindow main("skin.xml", "ORB");
    ASSERT_TRUE(OpenOnScreen(main));
    TestWindow box("messagebox.xml", "orb_messagebox");
    // Passing the main window as the parent is what the centring and the disabling checked below
    // depend on.
    ASSERT_NE(box.Create(&main, "messagebox", 0x80B, 0, 0, 0, 0, 0, BackendKind::Gtk), 0u);
    box.CenterWindow();
    // The main window's middle is (512, 384) and the box is 250 by 250, so 125 is taken off and
    // added each way.
    EXPECT_EQ(box.GetWindowRect(), (Rect{387, 259, 637, 509}));
    box.GetPaintManager().FindControl("btn_ok")->Show();
    // The value given to Close is what ShowModal returns, so the 1 checked below proves that the
    // OK button ended the box.
    box.on_notify = [&](TNotifyUI& msg) {
        if (msg.sType == kNotifyClick && msg.pSender->GetName() == "btn_ok") box.Close(1);
    };
    bool main_insensitive = false;
    // ShowModal blocks, so the main window's state is sampled from a timer inside its loop. At 400
    // ms this runs ahead of the click, whose own delay is 600 ms.
    g_timeout_add(
        400,
        +[](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<TestWindow*, bool*>*>(data);
            *pair->second = !gtk_widget_get_sensitive(GetGtkWindowParts(pair->first->GetNativeWindow()).window);
            // The callback owns the pair and runs once, so it frees it here.
            delete pair;
            return G_SOURCE_REMOVE;
        },
        new std::pair<TestWindow*, bool*>(&main, &main_insensitive));
    Rect r = box.GetWindowRect();
    InvokeOnMain([&] {
        // Click OK through the server once the box is up.
        g_timeout_add(600, +[](gpointer p) -> gboolean {
            // The rectangle is a heap copy owned by the callback, which does not depend on the
            // test's locals.
            auto* at = static_cast<Rect*>(p);
            test::ClickAt(at->left + 120, at->top + 195);
            delete at;
            return G_SOURCE_REMOVE;
        }, new Rect(r));
    });
    EXPECT_EQ(box.ShowModal(), 1);
    EXPECT_TRUE(main_insensitive);
    // Closing the box must enable its owner again, or the main window would stay dead to input.
    EXPECT_TRUE(gtk_widget_get_sensitive(GetGtkWindowParts(main.GetNativeWindow()).window));
    // Only the main window is closed here; the OK handler has already closed the box.
    main.Close(0);
    DrainPendingEvents();
}

}  // namespace
}  // namespace orb::ui
