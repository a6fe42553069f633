// Careful opening, bounded reads, new private files and advisory locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "expect_error.hpp"
#include "skip_missing.hpp"
#include "vault_client/platform_file.hpp"

namespace fs = std::filesystem;
using platform::FileFault;

namespace {

class PlatformFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X characters in place, so the template must sit in a
    // writable buffer; the modified string then names the new directory.
    std::string tmpl = (fs::temp_directory_path() / "quillet-platform-XXXXXX").string();
    // A failed assertion in SetUp stops the test before it runs, so no test ever sees an empty
    // dir_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The ofstream temporary is flushed and closed at the end of its statement, before chmod runs;
  // chmod then sets the exact mode, whatever the umask gave the new file.
  fs::path make(const std::string& name, const std::string& content, mode_t mode) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path dir_;
};

// Each case opens one path, as a private file or not, and expects either a usable descriptor or
// exactly the listed fault.
TEST_F(PlatformFile, OpenExistingChecksTypeModeOnPathAndDescriptor) {
  const auto good = make("good", "abc", 0600);
  const auto loose = make("loose", "abc", 0644);
  const auto link = dir_ / "link";
  fs::create_symlink(good, link);
  const auto fifo = dir_ / "fifo";
  // Opening a FIFO for reading would normally wait for a writer, so the FIFO case below also
  // checks that open_existing returns instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    fs::path path;
    bool private_file;
    std::optional<FileFault> fault;
  };
  // A symlink is refused even when it points at a valid private file, and for non-private opens
  // too; a missing path is reported as io, not as a type fault.
  const Case cases[] = {
      {good, true, std::nullopt},
      {loose, true, FileFault::not_private},
      {loose, false, std::nullopt},  // permission bits only matter for private files
      {link, true, FileFault::not_regular},
      {link, false, FileFault::not_regular},
      {fifo, true, FileFault::not_regular},  // refused, and the open never blocks
      {dir_, false, FileFault::not_regular},
      {dir_ / "missing", true, FileFault::io},
  };
  for (const auto& c : cases) {
    auto fd = platform::open_existing(c.path, c.private_file);
    if (c.fault) {
      ASSERT_FALSE(fd) << c.path;
      // error() is read only after the result was asserted empty.
      EXPECT_EQ(fd.error(), *c.fault) << c.path;
    } else {
      ASSERT_TRUE(fd) << c.path;
      EXPECT_GE(fd->get(), 0);
    }
  }
}

TEST_F(PlatformFile, PrivateFilesMustBelongToThisUser) {
  // Giving a file to another owner needs root, so other users skip the test with the stated
  // reason.
  if (::geteuid() != 0) SKIP_MISSING("root, to give a file away");
  const auto foreign = make("foreign", "abc", 0600);
  // The file is given to a user and group other than root, so the private check must see a foreign
  // owner.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto fd = platform::open_existing(foreign, true);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), FileFault::foreign_owner);
  EXPECT_TRUE(platform::open_existing(foreign, false));  // an import file may be anyone's
}

// The limit is 8 * 1024 * 1024 = 8388608 bytes: a file of exactly that size reads whole, 8388609
// bytes gives too_large, and an empty file gives an empty buffer rather than an error.
TEST_F(PlatformFile, ReadBoundedAcceptsTheLimitAndRefusesOneByteMore) {
  const std::size_t limit = 8 * 1024 * 1024;
  const auto exact = make("exact", std::string(limit, 'x'), 0600);
  const auto over = make("over", std::string(limit + 1, 'x'), 0600);
  const auto empty = make("empty", "", 0600);

  auto fd = platform::open_existing(exact, true);
  ASSERT_TRUE(fd);
  auto bytes = platform::read_bounded(fd->get(), limit);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), limit);

  fd = platform::open_existing(over, true);
  ASSERT_TRUE(fd);
  bytes = platform::read_bounded(fd->get(), limit);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), FileFault::too_large);

  fd = platform::open_existing(empty, true);
  ASSERT_TRUE(fd);
  bytes = platform::read_bounded(fd->get(), limit);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
}

TEST_F(PlatformFile, ReadBoundedDoesNotTrustTheReportedSize) {
  // A pipe reports size 0: past the first guess the buffer grows and keeps
  // every byte, and nothing beyond what was read.
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Wrapping both pipe ends in Fd ties their lifetime to this scope.
    platform::Fd rd(p[0]), wr(p[1]);
    std::string data(10000, '\0');
    // Letters repeat with period 23, which is not a power of two, so a chunk that is dropped,
    // repeated or shifted by a buffer-sized step makes the comparison fail.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(platform::write_all(
        wr.get(), {reinterpret_cast<const unsigned char*>(data.data()), data.size()}));
    // Closing the write end lets the reader see end of file; with it open, the read would wait for
    // more data.
    wr.reset();
    auto bytes = platform::read_bounded(rd.get(), 20000);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->view(), data);
  }
  // And one that delivers more than the limit.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  platform::Fd rd(p[0]), wr(p[1]);
  const std::string data(100, 'y');
  ASSERT_TRUE(platform::write_all(
      wr.get(), {reinterpret_cast<const unsigned char*>(data.data()), data.size()}));
  wr.reset();
  // 100 bytes against a limit of 99: one byte over is enough to refuse the whole read.
  auto bytes = platform::read_bounded(rd.get(), 99);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), FileFault::too_large);
}

TEST_F(PlatformFile, CreatePrivateMakesA0600FileAndNeverReplaces) {
  const auto path = dir_ / "new";
  {
    auto fd = platform::create_private(path);
    ASSERT_TRUE(fd);
    const std::string text = "content";
    ASSERT_TRUE(platform::write_all(
        fd->get(), {reinterpret_cast<const unsigned char*>(text.data()), text.size()}));
    // The sync happens while the descriptor is still open, inside the scope that owns it.
    ASSERT_TRUE(platform::full_sync(fd->get()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second create on an existing path fails instead of truncating or reopening it.
  EXPECT_FALSE(platform::create_private(path));
  const auto target = make("target", "keep", 0600);
  fs::create_symlink(target, dir_ / "dangling-or-not");
  // Creating through a symlink to an existing file also fails, and the target keeps its content,
  // which the read below checks.
  EXPECT_FALSE(platform::create_private(dir_ / "dangling-or-not"));
  std::ifstream in(target);
  std::string keep;
  in >> keep;
  EXPECT_EQ(keep, "keep");
}

// An owner-only directory passes; group bits (0750) give open_folder; a symlink to a good
// directory and a regular file both give not_directory; a missing path gives io.
TEST_F(PlatformFile, PrivateDirectoryRules) {
  const auto open = dir_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0750);
  const auto link = dir_ / "link";
  fs::create_symlink(dir_, link);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(platform::check_private_directory(dir_));
  EXPECT_ERROR(platform::check_private_directory(open), FileFault::open_folder);
  EXPECT_ERROR(platform::check_private_directory(link), FileFault::not_directory);
  EXPECT_ERROR(platform::check_private_directory(make("f", "", 0600)), FileFault::not_directory);
  EXPECT_ERROR(platform::check_private_directory(dir_ / "missing"), FileFault::io);

  auto d = platform::open_directory(dir_);
  ASSERT_TRUE(d);
  // sync_dir takes the directory handle by move, so d must not be used after this line.
  EXPECT_TRUE(platform::sync_dir(std::move(*d)));
}

// The second argument asks for a shared lock when true and an exclusive one when false; conflicts
// are expected between two descriptors of the same process, so the locks must be held per
// descriptor.
TEST_F(PlatformFile, LocksConflictAcrossDescriptorsAndReleaseOnClose) {
  const auto lock = make("write.lock", "", 0600);
  auto a = platform::open_existing(lock, true);
  auto b = platform::open_existing(lock, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(platform::try_lock(a->get(), false));
  EXPECT_ERROR(platform::try_lock(b->get(), false), FileFault::busy);
  EXPECT_ERROR(platform::try_lock(b->get(), true), FileFault::busy);
  // reset closes a's descriptor, which must drop its exclusive lock so that b can then lock.
  a->reset();
  EXPECT_TRUE(platform::try_lock(b->get(), true));
  auto c = platform::open_existing(lock, true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(platform::try_lock(c->get(), true));  // shared with shared
}

}  // namespace
