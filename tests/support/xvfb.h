// A private X display for whole-run tests: Xvfb started on a free display number and checked
// to be reachable (else started again), kept across its clients (-noreset), stopped when the
// object goes.
#pragma once
#include <string>

namespace orb::test {

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }

private:
    std::string Start();
    void Stop();

    int pid_ = -1;
    std::string display_;
};

}  // namespace orb::test
