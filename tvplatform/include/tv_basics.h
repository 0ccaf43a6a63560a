/*
 * Platform basics: library initialisation, 64-bit byte order, system, host,
 * user and group names, locale, mounts and volume sizes, signal names,
 * aligned memory, call-site heap buffers ("autostack") and program execution.
 * The counters here are process-wide and unlocked: initialise from one
 * thread. User and group lookups are not safe from several threads at once.
 */
#ifndef TV_BASICS_H
#define TV_BASICS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TV_PATH_TEXT_MAX 2048

typedef struct tv_drive {
  char path[TV_PATH_TEXT_MAX];
  struct tv_drive* next;
} tv_drive;

typedef struct tv_mount {
  char device[TV_PATH_TEXT_MAX];
  char mount_point[TV_PATH_TEXT_MAX];
  char fs_type[TV_PATH_TEXT_MAX];
  uint64_t total_bytes;     /* blocks x block size */
  uint64_t used_bytes;      /* block size x (blocks - free blocks) */
  uint64_t available_bytes; /* block size x blocks free to unprivileged users */
  uint64_t file_nodes;
  struct tv_mount* next;
} tv_mount;

typedef struct tv_locale {
  char language[129];
  char territory[129];
  char codeset[129];
} tv_locale;

typedef struct tv_autostack_slot {
  void* memory;
  uint64_t size;
  int32_t key; /* the caller's line number; 0 = free */
} tv_autostack_slot;

/* Autostack state word values. */
enum { TV_AUTOSTACK_UNINIT = 0, TV_AUTOSTACK_INUSE = 1, TV_AUTOSTACK_FAILED = 2 };

int tv_platform_init(void);
/* EINVAL when not initialised. */
int tv_platform_fini(void);
int tv_platform_thread_init(void);

uint64_t tv_htonll(uint64_t v);
uint64_t tv_ntohll(uint64_t v);

/* Installation root of the product (a setting of this build), via tv_str_nto. */
int tv_platform_root(char* buf, size_t size);
/* Build strings; out may be null. Sizes at least 4 and 7 bytes. */
int tv_platform_build_ver(char* out);
int tv_platform_build_os(char* out);
int tv_platform_os_str(char* out);
/* "<sysname> <release> <version>" from uname; errno when uname fails. */
int tv_platform_os(char* buf, size_t size);
/* "<product>/<version>, (<sysname> <release>)"; EINVAL, errno or ERANGE. */
int tv_platform_useragent(char* buf, size_t size, const char* product, const char* version);
int tv_platform_hostname(char* buf, size_t size);
/* Name of a uid or gid; unknown ids are written as numbers. */
int tv_platform_uname(uid_t uid, char* buf, size_t size);
int tv_platform_get_process_uname(char* buf, size_t size);
int tv_platform_gname(gid_t gid, char* buf, size_t size);
int tv_platform_is_uid_member_of_group(uid_t uid, gid_t gid);
int tv_platform_uid(uid_t* uid);
/* User name from USER, else LOGNAME, else the process owner. */
int tv_platform_usr(char* buf, size_t size);
/* 1 when name is the current user; otherwise 0 with a message in msg. */
int tv_platform_is_current_user(const char* name, char* msg, size_t msg_size);
/* 0 or ELOCALE. */
int tv_platform_getlocale(tv_locale* out);
int tv_platform_normalize_set_level(unsigned level);
int tv_platform_normalize_user_name(const char* name, char* buf, size_t size);
int tv_platform_normalize_user_name_ex(const char* name, char* buf, size_t size, int flags);

int tv_platform_drives(tv_drive** out);
int tv_platform_free_drives(tv_drive** list);
int tv_platform_mnt(tv_mount** out);
int tv_platform_free_mnt(tv_mount** list);
int tv_volume_info(const char* path, uint64_t* frag_size, uint64_t* avail_blocks, uint64_t* total_blocks);

/* Name of signal 1..31 ("SIGSEGV"), else "UNKNOWN SIGNAL". */
const char* tv_signal2str(int sig);
/* Signal number of a name, with or without "SIG", any case; -1 when unknown. */
int tv_str2signal(const char* name);
const char* tv_exc2str(int code);
int tv_str2exc(const char* text);
int tv_blocksize(const char* path, uint64_t* size);

/* Zero-filled block of size rounded up to align (0 = 65,536, a power of two),
 * aligned; free it with tv_aligned_free. */
int tv_memalign(void** out, size_t align, size_t size);
int tv_aligned_free(void* block);

/* size bytes of zero-filled, page-aligned memory straight from the system:
 * its pages cost memory only once written, and tv_pages_free(block, size)
 * gives them back at once. Null when out of memory (errno set). */
void* tv_pages_alloc(size_t size);
void tv_pages_free(void* block, size_t size);

/* Allocator settings for a long-running server whose sessions come and go:
 * blocks of 128 KiB and more always come straight from the system and go
 * back when freed (the allocator would otherwise raise that bound after the
 * first such free and keep them in its heaps). Call once at start, before
 * any thread. */
void tv_mem_server_settings(void);
/* Gives the free memory of all the allocator's heaps back to the system,
 * and runs the functions registered with tv_mem_release_add. Any thread;
 * takes each heap's lock in turn. */
void tv_mem_release(void);
/* Has tv_mem_release run fn too: a pool of pages kept for reuse gives back
 * what it did not use since the last call. At most 8 functions, never
 * removed; a function added twice runs once. 0, or ENOSPC. Any thread. */
int tv_mem_release_add(void (*fn)(void));

void* tv_autostack_allocate(const char* func, const char* file, int line, size_t size,
                            tv_autostack_slot* slots, int nslots, int* state);
tv_autostack_slot* tv_autostack_get_slot(const char* func, const char* file, int line,
                                         tv_autostack_slot* slots, int nslots, int search, int* state,
                                         size_t size);
int tv_autostack_release_all(tv_autostack_slot* slots, int nslots, int flag);
/* Live autostack allocations in the process. */
int64_t tv_autostack_live_count(void);

int tv_fork(pid_t* pid);
/* These return only on failure, with the error number. */
int tv_execv(const char* prog, char* const argv[]);
int tv_execve(const char* prog, char* const argv[], char* const envp[]);
int tv_execl(const char* prog, ... /* args, (char *)0 */);
int tv_execle(const char* prog, ... /* args, (char *)0, envp */);
int tv_execvl(const char* prog, va_list ap);
int tv_execvle(const char* prog, va_list ap);

#ifdef __cplusplus
}
#endif

#endif
