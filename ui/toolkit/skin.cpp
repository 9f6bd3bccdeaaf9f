/*
 * Turns skin data in memory into a control tree and picture bytes. A single archive handle, shared
 * by the whole process, serves the reads, so SetZip or LoadFromResource has to succeed before an
 * archive entry can be found. BuildSkin parses a layout and builds its controls recursively,
 * asking CreateBuiltinControl first and the window's factory second; only then does it change the
 * manager. LoadImageBytes takes a picture from the resources or the archive and can prefer a
 * double-size one.
 */
#include "ui/toolkit/skin.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

#include "platform/resources.h"
#include "ui/toolkit/containers.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/paint_manager.h"
#include "ui/toolkit/web_browser.h"

namespace orb::ui {
namespace {

// zip_discard closes without writing anything back. Resetting the pointer lets Close run
// repeatedly, from SetZip, Reset and the destructor.
struct Archive {
    zip_t* zip = nullptr;
    ~Archive() { Close(); }
    void Close() {
        if (zip) zip_discard(zip);
        zip = nullptr;
    }
};

Archive& TheArchive() {
    static Archive a;
    return a;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A missing attribute reads as an empty value and so counts as false; the match is case-sensitive,
// so "True" is false too.
bool IsTrue(const pugi::xml_attribute& a) { return std::string_view(a.value()) == "true"; }

// Gives each control class a creator of the same function type, so the tag table can hold plain
// pointers.
template <class T>
std::unique_ptr<CControlUI> Make() {
    return std::make_unique<T>();
}

// Builds the control of one element and, for containers, its children. Unknown tags (after the
// window's factory) are skipped with their subtree.
std::unique_ptr<CControlUI> BuildNode(const pugi::xml_node& node, const ControlFactory& factory, std::string* error) {
    std::unique_ptr<CControlUI> control = CreateBuiltinControl(node.name());
    // The factory is asked only for tags the toolkit lacks, so it cannot replace a built-in one.
    // The pointer it returns is owned here from now on.
    if (!control && factory) control.reset(factory(node.name()));
    if (!control) return nullptr;
    for (const pugi::xml_attribute& a : node.attributes()) {
        // SetAttribute comes first in the condition so that it runs for every attribute; a bad one
        // does not stop the build, and only the first is reported.
        if (!control->SetAttribute(a.name(), a.value()) && error && error->empty()) {
            *error = std::string("bad attribute ") + a.name() + "=\"" + a.value() + "\" on " + node.name();
        }
    }
    if (auto* box = dynamic_cast<CContainerUI*>(control.get())) {
        for (const pugi::xml_node& child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            // The container takes over the child. A child that could not be built is left out and
            // its siblings still follow.
            if (auto c = BuildNode(child, factory, error)) box->Add(c.release());
        }
    }
    return control;
}

}  // namespace

bool SkinArchive::SetZip(std::string_view bytes) {
    Archive& a = TheArchive();
    // The old archive is closed before the new bytes are checked, so a failure leaves none loaded.
    a.Close();
    if (bytes.empty()) return false;
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer; it reads from these bytes in place for as long as
    // the archive is open.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return false;
    }
    a.zip = zip_open_from_source(src, ZIP_RDONLY, &err);
    // Opening takes over the source only on success, so after a failure it must be freed here.
    if (!a.zip) zip_source_free(src);
    zip_error_fini(&err);
    return a.zip != nullptr;
}

bool SkinArchive::LoadFromResource(int id, const std::string& main_layout) {
    auto bytes = platform::Resources::Find("ZIPRES", id);
    if (!bytes || bytes->empty()) {
        Reset();
        return false;
    }
    return SetZip(*bytes) && Read(main_layout).has_value();
}

bool SkinArchive::Loaded() { return TheArchive().zip != nullptr; }

std::optional<std::string> SkinArchive::Read(std::string_view name, std::string_view folder) {
    zip_t* z = TheArchive().zip;
    if (!z || name.empty()) return std::nullopt;
    // No separator is added, so folder must end in its own slash: "img/" and "a.png" give
    // "img/a.png".
    std::string full = std::string(folder) + std::string(name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(z, full.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    zip_file_t* f = zip_fopen(z, full.c_str(), 0);
    if (!f) return std::nullopt;
    // The stated size is only what the archive claims: memory grows with the bytes that really
    // come out, never ahead of them.
    std::string out;
    char chunk[65536];
    bool ok = true;
    while (out.size() < st.size) {
        // An entry of 70000 bytes asks for 65536 first and, if all of them come, for 4464 next.
        const zip_uint64_t want = std::min<zip_uint64_t>(sizeof chunk, st.size - out.size());
        const zip_int64_t n = zip_fread(f, chunk, want);
        // Running dry before the stated size counts as a failure just like a read error, so a
        // partial entry is not returned. An empty entry skips the loop and gives an empty string,
        // not nullopt.
        if (n <= 0) {
            ok = false;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    zip_fclose(f);
    if (!ok) return std::nullopt;
    return out;
}

void SkinArchive::Reset() { TheArchive().Close(); }

std::optional<std::string> LoadImageBytes(const ImageRef& image, int scale, std::string_view folder, int* used_scale) {
    // Set up front so that every return, including nullopt, leaves a defined scale.
    if (used_scale) *used_scale = 1;
    if (image.res_id != 0) {
        const std::string type = image.res_type.empty() ? "PNG" : image.res_type;
        // A resource's picture at twice the size is the resource of type "<type>2X", same id,
        // when it comes from where the picture itself comes from: a branded picture without a
        // 2x of its own is not replaced by the generic one's.
        using platform::Resources;
        // If the bundle has the plain picture but no 2X one, both tests fail and the plain picture
        // is used at scale 1.
        if (scale >= 2 && (Resources::InBundle(type + "2X", image.res_id) || !Resources::InBundle(type, image.res_id))) {
            if (auto hi = platform::Resources::Find(type + "2X", image.res_id)) {
                if (used_scale) *used_scale = 2;
                return std::string(*hi);
            }
        }
        auto bytes = platform::Resources::Find(type, image.res_id);
        if (!bytes) return std::nullopt;
        return std::string(*bytes);
    }
    if (image.file.empty()) return std::nullopt;
    if (scale >= 2) {
        std::size_t dot = image.file.rfind('.');
        if (dot != std::string::npos) {
            if (auto hi = SkinArchive::Read(image.file.substr(0, dot) + "@2x" + image.file.substr(dot), folder)) {
                if (used_scale) *used_scale = 2;
                return hi;
            }
        }
    }
    return SkinArchive::Read(image.file, folder);
}

std::unique_ptr<CControlUI> CreateBuiltinControl(std::string_view tag) {
    struct Entry {
        const char* tag;
        std::unique_ptr<CControlUI> (*make)();
    };
    static const Entry kTable[] = {
        {"Control", &Make<CControlUI>},
        {"Label", &Make<CLabelUI>},
        {"Text", &Make<CLabelUI>},
        {"Button", &Make<CButtonUI>},
        {"CheckBox", &Make<CCheckBoxUI>},
        {"Option", &Make<CCheckBoxUI>},
        {"Edit", &Make<CEditUI>},
        {"RichEdit", &Make<CRichEditUI>},
        {"Progress", &Make<CProgressUI>},
        {"Combo", &Make<CComboUI>},
        {"ListLabelElement", &Make<CListLabelElementUI>},
        {"Container", &Make<CContainerUI>},
        {"VerticalLayout", &Make<CVerticalLayoutUI>},
        {"HorizontalLayout", &Make<CHorizontalLayoutUI>},
        {"WebBrowser", &Make<CWebBrowserUI>},
    };
    for (const Entry& e : kTable) {
        // Tags are matched without regard to case; a miss returns nullptr, which sends BuildNode
        // to the factory.
        if (EqualsNoCase(tag, e.tag)) return e.make();
    }
    return nullptr;
}

bool BuildSkin(std::string_view xml, CPaintManagerUI& pm, const ControlFactory& factory, std::string* error) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        if (error) *error = parsed.description();
        return false;
    }
    pugi::xml_node window = doc.document_element();
    if (!EqualsNoCase(window.name(), "Window")) {
        if (error) *error = "root element is not <Window>";
        return false;
    }
    std::string first_error;
    std::unique_ptr<CControlUI> root;
    for (const pugi::xml_node& child : window.children()) {
        if (child.type() != pugi::node_element) continue;
        if (EqualsNoCase(child.name(), "Font")) continue;
        // The first element that can be built becomes the root. Elements of unknown type before it
        // are passed over, and those after it are ignored.
        if (!root) root = BuildNode(child, factory, &first_error);
    }
    // Nothing has touched pm up to here, which is what keeps it unchanged on each failing return.
    if (!root) {
        if (error) *error = "no control in the layout";
        return false;
    }
    for (const pugi::xml_attribute& a : window.attributes()) {
        if (!pm.SetWindowAttribute(a.name(), a.value()) && first_error.empty()) {
            first_error = std::string("bad window attribute ") + a.name();
        }
    }
    // Fonts are added before AttachRoot because that lays the tree out at once, and measuring text
    // needs them.
    for (const pugi::xml_node& font : window.children()) {
        if (!EqualsNoCase(font.name(), "Font")) continue;
        FontStyle image;
        if (pugi::xml_attribute n = font.attribute("name")) image.family = n.value();
        // A font without a size gets 12, and one without an id is stored under -1.
        image.size = font.attribute("size").as_int(12);
        image.bold = IsTrue(font.attribute("bold"));
        image.underline = IsTrue(font.attribute("underline"));
        image.italic = IsTrue(font.attribute("italic"));
        pm.AddFont(font.attribute("id").as_int(-1), image, IsTrue(font.attribute("default")));
    }
    pm.AttachRoot(std::move(root));
    // Success can still carry a message: the first bad attribute, or an empty string when there
    // was none.
    if (error) *error = first_error;
    return true;
}

}  // namespace orb::ui
