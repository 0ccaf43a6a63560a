// Directories: listing, creation with missing ancestors, recursive
// deletion and a depth-first walk.
//
// No shared state; any thread; a walk belongs to its caller. Paths come
// from callers. Recursive deletion never follows a symbolic link: a link is
// removed as an entry, so a link to elsewhere cannot widen what is deleted.
#include "tv_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tv_log.h"
#include "tv_path.h"

namespace {

// Wraps directory streams and builds creation, deletion and a walk on top of them, reporting
// results as 0 or an errno-style code. Both tree operations replace recursion with an explicit
// stack whose last element is the directory in hand. Deletion empties a directory of everything
// but subdirectories, removes those one by one, then the directory itself. A walk keeps one open
// stream per level between calls, so it must go from init through iterate or pop to release.
constexpr const char kSource[] = "tvplatform/src/tvdir";
constexpr size_t kMaxDeleteLevels = 1024;

bool is_dot_or_dotdot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

}  // namespace

// State of one walk. Each level owns its open stream, which is closed when the level is popped or
// the walk is released. For a regular file the stack stays empty and single_file marks that its
// one result is still due.
struct tv_dir_walk {
  struct Level {
    char path[TV_FILE_PATH_SIZE];
    DIR* dir;
  };
  std::vector<Level> stack;
  bool single_file;
  char file[TV_FILE_PATH_SIZE];
};

extern "C" {

void tv_dir_init(tv_dir* d) {
  if (d != nullptr) *d = nullptr;
}

// Gives 1 for an open stream and 0 for a closed one, but a null argument gives EINVAL, which is
// also non-zero; compare with 1.
int tv_dir_valid(const tv_dir* d) {
  if (d == nullptr) return EINVAL;
  return *d != nullptr ? 1 : 0;
}

int tv_dir_open(const char* path, tv_dir* d) {
  if (path == nullptr || d == nullptr) return EINVAL;
  *d = opendir(path);
  return *d != nullptr ? 0 : errno;
}

int tv_dir_close(tv_dir* d) {
  if (d == nullptr || *d == nullptr) return EINVAL;
  const int rc = closedir(*d);
  *d = nullptr;
  return rc == 0 ? 0 : errno;
}

int tv_dir_next(tv_dir* d, char* name) {
  if (d == nullptr || *d == nullptr || name == nullptr) return EINVAL;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  const struct dirent* e = readdir(*d);
  if (e == nullptr) return errno != 0 ? errno : EDIREND;
  const size_t len = strlen(e->d_name);
  if (len == 0) return EIO;
  // The stream has already moved past this entry, so the next call continues with the one after
  // it.
  if (len >= TV_FILE_PATH_SIZE) {
    name[0] = '\0';
    return EBUFFER;
  }
  memcpy(name, e->d_name, len + 1);
  return 0;
}

// The callback gets 0 for a directory that was already there and 1 for one just made; a non-zero
// return from it ends the work and becomes the result.
int tv_dir_create_callback(const char* path, mode_t perm, bool recursive, tv_dir_create_cb cb, void* user) {
  if (path == nullptr) return EINVAL;
  struct stat st;
  if (lstat(path, &st) == 0) {
    bool is_dir = S_ISDIR(st.st_mode);
    // lstat describes the link itself, so a second look through it accepts a link to a directory
    // as existing.
    if (S_ISLNK(st.st_mode)) {
      struct stat target;
      is_dir = stat(path, &target) == 0 && S_ISDIR(target.st_mode);
    }
    if (!is_dir) return ENOTDIR;
    return cb != nullptr ? cb(path, 0, user) : 0;
  }
  if (errno != ENOENT && errno != ESRCH) return errno;
  if (recursive) {
    for (const char* sep = tv_path_next_dirsep(path); sep != nullptr; sep = tv_path_next_dirsep(sep)) {
      const char* rest = sep;
      while (*rest == '/') ++rest;
      if (*rest == '\0') break;  // only trailing slashes: that is the path itself
      const size_t len = static_cast<size_t>(sep - path);
      if (len > TV_FILE_PATH_SIZE - 1) return ERANGE;
      char ancestor[TV_FILE_PATH_SIZE];
      memcpy(ancestor, path, len);
      ancestor[len] = '\0';
      // Ancestors are handled one separator at a time with recursive off, so each call makes at
      // most one directory. Those already made stay when a later one fails.
      const int rc = tv_dir_create_callback(ancestor, perm, false, cb, user);
      if (rc != 0) return rc;
    }
  }
  if (mkdir(path, perm) != 0) return errno;
  return cb != nullptr ? cb(path, 1, user) : 0;
}

int tv_dir_create(const char* path, mode_t perm, bool recursive) {
  return tv_dir_create_callback(path, perm, recursive, nullptr, nullptr);
}

// Climbs to the nearest existing ancestor, then creates on the way back down. Unlike
// tv_dir_create_callback, it does not call cb for a path that exists.
int tv_dir_create_callback2(const char* path, mode_t perm, tv_dir_create_cb cb, void* user) {
  if (path == nullptr) return EINVAL;
  struct stat st;
  if (stat(path, &st) == 0) return 0;
  if (errno != ENOENT && errno != ESRCH) return errno;
  char parent[TV_FILE_PATH_SIZE];
  if (tv_path_parent_dir(path, parent, sizeof(parent)) < 0) return EINVAL;
  // A parent equal to the path means there is nothing further up, which ends the recursion.
  if (strcmp(parent, path) != 0) {
    const int rc = tv_dir_create_callback2(parent, perm, cb, user);
    // EEXIST means the parent appeared between the stat and the mkdir, so creation can go on.
    if (rc != 0 && rc != EEXIST) return rc;
  }
  if (mkdir(path, perm) != 0) return errno;
  return cb != nullptr ? cb(path, 1, user) : 0;
}

int tv_dir_delete(const char* path, bool recursive) { return tv_dir_delete_ex(path, recursive, nullptr); }

// Adds to *count without clearing it, one per removed entry, the directory itself included: two
// files and an empty subdirectory add 4. An error stops at once and leaves earlier removals done.
int tv_dir_delete_ex(const char* path, bool recursive, uint64_t* count) {
  if (path == nullptr) return EINVAL;
  if (!recursive) {
    if (rmdir(path) != 0) return errno;
    if (count != nullptr) ++*count;
    return 0;
  }
  struct Level {
    std::string path;
    std::vector<std::string> subdirs;  // still to remove
    bool listed;
  };
  std::vector<Level> stack;
  stack.push_back({path, {}, false});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (!top.listed) {
      top.listed = true;
      DIR* d = opendir(top.path.c_str());
      if (d == nullptr) return errno;
      int rc = 0;
      for (;;) {
        errno = 0;
        const struct dirent* e = readdir(d);
        if (e == nullptr) {
          rc = errno;
          break;
        }
        if (is_dot_or_dotdot(e->d_name)) continue;
        char child[TV_FILE_PATH_SIZE];
        rc = tv_file_append_path(top.path.c_str(), e->d_name, child, sizeof(child));
        if (rc != 0) break;
        struct stat st;
        // lstat keeps a link to a directory out of subdirs, so it is deleted as an entry and not
        // descended into.
        if (lstat(child, &st) != 0) {
          rc = errno;
          break;
        }
        if (S_ISDIR(st.st_mode)) {
          top.subdirs.emplace_back(e->d_name);
          continue;
        }
        rc = tv_file_delete(child);
        if (rc != 0) break;
        if (count != nullptr) ++*count;
      }
      // Closed before any subdirectory is entered, so only one stream is open at a time however
      // deep the tree is.
      closedir(d);
      if (rc != 0) return rc;
    }
    if (top.subdirs.empty()) {
      if (rmdir(top.path.c_str()) != 0) return errno;
      if (count != nullptr) ++*count;
      stack.pop_back();
      continue;
    }
    // A copy, because the erase destroys the element.
    const std::string name = top.subdirs.front();
    top.subdirs.erase(top.subdirs.begin());
    if (name.find('\\') != std::string::npos) {
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__,
                 "Does not support removing directories when path contains '\\'.");
      return EINVAL;
    }
    char child[TV_FILE_PATH_SIZE];
    const int rc = tv_file_append_path(top.path.c_str(), name.c_str(), child, sizeof(child));
    if (rc != 0) return rc;
    if (stack.size() >= kMaxDeleteLevels) return EBUFFER;
    // May move the stack's elements, so top must not be used after this; the loop fetches it
    // again.
    stack.push_back({child, {}, false});
  }
  return 0;
}

int tv_dir_walk_init(tv_dir_walk** out, const char* path) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  if (path == nullptr) return EINVAL;
  const size_t len = strlen(path);
  if (len >= TV_FILE_PATH_SIZE) return ENAMETOOLONG;
  auto* w = new (std::nothrow) tv_dir_walk;
  if (w == nullptr) return ENOMEM;
  w->single_file = false;
  memcpy(w->file, path, len + 1);
  struct stat st;
  if (stat(path, &st) != 0) {
    // Saved first, since the cleanup may change errno.
    const int err = errno;
    delete w;
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path);
    if (d == nullptr) {
      const int err = errno;
      delete w;
      return err;
    }
    w->stack.emplace_back();
    memcpy(w->stack.back().path, path, len + 1);
    w->stack.back().dir = d;
  } else if (S_ISREG(st.st_mode)) {
    w->single_file = true;
  } else {
    delete w;
    return ENOTDIR;
  }
  *out = w;
  return 0;
}

// Called by the user right after a TV_WALK_DIR result, this skips that directory's contents, and
// no ".." is reported for it.
int tv_dir_walk_pop(tv_dir_walk* w) {
  if (w == nullptr) return EINVAL;
  if (w->single_file) {
    w->single_file = false;
    return 0;
  }
  if (w->stack.empty()) return EINVAL;
  closedir(w->stack.back().dir);
  w->stack.pop_back();
  return 0;
}

// Yields one entry per call, a directory before its contents. After the last level is popped, or
// the single file is reported, calls return EDIREND.
int tv_dir_walk_iterate(tv_dir_walk* w, char* path, size_t size, int* kind) {
  if (w == nullptr || path == nullptr || kind == nullptr) return EINVAL;
  if (w->single_file) {
    const size_t len = strlen(w->file);
    // The file is still pending here, so a call with a larger buffer can succeed.
    if (len >= size) return EBUFFER;
    memcpy(path, w->file, len + 1);
    *kind = TV_WALK_FILE;
    return tv_dir_walk_pop(w);
  }
  if (w->stack.empty()) return EDIREND;
  tv_dir_walk::Level& top = w->stack.back();
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(top.dir);
    if (e == nullptr) {
      if (errno != 0) return errno;
      // Room for ".." and its NUL. The level is not popped yet, so the call can be repeated.
      if (size < 3) return EBUFFER;
      strcpy(path, "..");
      *kind = TV_WALK_UP;
      return tv_dir_walk_pop(w);
    }
    if (e->d_name[0] == '\0') return EIO;
    if (is_dot_or_dotdot(e->d_name)) continue;
    int rc = tv_file_append_path(top.path, e->d_name, path, size);
    if (rc != 0) return rc;
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      const size_t len = strlen(path);
      if (len >= TV_FILE_PATH_SIZE) return EBUFFER;
      DIR* d = opendir(path);
      if (d == nullptr) return errno;
      // Makes the subdirectory the next one read; the parent's stream keeps its position for
      // later. Growing the vector may invalidate top, hence the access through back().
      w->stack.emplace_back();
      memcpy(w->stack.back().path, path, len + 1);
      w->stack.back().dir = d;
      *kind = TV_WALK_DIR;
    } else if (S_ISREG(st.st_mode)) {
      *kind = TV_WALK_FILE;
    } else {
      *kind = TV_WALK_OTHER;
    }
    return 0;
  }
}

void tv_dir_walk_release(tv_dir_walk** w) {
  if (w == nullptr || *w == nullptr) return;
  // Closes the streams of a walk abandoned midway; after a finished one the stack is already
  // empty.
  for (auto& level : (*w)->stack) closedir(level.dir);
  delete *w;
  *w = nullptr;
}

}  // extern "C"
