// Paths: canonical form, joining, prefixes, legality tests and
// conversions, the component-list path record, and the executable and
// installation directories.
//
// Pure text functions on any thread; the executable path store is filled
// once (under a once-flag) and read-only afterwards. Paths may come from
// outside (names in requests, configuration): tv_path_leaves_home_dir and
// tv_path_enforce_rootedness are the checks that keep them inside a
// directory; every text is bounded by the buffer sizes passed in.
#include "tv_path.h"

#include <ctype.h>
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "tv_file.h"
#include "tv_log.h"
#include "tv_process.h"
#include "tv_string.h"
#include "tv_utf8.h"

namespace {

// Source name handed to tv_log_msg with the line number by the functions here that log.
constexpr const char kSource[] = "tvplatform/src/tvpath";
constexpr const char kProductInfo[] = "product-info.mf";
constexpr const char kConfFile[] = "tovask.conf";
constexpr const char kQuibScheme[] = "quib://";

// Texts of either kind are not split into components: tv_path_canonical_path passes them through,
// so a "//" or ".." inside them survives.
bool is_uri_or_quib(const char* text) {
  return strncmp(text, kQuibScheme, sizeof(kQuibScheme) - 1) == 0 || tv_uri_valid_uri(text) == 1;
}

const char* skip_spaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// p[1] is read only after p[0] has proved to be a letter, so an empty string is not overrun. The
// cast keeps bytes above 127 from reaching isalpha as negative values.
bool is_drive_at(const char* p) { return isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':'; }

// Absolute for joining: a slash or backslash first, or a drive letter with
// a slash of either kind.
bool is_absolute_text(const char* text) {
  const char* p = skip_spaces(text);
  if (*p == '/' || *p == '\\') return true;
  return is_drive_at(p) && (p[2] == '/' || p[2] == '\\');
}

// Copies text into out, cut to size; returns whether all of it fitted.
bool copy_cut(const char* text, char* out, size_t size) {
  if (size == 0) return false;
  const size_t len = strlen(text);
  const size_t n = len < size ? len : size - 1;
  // memmove rather than memcpy, because text and out may overlap: tv_path_remove_leading_slashes,
  // for one, can be called with out equal to path. On a cut the first size - 1 bytes are still
  // delivered, terminated, along with the false result.
  memmove(out, text, n);
  out[n] = '\0';
  return n == len;
}

// The slash is not in the set because both callers treat it as the component separator before
// asking. A backslash does count as illegal. strchr would match a zero byte too, but c < 32 has
// caught that already.
bool windows_illegal(unsigned char c) { return c < 32 || strchr("\"*:<>?\\|", c) != nullptr; }

// Start of the part of a path that the Windows rules look at.
const char* skip_windows_prefixes(const char* p) {
  // Leading "./" and "../" steps are passed over in any number, then one "//?/" and one drive
  // letter. Without this the '?' and ':' of those prefixes would be judged as illegal characters,
  // and the leading dot components would fail the rule against a trailing dot.
  for (;;) {
    if (strncmp(p, "./", 2) == 0) {
      p += 2;
    } else if (strncmp(p, "../", 3) == 0) {
      p += 3;
    } else {
      break;
    }
  }
  if (strncmp(p, "//?/", 4) == 0) p += 4;
  if (is_drive_at(p)) p += 2;
  return p;
}

// A path that ends in a bare "." or ".." after its prefixes is accepted as it stands; the
// component rules in the two Windows functions would otherwise object to its final dot.
bool only_dots_left(const char* p) { return strcmp(p, ".") == 0 || strcmp(p, "..") == 0; }

int canonical_to_len(const char* path, char* out, size_t size) {
  if (tv_path_canonical_path(path, out, size) != 0) return -1;
  return static_cast<int>(strlen(out));
}

// Parent directory text of a file path ("." for a bare name).
bool parent_of(const char* path, char* out, size_t size) {
  return path != nullptr && path[0] != '\0' && tv_path_parent_dir(path, out, size) >= 0;
}

bool join_canonical(const char* dir, const char* name, char* out, size_t size) {
  char joined[TV_PATH_SIZE];
  // snprintf returns the length it wanted to write, so a value of at least the buffer size means
  // the text was cut; a cut path must not be used, since it could name a different file.
  if (snprintf(joined, sizeof(joined), "%s/%s", dir, name) >= static_cast<int>(sizeof(joined))) {
    return false;
  }
  return tv_path_canonical_path(joined, out, size) == 0;
}

// True when file exists directly in dir. A candidate too long for the buffer counts as not there,
// so the searches that use this simply move on.
bool holds(const char* dir, const char* file) {
  char candidate[TV_PATH_SIZE];
  if (!join_canonical(dir, file, candidate, sizeof(candidate))) return false;
  return tv_file_exist(candidate, 0) == 1;
}

// The directory (d, d/etc, d/.., d/../etc, d/../.., d/../../etc) that holds
// file, for d the directory of path.
bool find_etc_candidate(const char* file, const char* path, char* dir, size_t size) {
  char d[TV_PATH_SIZE];
  if (file == nullptr || file[0] == '\0' || !parent_of(path, d, sizeof(d))) return false;
  // The order decides which directory wins when several hold the file. For path "/opt/p/bin/tool",
  // d is "/opt/p/bin" and the tries are /opt/p/bin, /opt/p/bin/etc, /opt/p, /opt/p/etc, /opt and
  // /opt/etc. dir is rewritten on each try, so its content means something only when the result is
  // true.
  static const char* const kSuffixes[] = {"", "/etc", "/..", "/../etc", "/../..", "/../../etc"};
  for (const char* suffix : kSuffixes) {
    char cand[TV_PATH_SIZE];
    if (snprintf(cand, sizeof(cand), "%s%s", d, suffix) >= static_cast<int>(sizeof(cand))) continue;
    if (tv_path_canonical_path(cand, dir, size) != 0) continue;
    if (holds(dir, file)) return true;
  }
  return false;
}

// The root directory is replaced by an empty string, because "/" followed by "/lib" would give
// "//lib", which starts like a UNC path. Returns the length of the result, or -1 when it does not
// fit.
int dir_with_suffix(const char* dir, const char* suffix, char* out, size_t size) {
  if (snprintf(out, size, "%s%s", strcmp(dir, "/") == 0 ? "" : dir, suffix) >= static_cast<int>(size)) {
    return -1;
  }
  return static_cast<int>(strlen(out));
}

// The directory that holds the configuration file is taken to be one level below the base: found
// in /opt/p/etc, the base is /opt/p and the "/lib" result is /opt/p/lib. With no such file the
// base comes from tv_path_root_dir instead.
int lib_or_ssl_dir(const char* path, const char* suffix, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  char dir[TV_PATH_SIZE];
  char base[TV_PATH_SIZE];
  if (find_etc_candidate(kConfFile, path, dir, sizeof(dir))) {
    if (tv_path_parent_dir(dir, base, sizeof(base)) < 0) return -1;
  } else if (tv_path_root_dir(path, base, sizeof(base)) < 0) {
    return -1;
  }
  return dir_with_suffix(base, suffix, out, size);
}

std::once_flag g_exe_once;
char g_exe_path[TV_PATH_SIZE];
// 0 once g_exe_path holds the path, -1 otherwise. Both are written inside the call_once of
// tv_path_executable_path, so later readers need no lock, and a failed first attempt is remembered
// rather than retried.
int g_exe_result = -1;

void prime_executable_path() {
  char raw[TV_PATH_SIZE];
  const ssize_t n = readlink("/proc/self/exe", raw, sizeof(raw) - 1);
  // readlink neither terminates its result nor reports a cut, so a read that fills the whole
  // allowance is treated as too long. The byte held back leaves room for the terminator written
  // below.
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(raw) - 1)) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "Buffer too short, need %d bytes",
               static_cast<int>(sizeof(raw)));
    g_exe_result = -1;
    return;
  }
  raw[n] = '\0';
  char real[TV_PATH_SIZE];
  if (tv_file_realpath(raw, real, sizeof(real)) != 0 ||
      tv_path_canonical_path(real, g_exe_path, sizeof(g_exe_path)) != 0) {
    g_exe_path[0] = '\0';
    g_exe_result = -1;
    return;
  }
  g_exe_result = 0;
}

// One component applied to a path record.
int apply_component(tv_path_t* p, const char* comp, size_t len) {
  if (len == 0 || (len == 1 && comp[0] == '.')) return 0;
  if (len == 2 && comp[0] == '.' && comp[1] == '.') {
    // A ".." removes the last component when at least one real name is recorded. Kept ".." entries
    // can only pile up at the front: on an unrooted record "a", "..", ".." leaves a single "..",
    // as the first cancels "a" and the second has nothing to cancel.
    bool any_other = false;
    for (int i = 0; i < p->count; ++i) {
      const tv_path_component& c = p->components[i];
      if (!(c.len == 2 && c.ptr[0] == '.' && c.ptr[1] == '.')) any_other = true;
    }
    if (any_other) {
      --p->count;
      p->components[p->count] = {nullptr, 0};
      return 0;
    }
    // At the root of a rooted record a ".." is accepted and dropped, the same rule as in
    // tv_path_canonical_path. An unrooted record falls through and stores it.
    if (p->count == 0 && p->root[0] != '\0') return 0;
  }
  // An empty entry is kept after the last component, so the components array needs
  // TV_PATH_MAX_COMPONENTS + 1 places: at the highest count the terminator lands at that index.
  if (p->count >= TV_PATH_MAX_COMPONENTS) return ENAMETOOLONG;
  p->components[p->count] = {comp, len};
  ++p->count;
  p->components[p->count] = {nullptr, 0};
  return 0;
}

}  // namespace

extern "C" {

// Splits off server and share, reducing slash runs between them to one. "//srv//share/dir/f" gives
// the prefix "//srv/share/" and rest pointing at "dir/f" inside path. rest is null when nothing
// follows the share, and also on failure after the argument check.
int tv_path_unc_parts(const char* path, char* prefix, size_t prefix_size, const char** rest) {
  if (path == nullptr || prefix == nullptr || rest == nullptr) return -1;
  *rest = nullptr;
  if (strncmp(path, "//", 2) != 0) return -1;
  const char* p = path + 2;
  while (*p == '/') ++p;
  const char* server = p;
  while (*p != '\0' && *p != '/') ++p;
  const size_t server_len = static_cast<size_t>(p - server);
  while (*p == '/') ++p;
  const char* share = p;
  while (*p != '\0' && *p != '/') ++p;
  const size_t share_len = static_cast<size_t>(p - share);
  if (server_len == 0 || share_len == 0) return -1;
  if (snprintf(prefix, prefix_size, "//%.*s/%.*s/", static_cast<int>(server_len), server,
               static_cast<int>(share_len), share) >= static_cast<int>(prefix_size)) {
    return -1;
  }
  while (*p == '/') ++p;
  *rest = *p != '\0' ? p : nullptr;
  return 0;
}

// A quick test for a slash after the server part; it does not check that a share name follows.
// "//srv/" therefore passes here and is then refused by tv_path_unc_parts, while "//srv" is not
// taken for a UNC path.
int tv_path_is_unc_path(const char* path) {
  if (path == nullptr || strncmp(path, "//", 2) != 0) return 0;
  if (path[2] == '\0' || path[3] == '\0') return 0;
  return strchr(path + 4, '/') != nullptr ? 1 : 0;
}

bool tv_path_has_windows_drive_letter(const char* path) {
  return path != nullptr && is_drive_at(skip_spaces(path));
}

bool tv_path_is_quib_uri(const char* text) {
  return text != nullptr && strncmp(text, kQuibScheme, sizeof(kQuibScheme) - 1) == 0;
}

int tv_path_extract_prefix(const char* path, char* prefix, size_t prefix_size, const char** rest) {
  // Four bytes is the space the drive prefix needs, as in "c:/" with its terminator.
  if (path == nullptr || prefix == nullptr || rest == nullptr || prefix_size < 4) return -1;
  prefix[0] = '\0';
  *rest = path;
  // This test has to come before the plain slash case, which would otherwise give "//srv/share/x"
  // the prefix "/" and let ".." climb above the share.
  if (tv_path_is_unc_path(path)) {
    if (tv_path_unc_parts(path, prefix, prefix_size, rest) != 0) return -1;
    // Callers walk rest without a null check, so a UNC path with nothing after the share yields an
    // empty string instead.
    if (*rest == nullptr) *rest = path + strlen(path);
    return 0;
  }
  const char* p = skip_spaces(path);
  if (is_drive_at(p)) {
    // The slash is supplied even if the path has none, so "c:foo" and "c:/foo" both give the
    // prefix "c:/" and the rest "foo". Leading spaces are dropped, but only when a drive letter
    // follows them.
    prefix[0] = p[0];
    prefix[1] = ':';
    prefix[2] = '/';
    prefix[3] = '\0';
    p += 2;
    while (*p == '/') ++p;
    *rest = p;
    return 0;
  }
  if (path[0] == '/') {
    strcpy(prefix, "/");
    *rest = path[1] == '/' ? path + 2 : path + 1;
  }
  return 0;
}

// Splits the text into a prefix and components, then rebuilds it without empty, "." and cancelled
// ".." parts. It works on the text alone and does not consult the file system. out may be the same
// buffer as path, which tv_path_append_ex relies on. Null or empty input gives an empty string,
// not ".".
int tv_path_canonical_path(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  if (path == nullptr || path[0] == '\0') {
    out[0] = '\0';
    return 0;
  }
  if (is_uri_or_quib(path)) {
    copy_cut(path, out, size);
    return 0;
  }
  const size_t scratch_size = size < TV_PATH_SIZE ? size : TV_PATH_SIZE;
  char scratch[TV_PATH_SIZE];
  // The input itself must fit in size, even if its canonical form would be shorter: with size 4,
  // "a/./b" fails although "a/b" would fit.
  if (!copy_cut(path, scratch, scratch_size)) return -1;
  char prefix[TV_PATH_SIZE];
  const char* rest = nullptr;
  if (tv_path_extract_prefix(scratch, prefix, sizeof(prefix), &rest) != 0) return -1;
  const size_t plen = strlen(prefix);
  std::string result(prefix);
  // start is the offset in result where a component begins, so a later ".." can cut the text back
  // to that point. dotdot marks a kept "..", which a further ".." must not cancel.
  struct Written {
    size_t start;
    bool dotdot;
  };
  std::vector<Written> written;
  const char* p = rest;
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    const size_t len = static_cast<size_t>(p - start);
    if (len == 1 && start[0] == '.') continue;
    const bool dotdot = len == 2 && start[0] == '.' && start[1] == '.';
    if (dotdot) {
      // "/a/../../b" becomes "/b": the first ".." cuts "a" off, the second finds nothing and is
      // ignored because the prefix is not empty. "../../a" has no prefix, so both ".." parts are
      // kept.
      if (!written.empty() && !written.back().dotdot) {
        result.resize(written.back().start);
        written.pop_back();
        continue;
      }
      // Nothing left to remove: a rooted path stays at its root.
      if (plen > 0) continue;
    }
    written.push_back({result.size(), dotdot});
    result.append(start, len);
    result.push_back('/');
  }
  // Components are written with a slash after them, and the last one is removed here. With no
  // component left the prefix stays whole, so "/" remains "/" and "//srv/share" comes out as
  // "//srv/share/".
  if (!written.empty()) result.pop_back();
  // push_back, not = ".": g++ 12 at -O3 warns falsely (-Wrestrict) on
  // assigning a literal to a string it cannot prove non-empty.
  if (result.empty()) result.push_back('.');
  // Checked again because the result can be longer than the input: "c:x" grows to "c:/x".
  if (result.size() >= size) return -1;
  memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

// Formats into a scratch buffer first, so out may itself be one of the arguments. Returns out with
// the error 0, or null with EINVAL for a null out or a path that cannot be made canonical, and
// ERANGE for formatted text that is too long. err may be null.
char* tv_path_build_canonical_path(char* out, size_t size, int* err, const char* fmt, ...) {
  int dummy;
  if (err == nullptr) err = &dummy;
  if (out == nullptr) {
    tv_log_msg(TV_LOG_ERR, kSource, __LINE__, "tv_path_build_canonical_path: Null buffer");
    *err = EINVAL;
    return nullptr;
  }
  char scratch[TV_PATH_SIZE];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(scratch, sizeof(scratch), fmt, ap);
  va_end(ap);
  if (n < 0 || n >= static_cast<int>(sizeof(scratch))) {
    *err = ERANGE;
    return nullptr;
  }
  if (tv_path_canonical_path(scratch, out, size) != 0) {
    *err = EINVAL;
    return nullptr;
  }
  *err = 0;
  return out;
}

// Joins and makes canonical; dir "/a" with name "/b" gives "/a/b", since an absolute name does not
// replace dir except when dir is "/". An empty dir acts as the root, because a slash is added
// after it. Returns 0, EINVAL, EBUFFER or the error of tv_str_ncat.
int tv_path_append_ex(const char* dir, const char* name, char* out, size_t size, bool strip) {
  if (dir == nullptr || name == nullptr || out == nullptr || size == 0) return EINVAL;
  const size_t dlen = strlen(dir);
  if (dlen + 1 > size) return EBUFFER;
  const bool name_absolute = tv_uri_valid_uri(name) == 1 || is_absolute_text(name);
  // In these two cases the result is name alone: "." adds nothing to a relative name, and "/" adds
  // nothing to an absolute one. "." with "/b" does not belong here; with strip set it goes on to
  // give "b".
  if ((strcmp(dir, ".") == 0 && !name_absolute) || (strcmp(dir, "/") == 0 && name_absolute)) {
    std::string copy(name);
    return tv_path_canonical_path(copy.c_str(), out, size) == 0 ? 0 : EBUFFER;
  }
  std::string saved(name);  // name may live inside out
  memmove(out, dir, dlen + 1);
  if (dlen == 0 || out[dlen - 1] != '/') {
    if (dlen + 2 > size) return EBUFFER;
    out[dlen] = '/';
    out[dlen + 1] = '\0';
  }
  const char* n = saved.c_str();
  // With strip off, a name with leading slashes joined to an empty dir could start with "//" and
  // be read as a UNC path.
  if (strip) {
    while (*n == '/') ++n;
  }
  const int rc = tv_str_ncat(out, n, size);
  if (rc != 0) return rc;
  return tv_path_canonical_path(out, out, size) == 0 ? 0 : EBUFFER;
}

int tv_path_append(const char* dir, const char* name, char* out, size_t size) {
  return tv_path_append_ex(dir, name, out, size, true);
}

// Appends ".." and lets the canonical form do the work: "/a/b" gives "/a", "a" gives ".", and "/"
// stays "/". A path that already climbs goes one further, ".." to "../..". Returns the length, or
// -1.
int tv_path_parent_dir(const char* path, char* out, size_t size) {
  if (path == nullptr || path[0] == '\0' || out == nullptr) return -1;
  const size_t len = strlen(path);
  char joined[TV_PATH_SIZE];
  if (snprintf(joined, sizeof(joined), "%s%s", path, path[len - 1] == '/' ? ".." : "/..") >=
      static_cast<int>(sizeof(joined))) {
    return -1;
  }
  return canonical_to_len(joined, out, size);
}

// Null, empty and blank paths count as relative. So does "c:foo", as a drive letter without a
// slash does not make a path absolute here, although tv_path_is_full_path accepts it.
bool tv_path_is_relative(const char* path) {
  if (path == nullptr) return true;
  if (tv_uri_valid_uri(path) == 1) return false;
  const char* p = skip_spaces(path);
  if (*p == '\0') return true;
  return !is_absolute_text(p);
}

int tv_path_insert_leading_slash(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr) return EINVAL;
  const size_t len = tv_str_nlen(path, size);
  if (len >= size) return EINVAL;
  if (path[0] == '/') {
    memmove(out, path, len + 1);
    return 0;
  }
  if (len + 2 > size) return EINVAL;
  // The text is shifted before the slash is written, so that out may be path itself; the other
  // order would overwrite the first character.
  memmove(out + 1, path, len + 1);
  out[0] = '/';
  return 0;
}

int tv_path_remove_leading_slashes(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr) return EINVAL;
  while (*path == '/') ++path;
  return copy_cut(path, out, size) ? 0 : EBUFFER;
}

int tv_path_remove_duplicate_slashes(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0) return EINVAL;
  std::string result;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' && !result.empty() && result.back() == '/') continue;
    result.push_back(*p);
  }
  return copy_cut(result.c_str(), out, size) ? 0 : EBUFFER;
}

int tv_path_remove_trailing_slashes(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0) return EINVAL;
  std::string result(path);
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return copy_cut(result.c_str(), out, size) ? 0 : EBUFFER;
}

// Works in place with a read index r and a write index w that never passes it. "//a///b" keeps its
// opening pair and becomes "//a/b", and "///a" becomes "//a". If no terminator lies within length
// and nothing is removed, none is added.
int tv_path_remove_redundant_slashes(char* path, size_t length) {
  if (path == nullptr) return EINVAL;
  const size_t len = tv_str_nlen(path, length);
  size_t r = 0;
  size_t w = 0;
  // A leading "//" (a UNC start) is kept as it stands.
  while (r < len && r < 2 && path[r] == '/') path[w++] = path[r++];
  while (r < len && path[r] == '/' && w > 0) ++r;
  for (; r < len; ++r) {
    if (path[r] == '/' && w > 0 && path[w - 1] == '/') continue;
    path[w++] = path[r];
  }
  if (w < length) path[w] = '\0';
  return 0;
}

// Empty components vanish, so "/a//b/" gives "a" and "b", while "." and ".." are kept. The caller
// owns the array, which ends with a null entry. A path without components returns 0 with a null
// array and a count of 0.
int tv_path_convert_path_to_array(const char* path, char*** out, size_t* count) {
  if (out == nullptr || count == nullptr) return EINVAL;
  *out = nullptr;
  *count = 0;
  if (path == nullptr) return EINVAL;
  if (strlen(path) >= TV_PATH_SIZE) return ENAMETOOLONG;
  std::vector<std::string> parts;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    parts.emplace_back(start, static_cast<size_t>(p - start));
  }
  if (parts.size() > TV_PATH_MAX_COMPONENTS - 1) return EINVAL;
  if (parts.empty()) return 0;
  char** array = static_cast<char**>(calloc(parts.size() + 1, sizeof(char*)));
  if (array == nullptr) return ENOMEM;
  for (size_t i = 0; i < parts.size(); ++i) {
    array[i] = strdup(parts[i].c_str());
    if (array[i] == nullptr) {
      // Index i is the number of strings duplicated so far, so the count passed on covers just the
      // filled entries.
      tv_str_free_array(&array, i);
      return ENOMEM;
    }
  }
  *out = array;
  *count = parts.size();
  return 0;
}

// Leading slashes are skipped first, so repeated calls advance: "/usr/lib" gives the slash before
// "lib", and from there the result is null because no slash follows "lib".
const char* tv_path_next_dirsep(const char* path) {
  if (path == nullptr) return nullptr;
  const char* p = path;
  while (*p == '/') ++p;
  while (*p != '\0' && *p != '/') ++p;
  return *p == '/' ? p : nullptr;
}

// Looks for ".." as a whole component, so "a..b" and "..." do not count.
int tv_path_contains_dotdot(const char* path) {
  if (path == nullptr) return 0;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    if (p - start == 2 && start[0] == '.' && start[1] == '.') return 1;
  }
  return 0;
}

// An empty path is an error here, not a flag of 0, and flag is left untouched on errors. A drive
// letter is enough, with or without a slash after it.
int tv_path_is_full_path(const char* path, int* flag) {
  if (flag == nullptr || path == nullptr || path[0] == '\0') return EINVAL;
  *flag = (tv_uri_valid_uri(path) == 1 || tv_path_is_unc_path(path) ||
           tv_path_has_windows_drive_letter(path) || path[0] == '/')
              ? 1
              : 0;
  return 0;
}

// A second slash rules the path out, so UNC-style starts are full paths but not rooted ones.
int tv_path_is_rooted_full_path(const char* path, int* flag) {
  if (flag == nullptr || path == nullptr) return EINVAL;
  *flag = (path[0] == '/' && path[1] != '/') ? 1 : 0;
  return 0;
}

// Compares the path with its own canonical form. "//srv/share" is not canonical, because that form
// ends in a slash, whereas the empty string is. A path too long to convert gives EINVAL and leaves
// flag unset.
int tv_path_is_canonical_path(const char* path, int* flag) {
  if (flag == nullptr || path == nullptr) return EINVAL;
  char canon[TV_PATH_SIZE];
  if (tv_path_canonical_path(path, canon, sizeof(canon)) != 0) return EINVAL;
  *flag = strcmp(canon, path) == 0 ? 1 : 0;
  return 0;
}

int tv_path_is_legal_filename(const char* name, int* flag) {
  if (flag == nullptr || name == nullptr) return EINVAL;
  *flag =
      (name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
          ? 1
          : 0;
  return 0;
}

int tv_path_is_legal_full_path(const char* path, int* flag) {
  if (flag == nullptr) return EINVAL;
  int canonical = 0;
  int full = 0;
  int rc = tv_path_is_canonical_path(path, &canonical);
  // The empty string passes the canonical test and is then rejected with EINVAL by
  // tv_path_is_full_path. The rooted variant below answers it with a flag of 0 instead.
  if (rc == 0) rc = tv_path_is_full_path(path, &full);
  if (rc != 0) return rc;
  *flag = canonical && full;
  return 0;
}

int tv_path_is_legal_rooted_full_path(const char* path, int* flag) {
  if (flag == nullptr) return EINVAL;
  int canonical = 0;
  int rooted = 0;
  int rc = tv_path_is_canonical_path(path, &canonical);
  if (rc == 0) rc = tv_path_is_rooted_full_path(path, &rooted);
  if (rc != 0) return rc;
  *flag = canonical && rooted;
  return 0;
}

int tv_path_is_legal_uri(const char* text, int* flag) {
  // Line breaks and backslashes are reported as EINVAL rather than as a flag of 0, so callers must
  // look at the return value before the flag.
  if (flag == nullptr || text == nullptr || text[0] == '\0' || strpbrk(text, "\n\r\\") != nullptr) {
    return EINVAL;
  }
  *flag = tv_uri_valid_uri(text) == 1 ? 1 : 0;
  return 0;
}

int tv_path_is_legal_windows(const char* path, int* flag) {
  if (flag == nullptr || path == nullptr || path[0] == '\0' || strpbrk(path, "\n\r") != nullptr) {
    return EINVAL;
  }
  *flag = 1;
  const char* p = skip_windows_prefixes(path);
  if (only_dots_left(p)) return 0;
  const char* comp = p;
  for (const char* q = p;; ++q) {
    if (*q == '/' || *q == '\0') {
      const size_t len = static_cast<size_t>(q - comp);
      if (len > 0) {
        const char last = q[-1];
        // comp is not terminated at the component's end, so the count of spaces is compared with
        // len instead of being tested for the end of the string.
        const bool blank = strspn(comp, " ") >= len;
        if (last == ' ' || last == '.' || blank) *flag = 0;
      }
      if (*q == '\0') break;
      comp = q + 1;
    } else if (windows_illegal(static_cast<unsigned char>(*q))) {
      *flag = 0;
    }
  }
  return 0;
}

// Replaces characters one for one, so the length never changes and a single size check at the copy
// is enough. With fill '_', "ab?c/d." becomes "ab_c/d_" and a component of two spaces becomes
// "__". A zero fill asks for a plain copy.
int tv_path_to_legal_windows(const char* path, char* out, size_t size, char fill) {
  if (path == nullptr || out == nullptr || size == 0) return EINVAL;
  if (path[0] == '\0') {
    out[0] = '\0';
    return 0;
  }
  if (strpbrk(path, "\n\r") != nullptr) return EINVAL;
  if (!copy_cut(path, out, size)) return EINVAL;
  if (fill == '\0') return 0;
  // Unlike the set in windows_illegal, this one includes '/', as a slash used as fill would split
  // a component in two. Control characters and the space fall below '!'.
  if (static_cast<unsigned char>(fill) < '!' || strchr("\"*/:<>?\\|", fill) != nullptr) {
    return EINVAL;
  }
  char* p = const_cast<char*>(skip_windows_prefixes(out));
  if (only_dots_left(p)) return 0;
  char* comp = p;
  for (char* q = p;; ++q) {
    if (*q == '/' || *q == '\0') {
      const size_t len = static_cast<size_t>(q - comp);
      if (len > 0) {
        if (strspn(comp, " ") >= len) {
          memset(comp, fill, len);
        } else if (q[-1] == ' ' || q[-1] == '.') {
          q[-1] = fill;
        }
      }
      if (*q == '\0') break;
      comp = q + 1;
    } else if (windows_illegal(static_cast<unsigned char>(*q))) {
      *q = fill;
    }
  }
  return 0;
}

// The first character of list is the replacement and the others are the ones replaced: "_:*" maps
// ':' and '*' to '_'. A null list or one shorter than two characters returns 0 without writing
// table, so the caller must have given it usable content beforehand.
int tv_path_build_conversion_table(const char* list, unsigned char* table) {
  if (list == nullptr || strlen(list) < 2) return 0;
  if (table == nullptr) return EINVAL;
  const char replacement = list[0];
  // A replacement that is itself to be replaced is refused before the table is touched.
  if (strchr(list + 1, replacement) != nullptr) return EINVAL;
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
  for (const char* c = list + 1; *c != '\0'; ++c) {
    table[static_cast<unsigned char>(*c)] = static_cast<unsigned char>(replacement);
    tv_log_msg(TV_LOG_TRACE, kSource, __LINE__, "Instances of %c(%d) in file paths will be mapped to %c(%d)",
               *c, static_cast<unsigned char>(*c), replacement, static_cast<unsigned char>(replacement));
  }
  return 0;
}

int tv_path_convert_illegal_characters(const char* path, char* out, size_t size, int,
                                       const unsigned char* table) {
  if (path == nullptr || out == nullptr) return EINVAL;
  // out must not be the same buffer as path: its first byte is cleared before path is measured,
  // and the path would be seen as empty.
  if (size > 0) out[0] = '\0';
  const size_t len = strlen(path);
  if (len == 0) return 0;
  if (table == nullptr || size < len + 1) return EINVAL;
  for (size_t i = 0; i <= len; ++i) {
    out[i] = static_cast<char>(table[static_cast<unsigned char>(path[i])]);
  }
  // The loop also passes the terminator through the table, so it is set again in case the table
  // maps zero to something else.
  out[len] = '\0';
  return 0;
}

int tv_path_is_legal_for_local_FS(const char* path, const unsigned char* table, int* flag) {
  if (flag == nullptr || table == nullptr) return EINVAL;
  *flag = 0;
  if (path == nullptr || path[0] == '\0') return 0;
  if (table[static_cast<unsigned char>('/')] != '/') {
    *flag = 1;
    return 0;
  }
  for (const char* p = path; *p != '\0'; ++p) {
    if (table[static_cast<unsigned char>(*p)] != static_cast<unsigned char>(*p)) return 0;
  }
  *flag = 1;
  return 0;
}

// Returns 1 when path would climb out of the directory it is joined to, and 0 when it stays
// inside. A leading slash does not count as leaving, since the path is placed after the probe:
// "/etc" becomes "/a/etc".
int tv_path_leaves_home_dir(const char* path) {
  if (path == nullptr) return 1;
  // Two probes: a path can climb out and come back into a sibling that
  // shares the first directory's name.
  static const char* const kProbes[] = {"/a/", "/b/"};
  // "../a/x" shows why one probe is not enough: under "/a/" it comes back as "/a/x" and seems to
  // stay, but under "/b/" it also gives "/a/x" and is caught.
  for (const char* probe : kProbes) {
    std::string joined = std::string(probe) + path;
    char canon[TV_PATH_SIZE];
    if (joined.size() >= TV_PATH_SIZE || tv_path_canonical_path(joined.c_str(), canon, sizeof(canon)) != 0) {
      return 1;  // cannot tell: treat as leaving
    }
    // The third character must end the first component, or "../ab" would give "/ab" and pass for
    // "/a". If the canonical form is just "/", the first comparison already fails.
    if (canon[1] != probe[1] || (canon[2] != '/' && canon[2] != '\0')) return 1;
  }
  return 0;
}

// Edits path in place so that it starts with a slash or with a drive letter and slash; leading
// spaces are dropped. "c:foo" is refused with EINVAL. ".." components are left alone, so
// containment needs tv_path_leaves_home_dir as well.
int tv_path_enforce_rootedness(char* path, size_t size) {
  if (path == nullptr || size == 0) return EINVAL;
  const size_t len = tv_str_nlen(path, size);
  if (len >= size) return EINVAL;
  const size_t spaces = strspn(path, " ");
  char* p = path + spaces;
  if (is_drive_at(p)) {
    if (p[2] != '/' && p[2] != '\\') return EINVAL;
    memmove(path, p, len - spaces + 1);
    return 0;
  }
  if (*p != '/') {
    const size_t rest = len - spaces;
    // Room for the added slash can be short only if no space was dropped: "abc" in a buffer of 4
    // needs 5 bytes and fails, while " ab" becomes "/ab" and fits.
    if (rest + 2 > size) return ENAMETOOLONG;
    memmove(path + 1, p, rest + 1);
    path[0] = '/';
    return 0;
  }
  if (spaces > 0) memmove(path, p, len - spaces + 1);
  return 0;
}

// Compares the last ext_len bytes, so neither text needs a terminator and ext must bring its own
// dot. A path that consists of nothing but the extension does not match.
bool tv_path_pathname_has_extension(const char* path, size_t path_len, const char* ext, size_t ext_len) {
  if (path == nullptr || ext == nullptr || ext_len == 0 || ext_len >= path_len) return false;
  return memcmp(path + path_len - ext_len, ext, ext_len) == 0;
}

int tv_path_exists(const char* path) { return tv_file_exist(path, 0); }

// stat follows symbolic links, so a link to a directory counts as one.
bool tv_path_is_dir(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int tv_path_getcwd(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return EINVAL;
  return getcwd(buf, size) != nullptr ? 0 : errno;
}

int tv_path_home_dir(char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  char home[TV_PATH_SIZE];
  if (tv_process_getenv("HOME", home, sizeof(home)) != 0) return -1;
  return canonical_to_len(home, out, size);
}

int tv_path_user_home_dir(const char* user, char* out, size_t size) {
  if (user == nullptr || out == nullptr || size == 0) return EINVAL;
  // Emptied first, so a failed lookup leaves an empty string and not old content.
  out[0] = '\0';
  struct passwd pw;
  std::vector<char> buf(16384);
  const int rc = tv_process_getpwnam(user, &pw, buf.data(), buf.size());
  if (rc != 0) return rc;
  return tv_path_canonical_path(pw.pw_dir, out, size) == 0 ? 0 : ERANGE;
}

// Returns the length of the path, not 0, on success. The call_once comes before the argument
// check, so even a call with a null out fills the store.
int tv_path_executable_path(char* out, size_t size) {
  std::call_once(g_exe_once, prime_executable_path);
  if (out == nullptr) return EINVAL;
  if (g_exe_result != 0) return g_exe_result;
  const size_t len = strlen(g_exe_path);
  if (len >= size) return -1;
  memcpy(out, g_exe_path, len + 1);
  return static_cast<int>(len);
}

// Resolves a program argument in three ways: an absolute path as it is, one containing a slash
// against the working directory, and a bare name through PATH. Returns the length, -2 if PATH is
// unset or the name is not found there, -3 if the real path cannot be resolved, -4 if the result
// does not fit, and -1 for the other failures.
int tv_path_executable_path_from_arg(const char* arg, char* out, size_t size) {
  if (arg == nullptr || out == nullptr || size == 0) return -1;
  char found[TV_PATH_SIZE];
  found[0] = '\0';
  if (arg[0] == '/') {
    if (!copy_cut(arg, found, sizeof(found))) return -1;
  } else if (strchr(arg, '/') != nullptr) {
    char cwd[TV_PATH_SIZE];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
    if (tv_path_append_ex(cwd, arg, found, sizeof(found), false) != 0) return -1;
  } else {
    const char* env = getenv("PATH");
    if (env == nullptr || tv_path_find_file_in_string_of_paths(arg, env, found, sizeof(found)) != 0) {
      return -2;
    }
  }
  if (found[0] == '\0') return -1;
  char real[TV_PATH_SIZE];
  if (tv_file_realpath(found, real, sizeof(real)) != 0) return -3;
  if (tv_path_canonical_path(real, out, size) != 0) return -4;
  return static_cast<int>(strlen(out));
}

int tv_path_executable_dir(char* out, size_t size) {
  char exe[TV_PATH_SIZE];
  if (tv_path_executable_path(exe, sizeof(exe)) < 0) return -1;
  return tv_path_parent_dir(exe, out, size);
}

// For "/usr/bin:/opt/" and "x" it tries "/usr/bin/x" and then "/opt/x". Empty entries are skipped,
// not read as the current directory. A candidate that does not fit ends the search with -1 instead
// of moving on.
int tv_path_find_file_in_string_of_paths(const char* name, const char* dirs, char* out, size_t size) {
  if (name == nullptr || dirs == nullptr || out == nullptr) return -1;
  const char* p = dirs;
  for (;;) {
    const char* end = strchr(p, ':');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (len > 0) {
      const bool slash = p[len - 1] == '/';
      const int n = snprintf(out, size, "%.*s%s%s", static_cast<int>(len), p, slash ? "" : "/", name);
      if (n < 0 || static_cast<size_t>(n) >= size) return -1;
      if (tv_file_exist(out, 0) == 1) return 0;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  if (size > 0) out[0] = '\0';
  return -1;
}

// dirs must end with a null pointer. Unlike in the colon-separated search, an empty entry is not
// skipped: it stands for the root and gives "/name".
int tv_path_find_file_in_paths(const char* name, const char* const* dirs, char* out, size_t size) {
  if (name == nullptr || dirs == nullptr || out == nullptr) return -1;
  for (; *dirs != nullptr; ++dirs) {
    const size_t len = strlen(*dirs);
    const bool slash = len > 0 && (*dirs)[len - 1] == '/';
    const int n = snprintf(out, size, "%s%s%s", *dirs, slash ? "" : "/", name);
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    if (tv_file_exist(out, 0) == 1) return 0;
  }
  if (size > 0) out[0] = '\0';
  return -1;
}

// Looks for the product information file in the directory of path, then one and two levels up. If
// none holds it, one level up is the answer: "/opt/p/bin/tool" gives "/opt/p", which suits a
// program kept in a subdirectory.
int tv_path_root_dir(const char* path, char* out, size_t size) {
  char d[TV_PATH_SIZE];
  if (out == nullptr || !parent_of(path, d, sizeof(d))) return -1;
  char up[TV_PATH_SIZE];
  char upup[TV_PATH_SIZE];
  if (!join_canonical(d, "..", up, sizeof(up)) || !join_canonical(d, "../..", upup, sizeof(upup))) {
    return -1;
  }
  const char* const candidates[] = {d, up, upup};
  for (const char* c : candidates) {
    if (holds(c, kProductInfo)) return canonical_to_len(c, out, size);
  }
  return canonical_to_len(up, out, size);
}

int tv_path_etc_file(const char* file, const char* path, char* out, size_t size) {
  if (out == nullptr) return -1;
  char dir[TV_PATH_SIZE];
  if (!find_etc_candidate(file, path, dir, sizeof(dir))) return -1;
  if (!join_canonical(dir, file, out, size)) return -1;
  return static_cast<int>(strlen(out));
}

int tv_path_etc_dir(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  char dir[TV_PATH_SIZE];
  // The directory where the configuration file really lies takes precedence; "/etc" under the root
  // directory is only the fallback, and its existence is not checked.
  if (find_etc_candidate(kConfFile, path, dir, sizeof(dir))) return canonical_to_len(dir, out, size);
  char root[TV_PATH_SIZE];
  if (tv_path_root_dir(path, root, sizeof(root)) < 0) return -1;
  return dir_with_suffix(root, "/etc", out, size);
}

int tv_path_lib_dir(const char* path, char* out, size_t size) {
  return lib_or_ssl_dir(path, "/lib", out, size);
}

int tv_path_ssl_dir(const char* path, char* out, size_t size) {
  return lib_or_ssl_dir(path, "/ssl", out, size);
}

const char* tv_path_product_info_file_name(void) { return kProductInfo; }

// Has to run before the first component is applied, since apply_component reads count and root. It
// leaves the root empty, which makes the record relative.
void tv_path_init(tv_path_t* p) {
  if (p == nullptr) return;
  p->root[0] = '\0';
  p->count = 0;
  p->components[0] = {nullptr, 0};
}

// Adds to what the record already holds, so a fresh start needs tv_path_init. Leading slashes are
// skipped without setting root. The components point into text, which must stay alive and
// unchanged. On an error the components applied before it remain.
int tv_path_string_to_path(tv_path_t* p, const char* text) {
  if (p == nullptr || text == nullptr) return EINVAL;
  const char* s = text;
  while (*s != '\0') {
    while (*s == '/') ++s;
    if (*s == '\0') break;
    const char* start = s;
    while (*s != '\0' && *s != '/') ++s;
    const int rc = apply_component(p, start, static_cast<size_t>(s - start));
    if (rc != 0) return rc;
  }
  return 0;
}

int tv_path_change_directory(tv_path_t* p, const char* component, size_t length) {
  if (p == nullptr || (component == nullptr && length > 0)) return EINVAL;
  return apply_component(p, component, length);
}

int tv_path_path_to_string(const tv_path_t* p, char* out, size_t size) {
  if (p == nullptr || out == nullptr || size == 0) return -1;
  std::string s(p->root);
  for (int i = 0; i < p->count; ++i) {
    // No slash is placed between root and the first component, so root must carry its own, as in
    // "/".
    if (i > 0) s.push_back('/');
    s.append(p->components[i].ptr, p->components[i].len);
  }
  if (s.empty()) s.push_back('.');  // as in tv_path_canonical_path
  if (s.size() >= size) return -1;
  memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

// True exactly when apply_component would accept a ".." without storing it: there is a real name
// to remove, or the record is rooted and has no components.
bool tv_path_can_go_up_a_directory(const tv_path_t* p) {
  if (p == nullptr) return false;
  if (p->count == 0) return p->root[0] != '\0';
  for (int i = 0; i < p->count; ++i) {
    const tv_path_component& c = p->components[i];
    if (!(c.len == 2 && c.ptr[0] == '.' && c.ptr[1] == '.')) return true;
  }
  return false;
}

int tv_path_convert_path_to_forward_slashes(char*) { return 0; }

}  // extern "C"
