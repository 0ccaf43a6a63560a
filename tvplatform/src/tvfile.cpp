// Files: descriptor handles over the POSIX calls, status records, links,
// path text helpers, permission text, ownership, times, streams and
// temporary files.
//
// No shared state; any thread. Paths come from callers and are used as
// given: these functions open what they are asked to open. Path text
// helpers never write past the buffer sizes they are given.
#include "tv_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "tv_log.h"
#include "tv_process.h"
#include "tv_string.h"
#include "tvplatform_internal.h"

namespace {

// Wraps system calls that report failure through errno in functions that mostly return the error
// number itself, with 0 for success, and hand results back through out parameters. A tv_file is a
// bare descriptor, with -1 for none: tv_file_open or one of its shorthands sets it, the read,
// write and seek functions borrow it, and a successful tv_file_close puts -1 back. Functions that
// fill a status record end in tv_file_setstat, so type and mode are derived in one place.
// Ownership changes go through a context of looked-up ids, so one lookup can serve many paths.
constexpr const char kSource[] = "tvplatform/src/tvfile";
constexpr size_t kCopyBlock = 4096;
// Upper bound on the links tv_file_readlink_source reads in one chain, so that links pointing at
// each other end in an error instead of an endless loop.
constexpr int kMaxLinkChain = 20;
// mkstemps replaces the six X in place and needs them directly before the suffix, so this text and
// kTempSuffixLen must change together.
constexpr const char kTempTemplate[] = "tovask-XXXXXX.tmp";
constexpr int kTempSuffixLen = 4;  // ".tmp"

// Keeps a failed call from being reported as 0, which callers read as success, when errno was left
// unset.
int err_or(int fallback) { return errno != 0 ? errno : fallback; }

// The type bits form one value, not separate flags, so they are masked out and compared whole. A
// regular file with permissions 0644 has mode 0x81A4, and the mask leaves 0x8000.
uint32_t type_of_mode(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x4000: return TV_FILE_TYPE_DIR;
    case 0x8000: return TV_FILE_TYPE_REG;
    case 0x2000: return TV_FILE_TYPE_CHR;
    case 0x6000: return TV_FILE_TYPE_BLK;
    case 0x1000: return TV_FILE_TYPE_FIFO;
    case 0xC000: return TV_FILE_TYPE_SOCK;
    case 0xA000: return TV_FILE_TYPE_LNK;
    default: return TV_FILE_TYPE_OTHER;
  }
}

// Converts the two special marks into their utimensat forms and takes other values as whole
// seconds. Index 0 is the access time and index 1 the modification time, the order utimensat
// expects.
int set_times(const char* path, int64_t atime, int64_t mtime) {
  struct timespec ts[2];
  const int64_t v[2] = {atime, mtime};
  for (int i = 0; i < 2; ++i) {
    if (v[i] == TV_FILE_TIME_NOW) {
      // For the special marks utimensat looks at tv_nsec only; tv_sec is set just so that no
      // uninitialised value is passed on.
      ts[i].tv_sec = 0;
      ts[i].tv_nsec = UTIME_NOW;
    } else if (v[i] == TV_FILE_TIME_OMIT) {
      ts[i].tv_sec = 0;
      ts[i].tv_nsec = UTIME_OMIT;
    } else {
      ts[i].tv_sec = static_cast<time_t>(v[i]);
      ts[i].tv_nsec = 0;
    }
  }
  // With AT_SYMLINK_NOFOLLOW a symbolic link gets the times itself, not the file it points to.
  // This is what sets tv_file_lutime3 apart from tv_file_utime3.
  if (utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

}  // namespace

extern "C" {

// Loops because write may take fewer bytes than offered. On an error part of the data may already
// be written, and the caller is not told how much.
int tv_platform_write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    // Moves past the accepted part: if 1000 of 4096 bytes were taken, the next round offers the
    // remaining 3096.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Gives a fresh handle the closed value, so that tv_file_valid reports false and tv_file_close
// does nothing.
void tv_file_init(tv_file* f) {
  if (f != nullptr) *f = -1;
}

bool tv_file_valid(const tv_file* f) { return f != nullptr && *f >= 0; }

int tv_file_desc(const tv_file* f) { return f != nullptr ? *f : -1; }

// The handle refers to the process's own descriptor, not a duplicate, so tv_file_close on it
// closes standard input for the whole process. The same holds for the two functions below.
void tv_file_from_stdin(tv_file* f) {
  if (f != nullptr) *f = STDIN_FILENO;
}
void tv_file_from_stdout(tv_file* f) {
  if (f != nullptr) *f = STDOUT_FILENO;
}
void tv_file_from_stderr(tv_file* f) {
  if (f != nullptr) *f = STDERR_FILENO;
}

// The mask belongs to the process, not to a thread or handle. It takes bits away from the perm of
// files created later by tv_file_open and tv_file_copy. umask cannot fail, hence the constant 0.
int tv_file_default_mask(mode_t mask, mode_t* previous) {
  const mode_t old = umask(mask);
  if (previous != nullptr) *previous = old;
  return 0;
}

// Builds the open flags from the TV_FILE_ bits; with neither read nor write asked for, the file
// opens read only. perm matters only when the call creates the file. When opening or the cache
// step fails, the handle is left at -1.
int tv_file_open(const char* path, tv_file* f, int flags, mode_t perm) {
  if (path == nullptr || f == nullptr) return EINVAL;
  int oflags;
  if ((flags & TV_FILE_READ) && (flags & TV_FILE_WRITE)) {
    oflags = O_RDWR;
  } else if (flags & TV_FILE_WRITE) {
    oflags = O_WRONLY;
  } else {
    oflags = O_RDONLY;
  }
  if (flags & TV_FILE_APPEND) oflags |= O_APPEND;
  if (flags & TV_FILE_CREATE) oflags |= O_CREAT;
  if (flags & TV_FILE_TRUNCATE) oflags |= O_TRUNC;
  const int fd = open(path, oflags, perm);
  if (fd < 0) {
    *f = -1;
    return errno;
  }
  int rc = 0;
  // Linux has no per-descriptor cache switch or full-flush request: the
  // nearest are dropping the cached pages and a flush to stable storage.
  if (flags & TV_FILE_FULLSYNC) {
    if (fsync(fd) != 0) rc = errno;
  } else if (flags & TV_FILE_NOCACHE) {
    // posix_fadvise returns its error number directly and does not set errno, unlike fsync above.
    rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  if (rc != 0) {
    // The descriptor is not yet in the handle, so it must be closed here or it would leak. The
    // error is already held in rc, where close cannot overwrite it.
    close(fd);
    *f = -1;
    return rc;
  }
  *f = fd;
  return 0;
}

int tv_file_openread(const char* path, tv_file* f) { return tv_file_open(path, f, TV_FILE_READ, 0); }

// Replaces existing content: the file is created if absent and cut to length 0 if present.
int tv_file_openwrite(const char* path, tv_file* f, mode_t perm) {
  return tv_file_open(path, f, TV_FILE_WRITE | TV_FILE_CREATE | TV_FILE_TRUNCATE, perm);
}

// O_APPEND makes the system move to the end of the file before each write, so earlier content is
// kept even when several writers share the file.
int tv_file_openappend(const char* path, tv_file* f, mode_t perm) {
  return tv_file_open(path, f, TV_FILE_WRITE | TV_FILE_CREATE | TV_FILE_APPEND, perm);
}

// Existing content is kept, as truncation is not requested. A perm of exactly 7 leaves out the
// create flag, so a missing file is then an error.
int tv_file_openrw(const char* path, tv_file* f, mode_t perm) {
  int flags = TV_FILE_READ | TV_FILE_WRITE;
  if (perm != 7) flags |= TV_FILE_CREATE;
  return tv_file_open(path, f, flags, perm);
}

int tv_file_close(tv_file* f) {
  if (f == nullptr) return EINVAL;
  // Closing a handle that is already closed counts as success, so cleanup paths may call this more
  // than once.
  if (*f < 0) return 0;
  if (close(*f) != 0) return errno;
  *f = -1;
  return 0;
}

// Waits until the system has passed the file's data to the storage device; a completed write alone
// does not promise that.
int tv_file_flush(tv_file* f) {
  if (f == nullptr || *f < 0) return EINVAL;
  if (fsync(*f) != 0) return errno;
  return 0;
}

// Makes a single read call, so fewer bytes than size may arrive without an error. A result of 0
// with a count of 0 means end of file, provided size was not 0.
int tv_file_read_logerr(tv_file* f, void* buf, size_t size, size_t* count, bool log) {
  if (count != nullptr) *count = 0;
  if (f == nullptr || buf == nullptr || count == nullptr) return EINVAL;
  const ssize_t n = read(*f, buf, size);
  if (n < 0) {
    // errno is saved first because the logging call may change it.
    const int err = errno;
    if (log) tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_fileread: read failed. error=%d", err);
    return err;
  }
  *count = static_cast<size_t>(n);
  return 0;
}

int tv_file_read(tv_file* f, void* buf, size_t size, size_t* count) {
  return tv_file_read_logerr(f, buf, size, count, true);
}

// On entry len holds the buffer's capacity, on return the number of bytes stored. No terminating
// zero is added. A file longer than the buffer gives EBUFFER, with the buffer filled by the file's
// first part.
int tv_file_contents(const char* path, void* buf, size_t* len) {
  if (path == nullptr || buf == nullptr || len == nullptr) return EINVAL;
  const size_t cap = *len;
  *len = 0;
  tv_file f = -1;
  int rc = tv_file_openread(path, &f);
  if (rc != 0) return rc;
  char* out = static_cast<char*>(buf);
  size_t got = 0;
  for (;;) {
    // Once the buffer is full, one more byte tells a file of exactly the
    // capacity from a longer one.
    char probe;
    char* at = got < cap ? out + got : &probe;
    // With a capacity of 4, a 4-byte file fills the buffer and the probe then reads 0 bytes, which
    // ends in success. A 5-byte file gives the probe 1 byte and so EBUFFER.
    size_t want = got < cap ? cap - got : 1;
    size_t n = 0;
    rc = tv_file_read(&f, at, want, &n);
    // An interrupted read has moved nothing, so got is still right and the same read is repeated.
    if (rc == EINTR) continue;
    if (rc != 0 || n == 0) break;
    if (got == cap) {
      rc = EBUFFER;
      break;
    }
    got += n;
  }
  // Reached on success and on error, so the descriptor is released either way. The close result is
  // ignored because the file was only read.
  tv_file_close(&f);
  *len = got;
  return rc;
}

// Makes one write call and may store less than len; the caller must compare count with len.
// tv_platform_write_all is the variant that loops.
int tv_file_write(tv_file* f, const void* data, size_t len, size_t* count) {
  if (count != nullptr) *count = 0;
  if (f == nullptr || data == nullptr || count == nullptr) return EINVAL;
  const ssize_t n = write(*f, data, len);
  if (n < 0) return errno;
  *count = static_cast<size_t>(n);
  return 0;
}

// Writes at the given offset without moving the file position, so it does not disturb tv_file_read
// or tv_file_write on the same handle.
int tv_file_pwrite(tv_file* f, const void* data, size_t len, uint64_t offset, size_t* count) {
  if (count != nullptr) *count = 0;
  if (f == nullptr || data == nullptr || count == nullptr) return EINVAL;
  const ssize_t n = pwrite(*f, data, len, static_cast<off_t>(offset));
  if (n < 0) return errno;
  *count = static_cast<size_t>(n);
  return 0;
}

// Reads at the given offset and leaves the file position alone. Like tv_file_read it may return
// fewer bytes than asked, and a count of 0 at or past the end of the file.
int tv_file_pread(tv_file* f, void* buf, size_t len, uint64_t offset, size_t* count) {
  if (count != nullptr) *count = 0;
  if (f == nullptr || buf == nullptr || count == nullptr) return EINVAL;
  const ssize_t n = pread(*f, buf, len, static_cast<off_t>(offset));
  if (n < 0) return errno;
  *count = static_cast<size_t>(n);
  return 0;
}

// The new position is not returned, only whether the move worked. Descriptors without a position,
// such as pipes, fail with ESPIPE.
int tv_file_seek(tv_file* f, int64_t offset, int whence) {
  if (f == nullptr) return EINVAL;
  if (lseek(*f, static_cast<off_t>(offset), whence) < 0) {
    const int err = errno;
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_file_seek: seek to %llu failed. error=%d",
               static_cast<unsigned long long>(offset), err);
    return err;
  }
  return 0;
}

// Times are kept in whole seconds. With a null argument it only logs, and out stays as it was.
void tv_file_setstat(tv_file_stat_t* out, const struct stat* st) {
  if (out == nullptr || st == nullptr) {
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "tv_file_setstat called with null pointer.");
    return;
  }
  memset(out, 0, sizeof(*out));
  out->inode = st->st_ino;
  out->size = st->st_size;
  // Sixteen bits are enough for the type and permission bits, so the tv_is functions and
  // tv_file_permissions can work on the stored mode.
  out->mode = static_cast<uint16_t>(st->st_mode);
  out->uid = st->st_uid;
  out->gid = st->st_gid;
  out->ctime = st->st_ctime;
  out->mtime = st->st_mtime;
  out->atime = st->st_atime;
  out->nlink = static_cast<uint32_t>(st->st_nlink);
  out->type = type_of_mode(st->st_mode);
}

// With TV_FILE_STAT_NOFOLLOW a symbolic link is described itself; without it the target is, and a
// dangling link gives ENOENT.
int tv_file_stat(const char* path, tv_file_stat_t* out, int flags) {
  if (path == nullptr || out == nullptr) return EINVAL;
  struct stat st;
  const int rc = (flags & TV_FILE_STAT_NOFOLLOW) ? lstat(path, &st) : stat(path, &st);
  if (rc != 0) return errno;
  tv_file_setstat(out, &st);
  return 0;
}

// The second argument is ignored, so the record comes from a fresh lookup of path, not from a
// directory entry.
int tv_file_stat_from_dir(const char* path, const void*, tv_file_stat_t* out, int flags) {
  return tv_file_stat(path, out, flags);
}

int tv_file_fstat(const tv_file* f, tv_file_stat_t* out) {
  if (f == nullptr || out == nullptr) return EINVAL;
  struct stat st;
  if (fstat(*f, &st) != 0) return errno;
  tv_file_setstat(out, &st);
  return 0;
}

// Returns 1 or 0, not an error number. Without TV_FILE_STAT_NOFOLLOW a link whose target is
// missing counts as absent.
int tv_file_exist(const char* path, int flags) {
  if (path == nullptr) return 0;
  struct stat st;
  errno = 0;
  const int rc = (flags & TV_FILE_STAT_NOFOLLOW) ? lstat(path, &st) : stat(path, &st);
  return (rc == 0 || errno == 0) ? 1 : 0;
}

// The system checks access against the real user and group ids, not the effective ones.
int tv_file_access(const char* path, int mode) {
  if (path == nullptr) return EINVAL;
  return access(path, mode) == 0 ? 0 : errno;
}

// These tests compare the whole type value because types share bits: 0xA000 and 0xC000 both
// contain 0x8000, so a single-bit test would take a link or socket for a regular file.
bool tv_islnk(uint32_t mode) { return (mode & 0xF000) == 0xA000; }
bool tv_isblk(uint32_t mode) { return (mode & 0xF000) == 0x6000; }
bool tv_isfifo(uint32_t mode) { return (mode & 0xF000) == 0x1000; }
bool tv_issock(uint32_t mode) { return (mode & 0xF000) == 0xC000; }
bool tv_isreg(uint32_t mode) { return (mode & 0xF000) == 0x8000; }
bool tv_isdir(uint32_t mode) { return (mode & 0xF000) == 0x4000; }
bool tv_ischr(uint32_t mode) { return (mode & 0xF000) == 0x2000; }

// Removes the name only; a process that still has the file open can go on using it.
int tv_file_delete(const char* path) {
  if (path == nullptr) return EINVAL;
  return unlink(path) == 0 ? 0 : errno;
}

int tv_file_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  return rename(from, to) == 0 ? 0 : errno;
}

// Growing a file this way fills the new part with zero bytes. The file position stays where it
// was, even if that is now past the end.
int tv_file_truncate(tv_file* f, uint64_t length) {
  if (f == nullptr) return EINVAL;
  return ftruncate(*f, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

// The target is stored as text and need not exist. A relative target is later resolved from the
// directory of the link, not from the current directory.
int tv_file_symlink(const char* target, const char* link) {
  if (target == nullptr || link == nullptr) return EINVAL;
  return symlink(target, link) == 0 ? 0 : errno;
}

int tv_file_hardlink(const char* target, const char* link) {
  if (target == nullptr || link == nullptr) return EINVAL;
  return ::link(target, link) == 0 ? 0 : errno;
}

int tv_file_readlink(const char* path, char* buf, size_t size) {
  if (path == nullptr || buf == nullptr) return EINVAL;
  if (size == 0) return EBUFFER;
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = readlink(path, buf, size - 1);
  if (n < 0) {
    buf[0] = '\0';
    return errno;
  }
  buf[n] = '\0';
  return 0;
}

// Follows a chain of links by text until the result is not a link or cannot be examined; a missing
// final target is therefore no error. A path that is not a link fails in the first read with
// EINVAL.
int tv_file_readlink_source(const char* path, char* buf, size_t size) {
  int rc = tv_file_readlink(path, buf, size);
  if (rc != 0) return rc;
  char* next = static_cast<char*>(malloc(size));
  if (next == nullptr) return ENOMEM;
  for (int links = 1;; ++links) {
    struct stat st;
    // The text is taken literally: a relative text is looked up from here.
    if (lstat(buf, &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // links counts the texts read so far. If the twentieth text still names a link, the chain is
    // given up with ENAMETOOLONG.
    if (links >= kMaxLinkChain) {
      rc = ENAMETOOLONG;
      break;
    }
    // Reads into a second buffer because buf is the path being read and cannot be the destination
    // at the same time.
    rc = tv_file_readlink(buf, next, size);
    if (rc != 0) break;
    memcpy(buf, next, strlen(next) + 1);
  }
  free(next);
  return rc;
}

int tv_file_support_symlinks(void) { return 1; }

int tv_file_realpath(const char* path, char* buf, size_t size) {
  if (path == nullptr || buf == nullptr) return EINVAL;
  // Checked before any lookup, so a buffer below TV_FILE_PATH_SIZE is refused even when the result
  // would fit.
  if (size < TV_FILE_PATH_SIZE) return ERANGE;
  // Never a PATH_MAX-sized buffer of our own: let the system allocate.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return errno;
  const size_t len = strlen(resolved);
  int rc = 0;
  if (len >= size) {
    rc = ERANGE;
  } else {
    memcpy(buf, resolved, len + 1);
  }
  free(resolved);
  return rc;
}

int tv_file_tounixpath(char*) { return 0; }

// Joins two parts with one slash unless dir already ends in one; an empty dir yields a path from
// the root. out may be the same buffer as dir, which then appends in place.
int tv_file_append_path(const char* dir, const char* name, char* out, size_t size) {
  if (dir == nullptr || name == nullptr || out == nullptr) return EINVAL;
  if (size == 0) return 0;
  const size_t dlen = strlen(dir);
  const size_t nlen = strlen(name);
  if (dlen == 0) {
    const size_t sep = name[0] == '/' ? 0 : 1;
    if (sep + nlen + 1 > size) return EBUFFER;
    // The name is moved before the slash is written, so a name that starts at out is shifted
    // instead of losing its first character.
    memmove(out + sep, name, nlen + 1);
    if (sep != 0) out[0] = '/';
    return 0;
  }
  const size_t sep = dir[dlen - 1] == '/' ? 0 : 1;
  // Counts the terminator too: "/tmp" and "a" need 4 + 1 + 1 + 1 = 7 bytes. Nothing is written
  // when this fails.
  if (dlen + sep + nlen + 1 > size) return EBUFFER;
  if (out != dir) memmove(out, dir, dlen);
  if (sep != 0) out[dlen] = '/';
  memmove(out + dlen + sep, name, nlen + 1);
  return 0;
}

// The result points into path, so it lives only as long as path does and must not be freed.
int tv_file_basename(const char* path, const char** name) {
  if (name != nullptr) *name = nullptr;
  if (path == nullptr || name == nullptr) return EINVAL;
  const size_t len = strlen(path);
  // An empty path or one ending in a slash has no last component; "/usr/" is an error here, not
  // "usr".
  if (len == 0 || path[len - 1] == '/') return EBASENAME;
  const char* slash = strrchr(path, '/');
  *name = slash != nullptr ? slash + 1 : path;
  return 0;
}

// Shortens path in place: "/usr/lib/" becomes "/usr", "name" becomes "." and "/usr" becomes "/".
// An empty path stays empty.
int tv_file_dirname(char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  if (strchr(path, '/') == nullptr) {
    // This fits because the path has at least one character and its terminator.
    strcpy(path, ".");
    return 0;
  }
  size_t len = strlen(path);
  while (len > 1 && path[len - 1] == '/') {
    if (len == 2 && path[0] == '/') break;  // keep a leading "//"
    --len;
  }
  path[len] = '\0';
  // Removing trailing slashes may have removed the only ones: "name/" is now "name" and has no
  // directory part.
  if (strchr(path, '/') == nullptr) {
    strcpy(path, ".");
    return 0;
  }
  // The last slash that follows a non-slash character starts the cut.
  size_t cut = 0;
  for (size_t i = 1; i < len; ++i) {
    // Marks the first slash of a run, so "a//b" is cut at index 1 and gives "a", not "a/".
    if (path[i] == '/' && path[i - 1] != '/') cut = i;
  }
  if (cut == 0) {
    // One component after the leading slashes: keep the slashes.
    size_t lead = 0;
    while (path[lead] == '/') ++lead;
    path[lead] = '\0';
  } else if (cut == 1 && path[0] == '.') {
    path[2] = '\0';  // "./name" keeps "./"
  } else {
    path[cut] = '\0';
  }
  return 0;
}

// Returns 0 when path equals ancestor or lies below it, judged by text alone: links and ".." are
// not resolved.
int tv_file_path_compare(const char* ancestor, const char* path) {
  if (ancestor == nullptr || path == nullptr) return EINVAL;
  const size_t alen = strlen(ancestor);
  if (strcmp(ancestor, path) == 0) return 0;
  // Must come before the last check, which reads ancestor[alen - 1].
  if (alen == 0) return EPATHMATCH;
  if (strncmp(ancestor, path, alen) != 0) return EPATHMATCH;
  // A match has to end at a component border: "/a" covers "/a/b" but not "/ab". The prefix
  // matched, so path has at least alen characters and path[alen] is within it.
  if (ancestor[alen - 1] == '/' || path[alen] == '/') return 0;
  return EPATHMATCH;
}

int tv_file_permissions(const tv_file_stat_t* st, char* out, size_t size) {
  if (st == nullptr || out == nullptr) return EINVAL;
  // The text takes ten characters and a terminator, 11 bytes.
  if (size <= 10) return EBUFFER;
  char type;
  switch (st->mode & 0xF000) {
    case 0x4000: type = 'd'; break;
    case 0x8000: type = '-'; break;
    case 0x2000: type = 'c'; break;
    case 0x6000: type = 'b'; break;
    case 0x1000: type = 'f'; break;
    case 0xC000: type = 's'; break;
    case 0xA000: type = 'l'; break;
    default: type = '?'; break;
  }
  out[0] = type;
  static const char kRwx[] = "rwx";
  for (int i = 0; i < 9; ++i) {
    // The mask walks from owner read down to others execute, and i % 3 picks the letter. Mode 0755
    // on a regular file gives "-rwxr-xr-x".
    out[1 + i] = (st->mode & (0400 >> i)) ? kRwx[i % 3] : '-';
  }
  out[10] = '\0';
  return 0;
}

// perm applies only if dest is created, and the process mask reduces it; an existing dest keeps
// its mode. After an error midway, dest holds what was copied so far.
int tv_file_copy(const char* source, const char* dest, mode_t perm) {
  if (source == nullptr || dest == nullptr) return EINVAL;
  const int in = open(source, O_RDONLY);
  if (in < 0) return errno;
  const int out = open(dest, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (out < 0) {
    const int err = errno;
    close(in);
    return err;
  }
  int rc = 0;
  char block[kCopyBlock];
  for (;;) {
    const ssize_t n = read(in, block, sizeof(block));
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = errno;
      tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_fileread: read failed. error=%d", rc);
      break;
    }
    if (n == 0) break;
    rc = tv_platform_write_all(out, block, static_cast<size_t>(n));
    if (rc != 0) break;
  }
  close(in);
  // The first error wins: a close failure is reported only if copying had succeeded.
  if (close(out) != 0 && rc == 0) rc = errno;  // a deferred write error
  return rc;
}

int tv_chmod(const char* path, mode_t mode) {
  if (path == nullptr) return EINVAL;
  return chmod(path, mode) == 0 ? 0 : errno;
}

// Looks up the names once and stores their ids. An id of -1 stands for no change, which is also
// how chown reads it. On success the caller owns the context and frees it with
// tv_file_chown_release_context.
int tv_file_chown_create_context(const char* user, const char* group, tv_file_chown_ctx** out) {
  if (out == nullptr) return EINVAL;
  *out = nullptr;
  auto* ctx = static_cast<tv_file_chown_ctx*>(malloc(sizeof(tv_file_chown_ctx)));
  if (ctx == nullptr) return ENOMEM;
  ctx->uid = -1;
  ctx->gid = -1;
  int rc = 0;
  if (user != nullptr) {
    struct passwd pw;
    char buf[4096];
    rc = tv_process_getpwnam(user, &pw, buf, sizeof(buf));
    if (rc == 0) {
      ctx->uid = static_cast<int32_t>(pw.pw_uid);
    } else if (rc == ENOENT) {
      rc = EUNAME;
    }
  }
  // A null group or one starting with '-' leaves the group id at -1, so the group is not changed.
  if (rc == 0 && group != nullptr && group[0] != '-') {
    struct group gr;
    char buf[4096];
    rc = tv_process_getgrnam(group, &gr, buf, sizeof(buf));
    if (rc == 0) ctx->gid = static_cast<int32_t>(gr.gr_gid);
  }
  if (rc != 0) {
    free(ctx);
    return rc;
  }
  *out = ctx;
  return 0;
}

// Clears the caller's pointer as well, so a second release frees null, which does nothing.
void tv_file_chown_release_context(tv_file_chown_ctx** ctx) {
  if (ctx == nullptr) return;
  free(*ctx);
  *ctx = nullptr;
}

static int chown_ctx(const tv_file_chown_ctx* ctx, const char* path, bool follow) {
  if (ctx == nullptr || path == nullptr) return EINVAL;
  struct stat st;
  // Skips the change when the wanted ids are already in place; an id of -1 matches whatever is
  // there. If stat fails, the change is still tried and its error is the one returned.
  if (stat(path, &st) == 0 && (ctx->uid == -1 || st.st_uid == static_cast<uid_t>(ctx->uid)) &&
      (ctx->gid == -1 || st.st_gid == static_cast<gid_t>(ctx->gid))) {
    return 0;
  }
  const uid_t uid = static_cast<uid_t>(ctx->uid);
  const gid_t gid = static_cast<gid_t>(ctx->gid);
  const int rc = follow ? chown(path, uid, gid) : lchown(path, uid, gid);
  return rc == 0 ? 0 : errno;
}

int tv_file_chown_context(const tv_file_chown_ctx* ctx, const char* path) {
  return chown_ctx(ctx, path, true);
}

int tv_file_lchown_context(const tv_file_chown_ctx* ctx, const char* path) {
  return chown_ctx(ctx, path, false);
}

// Looks up the names on each call; for many paths, one context with tv_file_chown_context avoids
// the repeated lookups.
int tv_file_chown(const char* path, const char* user, const char* group) {
  tv_file_chown_ctx* ctx = nullptr;
  int rc = tv_file_chown_create_context(user, group, &ctx);
  if (rc != 0) return rc;
  rc = tv_file_chown_context(ctx, path);
  tv_file_chown_release_context(&ctx);
  return rc;
}

int tv_file_utime3(const char* path, int64_t atime, int64_t mtime) {
  if (path == nullptr) return EINVAL;
  // Nothing to change, so success is returned without checking that path exists.
  if (atime == TV_FILE_TIME_OMIT && mtime == TV_FILE_TIME_OMIT) return 0;
  if (atime == TV_FILE_TIME_NOW || mtime == TV_FILE_TIME_NOW) {
    return utimes(path, nullptr) == 0 ? 0 : errno;
  }
  if (atime == TV_FILE_TIME_OMIT || mtime == TV_FILE_TIME_OMIT) {
    // utimes has no way to leave one time alone, so the current value is read and written back.
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    if (atime == TV_FILE_TIME_OMIT) atime = st.st_atime;
    if (mtime == TV_FILE_TIME_OMIT) mtime = st.st_mtime;
  }
  struct timeval tv[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  return utimes(path, tv) == 0 ? 0 : errno;
}

int tv_file_lutime3(const char* path, int64_t atime, int64_t mtime) {
  if (path == nullptr) return EINVAL;
  if (atime == TV_FILE_TIME_OMIT && mtime == TV_FILE_TIME_OMIT) return 0;
  return set_times(path, atime, mtime);
}

int tv_file_lutime3_nocheck(const char* path, int64_t atime, int64_t mtime) {
  return tv_file_lutime3(path, atime, mtime);
}

int tv_file_utime(const char* path, int64_t time) { return tv_file_utime3(path, time, time); }

int tv_filestream_openread(const char* path, FILE** out) {
  if (path == nullptr || out == nullptr) return EINVAL;
  *out = fopen(path, "r");
  // fopen returned null, so the result must not be 0 even if errno was left at 0.
  return *out != nullptr ? 0 : err_or(EIO);
}

int tv_filestream_openwrite(const char* path, FILE** out) {
  if (path == nullptr || out == nullptr) return EINVAL;
  *out = fopen(path, "w");
  return *out != nullptr ? 0 : err_or(EIO);
}

int tv_filestream_close(FILE** stream) {
  if (stream == nullptr) return EINVAL;
  if (*stream == nullptr) return EBADF;
  // The stream is gone after fclose even when it reports an error, so the pointer is cleared
  // either way and must not be closed again.
  const int rc = fclose(*stream);
  *stream = nullptr;
  return rc == 0 ? 0 : EBADF;
}

// Creates and opens a new file with a unique name and leaves that name in buf. The directory is
// TMPDIR, or /tmp if that cannot be read or is empty. Failures give EINVAL, whatever their cause.
int tv_file_mkstemp_with_path(char* buf, size_t size, FILE** out) {
  if (buf == nullptr || size < 128) return EINVAL;
  if (out != nullptr) *out = nullptr;
  char dir[TV_FILE_PATH_SIZE];
  if (tv_process_getenv("TMPDIR", dir, sizeof(dir)) != 0 || dir[0] == '\0') {
    strcpy(dir, "/tmp");
  }
  if (tv_file_append_path(dir, kTempTemplate, buf, size) != 0) return EINVAL;
  const int fd = mkstemps(buf, kTempSuffixLen);
  if (fd < 0) return EINVAL;
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    // fdopen did not take over the descriptor, so it still has to be closed here.
    close(fd);
    return EINVAL;
  }
  if (out != nullptr) {
    *out = stream;
    return 0;
  }
  // Without out the caller wants only the name, so the stream is closed and the file stays in
  // place.
  return fclose(stream) == 0 ? 0 : EINVAL;
}

// The name is dropped on return; the caller gets only the open stream.
int tv_file_mkstemp(FILE** out) {
  char name[TV_FILE_PATH_SIZE];
  return tv_file_mkstemp_with_path(name, sizeof(name), out);
}

}  // extern "C"
