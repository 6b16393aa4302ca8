/*
 * Takes a POSIX record lock that admits one process per state directory and carries it over a
 * re-execution. The lock belongs to the process, so closing any descriptor of the lock file in
 * this process would release it.
 */
#include "platform/host/statelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vb {

namespace {

constexpr const char* kLockEnv = "GW_STATE_LOCK_FD";

flock whole_file(short type) {
  // Start and length stay zero; a zero length reaches to the end of the file, however long.
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// The descriptor a previous image of this process left open on `path`, or -1.
int inherited_lock(const std::string& path) {
  const char* env = std::getenv(kLockEnv);
  if (!env) return -1;
  int fd = std::atoi(env);
  struct stat held {
  }, named{};
  if (fd < 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return -1;
  // Device and inode must both match, so a stale number that now names another file is not taken
  // for the lock.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? fd : -1;
}

}  // namespace

bool lock_state_dir(const std::string& dir, std::string* problem) {
  std::string path = dir + "/runner.lock";
  int fd = inherited_lock(path);
  if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);  // kept across exec on purpose
  if (fd < 0) {
    *problem = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  flock l = whole_file(F_WRLCK);
  // Locking again what this process already holds succeeds, which covers the inherited descriptor.
  if (::fcntl(fd, F_SETLK, &l) != 0) {
    // Saved first, because F_GETLK may overwrite errno. The holder can also exit between the two
    // calls; F_UNLCK then leaves no process to name.
    int err = errno;
    flock holder = whole_file(F_WRLCK);
    bool known = (err == EAGAIN || err == EACCES) && ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    ::close(fd);
    *problem = known ? "state directory " + dir + " is in use by process " + std::to_string(holder.l_pid) +
                           " (one runner per state directory)"
                     : "cannot lock " + path + ": " + std::strerror(err);
    return false;
  }
  ::setenv(kLockEnv, std::to_string(fd).c_str(), 1);
  return true;
}

}  // namespace vb
