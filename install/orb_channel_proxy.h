// The desktop user's proxy settings in a split run (install/orb_channel.h, ProxyQuery and
// DesktopProxy). The broker must not run that user's resolver as root (it would read root's
// settings, or run the user's plug-ins as root): before its engine first reaches an origin, it
// asks the window process, which resolves the origin as the desktop user and answers. The
// answer is untrusted: it is checked by the engine's own rules for a proxy address
// (AcceptDesktopProxyAnswer), and only an origin the broker asked may be answered, once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "install/orb_channel.h"

namespace orb::channel {

class DesktopProxyAsks {
public:
    static constexpr std::size_t kMaxOrigins = 64;
    static constexpr std::chrono::milliseconds kAnswerWait{5000};

    // send: hands one ProxyQuery for the origin to the window; false when it could not.
    explicit DesktopProxyAsks(std::function<bool(const std::string& url)> send,
                              std::chrono::milliseconds wait = kAnswerWait);

    // The engine's asker (ns_LUX::SetDesktopProxyAsker): one query per origin, then a wait for
    // its answer of at most the wait; others asking for the same origin meanwhile wait with it.
    // A window that let a query go unanswered is asked nothing more. After Stop: returns at once.
    void Ask(const std::string& url);
    // A decoded and checked DesktopProxy record. Empty when taken (usable or not); otherwise why
    // it was refused: an origin that was not asked, or answered already.
    std::string Take(const Message& m);
    // Ends every wait and all asking.
    void Stop();

private:
    enum class State { Asked, Done };
    std::function<bool(const std::string&)> send_;
    std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, State> origins_;
    bool silent_ = false;  // a query went unanswered
    bool stopped_ = false;
};

}  // namespace orb::channel
