// Files and directories: path text helpers, handles, copy, permissions,
// creation, recursive deletion and the walk, in a scratch directory.
#include "tv_file.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A fresh directory under the system's temporary directory, removed after.
class ScratchDir : public ::testing::Test {
 protected:
  // The array must be writable because mkdtemp replaces the X's in place. dir_ is set only after
  // that succeeds, so an empty dir_ means there is nothing to remove.
  void SetUp() override {
    char tmpl[] = "/tmp/tvfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so without this check a failed
    // mkdtemp would lead to a recursive delete of an empty path.
    if (!dir_.empty()) {
      EXPECT_EQ(tv_dir_delete(dir_.c_str(), true), 0);
    }
  }
  std::string At(const std::string& name) const { return dir_ + "/" + name; }
  // Creates name below the scratch directory, whose parent directories must exist by then. A
  // failing ASSERT here leaves only this helper, and the calling test runs on.
  void WriteFile(const std::string& name, const std::string& content) {
    tv_file f;
    ASSERT_EQ(tv_file_openwrite(At(name).c_str(), &f, 0644), 0);
    size_t n = 0;
    ASSERT_EQ(tv_file_write(&f, content.data(), content.size(), &n), 0);
    ASSERT_EQ(n, content.size());
    ASSERT_EQ(tv_file_close(&f), 0);
  }
  std::string dir_;
};

// The size counts the terminating zero: "/tmp/x" has 6 characters, so 7 bytes are enough and 6
// give EBUFFER. Exactly one slash joins the parts, whether the directory, the name or neither
// brings it.
TEST(TvFileText, AppendPath) {
  struct Case {
    const char *dir, *name;
    size_t size;
    int rc;
    const char* want;
  } cases[] = {
      {"/tmp/", "x", 64, 0, "/tmp/x"}, {"/tmp", "x", 64, 0, "/tmp/x"},
      {"", "x", 64, 0, "/x"},          {"", "/x", 64, 0, "/x"},
      {"/tmp", "x", 7, 0, "/tmp/x"},   {"/tmp", "x", 6, EBUFFER, nullptr},  // one byte short
  };
  for (const auto& c : cases) {
    char out[64] = "unchanged";
    EXPECT_EQ(tv_file_append_path(c.dir, c.name, out, c.size), c.rc) << c.dir << " + " << c.name;
    // A null want marks a failing case, where the content of the output is left unchecked.
    if (c.want != nullptr) {
      EXPECT_STREQ(out, c.want);
    }
  }
  char inplace[16] = "/usr";
  // The directory and the output are the same buffer here, so the join has to work without
  // clearing its output first.
  EXPECT_EQ(tv_file_append_path(inplace, "lib", inplace, sizeof(inplace)), 0);
  EXPECT_STREQ(inplace, "/usr/lib");
}

TEST(TvFileText, BasenameAndDirname) {
  const char* name = nullptr;
  EXPECT_EQ(tv_file_basename("/a/b", &name), 0);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(tv_file_basename("b", &name), 0);
  EXPECT_STREQ(name, "b");
  // name still points at "b" from the call before, so the null that follows shows that a failure
  // clears the output.
  EXPECT_EQ(tv_file_basename("/a/", &name), EBASENAME);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(tv_file_basename("", &name), EBASENAME);

  // Trailing slashes are ignored and a run of slashes counts as one: "/usr/" gives "/" and "a//b"
  // gives "a". A plain name gives ".", but "./x" keeps its slash and gives "./".
  struct Case {
    const char *in, *want;
  } cases[] = {{"/usr/lib", "/usr"}, {"/usr/", "/"}, {"a//b", "a"},    {"a", "."},
               {"/", "/"},           {"./x", "./"},  {"a/b/c", "a/b"}, {"", ""}};
  for (const auto& c : cases) {
    // tv_file_dirname shortens the text in place, so each literal is copied into a writable buffer
    // first.
    char buf[32];
    strcpy(buf, c.in);
    EXPECT_EQ(tv_file_dirname(buf), 0);
    EXPECT_STREQ(buf, c.want) << c.in;
  }
}

// The order of the arguments matters: the result is 0 when the first path equals the second or is
// a parent of it. The match must end at a whole component, so "/a" fits "/a/b" but not "/ab". An
// empty path matches only another empty one.
TEST(TvFileText, PathCompare) {
  struct Case {
    const char *a, *b;
    int rc;
  } cases[] = {
      {"/a", "/a/b", 0},          {"/a", "/a", 0},        {"/a/", "/a/b", 0}, {"/a", "/ab", EPATHMATCH},
      {"/a/b", "/a", EPATHMATCH}, {"", "/a", EPATHMATCH}, {"", "", 0}};
  for (const auto& c : cases) EXPECT_EQ(tv_file_path_compare(c.a, c.b), c.rc) << c.a << " " << c.b;
}

// The text is one type letter and three groups of rwx, so it takes 10 characters and a zero. For
// 0640 the digits 6, 4 and 0 become "rw-", "r--" and "---". A FIFO shows as "f", not as the "p"
// known from ls.
TEST(TvFileText, PermissionsText) {
  struct Case {
    uint16_t mode;
    const char* want;
  } cases[] = {{S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFREG | 0640, "-rw-r-----"},
               {S_IFIFO | 0600, "frw-------"}, {S_IFSOCK | 0777, "srwxrwxrwx"},
               {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFCHR | 0620, "crw--w----"}};
  for (const auto& c : cases) {
    tv_file_stat_t st{};
    st.mode = c.mode;
    char out[11];
    EXPECT_EQ(tv_file_permissions(&st, out, sizeof(out)), 0);
    EXPECT_STREQ(out, c.want);
  }
  tv_file_stat_t st{};
  // Ten bytes would hold the characters but not the terminator, so the call is refused.
  char small[10];
  EXPECT_EQ(tv_file_permissions(&st, small, sizeof(small)), EBUFFER);
}

// The file type is a number in the bits of S_IFMT, not a set of flags, so a test must compare the
// whole field. Testing single bits would mix up types, and the negative checks here guard against
// that.
TEST(TvFileText, ModeTests) {
  EXPECT_TRUE(tv_isdir(S_IFDIR | 0755));
  EXPECT_FALSE(tv_isdir(S_IFREG));
  EXPECT_TRUE(tv_isreg(S_IFREG));
  EXPECT_TRUE(tv_islnk(S_IFLNK));
  EXPECT_FALSE(tv_isreg(S_IFLNK));  // 0xA000 shares bits with 0x8000
  EXPECT_TRUE(tv_issock(S_IFSOCK));
  // S_IFSOCK is 0xC000 and contains the 0x4000 of S_IFDIR.
  EXPECT_FALSE(tv_isdir(S_IFSOCK));
  EXPECT_TRUE(tv_isblk(S_IFBLK));
  // S_IFBLK is 0x6000 and contains the 0x2000 of S_IFCHR.
  EXPECT_FALSE(tv_ischr(S_IFBLK));
  EXPECT_TRUE(tv_isfifo(S_IFIFO));
}

// Closing a handle that was initialised but never opened counts as success, while flushing it is
// an error. A cleanup path may therefore close without asking whether the open ever happened.
TEST(TvFileHandle, CloseStates) {
  tv_file f;
  tv_file_init(&f);
  EXPECT_FALSE(tv_file_valid(&f));
  EXPECT_FALSE(tv_file_valid(nullptr));
  EXPECT_EQ(tv_file_close(&f), 0);
  EXPECT_EQ(tv_file_close(nullptr), EINVAL);
  EXPECT_EQ(tv_file_flush(&f), EINVAL);
  EXPECT_EQ(tv_file_openread("/nonexistent/file", &f), ENOENT);
  // After a failed open the handle holds -1, the same value that a successful close leaves behind.
  EXPECT_EQ(f, -1);
}

TEST_F(ScratchDir, ReadWriteSeekStat) {
  WriteFile("a.txt", "hello world");
  tv_file f;
  ASSERT_EQ(tv_file_openread(At("a.txt").c_str(), &f), 0);
  // Offset 6 skips "hello ", so 5 bytes remain. The read asks for 16 and still succeeds: a short
  // read at the end of the file is no error, and n tells how much of buf counts.
  ASSERT_EQ(tv_file_seek(&f, 6, SEEK_SET), 0);
  char buf[16] = {};
  size_t n = 0;
  ASSERT_EQ(tv_file_read(&f, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(std::string(buf, n), "world");
  tv_file_stat_t st;
  ASSERT_EQ(tv_file_fstat(&f, &st), 0);
  EXPECT_EQ(st.size, 11);
  EXPECT_EQ(st.type, static_cast<uint32_t>(TV_FILE_TYPE_REG));
  // Reading from a write-only handle fails with the system's error.
  size_t wrote;
  EXPECT_EQ(tv_file_write(&f, "x", 1, &wrote), EBADF);
  // wrote has no initial value, so the 0 shows that the count is set on failure too.
  EXPECT_EQ(wrote, 0u);
  EXPECT_EQ(tv_file_close(&f), 0);
  EXPECT_EQ(f, -1);

  // Appending puts the "!" after the 11 bytes already there, which gives the size of 12 checked
  // below.
  ASSERT_EQ(tv_file_openappend(At("a.txt").c_str(), &f, 0644), 0);
  ASSERT_EQ(tv_file_write(&f, "!", 1, &n), 0);
  EXPECT_EQ(tv_file_flush(&f), 0);
  EXPECT_EQ(tv_file_close(&f), 0);
  ASSERT_EQ(tv_file_stat(At("a.txt").c_str(), &st, 0), 0);
  EXPECT_EQ(st.size, 12);

  // The mode is 0 because the file exists and nothing is created, so no permissions are needed.
  ASSERT_EQ(tv_file_open(At("a.txt").c_str(), &f, TV_FILE_READ | TV_FILE_WRITE | TV_FILE_FULLSYNC, 0), 0);
  // pwrite and pread take their own offset, so no seek is needed between them. The "J" replaces
  // the "h", and the 5 bytes from offset 0 read "Jello".
  EXPECT_EQ(tv_file_pwrite(&f, "J", 1, 0, &n), 0);
  EXPECT_EQ(tv_file_pread(&f, buf, 5, 0, &n), 0);
  EXPECT_EQ(std::string(buf, n), "Jello");
  EXPECT_EQ(tv_file_truncate(&f, 2), 0);
  EXPECT_EQ(tv_file_close(&f), 0);
  ASSERT_EQ(tv_file_stat(At("a.txt").c_str(), &st, 0), 0);
  EXPECT_EQ(st.size, 2);
}

// The length argument works both ways: it carries the capacity in and the number of bytes stored
// out. A buffer that is too small still receives the first bytes together with EBUFFER, so a
// caller must look at the result and not only at the length.
TEST_F(ScratchDir, ContentsReadsTheWholeFileOrSaysTheBufferIsTooSmall) {
  WriteFile("eight", "12345678");
  struct Case {
    size_t cap;
    int rc;
    size_t len;
  } cases[] = {
      {64, 0, 8},       // room to spare
      {8, 0, 8},        // exactly the file: not "too small"
      {5, EBUFFER, 5},  // the first bytes, and the error
  };
  for (const auto& c : cases) {
    // One byte more than the announced capacity holds a '#', which must survive the call.
    std::vector<char> buf(c.cap + 1, '#');
    size_t len = c.cap;
    EXPECT_EQ(tv_file_contents(At("eight").c_str(), buf.data(), &len), c.rc) << c.cap;
    EXPECT_EQ(len, c.len) << c.cap;
    EXPECT_EQ(std::string(buf.data(), len), std::string("12345678", c.len));
    EXPECT_EQ(buf[c.cap], '#') << "wrote past the capacity " << c.cap;
  }
  WriteFile("empty", "");
  char one[4];
  size_t len = sizeof one;
  EXPECT_EQ(tv_file_contents(At("empty").c_str(), one, &len), 0);
  EXPECT_EQ(len, 0u);
  // The capacity has to be set again before each call, as the call before stored its result of 0
  // in len.
  len = sizeof one;
  EXPECT_EQ(tv_file_contents(At("absent").c_str(), one, &len), ENOENT);
  EXPECT_EQ(len, 0u);
  // len is 0 at this point, so the directory's error comes back even when no capacity is offered.
  EXPECT_EQ(tv_file_contents(dir_.c_str(), one, &len), EISDIR);  // the read error
  EXPECT_EQ(tv_file_contents(nullptr, one, &len), EINVAL);
}

// The links form the chain l2, l1, target. tv_file_readlink takes a single step and yields l1,
// while tv_file_readlink_source goes on to the end. That end need not exist, as the dangling link
// shows.
TEST_F(ScratchDir, LinksAndRealpath) {
  WriteFile("target", "t");
  ASSERT_EQ(tv_file_symlink(At("target").c_str(), At("l1").c_str()), 0);
  ASSERT_EQ(tv_file_symlink(At("l1").c_str(), At("l2").c_str()), 0);
  ASSERT_EQ(tv_file_symlink(At("missing").c_str(), At("dangling").c_str()), 0);
  char buf[TV_FILE_PATH_SIZE];
  EXPECT_EQ(tv_file_readlink(At("l2").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), At("l1"));
  EXPECT_EQ(tv_file_readlink(At("l2").c_str(), buf, 0), EBUFFER);
  EXPECT_EQ(tv_file_readlink_source(At("l2").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), At("target"));
  EXPECT_EQ(tv_file_readlink_source(At("dangling").c_str(), buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), At("missing"));

  // A loop of links is cut after 20 links.
  ASSERT_EQ(tv_file_symlink(At("loop2").c_str(), At("loop1").c_str()), 0);
  ASSERT_EQ(tv_file_symlink(At("loop1").c_str(), At("loop2").c_str()), 0);
  // loop1 and loop2 name each other, so no end is ever reached. The error is ENAMETOOLONG, not the
  // ELOOP that the system's own path lookup reports.
  EXPECT_EQ(tv_file_readlink_source(At("loop1").c_str(), buf, sizeof(buf)), ENAMETOOLONG);

  tv_file_stat_t st;
  ASSERT_EQ(tv_file_stat(At("l1").c_str(), &st, TV_FILE_STAT_NOFOLLOW), 0);
  EXPECT_EQ(st.type, static_cast<uint32_t>(TV_FILE_TYPE_LNK));
  // tv_file_exist answers 0 or 1, so 0 means "absent" here, not success. By default it follows the
  // link to the missing target; with NOFOLLOW the link itself counts.
  EXPECT_EQ(tv_file_exist(At("dangling").c_str(), 0), 0);
  EXPECT_EQ(tv_file_exist(At("dangling").c_str(), TV_FILE_STAT_NOFOLLOW), 1);

  char real[TV_FILE_PATH_SIZE];
  ASSERT_EQ(tv_file_realpath(At("l2").c_str(), real, sizeof(real)), 0);
  char expect[TV_FILE_PATH_SIZE];
  // The expected path comes from the C library, not from At("target"), because the temporary
  // directory may itself be reached through a link.
  ASSERT_NE(realpath(At("target").c_str(), expect), nullptr);
  EXPECT_STREQ(real, expect);
  // A path such as /tmp/tvfile-XXXXXX/target has about 25 characters, yet 100 bytes are refused.
  // The size of the buffer is judged, not the length of the result.
  EXPECT_EQ(tv_file_realpath(At("l2").c_str(), real, 100), ERANGE);

  ASSERT_EQ(tv_file_hardlink(At("target").c_str(), At("hard").c_str()), 0);
  ASSERT_EQ(tv_file_stat(At("target").c_str(), &st, 0), 0);
  // The two links are the names "target" and "hard"; symbolic links do not count.
  EXPECT_EQ(st.nlink, 2u);
}

TEST_F(ScratchDir, CopyAndItsFailures) {
  std::string big(10000, 'z');
  WriteFile("src", big);
  ASSERT_EQ(tv_file_copy(At("src").c_str(), At("dst").c_str(), 0600), 0);
  tv_file_stat_t st;
  ASSERT_EQ(tv_file_stat(At("dst").c_str(), &st, 0), 0);
  EXPECT_EQ(st.size, 10000);
  // st.mode also carries the file type, so the mask keeps only the permission bits.
  EXPECT_EQ(st.mode & 0777, 0600);
  EXPECT_EQ(tv_file_copy(At("none").c_str(), At("dst").c_str(), 0600), ENOENT);

  // A destination that refuses writes: the write's error comes back and
  // no descriptor is left open.
  const int before = open("/dev/null", O_RDONLY);
  close(before);
  // Writing to /dev/full always fails with ENOSPC, which gives a write error without filling a
  // disk.
  EXPECT_EQ(tv_file_copy(At("src").c_str(), "/dev/full", 0600), ENOSPC);
  const int after = open("/dev/null", O_RDONLY);
  close(after);
  EXPECT_EQ(before, after);
}

// WriteFile asks for 0644, so finding 0600 afterwards shows that the mode really changed.
TEST_F(ScratchDir, ChmodReportsFailure) {
  WriteFile("f", "x");
  EXPECT_EQ(tv_chmod(At("f").c_str(), 0600), 0);
  tv_file_stat_t st;
  ASSERT_EQ(tv_file_stat(At("f").c_str(), &st, 0), 0);
  EXPECT_EQ(st.mode & 0777, 0600);
  EXPECT_EQ(tv_chmod(At("missing").c_str(), 0600), ENOENT);
}

// A null name or "-" becomes the id -1, which chown takes as "leave this owner as it is". An
// unknown user gives EUNAME and no context, so there is nothing to release in that case.
TEST_F(ScratchDir, ChownContext) {
  tv_file_chown_ctx* ctx = nullptr;
  EXPECT_EQ(tv_file_chown_create_context("no-such-user-xyz", nullptr, &ctx), EUNAME);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_EQ(tv_file_chown_create_context(nullptr, "-", &ctx), 0);
  EXPECT_EQ(ctx->uid, -1);
  EXPECT_EQ(ctx->gid, -1);
  WriteFile("f", "x");
  EXPECT_EQ(tv_file_chown_context(ctx, At("f").c_str()), 0);
  // Release takes the address of the pointer and sets it to null, so the caller keeps no dangling
  // context.
  tv_file_chown_release_context(&ctx);
  EXPECT_EQ(ctx, nullptr);
  // The expected result depends on who runs the tests: root may give the file away, other users
  // get EPERM.
  EXPECT_EQ(tv_file_chown(At("f").c_str(), "root", "root"), getuid() == 0 ? 0 : EPERM);
}

// The access time comes before the modification time, both in seconds. Each step builds on the
// values of the one before, so the steps cannot be reordered without changing the expected
// numbers.
TEST_F(ScratchDir, Times) {
  WriteFile("f", "x");
  const std::string f = At("f");
  ASSERT_EQ(tv_file_utime3(f.c_str(), 1000, 2000), 0);
  tv_file_stat_t st;
  ASSERT_EQ(tv_file_stat(f.c_str(), &st, 0), 0);
  EXPECT_EQ(st.atime, 1000);
  EXPECT_EQ(st.mtime, 2000);
  ASSERT_EQ(tv_file_utime3(f.c_str(), TV_FILE_TIME_OMIT, 3000), 0);  // keeps atime
  ASSERT_EQ(tv_file_stat(f.c_str(), &st, 0), 0);
  EXPECT_EQ(st.atime, 1000);
  EXPECT_EQ(st.mtime, 3000);
  ASSERT_EQ(tv_file_lutime3(f.c_str(), 5000, TV_FILE_TIME_OMIT), 0);
  ASSERT_EQ(tv_file_stat(f.c_str(), &st, 0), 0);
  EXPECT_EQ(st.atime, 5000);
  EXPECT_EQ(st.mtime, 3000);
  // On a link, the l-form changes the link, not its target.
  ASSERT_EQ(tv_file_symlink(f.c_str(), At("l").c_str()), 0);
  ASSERT_EQ(tv_file_lutime3(At("l").c_str(), 7000, 7000), 0);
  ASSERT_EQ(tv_file_stat(f.c_str(), &st, 0), 0);
  EXPECT_EQ(st.mtime, 3000);
  ASSERT_EQ(tv_file_utime(f.c_str(), TV_FILE_TIME_NOW), 0);
  ASSERT_EQ(tv_file_stat(f.c_str(), &st, 0), 0);
  // The modification time was 3000 before, so a value this large can only come from the current
  // clock.
  EXPECT_GT(st.mtime, 1000000000);
}

TEST_F(ScratchDir, TemporaryFileUnderTmpdir) {
  const char* old = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the text that getenv returned. After this,
  // old serves only to tell whether the variable was set.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  char name[TV_FILE_PATH_SIZE];
  FILE* stream = nullptr;
  EXPECT_EQ(tv_file_mkstemp_with_path(name, 64, &stream), EINVAL);
  ASSERT_EQ(tv_file_mkstemp_with_path(name, sizeof(name), &stream), 0);
  ASSERT_NE(stream, nullptr);
  const std::string n(name);
  // With position 0, rfind can match only at the very start, which makes this a test for a prefix.
  EXPECT_EQ(n.rfind(dir_ + "/tovask-", 0), 0u) << n;
  EXPECT_EQ(n.substr(n.size() - 4), ".tmp");
  EXPECT_EQ(tv_filestream_close(&stream), 0);
  EXPECT_EQ(stream, nullptr);
  // The first close set the stream to null, so a second one reports EBADF and does not close the
  // same stream twice.
  EXPECT_EQ(tv_filestream_close(&stream), EBADF);
  // Closing does not delete the file. It lies in the scratch directory and goes away with it.
  EXPECT_EQ(tv_file_exist(name, 0), 1);
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Missing parents are created only when the recursive flag is set; otherwise the result is ENOENT.
// A directory that already exists is a success, and the callback tells the two cases apart with
// its created argument.
TEST_F(ScratchDir, CreateDirectories) {
  const std::string abc = At("a/b/c");
  EXPECT_EQ(tv_dir_create(abc.c_str(), 0755, false), ENOENT);
  std::vector<std::pair<std::string, int>> calls;
  // The lambda captures nothing so that it converts to a plain function pointer; the vector
  // reaches it through the user argument.
  auto cb = [](const char* path, int created, void* user) {
    static_cast<std::vector<std::pair<std::string, int>>*>(user)->emplace_back(path, created);
    return 0;
  };
  ASSERT_EQ(tv_dir_create_callback(abc.c_str(), 0755, true, cb, &calls), 0);
  EXPECT_TRUE(tv_file_exist(At("a/b").c_str(), 0));
  // The bound is "at least" because directories above "a" may be reported too. The last entries
  // are fixed, since parents come before their children.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), std::make_pair(abc, 1));
  EXPECT_EQ(calls[calls.size() - 2], std::make_pair(At("a/b"), 1));
  calls.clear();
  ASSERT_EQ(tv_dir_create_callback(abc.c_str(), 0755, true, cb, &calls), 0);
  EXPECT_EQ(calls.back(), std::make_pair(abc, 0));
  // A trailing slash names the same directory.
  EXPECT_EQ(tv_dir_create((At("x/y") + "/").c_str(), 0755, true), 0);
  tv_file_stat_t st;
  ASSERT_EQ(tv_file_stat(At("x/y").c_str(), &st, 0), 0);
  EXPECT_EQ(st.type, static_cast<uint32_t>(TV_FILE_TYPE_DIR));

  WriteFile("file", "x");
  // An existing path that is no directory gives ENOTDIR, while a link to a directory is accepted
  // as one below.
  EXPECT_EQ(tv_dir_create(At("file").c_str(), 0755, false), ENOTDIR);
  ASSERT_EQ(tv_file_symlink(At("a").c_str(), At("la").c_str()), 0);
  EXPECT_EQ(tv_dir_create(At("la").c_str(), 0755, false), 0);

  // This variant has no recursive flag and creates the parents anyway. A null callback is allowed.
  EXPECT_EQ(tv_dir_create_callback2(At("p/q/r").c_str(), 0755, nullptr, nullptr), 0);
  EXPECT_TRUE(tv_file_exist(At("p/q/r").c_str(), 0));
}

TEST_F(ScratchDir, RecursiveDeleteDoesNotFollowLinks) {
  // Something outside the tree that a link inside it points at.
  char outside_tmpl[] = "/tmp/tvfile-out-XXXXXX";
  ASSERT_NE(mkdtemp(outside_tmpl), nullptr);
  const std::string outside = outside_tmpl;
  ASSERT_EQ(tv_dir_create((outside + "/keep").c_str(), 0755, false), 0);

  ASSERT_EQ(tv_dir_create(At("t/a/b").c_str(), 0755, true), 0);
  ASSERT_EQ(tv_dir_create(At("t/c").c_str(), 0755, true), 0);
  WriteFile("t/a/b/f1", "1");
  WriteFile("t/f2", "2");
  ASSERT_EQ(tv_file_symlink(outside.c_str(), At("t/a/link").c_str()), 0);
  uint64_t count = 0;
  // t/c is empty, so it can go without the recursive flag. It is gone before the counted delete
  // and is therefore missing from the 6.
  EXPECT_EQ(tv_dir_delete(At("t/c").c_str(), false), 0);
  EXPECT_EQ(tv_dir_delete(At("t").c_str(), false), ENOTEMPTY);
  ASSERT_EQ(tv_dir_delete_ex(At("t").c_str(), true, &count), 0);
  EXPECT_EQ(count, 6u);  // f1, f2, link, b, a, t
  EXPECT_EQ(tv_file_exist(At("t").c_str(), 0), 0);
  // The link was removed as an entry of its own, so the directory it points at keeps its content.
  EXPECT_EQ(tv_file_exist((outside + "/keep").c_str(), 0), 1);
  // This directory lies outside dir_, so TearDown would not remove it.
  EXPECT_EQ(tv_dir_delete(outside.c_str(), true), 0);
}

TEST_F(ScratchDir, ListingAndWalk) {
  WriteFile("only", "x");
  tv_dir d;
  tv_dir_init(&d);
  // An unopened handle gives 0 but a null pointer gives EINVAL, so a nonzero answer alone does not
  // prove that a directory is open.
  EXPECT_EQ(tv_dir_valid(&d), 0);
  EXPECT_EQ(tv_dir_valid(nullptr), EINVAL);
  EXPECT_EQ(tv_dir_close(&d), EINVAL);
  ASSERT_EQ(tv_dir_open(dir_.c_str(), &d), 0);
  std::vector<std::string> names;
  char name[TV_FILE_PATH_SIZE];
  int rc;
  while ((rc = tv_dir_next(&d, name)) == 0) names.push_back(name);
  // EDIREND is the normal end of a listing; other codes would mean that reading failed.
  EXPECT_EQ(rc, EDIREND);
  EXPECT_EQ(names.size(), 3u);  // ".", "..", "only"
  EXPECT_EQ(tv_dir_close(&d), 0);

  tv_dir_walk* w = nullptr;
  ASSERT_EQ(tv_dir_walk_init(&w, dir_.c_str()), 0);
  char path[TV_FILE_PATH_SIZE];
  int kind = 0;
  // The walk does not report its starting directory and leaves out "." and "..", so the first step
  // is the file.
  ASSERT_EQ(tv_dir_walk_iterate(w, path, sizeof(path), &kind), 0);
  EXPECT_EQ(kind, TV_WALK_FILE);
  EXPECT_EQ(std::string(path), At("only"));
  ASSERT_EQ(tv_dir_walk_iterate(w, path, sizeof(path), &kind), 0);
  // Leaving the starting directory is a step too, with ".." as its path. Only after that does the
  // walk end.
  EXPECT_EQ(kind, TV_WALK_UP);
  EXPECT_STREQ(path, "..");
  EXPECT_EQ(tv_dir_walk_iterate(w, path, sizeof(path), &kind), EDIREND);
  tv_dir_walk_release(&w);
  EXPECT_EQ(w, nullptr);

  // Nested: a directory is entered (kind 2) and left (kind 3).
  ASSERT_EQ(tv_dir_create(At("sub").c_str(), 0755, false), 0);
  WriteFile("sub/inner", "y");
  ASSERT_EQ(tv_dir_walk_init(&w, dir_.c_str()), 0);
  std::vector<std::pair<int, std::string>> steps;
  while ((rc = tv_dir_walk_iterate(w, path, sizeof(path), &kind)) == 0) steps.emplace_back(kind, path);
  EXPECT_EQ(rc, EDIREND);
  // The system may list entries in any order, so only the number of steps and the last one are
  // checked.
  EXPECT_EQ(steps.size(), 5u);  // only, sub, inner, .., ..
  EXPECT_EQ(steps.back(), std::make_pair(static_cast<int>(TV_WALK_UP), std::string("..")));
  tv_dir_walk_release(&w);

  // A regular file is a walk of one step; a missing path fails cleanly.
  ASSERT_EQ(tv_dir_walk_init(&w, At("only").c_str()), 0);
  ASSERT_EQ(tv_dir_walk_iterate(w, path, sizeof(path), &kind), 0);
  EXPECT_EQ(kind, TV_WALK_FILE);
  // A walk over a single file has no directory to leave, so the TV_WALK_UP step is missing.
  EXPECT_EQ(tv_dir_walk_iterate(w, path, sizeof(path), &kind), EDIREND);
  tv_dir_walk_release(&w);
  EXPECT_EQ(tv_dir_walk_init(&w, At("missing").c_str()), ENOENT);
  EXPECT_EQ(w, nullptr);
  // A device is neither a directory nor a regular file, so the walk refuses it.
  EXPECT_EQ(tv_dir_walk_init(&w, "/dev/null"), ENOTDIR);
}

}  // namespace
