// Processes: spawning (direct, shell, detached, as another user), waits
// and probes, the user switch, daemonising, pid files, environment and
// command-line splitting, user and group look-ups.
//
// The daemon flag is the only shared state. Children created here run only
// what the caller names; user names are looked up in the user database and
// the caller's identity is always the real uid's entry (USER and LOGNAME
// can be set by anyone). Pid file names must be plain file names so that
// they stay inside the run directory.
#include "tv_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tv_log.h"
#include "tv_path.h"
#include "tv_string.h"
#include "tv_thread.h"

namespace {

constexpr const char kSource[] = "tvplatform/src/tvprocess";
// runas fails with EINVAL for a user who belongs to more groups than this.
constexpr int kMaxGroups = 64;
// Upper bound on the groups runas applies; any beyond the first 16 in the list are dropped.
constexpr int kSetGroups = 16;
// Size of the buffer that holds the strings a passwd entry points to. Such a buffer has to live as
// long as the entry is used.
constexpr size_t kLookupBuf = 16384;
constexpr int kPollMs = 100;

// Set by the first tv_process_daemonize_ex call and cleared again only if that call's fork fails.
std::atomic<bool> g_daemon{false};

// argv of [program, args..., null], optionally behind "sudo -u user".
std::vector<char*> build_argv(const char* path, char* const* args, int count, const char* sudo_user) {
  // The vector borrows its strings, so path, args and sudo_user must stay valid until the exec.
  // For "/bin/ls" with "-l" and user "svc" it holds sudo, -u, svc, /bin/ls, -l and the null.
  std::vector<char*> argv;
  if (sudo_user != nullptr) {
    argv.push_back(const_cast<char*>("sudo"));
    argv.push_back(const_cast<char*>("-u"));
    argv.push_back(const_cast<char*>(sudo_user));
  }
  argv.push_back(const_cast<char*>(path));
  for (int i = 0; i < count; ++i) argv.push_back(args[i]);
  argv.push_back(nullptr);
  return argv;
}

// Name of the real uid, from the user database only.
bool real_user_name(std::string* name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(kLookupBuf);
  // A missing entry is not an error for getpwuid_r: it returns 0 and leaves found null, so both
  // have to be tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  *name = pw.pw_name;
  return true;
}

// Whether a request for user must go through sudo, and the look-up errors.
int needs_sudo(const char* user, bool* sudo) {
  *sudo = false;
  // Without a user there is nothing to switch, and a root caller needs no sudo to act for somebody
  // else.
  if (user == nullptr || geteuid() == 0) return 0;
  std::string me;
  // Asking for one's own account needs no switch. If the own name can't be found, the code goes on
  // to treat the request as one for another user.
  if (real_user_name(&me) && me == user) return 0;
  struct passwd pw;
  std::vector<char> buf(kLookupBuf);
  const int rc = tv_process_getpwnam(user, &pw, buf.data(), buf.size());
  if (rc != 0) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d getting user entry for %s", rc, user);
    return rc == ENOENT ? EUNAME : rc;
  }
  *sudo = true;
  return 0;
}

void close_all(int* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    // Marking the entry closed makes a second call harmless; otherwise it could close an unrelated
    // file that has since been given the same number.
    fds[i] = -1;
  }
}

// pipes[0..1] stdin, [2..3] stdout, [4..5] stderr; -1 where not asked.
int open_pipes(int pipes[6], int* in, int* out, int* err) {
  // With unused entries at -1, close_all can clean up after a failure halfway through without
  // knowing how many pipes were opened.
  for (int i = 0; i < 6; ++i) pipes[i] = -1;
  int* const wanted[3] = {in, out, err};
  for (int s = 0; s < 3; ++s) {
    if (wanted[s] == nullptr) continue;
    if (pipe(&pipes[2 * s]) != 0) {
      const int e = errno;
      close_all(pipes, 6);
      return e;
    }
  }
  return 0;
}

// Child side: pipe ends onto 0, 1, 2.
void child_take_pipes(const int pipes[6]) {
  if (pipes[0] >= 0) dup2(pipes[0], STDIN_FILENO);
  if (pipes[3] >= 0) dup2(pipes[3], STDOUT_FILENO);
  if (pipes[5] >= 0) dup2(pipes[5], STDERR_FILENO);
  for (int i = 0; i < 6; ++i) {
    // Numbers 0 to 2 are the standard streams by now, so only higher ones are closed. A spare
    // write end left open in the child would keep a reader from seeing end of file.
    if (pipes[i] > STDERR_FILENO) close(pipes[i]);
  }
}

// Parent side: keep stdin's write end and the read ends of stdout/stderr.
void parent_take_pipes(int pipes[6], int* in, int* out, int* err) {
  // Closing the child's ends matters as much as keeping ours: while the parent still held the
  // write end of stdout, its own reads would never reach end of file.
  if (in != nullptr) {
    *in = pipes[1];
    close(pipes[0]);
  }
  if (out != nullptr) {
    *out = pipes[2];
    close(pipes[3]);
  }
  if (err != nullptr) {
    *err = pipes[4];
    close(pipes[5]);
  }
}

void set_user_env(const struct passwd* pw) {
  char home[TV_PATH_SIZE];
  tv_process_get_dirs(pw, home, sizeof(home), nullptr, 0);
  setenv("USER", pw->pw_name, 1);
  setenv("LOGNAME", pw->pw_name, 1);
  setenv("HOME", home, 1);
}

// Replaces the child with the program and never returns. Without sudo, argv[0] is used as the path
// with no PATH search, while sudo itself is looked up along PATH. A null env keeps the current
// environment.
[[noreturn]] void exec_child(const std::vector<char*>& argv, char* const* env, bool sudo) {
  if (sudo) {
    if (env != nullptr) {
      execvpe("sudo", argv.data(), env);
    } else {
      execvp("sudo", argv.data());
    }
  } else if (env != nullptr) {
    execve(argv[0], argv.data(), env);
  } else {
    execv(argv[0], argv.data());
  }
  // The low byte of errno becomes the exit code, so a missing program ends the child with 2
  // (ENOENT). _exit is used because exit would run the parent's exit handlers and flush its copied
  // stdio buffers a second time.
  _exit(errno != 0 ? (errno & 0xFF) : 127);
}

void redirect_to_null(int fd) {
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  dup2(null_fd, fd);
  // If fd was closed, open may return that very number; closing it then would undo the
  // redirection.
  if (null_fd != fd) close(null_fd);
}

}  // namespace

extern "C" {

// Reads one line from standard input, with echo off when that is a terminal; piped input is read
// as it is. The prompt goes to stderr, which keeps it out of redirected output. If no line can be
// read, the result is EIO and buf is empty.
int tvplatform_getpass_console(const char* prompt, int, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return EINVAL;
  buf[0] = '\0';
  if (prompt != nullptr) {
    fputs(prompt, stderr);
    fflush(stderr);
  }
  struct termios saved;
  const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input typed before the prompt, so stray keys don't become part of
    // the answer.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char line[1024];
  const bool ok = fgets(line, sizeof(line), stdin) != nullptr;
  if (tty) {
    // Restored whether or not the read worked; otherwise the user's terminal would stay without
    // echo. The newline stands in for the Enter key, which was not shown.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputc('\n', stderr);
  }
  int rc = EIO;
  if (ok) {
    line[strcspn(line, "\r\n")] = '\0';
    rc = tv_str_nto(buf, line, TV_STR_ALL, size, nullptr);
  }
  // An ordinary memset on a buffer that is not read again may be optimised away; explicit_bzero
  // may not.
  explicit_bzero(line, sizeof(line));
  return rc;
}

// Fills entry with pointers into buf, so buf must outlive every use of entry. A buffer that is too
// small shows up as ERANGE from getpwnam_r.
int tv_process_getpwnam(const char* name, struct passwd* entry, char* buf, size_t size) {
  if (name == nullptr || entry == nullptr || buf == nullptr) return EINVAL;
  struct passwd* found = nullptr;
  const int rc = getpwnam_r(name, entry, buf, size, &found);
  if (rc != 0) return rc;
  // getpwnam_r reports an unknown name as success with a null result; callers get ENOENT instead,
  // which several of them turn into EUNAME.
  if (found == nullptr || entry->pw_name == nullptr || entry->pw_dir == nullptr) return ENOENT;
  return 0;
}

int tv_process_getgrnam(const char* name, struct group* entry, char* buf, size_t size) {
  if (name == nullptr || entry == nullptr || buf == nullptr) return EINVAL;
  struct group* found = nullptr;
  const int rc = getgrnam_r(name, entry, buf, size, &found);
  if (rc != 0) return rc;
  if (found == nullptr || entry->gr_name == nullptr) return ENOENT;
  return 0;
}

// Closes descriptors from 3 up to the soft limit, at most 65536: with a limit of 1024 that is 3 to
// 1023. An unlimited or unreadable limit counts as 65536. Anything the process still needs has to
// be on 0, 1 or 2 before this call.
void tv_process_closefds(void) {
  struct rlimit rl;
  long limit = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      static_cast<long>(rl.rlim_cur) < limit) {
    limit = static_cast<long>(rl.rlim_cur);
  }
  for (long fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
}

// Starts a direct child with the caller's standard streams and environment; path is used as given,
// without a PATH search. A result of 0 means only that the fork worked: a failed exec shows up
// later as the child's exit code. The caller has to wait for *pid, or the ended child remains as a
// zombie.
int tv_process_create(tv_pid* pid, const char* path, char* const* args, int count) {
  if (pid == nullptr || path == nullptr || count < 0 || (count > 0 && args == nullptr)) return EINVAL;
  if (count > TV_PROCESS_MAX_ARGS) return ERANGE;
  // Built before the fork, so the child allocates nothing. In a child of a threaded process,
  // malloc could block on a lock that another thread held at the fork.
  const std::vector<char*> argv = build_argv(path, args, count, nullptr);
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    tv_process_closefds();
    exec_child(argv, nullptr, false);
  }
  *pid = child;
  return 0;
}

// The command is one argument to "sh -c", so the shell does its own word splitting, expansion and
// redirection on it.
int tv_shell_create(tv_pid* pid, const char* command) {
  if (pid == nullptr || command == nullptr) return EINVAL;
  char* args[] = {const_cast<char*>("-c"), const_cast<char*>(command)};
  return tv_process_create(pid, "/bin/sh", args, 2);
}

// Starts a detached program by forking twice: the middle process exits at once and is reaped here,
// and the grandchild runs the program. The caller receives no pid and can't wait for it. Errors up
// to the second fork are returned; what fails later in the grandchild, such as the exec, is not
// reported.
int tv_process_spawnas_ex(const char* path, char* const* args, int count, char* const* env, int,
                          const char* user, int* in, int* out, int* err) {
  if (path == nullptr || count < 0 || (count > 0 && args == nullptr)) return EINVAL;
  if (count > TV_PROCESS_MAX_ARGS) return ERANGE;
  bool sudo = false;
  if (env == nullptr) {
    const int rc = needs_sudo(user, &sudo);
    if (rc != 0) return rc;
  }
  if (sudo && count > TV_PROCESS_MAX_SUDO_ARGS) return ERANGE;
  const bool switch_user = user != nullptr && geteuid() == 0;
  if (switch_user) {
    // Refuse an unknown user here: the detached child could only fail
    // silently.
    struct passwd pw;
    std::vector<char> buf(kLookupBuf);
    const int lookup = tv_process_getpwnam(user, &pw, buf.data(), buf.size());
    if (lookup != 0) {
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d getting user entry for %s", lookup, user);
      return lookup == ENOENT ? EUNAME : lookup;
    }
  }
  const std::vector<char*> argv = build_argv(path, args, count, sudo ? user : nullptr);
  int pipes[6];
  int rc = open_pipes(pipes, in, out, err);
  if (rc != 0) return rc;
  const pid_t middle = fork();
  if (middle < 0) {
    rc = errno;
    close_all(pipes, 6);
    return rc;
  }
  if (middle == 0) {
    // A new session cuts the tie to the caller's terminal. The grandchild is not the session
    // leader, so opening a terminal later won't make it the controlling one.
    setsid();
    const pid_t grandchild = fork();
    // The middle process passes the result of the second fork to the waiting parent through its
    // exit code: 0, or the errno of the failure.
    if (grandchild != 0) _exit(grandchild < 0 ? (errno & 0xFF) : 0);
    // The pipes must sit on 0 to 2 before tv_process_closefds closes everything above.
    child_take_pipes(pipes);
    tv_process_closefds();
    if (switch_user && tv_process_runas(0, user) != 0) _exit(EPERM);
    if (sudo) {
      struct passwd pw;
      std::vector<char> buf(kLookupBuf);
      if (tv_process_getpwnam(user, &pw, buf.data(), buf.size()) == 0) _set_env_vars_for_sudo(&pw);
    }
    exec_child(argv, env, sudo);
  }
  int status = 0;
  // Reaps the middle process so that no zombie is left. It exits right after its fork, so the wait
  // is short, and a wait broken by a signal is resumed.
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) {
      rc = errno;
      close_all(pipes, 6);
      return rc;
    }
  }
  if ((WIFSIGNALED(status) && WTERMSIG(status) != SIGTRAP) ||
      (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP)) {
    rc = EINTR;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    // This is the errno from the middle process: if its fork failed with EAGAIN, which is 11 on
    // Linux, the caller gets 11.
    rc = WEXITSTATUS(status);
  }
  if (rc != 0) {
    close_all(pipes, 6);
    return rc;
  }
  parent_take_pipes(pipes, in, out, err);
  return 0;
}

int tv_process_spawnas(const char* path, char* const* args, int count, char* const* env, int unused,
                       const char* user) {
  return tv_process_spawnas_ex(path, args, count, env, unused, user, nullptr, nullptr, nullptr);
}

int tv_process_spawn(const char* path, char* const* args, int count, char* const* env) {
  return tv_process_spawnas_ex(path, args, count, env, 0, nullptr, nullptr, nullptr, nullptr);
}

// Turns the calling process into the given user: groups, optional chroot, home directory, gid,
// uid, then the environment. Nothing is undone when a later step fails, so call it in a child that
// exits on error, as tv_process_spawnas_ex does.
int tv_process_runas(int, const char* user) {
  if (user == nullptr) return EINVAL;
  struct passwd pw;
  std::vector<char> buf(kLookupBuf);
  int rc = tv_process_getpwnam(user, &pw, buf.data(), buf.size());
  if (rc != 0) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d getting user entry for %s in process runas", rc, user);
    return rc == ENOENT ? EUNAME : rc;
  }
  // Stays in force after the call, so files created from then on get exactly the mode their
  // creator asks for.
  umask(0);
  const bool root = geteuid() == 0;
  // Order matters: groups, chroot and chdir need root; gid before uid,
  // since after the uid change the gid can no longer be changed.
  if (root) {
    gid_t groups[kMaxGroups];
    int ngroups = kMaxGroups;
    // A negative result means that the user has more groups than the array can hold.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups, &ngroups) < 0) {
      rc = EINVAL;
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d in grouplist for user %s in process runas", rc, user);
      return rc;
    }
    if (ngroups > kSetGroups) ngroups = kSetGroups;
    if (setgroups(static_cast<size_t>(ngroups), groups) != 0) {
      rc = errno;
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d in setgroups for user %s in process runas", rc, user);
      return rc;
    }
  }
  char home[TV_PATH_SIZE];
  char jail[TV_PATH_SIZE];
  tv_process_get_dirs(&pw, home, sizeof(home), jail, sizeof(jail));
  // jail is empty unless the home directory contains "/./". After the chroot, home is resolved
  // inside the jail, so the chdir has to follow it.
  if (jail[0] != '\0' && chroot(jail) != 0) {
    rc = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d while calling chroot to %s in process runas", rc, jail);
    return rc;
  }
  // A missing home directory is not fatal: the process falls back to "/", and only if that fails
  // too does the call end.
  if (chdir(home) != 0 && chdir("/") != 0) return errno;
  // A failed gid change stops the call only for root. Other callers go on to setuid, which for
  // them fails when the target is a different user.
  if (getegid() != pw.pw_gid && setgid(pw.pw_gid) != 0 && root) {
    rc = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d in setGID to %d in process runas", rc,
               static_cast<int>(pw.pw_gid));
    return rc;
  }
  // For root this sets the real, effective and saved uid together, so the process can't return to
  // root afterwards.
  if (setuid(pw.pw_uid) != 0) {
    rc = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d in setUID to %d in process runas", rc,
               static_cast<int>(pw.pw_uid));
    return rc;
  }
  if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid) return EPERM;
  if (setenv("USER", pw.pw_name, 1) != 0 || setenv("LOGNAME", pw.pw_name, 1) != 0 ||
      setenv("HOME", home, 1) != 0) {
    rc = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Err %d while setting environment in process runas", rc);
    return rc;
  }
  return 0;
}

int tv_process_runas_w(void) { return 0; }

// Overwrites USER, LOGNAME and HOME in the calling process itself, which is why
// tv_process_spawnas_ex calls it in the forked child.
int _set_env_vars_for_sudo(const struct passwd* entry) {
  if (entry == nullptr) return EINVAL;
  char home[TV_PATH_SIZE];
  tv_process_get_dirs(entry, home, sizeof(home), nullptr, 0);
  if (setenv("USER", entry->pw_name, 1) != 0 || setenv("LOGNAME", entry->pw_name, 1) != 0 ||
      setenv("HOME", home, 1) != 0) {
    // Taken before logging, which may change errno.
    const int rc = errno;
    tv_log_last_error();
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "%s: error while setting environment for child process.",
               "_set_env_vars_for_sudo");
    return rc;
  }
  return 0;
}

// Starts a direct child, with optional pipes, working directory, environment and callback. The
// caller must reap it through *pid. Failures after the fork, be it in the callback, the chdir or
// the exec, appear only as the child's exit code. Pipe ends returned in in, out and err belong to
// the caller.
int tv_process_forka(tv_pid* pid, const char* path, char* const* args, int count, const char* workdir,
                     char* const* env, int, int flags, tv_process_preexec_cb cb, void* cb_value, int* in,
                     int* out, int* err, const char* user) {
  if (path == nullptr || count < 0 || (count > 0 && args == nullptr)) return EINVAL;
  if (count > TV_PROCESS_MAX_ARGS) return ERANGE;
  bool sudo = false;
  int rc = needs_sudo(user, &sudo);
  if (rc != 0) return rc;
  if (sudo && count > TV_PROCESS_MAX_SUDO_ARGS) return ERANGE;
  struct passwd pw;
  std::vector<char> buf(kLookupBuf);
  // Looked up before the fork because the child needs the entry for its environment; buf stays
  // alive with it.
  if (sudo && tv_process_getpwnam(user, &pw, buf.data(), buf.size()) != 0) return EUNAME;
  const std::vector<char*> argv = build_argv(path, args, count, sudo ? user : nullptr);
  int pipes[6];
  rc = open_pipes(pipes, in, out, err);
  if (rc != 0) return rc;
  const pid_t child = fork();
  if (child < 0) {
    rc = errno;
    close_all(pipes, 6);
    return rc;
  }
  if (child == 0) {
    child_take_pipes(pipes);
    // Runs after the pipes have been moved to 0 to 2, since it closes everything above them.
    if (flags & TV_FORK_CLOSEFDS) tv_process_closefds();
    // Comes after the pipes, so the flag wins when both are asked for: the parent's read end then
    // just meets end of file.
    if (flags & TV_FORK_STDOUT_NULL) redirect_to_null(STDOUT_FILENO);
    if (flags & TV_FORK_STDERR_NULL) redirect_to_null(STDERR_FILENO);
    if (!sudo && cb != nullptr) {
      // Runs in the child, after the streams are in place and before the chdir, so what it changes
      // does not touch the parent. A non-zero result cancels the start, and its low byte becomes
      // the exit code. Under sudo the callback is not called.
      const int r = cb(cb_value);
      if (r != 0) _exit(r & 0xFF);
    }
    if (sudo) set_user_env(&pw);
    // Happens before the exec, so a relative path is resolved against workdir, not the caller's
    // directory.
    if (workdir != nullptr && chdir(workdir) != 0) _exit(errno & 0xFF);
    exec_child(argv, env, sudo);
  }
  parent_take_pipes(pipes, in, out, err);
  if (pid != nullptr) *pid = child;
  return 0;
}

int tv_process_fork_v2(tv_pid* pid, const char* path, char* const* args, int count, const char* workdir,
                       char* const* env, int unused, int flags, tv_process_preexec_cb cb, void* cb_value,
                       int* in, int* out, int* err, const char* user) {
  return tv_process_forka(pid, path, args, count, workdir, env, unused, flags, cb, cb_value, in, out, err,
                          user);
}

int tv_process_kill(const tv_pid* pid) {
  // kill gives 0 and negative numbers a wider meaning, whole process groups or all reachable
  // processes, so they are refused. A result of 0 says only that SIGTERM was sent, not that the
  // process ended.
  if (pid == nullptr || *pid <= 0) return EINVAL;
  return kill(*pid, SIGTERM) == 0 ? 0 : errno;
}

// Checks once without blocking. Reporting TV_PROC_FINISHED also reaps the child, so a further call
// for the same pid fails with ECHILD and TV_PROC_WAIT_FAILED.
int tv_process_wait(const tv_pid* pid, int, int* state) {
  if (pid == nullptr || state == nullptr) return EINVAL;
  int status = 0;
  const pid_t r = waitpid(*pid, &status, WNOHANG);
  if (r < 0) {
    *state = TV_PROC_WAIT_FAILED;
    return errno;
  }
  *state = (r == 0 || (!WIFEXITED(status) && !WIFSIGNALED(status))) ? TV_PROC_RUNNING : TV_PROC_FINISHED;
  return 0;
}

// Reaps at most one ended child and drops its pid and status, so a later wait for that child
// fails. EAGAIN means children exist but none has ended; with no children at all the result is
// ECHILD.
int tv_process_waitany(void) {
  int status = 0;
  const pid_t r = waitpid(-1, &status, WNOHANG);
  if (r > 0) return 0;
  return r == 0 ? EAGAIN : errno;
}

// Checks once without blocking. State 0 means still running, and *exit_code is a real code only
// with TV_PROC_EXITED; otherwise it is -1. An ended child is reaped, so its result can be fetched
// just once.
int tv_process_exited(const tv_pid* pid, int* state, int* exit_code) {
  if (pid == nullptr) return EINVAL;
  int dummy_state;
  int dummy_code;
  if (state == nullptr) state = &dummy_state;
  if (exit_code == nullptr) exit_code = &dummy_code;
  *exit_code = -1;
  int status = 0;
  const pid_t r = waitpid(*pid, &status, WNOHANG);
  if (r < 0) {
    *state = TV_PROC_KILLED;
    return errno;
  }
  if (r == 0 || WIFSTOPPED(status) || WIFCONTINUED(status)) {
    *state = 0;
  } else if (WIFEXITED(status)) {
    *state = TV_PROC_EXITED;
    *exit_code = WEXITSTATUS(status);
  } else {
    *state = TV_PROC_KILLED;
  }
  return 0;
}

int tv_process_exists(const tv_pid* pid, int* gone) {
  if (pid == nullptr || gone == nullptr || *pid <= 0) return EINVAL;
  errno = 0;
  // Signal 0 delivers nothing and only checks the target. An ended child that nobody has reaped
  // yet still counts as existing.
  if (kill(*pid, 0) == 0) {
    *gone = 0;
    return 0;
  }
  if (errno == ESRCH) {
    *gone = 1;
    return 0;
  }
  // Reached for instance with EPERM, when the process exists but belongs to somebody else; *gone
  // is then left unset.
  return errno != 0 ? errno : EINTR;
}

// Polls tv_process_exited until the child ends or the time is used up. It works only for children
// of this process, and on ETIMEDOUT the child keeps running and can be waited for again.
int tv_process_wait_for_finished(const tv_pid* pid, int timeout_ms, int* exit_code) {
  if (pid == nullptr) return EINVAL;
  int waited = 0;
  for (;;) {
    int state = 0;
    int code = -1;
    const int rc = tv_process_exited(pid, &state, &code);
    if (rc != 0) return rc;
    if (state != 0) {
      // A child ended by a signal yields -1, which can't be mistaken for an exit code, as those
      // run from 0 to 255.
      if (exit_code != nullptr) *exit_code = state == TV_PROC_EXITED ? code : -1;
      return 0;
    }
    // Tested after the check, so even a timeout of 0 looks once. The time moves in whole steps:
    // 250 ms means checks at 0, 100, 200 and 300 ms before giving up.
    if (waited >= timeout_ms) {
      tv_log_msg(TV_LOG_DEBUG, kSource, __LINE__, "%s: exceeded timeout", "tv_process_wait_for_finished");
      return ETIMEDOUT;
    }
    tv_thread_sleep(kPollMs);
    waited += kPollMs;
  }
}

int tv_process_getenv(const char* name, char* buf, size_t size) {
  if (name == nullptr || buf == nullptr || size == 0) return EINVAL;
  const char* value = getenv(name);
  // An unset variable gives the same EINVAL as a bad argument, while one that is set but empty is
  // copied as an empty string.
  if (value == nullptr) return EINVAL;
  return tv_str_nto(buf, value, TV_STR_ALL, size, nullptr);
}

int tv_process_setenv(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return EINVAL;
  return setenv(name, value, 1) == 0 ? 0 : errno;
}

int tv_process_unsetenv(const char* name) {
  if (name == nullptr) return EINVAL;
  return unsetenv(name) == 0 ? 0 : errno;
}

// Splits a home directory at the first "/./" into a directory for chroot and the home inside it.
// Without that marker, home is the whole path and root is empty. root may be null when the caller
// wants only the home.
int tv_process_get_dirs(const struct passwd* entry, char* home, size_t home_size, char* root,
                        size_t root_size) {
  if (entry == nullptr || entry->pw_dir == nullptr || home == nullptr || home_size == 0) {
    return EINVAL;
  }
  const char* dir = entry->pw_dir;
  const char* split = strstr(dir, "/./");
  if (root != nullptr && root_size > 0) root[0] = '\0';
  if (split == nullptr) return tv_str_nto(home, dir, TV_STR_ALL, home_size, nullptr);
  if (root != nullptr && root_size > 0) {
    const int rc = tv_str_nto(root, dir, static_cast<size_t>(split - dir), root_size, nullptr);
    if (rc != 0) return rc;
  }
  // Skipping two characters keeps the slash: "/srv/jail/./home/app" gives root "/srv/jail" and
  // home "/home/app".
  return tv_str_nto(home, split + 2, TV_STR_ALL, home_size, nullptr);
}

// Continues in a forked child with a new session, "/" as working directory and the standard
// streams on /dev/null; the original process exits. Statuses 66 to 70 name the step that failed:
// session, chdir, stdin or opening /dev/null, stdout, stderr. Any other status is the callback's
// result.
int tv_process_daemonize_ex(tv_process_daemon_cb cb, void* v1, void* v2, int, const char*, int flags) {
  // The exchange tests and sets in one step, so of two concurrent calls only one goes on.
  if (g_daemon.exchange(true)) {
    tv_log_msg(TV_LOG_DEBUG, kSource, __LINE__, "tv_process_daemonize(): already running as a daemon");
    return EINVAL;
  }
  const pid_t child = fork();
  if (child < 0) {
    // The process has not become a daemon, so the flag is released for another attempt.
    g_daemon = false;
    return errno;
  }
  if (child > 0) _exit(0);
  umask(0);
  int status = 0;
  if (setsid() < 0) {
    status = 66;
  } else if (chdir("/") != 0) {
    status = 67;
  } else {
    // Must precede the open below, or it would close the new descriptor. Files and sockets the
    // caller had open above 2 are gone afterwards, so the callback has to open what it needs.
    tv_process_closefds();
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
      status = 68;
    } else if (dup2(null_fd, STDOUT_FILENO) < 0) {
      status = 69;
    } else if (dup2(null_fd, STDERR_FILENO) < 0) {
      status = 70;
    }
    // If a standard stream was closed, open may have returned 0, 1 or 2; that descriptor is now in
    // use and must stay open.
    if (null_fd > STDERR_FILENO) close(null_fd);
    if (status == 0 && cb != nullptr) status = cb(v1, v2);
  }
  // With bit 0 set the daemon ends here with the status as its exit code; otherwise the call
  // returns to the caller, now running in the child.
  if (flags & 1) _exit(status);
  return status;
}

int tv_process_get_pid(tv_pid* pid) {
  if (pid == nullptr) return EINVAL;
  *pid = getpid();
  return 0;
}

// Deletes the file and frees the path. The string is freed and *path set to null even if the
// deletion fails, so there is no retry through the same variable.
int tv_process_destroy_pidfile(char** path) {
  if (path == nullptr || *path == nullptr) return EINVAL;
  int rc = 0;
  if (unlink(*path) != 0) {
    rc = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Failure deleting pid file '%s', errno:%d, err desc:%s", *path,
               rc, strerror(rc));
  }
  free(*path);
  *path = nullptr;
  return rc;
}

// Writes this process's pid to the file and returns its path in *path, which the caller owns until
// tv_process_destroy_pidfile. On any error *path is null once the arguments have passed the null
// test.
int tv_process_create_pidfile(const char* root, const char* name, char** path) {
  if (root == nullptr || name == nullptr || path == nullptr) return EINVAL;
  *path = nullptr;
  int legal = 0;
  // The name becomes part of a path, so it has to pass as a plain file name before it is used.
  if (tv_path_is_legal_filename(name, &legal) != 0 || !legal) return EINVAL;
  char* p = static_cast<char*>(malloc(TV_PATH_SIZE));
  if (p == nullptr) return ENOMEM;
  // snprintf returns the length it needed, so a result equal to the buffer size already means that
  // the path was cut short.
  if (snprintf(p, TV_PATH_SIZE, "%s/var/run/tovask/%s.pid", root, name) >= TV_PATH_SIZE) {
    free(p);
    return ENAMETOOLONG;
  }
  // Never write through a link planted where the pid file goes.
  const int fd = open(p, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int rc = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Unable to open pid file '%s', errno:%d, err desc:%s", p, rc,
               strerror(rc));
    free(p);
    return rc;
  }
  char text[32];
  const int len = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
  const ssize_t n = write(fd, text, static_cast<size_t>(len));
  int rc = 0;
  if (n != len) {
    // A short write leaves errno without a meaning, so it is reported as EIO.
    rc = n < 0 ? errno : EIO;
  } else if (ftruncate(fd, len) != 0) {
    // The file is opened without truncation, so the cut after the write is what removes an older,
    // longer pid: "678\n" written over "12345\n" would otherwise leave "5\n" behind it.
    rc = errno;
  }
  close(fd);
  if (rc != 0) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Failure writing to pid file '%s', errno:%d, err desc:%s", p,
               rc, strerror(rc));
    // Removes the incomplete file, so that nobody reads a wrong pid from it, and frees p.
    tv_process_destroy_pidfile(&p);
    return rc;
  }
  *path = p;
  return 0;
}

// Splits at spaces, with single and double quotes keeping spaces together. Backslashes, variables
// and tabs have no special meaning. An empty line or one of only spaces succeeds with a null *argv
// and a count of 0.
int tv_process_parse_shell_args(const char* line, char*** argv, int* count) {
  if (argv == nullptr || count == nullptr) return EINVAL;
  *argv = nullptr;
  *count = 0;
  if (line == nullptr || line[0] == '\0') return 0;
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: '' yields an empty argument, while a run of
  // spaces yields nothing.
  bool in_word = false;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (*p == '"' || *p == '\'') {
      const char* close_quote = strchr(p + 1, *p);
      // A quote without its partner fails the whole line, with *argv still null and *count still
      // 0.
      if (close_quote == nullptr) return EINVAL;
      // Quoted text joins whatever touches it, so "b c"d becomes the single word b cd.
      word.append(p + 1, static_cast<size_t>(close_quote - p - 1));
      in_word = true;
      // Stops on the closing quote; the loop's own increment then steps past it.
      p = close_quote;
    } else {
      word.push_back(*p);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  if (words.empty()) return 0;
  // Doubles until the words and a closing null fit: 15 words need 16 entries, 16 words need 32.
  // calloc leaves the unused entries null, which ends the list.
  size_t capacity = 16;
  while (capacity < words.size() + 1) capacity *= 2;
  char** array = static_cast<char**>(calloc(capacity, sizeof(char*)));
  if (array == nullptr) return ENOMEM;
  for (size_t i = 0; i < words.size(); ++i) {
    array[i] = strdup(words[i].c_str());
    if (array[i] == nullptr) {
      tv_str_free_array(&array, i);
      return ENOMEM;
    }
  }
  *argv = array;
  *count = static_cast<int>(words.size());
  return 0;
}

}  // extern "C"
