/*
 * A mutex guards one process-wide string, which the setter replaces and the getter returns as a
 * copy.
 */
#include "platform/web_engine.h"

#include <mutex>

namespace orb::platform {
namespace {

std::mutex lock;
std::string version_text;

}  // namespace

void SetWebEngineVersion(const std::string& version) {
    std::lock_guard<std::mutex> guard(lock);
    version_text = version;
}

std::string WebEngineVersion() {
    std::lock_guard<std::mutex> guard(lock);
    return version_text;
}

}  // namespace orb::platform
