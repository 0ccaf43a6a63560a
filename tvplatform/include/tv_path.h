/*
 * tv_path.h - text rules for file paths: canonical form, joining, parents,
 * prefixes (root, drive letters, UNC shares), legality tests with a
 * conversion to legal Windows names, a character conversion table, a
 * component-list path record, and the executable's own path and the
 * installation directories next to it.
 *
 * Paths use "/"; URIs and "quib://" texts are never treated as paths.
 * Results are 0 or an error number unless a row gives a length or -1.
 * Only the executable path store is shared (filled once, then read-only):
 * prime it with tv_path_executable_path before starting threads.
 */
#ifndef TV_PATH_H
#define TV_PATH_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tv_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TV_PATH_SIZE 2048
#define TV_PATH_MAX_COMPONENTS 1024

/* Canonical form: "." and ".." resolved, runs of "/" collapsed, no
 * trailing "/"; ".." never climbs above a root. 0, or -1 when the result
 * does not fit or a UNC prefix has no share. */
int tv_path_canonical_path(const char* path, char* out, size_t size);
/* Formats (at most 2,047 characters) and canonicalises into out; returns
 * out or null with *err set (ERANGE, EINVAL). */
char* tv_path_build_canonical_path(char* out, size_t size, int* err, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* dir joined with name, canonicalised; tv_path_append drops the name's
 * leading slashes. EINVAL, EBUFFER. */
int tv_path_append(const char* dir, const char* name, char* out, size_t size);
int tv_path_append_ex(const char* dir, const char* name, char* out, size_t size, bool strip);
/* Canonical parent; its length, or -1. */
int tv_path_parent_dir(const char* path, char* out, size_t size);
bool tv_path_is_relative(const char* path);
int tv_path_insert_leading_slash(const char* path, char* out, size_t size);
int tv_path_remove_leading_slashes(const char* path, char* out, size_t size);
int tv_path_remove_duplicate_slashes(const char* path, char* out, size_t size);
int tv_path_remove_trailing_slashes(const char* path, char* out, size_t size);
int tv_path_remove_redundant_slashes(char* path, size_t length);
/* Components as a heap array of heap strings (free with
 * tv_str_free_array). ENAMETOOLONG, EINVAL (over 1,023), ENOMEM. */
int tv_path_convert_path_to_array(const char* path, char*** out, size_t* count);
/* The first "/" after the leading slashes and the component after them. */
const char* tv_path_next_dirsep(const char* path);
int tv_path_contains_dotdot(const char* path);
/* Writes the prefix (see tv_path_canonical_path) into prefix and points
 * *rest after it; -1 for a malformed UNC path or a prefix that does not
 * fit. */
int tv_path_extract_prefix(const char* path, char* prefix, size_t prefix_size, const char** rest);
int tv_path_is_unc_path(const char* path);
/* "//server/share/" into prefix and the rest after it (null at the end);
 * -1 without a share name. */
int tv_path_unc_parts(const char* path, char* prefix, size_t prefix_size, const char** rest);
bool tv_path_has_windows_drive_letter(const char* path);
bool tv_path_is_quib_uri(const char* text);

/* Flag tests: 0 or EINVAL, the answer in *flag. */
int tv_path_is_full_path(const char* path, int* flag);
int tv_path_is_rooted_full_path(const char* path, int* flag);
int tv_path_is_canonical_path(const char* path, int* flag);
int tv_path_is_legal_filename(const char* name, int* flag);
int tv_path_is_legal_full_path(const char* path, int* flag);
int tv_path_is_legal_rooted_full_path(const char* path, int* flag);
int tv_path_is_legal_uri(const char* text, int* flag);
int tv_path_is_legal_windows(const char* path, int* flag);
/* Copy with Windows-illegal characters replaced by fill (NUL: unchanged). */
int tv_path_to_legal_windows(const char* path, char* out, size_t size, char fill);

/* 256-byte table: replacement of each byte. list: replacement character
 * followed by the characters it replaces. */
int tv_path_build_conversion_table(const char* list, unsigned char* table);
int tv_path_convert_illegal_characters(const char* path, char* out, size_t size, int unused,
                                       const unsigned char* table);
int tv_path_is_legal_for_local_FS(const char* path, const unsigned char* table, int* flag);

/* 1 when the relative path, appended to a directory, leads outside it. */
int tv_path_leaves_home_dir(const char* path);
/* Makes the path rooted in place. EINVAL, ENAMETOOLONG. */
int tv_path_enforce_rootedness(char* path, size_t size);
bool tv_path_pathname_has_extension(const char* path, size_t path_len, const char* ext, size_t ext_len);
int tv_path_exists(const char* path);
bool tv_path_is_dir(const char* path);
int tv_path_getcwd(char* buf, size_t size);
/* Canonical HOME; its length or -1. */
int tv_path_home_dir(char* out, size_t size);
/* Canonical home directory of a user from the user database. */
int tv_path_user_home_dir(const char* user, char* out, size_t size);
/* Canonical real path of the running executable; its length, -1 when it
 * does not fit, EINVAL for a null out (after priming the store). */
int tv_path_executable_path(char* out, size_t size);
/* Path from a command's first argument; its length or -1 (empty), -2 (not
 * on PATH), -3 (cannot resolve), -4 (cannot canonicalise). */
int tv_path_executable_path_from_arg(const char* arg, char* out, size_t size);
int tv_path_executable_dir(char* out, size_t size);
int tv_path_find_file_in_string_of_paths(const char* name, const char* dirs, char* out, size_t size);
int tv_path_find_file_in_paths(const char* name, const char* const* dirs, char* out, size_t size);
int tv_path_root_dir(const char* path, char* out, size_t size);
int tv_path_etc_file(const char* file, const char* path, char* out, size_t size);
int tv_path_etc_dir(const char* path, char* out, size_t size);
int tv_path_lib_dir(const char* path, char* out, size_t size);
int tv_path_ssl_dir(const char* path, char* out, size_t size);
const char* tv_path_product_info_file_name(void);

/* Path record: components point into the source text, which must outlive
 * the record. */
typedef struct tv_path_component {
  const char* ptr; /* null ends the list */
  uint64_t len;
} tv_path_component;
typedef struct tv_path_t {
  char root[TV_PATH_SIZE];
  int32_t count;
  tv_path_component components[TV_PATH_MAX_COMPONENTS + 1];
} tv_path_t;
void tv_path_init(tv_path_t* p);
/* ENAMETOOLONG when the record is full. */
int tv_path_string_to_path(tv_path_t* p, const char* text);
int tv_path_change_directory(tv_path_t* p, const char* component, size_t length);
/* Root and components joined; "." when both are empty; -1 when out is too
 * small. */
int tv_path_path_to_string(const tv_path_t* p, char* out, size_t size);
bool tv_path_can_go_up_a_directory(const tv_path_t* p);
int tv_path_convert_path_to_forward_slashes(char* path);

#ifdef __cplusplus
}
#endif

#endif /* TV_PATH_H */
