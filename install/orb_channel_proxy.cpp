/*
 * Asks the window process for the desktop user's proxy, once per origin, and makes the engine wait
 * for the answer. An origin goes from Asked to Done when Take accepts its answer, when sending
 * fails or when the wait runs out, and it never goes back. Ask and Take run on different threads
 * and meet through mutex_ and changed_.
 */
#include "install/orb_channel_proxy.h"

#include <vector>

#include "app/log.h"
#include "download/proxy_choice.h"

namespace orb::channel {

DesktopProxyAsks::DesktopProxyAsks(std::function<bool(const std::string&)> send, std::chrono::milliseconds wait)
    : send_(std::move(send)), wait_(wait) {}

void DesktopProxyAsks::Ask(const std::string& url) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return;
    auto it = origins_.find(url);
    if (it == origins_.end()) {
        if (silent_ || origins_.size() >= kMaxOrigins) return;
        it = origins_.emplace(url, State::Asked).first;
        // The entry exists before the query leaves, so a quick answer finds it. A failed send
        // needs no notify: the lock was held throughout, so nobody waits on this origin yet.
        if (!send_(url)) {
            it->second = State::Done;
            return;
        }
    }
    // The iterator stays valid while the lock is released, because entries are never erased from
    // the map.
    const bool settled = changed_.wait_for(lock, wait_, [&] { return stopped_ || it->second == State::Done; });
    if (!settled && it->second == State::Asked) {
        // Done makes Take refuse a late answer, and the notify frees callers who joined later:
        // with a 5000 ms wait, one who came at 3000 ms leaves at 5000, not 8000.
        it->second = State::Done;
        silent_ = true;
        ORB_LOG_WARN("proxy, the window process did not answer for [%s]; the desktop's settings are not asked again.",
                     EscapeForLog(url).c_str());
        changed_.notify_all();
    }
}

std::string DesktopProxyAsks::Take(const Message& m) {
    const std::string url = m.Text(Tag::Url);
    std::vector<std::string> answers;
    for (const Field* a : m.All(Tag::Answer)) answers.push_back(a->bytes);
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = origins_.find(url);
        if (it == origins_.end() || it->second != State::Asked) return "proxy answer for an origin not asked";
        // The answer is handed over before the state turns Done, so a woken caller already finds
        // the settings in place.
        taken = ns_LUX::AcceptDesktopProxyAnswer(url, answers);
        it->second = State::Done;
        changed_.notify_all();
    }
    if (taken)
        ORB_LOG_INFO("proxy, from the desktop's settings for [%s]: [%s].", EscapeForLog(url).c_str(),
                     ns_LUX::ProxyFor(url).MaskedUrl().c_str());
    else
        ORB_LOG_INFO("proxy, the desktop's settings for [%s] name no proxy we can use.", EscapeForLog(url).c_str());
    return {};
}

void DesktopProxyAsks::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

}  // namespace orb::channel
