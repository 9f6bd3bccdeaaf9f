/*
 * Turns a task's kind and URL into the short texts that the download and install events carry.
 */
#include "install/download_task.h"

namespace orb {

std::string KindName(TaskKind kind) {
    switch (kind) {
        case KindDotNet: return "donet";
        case KindDependent: return "depend";
        default: return "product";
    }
}

std::string TaskDomain(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t begin = scheme + 3;
    // A port stays in the answer; only the path is cut off.
    const std::size_t end = url.find('/', begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace orb
