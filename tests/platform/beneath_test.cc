// Resolution beneath a base directory, with openat2 and with the walk that
// stands in for it: links planted at every level, "..", magic links.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Beneath : public ::testing::TestWithParam<BeneathMethod> {
 protected:
  void SetUp() override {
    set_beneath_method(GetParam());
    base_ = t_.path() + "/base";
    outside_ = t_.path() + "/outside";
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    write_file(outside_ + "/victim", "precious");
    base_fd_ = open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base_fd_, 0);
  }
  void TearDown() override {
    close(base_fd_);
    set_beneath_method(BeneathMethod::kAuto);
  }
  void dirs(const std::string& rel) {
    std::string p = base_;
    size_t start = 0;
    while (start < rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      p += "/" + rel.substr(start, slash - start);
      mkdir(p.c_str(), 0755);
      start = slash + 1;
    }
  }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (base_ + "/" + rel).c_str()), 0) << rel;
  }
  bool exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  }
  bool outside_untouched() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(outside_)) {
      (void)e;
      ++n;
    }
    return n == 1 && read_file(outside_ + "/victim") == "precious";
  }
  bool walk() const { return GetParam() == BeneathMethod::kWalk; }

  TempDir t_;
  std::string base_, outside_;
  int base_fd_ = -1;
};

TEST_P(Beneath, CreatesMissingDirectoriesAndVisitsEachOnce) {
  std::vector<std::string> walked;
  std::vector<bool> created;
  auto visit = [&](int fd, std::string_view w, bool c) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    walked.emplace_back(w);
    created.push_back(c);
    return true;
  };
  dirs("a");
  int fd = open_dirs_beneath(base_fd_, "a//./b/c/", 0755, visit);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(created, (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(exists(base_ + "/a/b/c"));

  // Empty: the base itself, no visit.
  walked.clear();
  fd = open_dirs_beneath(base_fd_, "", 0755, visit);
  ASSERT_GE(fd, 0);
  struct stat a {
  }, b{};
  fstat(fd, &a);
  fstat(base_fd_, &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(fd);
  EXPECT_TRUE(walked.empty());
}

TEST_P(Beneath, PlantedLinksAtEveryLevelNeverLeadOut) {
  struct Case {
    const char* prepare;  // directories made first
    const char* link_at;  // where the link is planted
    bool absolute;        // link to outside_ by absolute path, else by "../"
    const char* rel;      // what is then opened or made
  } cases[] = {
      {"", "evil", true, "evil/x"},
      {"", "evil", false, "evil/x"},
      {"a", "a/evil", true, "a/evil/x/y"},
      {"a", "a/evil", false, "a/evil/x"},
      {"a/b", "a/b/evil", true, "a/b/evil"},
      {"a/b/c", "a/b/c/evil", false, "a/b/c/evil/deeper/still"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    dirs(c.prepare);
    std::string at = base_ + "/" + c.link_at;
    int depth = 1;
    for (const char* p = c.link_at; *p; ++p) depth += *p == '/';
    std::string up;
    for (int i = 0; i < depth; ++i) up += "../";
    link(c.absolute ? outside_ : up + "outside", c.link_at);

    EXPECT_EQ(open_dirs_beneath(base_fd_, c.rel, 0755, nullptr), -1);
    EXPECT_TRUE(errno == EXDEV || errno == ELOOP) << strerror(errno);
    errno = 0;
    EXPECT_EQ(open_beneath(base_fd_, std::string(c.rel) + "/f", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_TRUE(errno == EXDEV || errno == ELOOP) << strerror(errno);
    EXPECT_TRUE(outside_untouched());
    unlink(at.c_str());
  }
}

TEST_P(Beneath, LastComponentLinkAndDanglingLink) {
  link(outside_ + "/victim", "f");
  EXPECT_EQ(open_beneath(base_fd_, "f", O_WRONLY | O_TRUNC), -1);
  EXPECT_TRUE(errno == EXDEV || errno == ELOOP) << strerror(errno);
  EXPECT_EQ(open_beneath(base_fd_, "f", O_PATH), -1);
  // A dangling link is not made into a directory where it points.
  link(outside_ + "/made", "dangle");
  EXPECT_EQ(open_dirs_beneath(base_fd_, "dangle/x", 0755, nullptr), -1);
  EXPECT_FALSE(exists(outside_ + "/made"));
  EXPECT_TRUE(outside_untouched());
}

TEST_P(Beneath, LinkThatStaysInsideIsFollowedOnlyByOpenat2) {
  dirs("real");
  link("real", "alias");
  int fd = open_dirs_beneath(base_fd_, "alias/sub", 0755, nullptr);
  if (walk()) {
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ELOOP);
  } else {
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    EXPECT_TRUE(exists(base_ + "/real/sub"));
  }
}

TEST_P(Beneath, TextThatLeavesIsRefusedBeforeAnyLookup) {
  dirs("a");
  for (const char* rel : {"..", "../outside", "a/../../outside", "/etc", "a/..", "./.."}) {
    EXPECT_EQ(open_dirs_beneath(base_fd_, rel, 0755, nullptr), -1) << rel;
    EXPECT_EQ(errno, EXDEV) << rel;
    EXPECT_EQ(open_beneath(base_fd_, rel, O_RDONLY), -1) << rel;
    EXPECT_EQ(errno, EXDEV) << rel;
  }
  EXPECT_EQ(open_beneath(base_fd_, std::string(NAME_MAX + 1, 'n'), O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_P(Beneath, MagicLinksAreRefused) {
  int proc = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) GTEST_SKIP() << "no /proc";
  // cwd and root are magic links to directories anywhere on the machine.
  EXPECT_EQ(open_dirs_beneath(proc, "cwd", 0755, nullptr), -1);
  EXPECT_EQ(open_beneath(proc, "root/etc/hostname", O_RDONLY), -1);
  close(proc);
}

TEST_P(Beneath, FileInTheWayAndVisitorRefusal) {
  write_file(base_ + "/file", "x");
  EXPECT_EQ(open_dirs_beneath(base_fd_, "file/x", 0755, nullptr), -1);
  EXPECT_EQ(errno, ENOTDIR);

  int calls = 0;
  auto refuse_a = [&](int, std::string_view walked, bool) {
    ++calls;
    return walked != "a";
  };
  EXPECT_EQ(open_dirs_beneath(base_fd_, "a/b", 0755, refuse_a), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(exists(base_ + "/a/b"));  // nothing made past the refusal
}

TEST_P(Beneath, OpensAndCreatesFilesBeneath) {
  dirs("a/b");
  int fd = open_beneath(base_fd_, "a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(write(fd, "ok", 2), 2);
  close(fd);
  EXPECT_EQ(read_file(base_ + "/a/b/new"), "ok");
  fd = open_beneath(base_fd_, ".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Methods, Beneath,
                         ::testing::Values(BeneathMethod::kOpenat2, BeneathMethod::kWalk),
                         [](const auto& info) {
                           return info.param == BeneathMethod::kWalk ? "walk" : "openat2";
                         });

}  // namespace
}  // namespace norrel
