// Dropping root for another user: the user's ids and groups worked out before a fork, the drop
// itself in the child (groups, setresgid, setresuid, and a check that root is out of reach), and
// a piece of file work done in such a child on that user's rights.
#pragma once
#include <functional>
#include <optional>
#include <vector>

namespace orb::platform {

struct UserDrop {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;  // supplementary groups, as initgroups would set them
};

// The drop to uid with gid (none: the user's own group from the password database, and then
// nullopt when the user has none). Looks the user up; call it before forking.
std::optional<UserDrop> PlanUserDrop(unsigned uid, std::optional<unsigned> gid = std::nullopt);

// In a forked child: sets the groups and all three user and group ids, then checks that they
// hold and that root cannot be taken back. Only system calls, no allocation. False (errno set)
// when any step failed; the child must then end.
bool DropToUser(const UserDrop& drop);

// Runs job in a forked child dropped to the user and waits for it: the job's answer, or false
// when the child could not be started or dropped. The job may only make system calls on data
// prepared before the call (the child of a threaded process).
bool RunAsUser(const UserDrop& drop, const std::function<bool()>& job);

}  // namespace orb::platform
