/*
 * tv_file.h - files and directories: descriptor handles, opening with
 * portable flags, reading and writing, status records, links, permission
 * text, ownership, times, temporary files, directory listing, creation,
 * recursive deletion and a depth-first directory walk.
 *
 * Results are 0 or an error number (EINVAL for null arguments) or a
 * platform code (EBUFFER, EBASENAME, EPATHMATCH, EDIREND, EUNAME); rows
 * that say otherwise return a flag. No shared state: every function is
 * safe on any thread, handles belong to their caller.
 */
#ifndef TV_FILE_H
#define TV_FILE_H

#include <dirent.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "tv_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TV_FILE_PATH_SIZE 2048

typedef int32_t tv_file; /* a descriptor; -1 when closed */

/* Type of a status record. */
enum {
  TV_FILE_TYPE_DIR = 1,
  TV_FILE_TYPE_REG = 2,
  TV_FILE_TYPE_CHR = 3,
  TV_FILE_TYPE_BLK = 4,
  TV_FILE_TYPE_FIFO = 5,
  TV_FILE_TYPE_SOCK = 6,
  TV_FILE_TYPE_LNK = 7,
  TV_FILE_TYPE_OTHER = 0xFFFF
};

typedef struct tv_file_stat_t {
  uint64_t inode;
  int64_t size;  /* bytes */
  uint32_t type; /* TV_FILE_TYPE_* */
  uint16_t mode; /* type and permission bits */
  uint32_t uid;
  uint32_t gid;
  int64_t ctime; /* seconds */
  int64_t mtime;
  int64_t atime;
  uint32_t nlink;
} tv_file_stat_t;

/* Portable open flags of tv_file_open. */
enum {
  TV_FILE_READ = 0x1,
  TV_FILE_WRITE = 0x2,
  TV_FILE_APPEND = 0x4,
  TV_FILE_CREATE = 0x100,
  TV_FILE_TRUNCATE = 0x200,
  TV_FILE_NOCACHE = 0x400,
  TV_FILE_FULLSYNC = 0x800
};

/* tv_file_stat flags: status of a symbolic link itself. */
#define TV_FILE_STAT_NOFOLLOW 0x1

/* Time values of tv_file_utime3/lutime3. */
#define TV_FILE_TIME_NOW (-1)
#define TV_FILE_TIME_OMIT (-2)

/* ---- file handles ---- */
void tv_file_init(tv_file* f);
bool tv_file_valid(const tv_file* f);
int tv_file_desc(const tv_file* f);
void tv_file_from_stdin(tv_file* f);
void tv_file_from_stdout(tv_file* f);
void tv_file_from_stderr(tv_file* f);
int tv_file_default_mask(mode_t mask, mode_t* previous);

/* Opens path with TV_FILE_* flags; on failure *f is -1. */
int tv_file_open(const char* path, tv_file* f, int flags, mode_t perm);
int tv_file_openread(const char* path, tv_file* f);
int tv_file_openwrite(const char* path, tv_file* f, mode_t perm);
int tv_file_openappend(const char* path, tv_file* f, mode_t perm);
/* Read and write, created with perm unless perm is 7. */
int tv_file_openrw(const char* path, tv_file* f, mode_t perm);
/* A closed handle is a no-op; on a close error the handle keeps its
 * descriptor. */
int tv_file_close(tv_file* f);
int tv_file_flush(tv_file* f); /* fsync */

/* One read or write; *count is what was transferred (0 on failure). */
int tv_file_read(tv_file* f, void* buf, size_t size, size_t* count);
int tv_file_read_logerr(tv_file* f, void* buf, size_t size, size_t* count, bool log);
int tv_file_write(tv_file* f, const void* data, size_t len, size_t* count);
/* Reads the whole file at path into buf; *len is the capacity on entry and
 * the bytes read on return. 0; the open or read error; EBUFFER when the
 * file holds more than the capacity (buf then holds its first *len bytes). */
int tv_file_contents(const char* path, void* buf, size_t* len);
int tv_file_pwrite(tv_file* f, const void* data, size_t len, uint64_t offset, size_t* count);
int tv_file_pread(tv_file* f, void* buf, size_t len, uint64_t offset, size_t* count);
int tv_file_seek(tv_file* f, int64_t offset, int whence);

/* ---- status ---- */
int tv_file_stat(const char* path, tv_file_stat_t* out, int flags);
int tv_file_stat_from_dir(const char* path, const void* unused, tv_file_stat_t* out, int flags);
int tv_file_fstat(const tv_file* f, tv_file_stat_t* out);
void tv_file_setstat(tv_file_stat_t* out, const struct stat* st);
/* 1 when the path's status can be read, else 0. */
int tv_file_exist(const char* path, int flags);
int tv_file_access(const char* path, int mode);
bool tv_islnk(uint32_t mode);
bool tv_isblk(uint32_t mode);
bool tv_isfifo(uint32_t mode);
bool tv_issock(uint32_t mode);
bool tv_isreg(uint32_t mode);
bool tv_isdir(uint32_t mode);
bool tv_ischr(uint32_t mode);

/* ---- names and links ---- */
int tv_file_delete(const char* path);
int tv_file_rename(const char* from, const char* to);
int tv_file_truncate(tv_file* f, uint64_t length);
int tv_file_symlink(const char* target, const char* link);
int tv_file_hardlink(const char* target, const char* link);
/* The link's text, NUL-terminated, at most size - 1 characters. */
int tv_file_readlink(const char* path, char* buf, size_t size);
/* Follows a chain of at most 20 links; ENAMETOOLONG beyond. */
int tv_file_readlink_source(const char* path, char* buf, size_t size);
int tv_file_support_symlinks(void);
/* Canonical absolute path; ERANGE for a size below 2,048 or a result that
 * does not fit. */
int tv_file_realpath(const char* path, char* buf, size_t size);
int tv_file_tounixpath(char* path);
/* dir + "/" + name into out (dir may be out itself); EBUFFER. */
int tv_file_append_path(const char* dir, const char* name, char* out, size_t size);
/* *name points into path at its last component; EBASENAME (*name null) for
 * an empty path or one ending in "/". */
int tv_file_basename(const char* path, const char** name);
/* Cuts path in place to its directory part; always 0. */
int tv_file_dirname(char* path);
/* 0 when ancestor equals path or is a directory prefix of it; EPATHMATCH.
 * An empty ancestor matches nothing but an empty path. */
int tv_file_path_compare(const char* ancestor, const char* path);
/* "drwxr-xr-x"-style text; EBUFFER for size 10 or less. */
int tv_file_permissions(const tv_file_stat_t* st, char* out, size_t size);
int tv_file_copy(const char* source, const char* dest, mode_t perm);
int tv_chmod(const char* path, mode_t mode);

/* ---- ownership and times ---- */
typedef struct tv_file_chown_ctx {
  int32_t uid; /* -1 leaves it */
  int32_t gid;
} tv_file_chown_ctx;
/* Looks the names up; EUNAME for an unknown user, ENOMEM. A null user, a
 * null group or one starting with "-" leave that id (-1). */
int tv_file_chown_create_context(const char* user, const char* group, tv_file_chown_ctx** out);
void tv_file_chown_release_context(tv_file_chown_ctx** ctx);
int tv_file_chown_context(const tv_file_chown_ctx* ctx, const char* path);
int tv_file_lchown_context(const tv_file_chown_ctx* ctx, const char* path);
int tv_file_chown(const char* path, const char* user, const char* group);
int tv_file_utime3(const char* path, int64_t atime, int64_t mtime);
int tv_file_lutime3(const char* path, int64_t atime, int64_t mtime);
int tv_file_lutime3_nocheck(const char* path, int64_t atime, int64_t mtime);
int tv_file_utime(const char* path, int64_t time);

/* ---- streams and temporary files ---- */
int tv_filestream_openread(const char* path, FILE** out);
int tv_filestream_openwrite(const char* path, FILE** out);
int tv_filestream_close(FILE** stream);
/* Creates "$TMPDIR/tovask-XXXXXX.tmp" (or under /tmp); the name goes to buf
 * (at least 128 bytes); stream out may be null (the file is then closed). */
int tv_file_mkstemp_with_path(char* buf, size_t size, FILE** out);
int tv_file_mkstemp(FILE** out);

/* ---- directories ---- */
typedef DIR* tv_dir;
void tv_dir_init(tv_dir* d);
int tv_dir_valid(const tv_dir* d); /* 1 open, 0 closed, EINVAL for null */
int tv_dir_open(const char* path, tv_dir* d);
int tv_dir_close(tv_dir* d);
/* Next entry name ("." and ".." included) into name (2,048 bytes);
 * EDIREND at the end. */
int tv_dir_next(tv_dir* d, char* name);

/* Called with (path, 0 already there / 1 created, user data); its result is
 * returned. */
typedef int (*tv_dir_create_cb)(const char* path, int created, void* user);
int tv_dir_create(const char* path, mode_t perm, bool recursive);
int tv_dir_create_callback(const char* path, mode_t perm, bool recursive, tv_dir_create_cb cb, void* user);
int tv_dir_create_callback2(const char* path, mode_t perm, tv_dir_create_cb cb, void* user);
/* Removes path (and everything below when recursive); *count grows by the
 * entries removed. Symbolic links are removed, never followed. */
int tv_dir_delete(const char* path, bool recursive);
int tv_dir_delete_ex(const char* path, bool recursive, uint64_t* count);

/* Depth-first walk. Kinds of tv_dir_walk_iterate. */
enum {
  TV_WALK_FILE = 1,
  TV_WALK_DIR = 2,
  TV_WALK_UP = 3, /* left a directory; path is ".." */
  TV_WALK_OTHER = 6
};
typedef struct tv_dir_walk tv_dir_walk;
int tv_dir_walk_init(tv_dir_walk** out, const char* path);
/* EDIREND when the walk is over. */
int tv_dir_walk_iterate(tv_dir_walk* w, char* path, size_t size, int* kind);
int tv_dir_walk_pop(tv_dir_walk* w);
void tv_dir_walk_release(tv_dir_walk** w);

#ifdef __cplusplus
}
#endif

#endif /* TV_FILE_H */
