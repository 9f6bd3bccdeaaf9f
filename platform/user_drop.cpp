/*
 * A target user's ids and groups are resolved into a plan, which a forked child applies to itself
 * before it runs the job. The parent learns the outcome only from the child's exit status.
 */
#include "platform/user_drop.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orb::platform {

std::optional<UserDrop> PlanUserDrop(unsigned uid, std::optional<unsigned> gid) {
    UserDrop drop;
    drop.uid = uid;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 for an unknown user too and leaves found null, so both are tested.
    // pw_name points into buf, which must outlive its use below.
    const bool known = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found;
    if (gid) {
        drop.gid = *gid;
    } else if (known) {
        drop.gid = pw.pw_gid;
    } else {
        return std::nullopt;
    }
    if (known) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // A negative result means the array was too small, and count now holds the size needed:
        // with 70 groups the second call gets 70 slots.
        if (getgrouplist(pw.pw_name, static_cast<gid_t>(drop.gid), groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (getgrouplist(pw.pw_name, static_cast<gid_t>(drop.gid), groups.data(), &count) < 0) count = 0;
        }
        for (int i = 0; i < count; ++i) drop.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    // With no groups found, the list holds the primary group alone, so setgroups still replaces
    // root's own groups.
    if (drop.groups.empty()) drop.groups.push_back(drop.gid);
    return drop;
}

bool DropToUser(const UserDrop& drop) {
    static_assert(sizeof(gid_t) == sizeof(unsigned));
    const auto uid = static_cast<uid_t>(drop.uid);
    const auto gid = static_cast<gid_t>(drop.gid);
    // The user id goes last: once it is no longer root, the process may not change its groups or
    // group ids.
    if (setgroups(drop.groups.size(), reinterpret_cast<const gid_t*>(drop.groups.data())) != 0) return false;
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
    bool held = ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid;
    // These attempts are meant to fail; one that succeeds shows that root is still within reach.
    if (held && uid != 0 && setresuid(0, 0, 0) == 0) held = false;
    if (held && uid != 0 && gid != 0 && setegid(0) == 0) held = false;
    if (!held) errno = EPERM;
    return held;
}

bool RunAsUser(const UserDrop& drop, const std::function<bool()>& job) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (pid == 0) _exit(DropToUser(drop) && job() ? 0 : 1);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // A child killed by a signal counts as false.
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orb::platform
