// Paths: canonical form, joining, parents, prefixes, legality and
// conversions, containment checks, path records and installation
// directories.
#include "tv_path.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tv_file.h"
#include "tv_string.h"

namespace {

// Turns a failure into "<fail>", which equals no path in the table. The size is only what the
// function is told and must not exceed TV_PATH_SIZE, the real size of the buffer.
std::string Canon(const char* in, size_t size = TV_PATH_SIZE, int* rc = nullptr) {
  char out[TV_PATH_SIZE];
  const int r = tv_path_canonical_path(in, out, size);
  if (rc != nullptr) *rc = r;
  return r == 0 ? std::string(out) : std::string("<fail>");
}

// A ".." above a root is dropped ("/a/../.." gives "/"), but above a relative start it is kept
// ("a/../../b" gives "../b"). A drive gains its missing slash, the server and share of a UNC path
// cannot be climbed out of, and anything with a scheme comes back unchanged, dots included.
TEST(TvPathCanonical, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {".", "."},
      {"./", "."},
      {"a/b/..", "a"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/../..", "/"},
      {"a/../../b", "../b"},
      {"../../x", "../../x"},
      {"C:/x/..", "C:/"},
      {"C:x", "C:/x"},
      {"//srv/share/x/..", "//srv/share/"},
      {"//srv//share/y", "//srv/share/y"},
      {"a\\b/../c", "c"},  // a backslash is an ordinary character
      {"a\\..", "a\\.."},
      {"/", "/"},
      {"quib://host/a/../b", "quib://host/a/../b"},
      {"http://h/x/..", "http://h/x/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

TEST(TvPathCanonical, Failures) {
  int rc = 0;
  Canon("//srv/", TV_PATH_SIZE, &rc);  // UNC without share
  EXPECT_EQ(rc, -1);
  // The path has 11 characters and needs 12 bytes with its terminator; "/abc" below needs exactly
  // the 5 it is given.
  Canon("/abcdef/ghi", 8, &rc);  // does not fit
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(Canon("/abc", 5), "/abc");
  std::string long_path(3000, 'a');
  Canon(long_path.c_str(), TV_PATH_SIZE, &rc);
  EXPECT_EQ(rc, -1);
  char out[8];
  int err = 0;
  EXPECT_EQ(tv_path_build_canonical_path(nullptr, 8, &err, "x"), nullptr);
  EXPECT_EQ(err, EINVAL);
  // Formatting comes first, then canonicalising: the arguments make "/a/../b", whose 7 characters
  // and terminator just fill the 8 bytes, and the result shrinks to "/b". On success the return
  // value is the caller's own buffer.
  EXPECT_EQ(tv_path_build_canonical_path(out, sizeof(out), &err, "/%s/../%s", "a", "b"), out);
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(out, "/b");
  // A text that is too long gives ERANGE, which tells it apart from the EINVAL of a missing
  // buffer.
  EXPECT_EQ(tv_path_build_canonical_path(out, sizeof(out), &err, "%s", long_path.c_str()), nullptr);
  EXPECT_EQ(err, ERANGE);
}

TEST(TvPathJoin, AppendAndParent) {
  // The joined path is canonicalised, so "//lib" yields a single slash even without stripping.
  // Joining does not confine the name to the directory: "/data" with "../etc" gives "/etc".
  // Containment is a separate question, put to tv_path_leaves_home_dir.
  struct Case {
    const char *dir, *name;
    bool strip;
    int rc;
    const char* want;
  } cases[] = {
      {"/usr", "/lib", true, 0, "/usr/lib"},        {"/", "/lib", true, 0, "/lib"},
      {"/usr/", "lib/../bin", true, 0, "/usr/bin"}, {".", "a/./b", true, 0, "a/b"},
      {"/usr", "//lib", false, 0, "/usr/lib"},      {"/data", "../etc", true, 0, "/etc"},
  };
  for (const auto& c : cases) {
    char out[64];
    EXPECT_EQ(tv_path_append_ex(c.dir, c.name, out, sizeof(out), c.strip), c.rc) << c.dir << c.name;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.want);
    }
  }
  char small[6];
  // "/usr/lib" needs 9 bytes and the buffer has 6.
  EXPECT_EQ(tv_path_append("/usr", "lib", small, sizeof(small)), EBUFFER);
  EXPECT_EQ(tv_path_append(nullptr, "lib", small, sizeof(small)), EINVAL);

  char out[64];
  // The result is the length of the parent, 2 for "/a". The root is its own parent and a lone name
  // has the parent ".", while an empty path has none and gives -1.
  EXPECT_EQ(tv_path_parent_dir("/a/b", out, sizeof(out)), 2);
  EXPECT_STREQ(out, "/a");
  EXPECT_EQ(tv_path_parent_dir("/", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "/");
  EXPECT_EQ(tv_path_parent_dir("a", out, sizeof(out)), 1);
  EXPECT_STREQ(out, ".");
  EXPECT_EQ(tv_path_parent_dir("", out, sizeof(out)), -1);
}

TEST(TvPathContainment, LeavesHomeDir) {
  // What counts is the depth along the way, not where the path ends: "a/../../a/x" goes 1, 0, -1
  // and so leaves, though it comes back down afterwards, while "x/../y" never falls below 0. An
  // absolute path such as "/etc/passwd" gives 0, so this test alone does not show that a path is
  // relative.
  struct Case {
    const char* path;
    int leaves;
  } cases[] = {{"..", 1},           {"../x", 1},        {"../ab", 1}, {"x/../y", 0}, {"a/../../a/x", 1},
               {"x/y/../../..", 1}, {"/etc/passwd", 0}, {"./x", 0},   {"", 0},       {"x/..", 0}};
  for (const auto& c : cases) EXPECT_EQ(tv_path_leaves_home_dir(c.path), c.leaves) << c.path;
  // Too long to judge: treated as leaving.
  std::string long_path(3000, 'a');
  EXPECT_EQ(tv_path_leaves_home_dir(long_path.c_str()), 1);
}

TEST(TvPathContainment, EnforceRootedness) {
  // The buffer is changed in place. Leading blanks go, a relative path gains a slash, and drive or
  // UNC paths stay as they are. "C:x" is refused, since a slash in front would not make it rooted
  // on its drive.
  struct Case {
    const char* in;
    int rc;
    const char* want;
  } cases[] = {{"a/b", 0, "/a/b"},       {"/a", 0, "/a"},          {"  /a", 0, "/a"},
               {"  a", 0, "/a"},         {"C:/x", 0, "C:/x"},      {" C:\\x", 0, "C:\\x"},
               {"C:x", EINVAL, nullptr}, {"//srv/s", 0, "//srv/s"}};
  for (const auto& c : cases) {
    char buf[32];
    strcpy(buf, c.in);
    EXPECT_EQ(tv_path_enforce_rootedness(buf, sizeof(buf)), c.rc) << c.in;
    // A null here marks a row that must fail, after which the buffer's content is not checked.
    if (c.want != nullptr) {
      EXPECT_STREQ(buf, c.want);
    }
  }
  // The text and its terminator fill all 4 bytes, so there is no room for the slash that "abc"
  // needs.
  char full[4] = "abc";
  EXPECT_EQ(tv_path_enforce_rootedness(full, sizeof(full)), ENAMETOOLONG);
}

TEST(TvPathLegality, FlagTests) {
  struct Case {
    // All the tests share this shape: the return value says whether the input could be judged, and
    // the verdict itself goes out through the flag.
    int (*fn)(const char*, int*);
    const char* in;
    int flag;
  } cases[] = {
      {tv_path_is_legal_filename, "..", 0},
      {tv_path_is_legal_filename, "...", 1},
      {tv_path_is_legal_filename, ".", 0},
      {tv_path_is_legal_filename, "a/b", 0},
      {tv_path_is_legal_filename, "", 0},
      {tv_path_is_full_path, "/x", 1},
      {tv_path_is_full_path, "x", 0},
      {tv_path_is_full_path, "C:x", 1},
      {tv_path_is_full_path, "//s/h/x", 1},
      {tv_path_is_full_path, "quib2://h/", 1},
      {tv_path_is_rooted_full_path, "/x", 1},
      {tv_path_is_rooted_full_path, "//x", 0},
      {tv_path_is_canonical_path, "/a/b", 1},
      {tv_path_is_canonical_path, "/a/b/", 0},
      {tv_path_is_legal_full_path, "/a/../b", 0},
      {tv_path_is_legal_full_path, "/a/b", 1},
      {tv_path_is_legal_rooted_full_path, "/a", 1},
      {tv_path_is_legal_rooted_full_path, "a", 0},
      {tv_path_is_legal_windows, "a?b", 0},
      {tv_path_is_legal_windows, "name.", 0},
      {tv_path_is_legal_windows, "x/  /y", 0},
      {tv_path_is_legal_windows, "C:/dir/file.txt", 1},
      {tv_path_is_legal_windows, "a:b", 1},
      {tv_path_is_legal_windows, "../x", 1},
      {tv_path_is_legal_windows, "./..", 1},
      {tv_path_is_legal_windows, "a|b", 0},
      {tv_path_is_legal_uri, "http://h/p", 1},
      {tv_path_is_legal_uri, "x", 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 catches a function that returns 0 without writing its verdict, as neither
    // expected value is -1.
    int flag = -1;
    EXPECT_EQ(c.fn(c.in, &flag), 0) << c.in;
    EXPECT_EQ(flag, c.flag) << c.in;
  }
  int flag;
  // Input that cannot be judged is an error, not a verdict of 0: an empty path, a control
  // character, a backslash in a URI, a UNC path without a share. The flag is not read after these
  // calls.
  EXPECT_EQ(tv_path_is_full_path("", &flag), EINVAL);
  EXPECT_EQ(tv_path_is_legal_windows("a\nb", &flag), EINVAL);
  EXPECT_EQ(tv_path_is_legal_uri("http://h/a\\b", &flag), EINVAL);
  EXPECT_EQ(tv_path_is_canonical_path("//srv/", &flag), EINVAL);
}

TEST(TvPathLegality, ToLegalWindows) {
  // The fill character must itself be legal, so '*' and ' ' are refused, and '\0' turns
  // replacement off. A trailing dot or blank is replaced as well as the forbidden characters,
  // component by component: "dir./  /x " becomes "dir_/__/x_". A control character is never
  // replaced but fails the call.
  struct Case {
    const char* in;
    char fill;
    int rc;
    const char* want;
  } cases[] = {{"a?b", '_', 0, "a_b"},  {"a?b", '*', EINVAL, nullptr},        {"a?b", ' ', EINVAL, nullptr},
               {"a?b", '\0', 0, "a?b"}, {"dir./  /x ", '_', 0, "dir_/__/x_"}, {"C:/a<b", '-', 0, "C:/a-b"},
               {"", '_', 0, ""},        {"a\rb", '_', EINVAL, nullptr}};
  for (const auto& c : cases) {
    char out[32];
    EXPECT_EQ(tv_path_to_legal_windows(c.in, out, sizeof(out), c.fill), c.rc) << c.in;
    if (c.want != nullptr) {
      EXPECT_STREQ(out, c.want);
    }
  }
}

TEST(TvPathLegality, ConversionTable) {
  unsigned char table[256];
  EXPECT_EQ(tv_path_build_conversion_table("_", table), 0);  // too short: nothing
  EXPECT_EQ(tv_path_build_conversion_table("_:_", table), EINVAL);
  EXPECT_EQ(tv_path_build_conversion_table("_:", nullptr), EINVAL);
  // The first character is the replacement and all the others, the colon included, are the illegal
  // ones, which is why "a:b*c" becomes "a_b_c" below. "_:_" was refused because its replacement
  // would be illegal too.
  ASSERT_EQ(tv_path_build_conversion_table("_:*", table), 0);
  char out[16];
  EXPECT_EQ(tv_path_convert_illegal_characters("a:b*c", out, sizeof(out), 0, table), 0);
  EXPECT_STREQ(out, "a_b_c");
  // Six characters need 7 bytes. On failure the output is emptied, so neither a cut name nor the
  // earlier "a_b_c" is left to be mistaken for a result.
  EXPECT_EQ(tv_path_convert_illegal_characters("abcdef", out, 6, 0, table), EINVAL);
  EXPECT_STREQ(out, "");
  int flag;
  EXPECT_EQ(tv_path_is_legal_for_local_FS("a:b", table, &flag), 0);
  EXPECT_EQ(flag, 0);
  // The slash is not in this table, so a path with separators passes. A null path below is no
  // error but is judged not legal.
  EXPECT_EQ(tv_path_is_legal_for_local_FS("a/b", table, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(tv_path_is_legal_for_local_FS(nullptr, table, &flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST(TvPathText, SlashesAndPrefixes) {
  char out[32];
  EXPECT_EQ(tv_path_insert_leading_slash("a", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/a");
  // The slash, two letters and the terminator make 4 bytes, one more than allowed.
  EXPECT_EQ(tv_path_insert_leading_slash("ab", out, 3), EINVAL);
  EXPECT_EQ(tv_path_remove_leading_slashes("//a/", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "a/");
  EXPECT_EQ(tv_path_remove_duplicate_slashes("a//b///c", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "a/b/c");
  EXPECT_EQ(tv_path_remove_trailing_slashes("a//", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "a");
  // A lone slash is the root and has to survive, or the path would become empty.
  EXPECT_EQ(tv_path_remove_trailing_slashes("/", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/");
  // Two leading slashes are kept, since they can begin a UNC path; the third goes, as do inner
  // doubles. A trailing slash is not redundant here.
  char red[] = "///a//b/";
  EXPECT_EQ(tv_path_remove_redundant_slashes(red, sizeof(red)), 0);
  EXPECT_STREQ(red, "//a/b/");

  // The leading double slash is passed over, so the separator found is the one after "a".
  EXPECT_STREQ(tv_path_next_dirsep("//a/b"), "/b");
  EXPECT_EQ(tv_path_next_dirsep("a"), nullptr);
  EXPECT_EQ(tv_path_contains_dotdot("a/../b"), 1);
  // Only a whole component of two dots counts, not a name that begins with them.
  EXPECT_EQ(tv_path_contains_dotdot("a/..b"), 0);

  const char* rest = nullptr;
  // The prefix is written out with single inner slashes and a closing one, and rest is left at
  // what follows. When nothing follows the share, rest is null rather than an empty string, so
  // callers must test it.
  EXPECT_EQ(tv_path_unc_parts("//srv//share/x/y", out, sizeof(out), &rest), 0);
  EXPECT_STREQ(out, "//srv/share/");
  EXPECT_STREQ(rest, "x/y");
  EXPECT_EQ(tv_path_unc_parts("//srv/share", out, sizeof(out), &rest), 0);
  EXPECT_EQ(rest, nullptr);
  EXPECT_EQ(tv_path_unc_parts("//srv/", out, sizeof(out), &rest), -1);
  EXPECT_EQ(tv_path_extract_prefix(" d:/x", out, sizeof(out), &rest), 0);
  EXPECT_STREQ(out, "d:/");
  EXPECT_STREQ(rest, "x");
  EXPECT_EQ(tv_path_extract_prefix("rel", out, sizeof(out), &rest), 0);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(tv_path_is_relative("a/b"));
  EXPECT_TRUE(tv_path_is_relative("   "));
  // Leading blanks are skipped and a backslash counts as a root here, unlike in the canonical
  // form, where it is an ordinary character.
  EXPECT_FALSE(tv_path_is_relative(" \\x"));
  EXPECT_FALSE(tv_path_is_relative("c:\\x"));
  EXPECT_TRUE(tv_path_pathname_has_extension("a.txt", 5, ".txt", 4));
  // A name that consists of the extension alone has no stem, so it does not count as having one.
  EXPECT_FALSE(tv_path_pathname_has_extension(".txt", 4, ".txt", 4));

  char** parts = nullptr;
  size_t count = 0;
  // Empty segments are skipped, leaving a, b and c. The array belongs to the caller and is
  // released before parts is used for the next call.
  ASSERT_EQ(tv_path_convert_path_to_array("//a//b/c/", &parts, &count), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(parts[1], "b");
  tv_str_free_array(&parts, count);
  EXPECT_EQ(tv_path_convert_path_to_array("   ", &parts, &count), 0);
  EXPECT_EQ(count, 1u);  // blank is a name here; only "" and "/" are empty
  tv_str_free_array(&parts, count);
  // 1024 components are more than the conversion accepts.
  std::string many;
  for (int i = 0; i < 1024; ++i) many += "a/";
  EXPECT_EQ(tv_path_convert_path_to_array(many.c_str(), &parts, &count), ENAMETOOLONG);
}

TEST(TvPathRecord, ComponentsAndDotDot) {
  tv_path_t p;
  tv_path_init(&p);
  char out[64];
  // An empty record stands for the current directory and prints as ".", hence the length 1.
  EXPECT_EQ(tv_path_path_to_string(&p, out, sizeof(out)), 1);
  EXPECT_STREQ(out, ".");
  EXPECT_FALSE(tv_path_can_go_up_a_directory(&p));
  // Without a root the first ".." has nothing to remove and is kept; "." is skipped and the last
  // ".." takes "b" away.
  ASSERT_EQ(tv_path_string_to_path(&p, "../a/./b/.."), 0);
  EXPECT_GE(tv_path_path_to_string(&p, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "../a");
  EXPECT_TRUE(tv_path_can_go_up_a_directory(&p));
  // The first step removes "a" and leaves ".."; the second cannot remove a "..", so it adds
  // another.
  ASSERT_EQ(tv_path_change_directory(&p, "..", 2), 0);
  ASSERT_EQ(tv_path_change_directory(&p, "..", 2), 0);
  EXPECT_GE(tv_path_path_to_string(&p, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "../..");
  EXPECT_EQ(tv_path_path_to_string(&p, out, 3), -1);

  tv_path_init(&p);
  // The root is set after the initialisation, which would otherwise be free to clear it. With a
  // root the leading ".." has nowhere to go and is dropped.
  strcpy(p.root, "/");
  ASSERT_EQ(tv_path_string_to_path(&p, "/../x"), 0);
  EXPECT_GE(tv_path_path_to_string(&p, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/x");

  // A record never takes more components than it holds.
  tv_path_init(&p);
  std::string many;
  // The bound is inclusive, so this builds one component more than a record holds.
  for (int i = 0; i <= TV_PATH_MAX_COMPONENTS; ++i) many += "a/";
  EXPECT_EQ(tv_path_string_to_path(&p, many.c_str()), ENAMETOOLONG);
  // The failed call leaves the record filled to its limit, not as it was before, so it has to be
  // initialised again before further use.
  EXPECT_EQ(p.count, TV_PATH_MAX_COMPONENTS);
}

// An installation tree: <root>/bin/prog, <root>/product-info.mf,
// <root>/etc/tovask.conf.
class InstallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[TV_PATH_SIZE];
    // The tests compare results with root_ as text, so links in the temporary path are resolved
    // first; otherwise a linked /tmp would break every comparison.
    ASSERT_EQ(tv_file_realpath(tmpl, real, sizeof(real)), 0);
    root_ = real;
    ASSERT_EQ(tv_dir_create((root_ + "/bin").c_str(), 0755, false), 0);
    ASSERT_EQ(tv_dir_create((root_ + "/etc").c_str(), 0755, false), 0);
    Touch(root_ + "/bin/prog");
    Touch(root_ + "/product-info.mf");
    Touch(root_ + "/etc/tovask.conf");
  }
  // Deletes the whole tree, and fails the test if something cannot be removed.
  void TearDown() override { EXPECT_EQ(tv_dir_delete(root_.c_str(), true), 0); }
  // Returns void because the fatal assertions of the test library can only be used in such
  // functions.
  static void Touch(const std::string& p) {
    tv_file f;
    ASSERT_EQ(tv_file_openwrite(p.c_str(), &f, 0755), 0);
    tv_file_close(&f);
  }
  std::string root_;
};

TEST_F(InstallTree, Directories) {
  const std::string prog = root_ + "/bin/prog";
  char out[TV_PATH_SIZE];
  // On success the result is the length of the path written, not 0.
  EXPECT_EQ(tv_path_root_dir(prog.c_str(), out, sizeof(out)), static_cast<int>(root_.size()));
  EXPECT_EQ(std::string(out), root_);
  EXPECT_GT(tv_path_etc_file("tovask.conf", prog.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), root_ + "/etc/tovask.conf");
  // An empty name is refused; joined as it stands, it would name the etc directory itself. A
  // missing file fails too, so success means that the file is there.
  EXPECT_EQ(tv_path_etc_file("", prog.c_str(), out, sizeof(out)), -1);
  EXPECT_EQ(tv_path_etc_file("absent.conf", prog.c_str(), out, sizeof(out)), -1);
  EXPECT_GT(tv_path_etc_dir(prog.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), root_ + "/etc");
  // The fixture creates neither lib nor ssl, yet both calls succeed: these two build a name and do
  // not check that the directory exists.
  EXPECT_GT(tv_path_lib_dir(prog.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), root_ + "/lib");
  EXPECT_GT(tv_path_ssl_dir(prog.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), root_ + "/ssl");

  // The first directory does not exist, so the search must go on past it. The second ends in a
  // slash, which must not show up doubled in the result.
  const std::string dirs = "/nonexistent:" + root_ + "/bin/";
  EXPECT_EQ(tv_path_find_file_in_string_of_paths("prog", dirs.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), prog);
  EXPECT_EQ(tv_path_find_file_in_string_of_paths("nope", dirs.c_str(), out, sizeof(out)), -1);
  const std::string bin = root_ + "/bin";
  // The list ends with a null entry and borrows the text of bin, which has to outlive it.
  const char* const list[] = {"/nonexistent", bin.c_str(), nullptr};
  EXPECT_EQ(tv_path_find_file_in_paths("prog", list, out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), prog);
}

TEST(TvPathExecutable, OwnPathAndFromArg) {
  char out[TV_PATH_SIZE];
  const int len = tv_path_executable_path(out, sizeof(out));
  ASSERT_GT(len, 0);
  char expect[TV_PATH_SIZE];
  ASSERT_EQ(tv_file_realpath("/proc/self/exe", expect, sizeof(expect)), 0);
  EXPECT_STREQ(out, expect);
  EXPECT_EQ(tv_path_executable_path(nullptr, 0), EINVAL);
  EXPECT_EQ(tv_path_executable_path(out, 4), -1);
  char dir[TV_PATH_SIZE];
  EXPECT_GT(tv_path_executable_dir(dir, sizeof(dir)), 0);
  EXPECT_EQ(std::string(expect).rfind(dir, 0), 0u);

  char sh[TV_PATH_SIZE];
  // /bin/sh is often a link, so the expected value is its resolved target, which both the bare
  // name and the full path must reach.
  ASSERT_EQ(tv_file_realpath("/bin/sh", sh, sizeof(sh)), 0);
  EXPECT_EQ(tv_path_executable_path_from_arg("sh", out, sizeof(out)), static_cast<int>(strlen(sh)));
  EXPECT_STREQ(out, sh);
  EXPECT_EQ(tv_path_executable_path_from_arg("/bin/sh", out, sizeof(out)), static_cast<int>(strlen(sh)));
  // The two failures differ: -2 for a bare name that the search does not find, -3 for a name with
  // a directory part that does not exist.
  EXPECT_EQ(tv_path_executable_path_from_arg("no-such-program-xyz", out, sizeof(out)), -2);
  EXPECT_EQ(tv_path_executable_path_from_arg("./no-such-program-xyz", out, sizeof(out)), -3);
}

TEST(TvPathEnv, HomeDirectories) {
  const char* old = getenv("HOME");
  // The pointer from getenv may go stale once the variable is changed, so the value is copied now.
  // Afterwards old only tells whether HOME was set at all.
  const std::string saved = old != nullptr ? old : "";
  setenv("HOME", "/home//someone/./", 1);
  char out[TV_PATH_SIZE];
  // The value is put into canonical form, so the doubled slash and the trailing "/./" vanish and
  // 13 characters remain.
  EXPECT_EQ(tv_path_home_dir(out, sizeof(out)), 13);
  EXPECT_STREQ(out, "/home/someone");
  unsetenv("HOME");
  EXPECT_EQ(tv_path_home_dir(out, sizeof(out)), -1);
  // Restores HOME for the tests that follow in this process; if it was unset before, it stays
  // unset.
  if (old != nullptr) setenv("HOME", saved.c_str(), 1);
  // This call reports 0 for success, where tv_path_home_dir gives a length, and it empties the
  // buffer when the user is unknown.
  EXPECT_EQ(tv_path_user_home_dir("root", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/root");
  EXPECT_EQ(tv_path_user_home_dir("no-such-user-xyz", out, sizeof(out)), ENOENT);
  EXPECT_STREQ(out, "");
}

}  // namespace
