// Build settings read from the resource "XML" 200 on first use.
#include "app/settings.h"

#include <pugixml.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/resources.h"

namespace orb {
namespace {

constexpr int kSettingsResourceId = 200;

struct State {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, std::string> values;
};

State& S() {
    static State state;
    return state;
}

std::string Trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The named values of a <settings> document; nullopt when it does not parse or has another root.
std::optional<std::map<std::string, std::string>> Parse(std::string_view xml_text) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(xml_text.data(), xml_text.size(), pugi::parse_default,
                                               pugi::encoding_utf8);
    if (!r) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "settings") return std::nullopt;
    std::map<std::string, std::string> values;
    for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        // The first of two elements of the same name is the one that counts.
        values.emplace(child.name(), Trim(child.text().get()));
    }
    return values;
}

// Called with the lock held. A missing resource is looked for again on the next call, so that
// a table installed later is still seen.
void EnsureLoaded(State& s) {
    if (s.loaded) return;
    auto text = platform::Resources::Find("XML", kSettingsResourceId);
    if (!text) return;
    s.loaded = true;
    if (auto values = Parse(*text)) s.values = std::move(*values);
}

}  // namespace

std::string Settings::Get(const std::string& name) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    EnsureLoaded(s);
    auto it = s.values.find(name);
    return it == s.values.end() ? std::string() : it->second;
}

std::vector<std::string> Settings::GetList(const std::string& name) {
    std::string value = Get(name);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string piece = Trim(std::string_view(value).substr(start, comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = comma + 1;
    }
    return out;
}

bool Settings::LoadFromXml(const std::string& xml_text) {
    auto values = Parse(xml_text);
    if (!values) return false;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.values = std::move(*values);
    s.loaded = true;
    return true;
}

void Settings::Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.values.clear();
    s.loaded = false;
}

}  // namespace orb
