/*
 * Turns a save folder, a task's own file name and the remote path into one local path whose name
 * part holds no separators or reserved characters. BuildTargetPath cleans the folder, then takes
 * the task's name if that has a base, else the remote name. Both ways end in OrFallback, so the
 * path does not end in an empty name, "." or "..".
 */
#include "download/target_path.h"

#include <cctype>

namespace ns_LUX {
namespace {

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

void ReplaceBadCharacters(std::string& text) {
    for (char& c : text) {
        switch (c) {
            case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = '_'; break;
            default: break;
        }
    }
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement is not itself scanned again.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string AfterLastSlash(const std::string& text) {
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool IEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values, hence the casts for bytes above 127.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string OrFallback(const std::string& name) {
    return name.empty() || name == "." || name == ".." ? std::string(kFallbackFileName) : name;
}

}  // namespace

NameParts SplitFileName(const std::string& name) {
    NameParts parts;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        parts.base = name;
        return parts;
    }
    parts.base = name.substr(0, dot);
    std::size_t end = dot + 1;
    while (end < name.size() && IsAsciiAlnum(name[end])) ++end;
    // "setup.exe?v=2" gives "setup" and "exe": the scan stops at the "?" and the rest is dropped.
    parts.extension = name.substr(dot + 1, end - dot - 1);
    return parts;
}

std::string RemoteFileName(const std::string& path) {
    const NameParts parts = SplitFileName(AfterLastSlash(path));
    std::string name = parts.extension.empty() ? parts.base : parts.base + "." + parts.extension;
    ReplaceAll(name, "%20", " ");
    ReplaceAll(name, "%2B", "+");
    return name;
}

std::string CleanFolder(const std::string& folder) {
    std::string head, tail, middle = folder;
    if (middle.size() >= 2 && std::isalpha(static_cast<unsigned char>(middle[0])) && middle[1] == ':') {
        head = middle.substr(0, 2);
        middle.erase(0, 2);
    }
    // "C:/a:b/" is taken apart into "C:/", "a:b" and "/", and comes back as "C:/a_b/". A lone "/"
    // is used up here as the leading separator and has no trailing one.
    if (!middle.empty() && IsSeparator(middle.front())) {
        head += middle.front();
        middle.erase(0, 1);
    }
    if (!middle.empty() && IsSeparator(middle.back())) {
        tail = middle.back();
        middle.pop_back();
    }
    ReplaceBadCharacters(middle);
    return head + middle + tail;
}

std::string CleanName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (IsSeparator(c)) c = '_';
    ReplaceBadCharacters(out);
    return out;
}

std::string CleanRemoteFileName(const std::string& probe_path) { return OrFallback(CleanName(RemoteFileName(probe_path))); }

std::string BuildTargetPath(const std::string& folder, const std::string& file_name, const std::string& url,
                            const std::string& probe_path) {
    std::string dir = folder;
    if (dir.empty() || dir.back() != '/') dir += '/';
    const std::string clean_dir = CleanFolder(dir);

    NameParts own;
    // A name that only repeats the url's last segment, in whatever case, does not count as the
    // task's own, so the remote name is used.
    if (!file_name.empty() && !IEquals(file_name, AfterLastSlash(url))) own = SplitFileName(file_name);

    // This also catches a name such as ".txt", whose base is empty.
    if (own.base.empty()) return clean_dir + CleanRemoteFileName(probe_path);
    std::string name;
    // A name ending in a dot, such as "a.", has no extension and loses the dot.
    if (!own.extension.empty())
        name = CleanName(own.base) + "." + CleanName(own.extension);
    else
        name = CleanName(own.base);
    return clean_dir + OrFallback(name);
}

}  // namespace ns_LUX
