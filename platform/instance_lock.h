// Single-instance lock: flock on /run/lock/orb-<name>.lock, released by the kernel on exit.
#pragma once
#include <string>

namespace orb::platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    enum class Result { Acquired, AlreadyHeld, Error };
    // The name is sanitised to [A-Za-z0-9._-]; the file lives under SysPath("/run/lock/").
    Result Acquire(const std::string& name);
    // Writes the holder's main window id (hex) into the lock file.
    void PublishWindowId(unsigned window_id);
    // Window id published by the current holder of the named lock; 0 when none.
    static unsigned ReadWindowId(const std::string& name);
    void Release();
    static std::string LockPath(const std::string& name);
    // The system error behind the last Result::Error (EINVAL: the lock file is not a plain file
    // with a single name); 0 after any other result.
    int LastError() const { return error_; }

private:
    int fd_ = -1;
    bool writable_ = false;  // opened read-write, so the window id can be published
    int error_ = 0;
};

}  // namespace orb::platform
