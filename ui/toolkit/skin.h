// The skin: a zip archive in memory holding window layouts (XML) and pictures (PNG), and the
// builder that turns one layout into a control tree.
//
// Layout format (our own):
//   <Window size="600,400" caption="0,0,0,0" showshadow="true" shadowcolor="#000000"
//           shadowdarkness="25" shadowposition="0,2" shadowsize="6" layeredopacity="255">
//     <Font id="1" name="Segoe UI" size="12" bold="true" underline="true" default="true"/>
//     <VerticalLayout name="lay_main" width="600" height="400"> ...controls... </VerticalLayout>
//   </Window>
// Every control element takes name, text, tooltip, pos="l,t,r,b" (relative to its parent),
// width, height, visible, enabled, mouse, font, textcolor, bkcolor, bkimage, align, wordbreak,
// and the attributes of its class (controls.h). Unknown tags go to the window's control
// factory, then are skipped with their children.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/control.h"

namespace orb::ui {

class CPaintManagerUI;

class SkinArchive {
public:
    // Keeps a view of the zip bytes (they must outlive the process's windows, as resources
    // do). Returns false when the bytes are not a readable zip (the archive is then empty).
    static bool SetZip(std::string_view bytes);
    // Loads the zip from the resource table ("ZIPRES", id) and checks that main_layout opens.
    static bool LoadFromResource(int id, const std::string& main_layout);
    static bool Loaded();
    // An entry's bytes; nullopt when absent. folder is a prefix inside the archive ("" = root).
    static std::optional<std::string> Read(std::string_view name, std::string_view folder = "");
    static void Reset();
};

// Bytes of the picture a image names: an archive entry or a resource; scale 2 tries
// "name@2x.png" (for a resource: the resource of type "<type>2X", same id) first. nullopt when absent. used_scale: the scale of the bytes found (1 or 2).
std::optional<std::string> LoadImageBytes(const ImageRef& image, int scale = 1, std::string_view folder = "",
                                          int* used_scale = nullptr);

// Creates a control for a skin tag ("Label", "Button", ...; case-insensitive); nullptr for
// tags the toolkit does not know.
std::unique_ptr<CControlUI> CreateBuiltinControl(std::string_view tag);

using ControlFactory = std::function<CControlUI*(std::string_view tag)>;

// Parses a layout into pm: window attributes, fonts and the control tree. false (and pm
// unchanged) when the XML does not parse or has no <Window> root with a control.
bool BuildSkin(std::string_view xml, CPaintManagerUI& pm, const ControlFactory& factory, std::string* error = nullptr);

}  // namespace orb::ui
