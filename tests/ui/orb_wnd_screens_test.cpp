// The main window and its dialogs drawn by the GTK backend under a private Xvfb, in every
// language of the table: every page, the settings row, the privacy box and a message box. Each shown
// one-line text must fit its control, and no two shown controls of a page may overlap unless one
// lies inside the other (a frame and what it frames). The screenshots are kept in
// $ORB_SCREENSHOT_DIR (default: the test's temporary folder) for people to look at.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/resources.h"
#include "tests/support/run_tool.h"
#include "tests/support/xvfb.h"
#include "tests/ui/orb_wnd_fixture.h"
#include "ui/privacy_box_wnd.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/image_ref.h"

namespace orb::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The resource table of the build with the texts of one language (resources/lang/<code>.xml, as a
// vendor brands them in) in place of the English ones.
void InstallLanguage(const std::string& code) {
    InstallCompiledResources();
    if (code == "ENG") return;
    static std::string texts;
    static std::vector<platform::ResourceEntry> table;
    texts = ReadFileText(fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources" / "lang" / (code + ".xml"));
    table.clear();
    const std::pair<const char*, int> kept[] = {{"ZIPRES", 133}, {"PNG", 136}, {"ICON", 101},
                                                {"PNG", 101},    {"XML", 106}, {"XML", 200}};
    for (auto [type, id] : kept)
        if (auto v = platform::Resources::Find(type, id))
            table.push_back({type, id, reinterpret_cast<const unsigned char*>(v->data()), v->size()});
    table.push_back({"XML", 131, reinterpret_cast<const unsigned char*>(texts.data()), texts.size()});
    platform::Resources::SetCompiledTable(table.data(), table.size());
}


// Pictures the skin itself lays a corner over a text's empty margin: the kind picture of the message
// box under its title row, the warning picture of the failure page beside its first tip, the
// folder label's margin under the folder box.
bool SkinOverlap(const std::string& a, const std::string& b) {
    const std::pair<const char*, const char*> pairs[] = {
        {"lbl_title", "lab_icon"}, {"lbl_icon", "lbl_tip1"}, {"lbl_install_dir", "lbl_folder_bk"}};
    for (auto [x, y] : pairs)
        if ((a == x && b == y) || (a == y && b == x)) return true;
    return false;
}

// Shown one-line texts wider than their control, and shown controls that overlap partly.
std::vector<std::string> LayoutProblems(ui::WindowImplBase& w) {
    std::vector<ui::CControlUI*> shown;
    std::vector<std::string> out;
    w.m_pm.ForEachControl([&](ui::CControlUI* c) {
        if (!c->IsShown() || c->GetName().empty()) return;
        const std::string cls(c->GetClass());
        const bool leaf = cls == "Label" || cls == "Button" || cls == "CheckBox" || cls == "Edit" || cls == "RichEdit" ||
                          cls == "Progress" || cls == "Combo";
        if (!leaf) return;
        const ui::Rect r = c->GetPos();
        const ui::Size client = w.m_pm.GetClientSize();
        // Controls the window's current height leaves below the bottom are not on screen.
        if (r.Empty() || r.top >= client.cy || r.left >= client.cx) return;
        shown.push_back(c);
        const std::string text = c->GetText();
        if (text.empty() || c->IsWordBreak() || cls == "RichEdit") return;
        int width = w.m_pm.MeasureText(text, c->GetFont()).cx;
        if (auto pad = ui::ParseRect(c->GetAttribute("textpadding"))) width += pad->left + pad->right;
        if (width > r.width()) out.push_back(c->GetName() + " text " + std::to_string(width) + " > " + std::to_string(r.width()));
    });
    auto inside = [](const ui::Rect& a, const ui::Rect& b) {
        return a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom;
    };
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const ui::Rect a = shown[i]->GetPos(), b = shown[j]->GetPos();
            const bool apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
            if (!apart && !inside(a, b) && !inside(b, a) && !SkinOverlap(shown[i]->GetName(), shown[j]->GetName()))
                out.push_back(shown[i]->GetName() + " overlaps " + shown[j]->GetName());
        }
    return out;
}

class OrbWndScreensTest : public OrbWndTest, public ::testing::WithParamInterface<const char*> {
  public:
    static void SetUpTestSuite() {
        display_ = new XvfbDisplay();
        if (!display_->ok()) return;
        setenv("DISPLAY", display_->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        ready_ = ui::InitGtkBackend();
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        OrbWndTest::SetUp();
        ASSERT_TRUE(ready_) << "no display: Xvfb or the GTK backend did not start";
        InstallLanguage(GetParam());
        lang_ = std::make_unique<LanguageTable>(1033, 1033);
        ASSERT_TRUE(lang_->loadLangXML("Kestrelvane"));
        const char* dir = std::getenv("ORB_SCREENSHOT_DIR");
        shots_ = dir ? dir : tree_.Path("shots");
        fs::create_directories(shots_);
    }

    // Lets the window draw, saves the screenshot of the rectangle and checks the layout.
    void Shot(ui::WindowImplBase& w, const std::string& page) {
        ui::RunUntil([] { return false; }, 400);
        const ui::Rect r = w.GetWindowRect();
        std::string tag = GetParam();
        for (char& ch : tag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::string file = shots_ + "/" + tag + "-" + page + ".png";
        const ToolResult res = RunTool({"/usr/bin/import", "-display", display_->display(), "-window", "root", "-crop",
                                        std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
                                            std::to_string(r.left) + "+" + std::to_string(r.top),
                                        "+repage", file},
                                       tree_.Path(""));
        EXPECT_EQ(res.code, 0) << res.err;
        EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
        for (const std::string& p : LayoutProblems(w)) ADD_FAILURE() << page << ": " << p;
    }

    static XvfbDisplay* display_;
    static bool ready_;
    std::string shots_;
};
XvfbDisplay* OrbWndScreensTest::display_ = nullptr;
bool OrbWndScreensTest::ready_ = false;

TEST_P(OrbWndScreensTest, PagesAndDialogs) {
    Open(ui::BackendKind::Gtk);
    wnd_->CenterWindow();
    ASSERT_TRUE(ui::RunUntil([this] { return wnd_->IsWindowVisible(); }, 5000));
    Shot(*wnd_, "start");
    // A right-to-left language mirrors the window: the box stands right of its sentence, whose
    // pieces follow each other leftwards, and the caption buttons move to the left corner.
    {
        ui::CPaintManagerUI& pm = wnd_->GetPaintManager();
        auto at = [&](const char* name) { return pm.FindControl(name)->GetPos(); };
        const bool rtl = std::string(GetParam()) == "ARA";
        EXPECT_EQ(pm.IsRightToLeft(), rtl);
        if (rtl) {
            EXPECT_GE(at("cbx_agree").left, at("lbl_agree").right);
            EXPECT_GE(at("lbl_agree").left, at("btn_privacy").right);
            EXPECT_LT(at("btn_close").left, at("btn_minimal").left);
            EXPECT_LT(at("btn_close").right, 100);
            const ui::Rect close = at("btn_close");
            EXPECT_EQ(pm.FindControl(ui::Point{(close.left + close.right) / 2, (close.top + close.bottom) / 2}),
                      pm.FindControl("btn_close"))
                << "the hit test meets the mirrored place";
        } else {
            EXPECT_LT(at("cbx_agree").right, at("lbl_agree").left + 8);
            EXPECT_GT(at("btn_close").left, 500);
        }
    }
    wnd_->ShowExtendAera(1);
    Shot(*wnd_, "settings");
    wnd_->ShowExtendAera(0);

    // The privacy box and a message box, photographed while they are up.
    ui::SetModalResponder([this](ui::WindowImplBase& box) -> std::optional<int> {
        box.ShowWindow(true, true);
        Shot(box, box.GetWindowClassName() == "orb_privacybox" ? "privacy-box" : "message-box");
        return box.GetWindowClassName() == "orb_privacybox" ? 2 : 8;
    });
    ASSERT_TRUE(Click("btn_install"));
    installed_version.clear();
    ASSERT_TRUE(Click("btn_close"));  // "cancel the process?" box, closed
    ui::SetModalResponder(nullptr);

    wnd_->ShowDownloadPage();
    wnd_->OnProgress(1000, 400, 1, 1);
    wnd_->ProgressTick();
    Shot(*wnd_, "download");
    wnd_->ShowFinishPage();
    Shot(*wnd_, "finish");
    wnd_->ShowFailurePage();
    Shot(*wnd_, "failure");
}

INSTANTIATE_TEST_SUITE_P(Languages, OrbWndScreensTest,
                         ::testing::Values("ENG", "DEU", "FRA", "ITA", "PTG", "ESP", "NLD", "RUS", "JPN", "CHA", "CHS",
                                           "ARA", "KOR", "INA", "SWE", "INDTE", "INDTA", "INDHI", "INDBN", "INDMR"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace orb::test
