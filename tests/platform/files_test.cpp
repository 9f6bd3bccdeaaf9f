/*
 * Runs the file helpers of orb::platform on real files in a temporary tree and compares what is
 * left on disk with what the calls returned. The fixture fixes the umask for each test, so exact
 * mode bits can be expected. Links, FIFOs and folders are put where a plain file is wanted, to
 * show which calls refuse them and that the link targets stay as they were. The mount point test
 * instead feeds a made-up mounts file and sysfs tree, so its result does not hang on the disks of
 * the machine.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace orb::platform {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so a symlink would report its own bits and not those of its target. The mask drops
// the file type but keeps setuid, setgid and sticky. A missing path gives 0, which matches none of
// the modes expected here.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Makes a single write call; a short write counts as failure, and so does -1, because the size is
// compared as a signed value.
bool WriteText(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Sorts the names because the order of folder entries is not fixed by the system.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : ListFolder(folder)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

class FilesTest : public testing::Test {
protected:
    // The umask belongs to the whole process, so the old one is kept and put back in TearDown.
    // Under 022 a file requested with 0666 ends up as 0644.
    void SetUp() override { old_umask_ = umask(022); }
    void TearDown() override { umask(old_umask_); }
    orb::test::TempTree tree_;
    mode_t old_umask_ = 0;
};

TEST_F(FilesTest, AppendCreatesThenAppends) {
    const std::string log = tree_.Path("tmp/orb.log");
    // The file is closed and opened again between the lines, so the second round must find it and
    // write at its end; truncating would leave just "two\r\n".
    for (const char* line : {"one\r\n", "two\r\n"}) {
        const int fd = OpenAppendNoFollow(log);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(WriteText(fd, line));
        close(fd);
    }
    EXPECT_EQ(tree_.Read("tmp/orb.log"), "one\r\ntwo\r\n");
    EXPECT_EQ(ModeOf(log), 0644u);
}

TEST_F(FilesTest, AppendRefusesWhatIsNotAPlainFile) {
    tree_.Write("victim", "keep");
    const std::string link = tree_.Path("tmp/link.log");
    fs::create_symlink(tree_.Path("victim"), link);
    EXPECT_EQ(OpenAppendNoFollow(link), -1);
    EXPECT_EQ(tree_.Read("victim"), "keep");

    // An open that creates files and follows links would make the missing target here, hence the
    // check that it still does not exist.
    const std::string dangling = tree_.Path("tmp/dangling.log");
    fs::create_symlink(tree_.Path("not-there"), dangling);
    EXPECT_EQ(OpenAppendNoFollow(dangling), -1);
    EXPECT_FALSE(fs::exists(tree_.Path("not-there")));

    const std::string fifo = tree_.Path("tmp/fifo.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(OpenAppendNoFollow(fifo), -1);  // returns at once, though no one reads the FIFO

    // A folder is refused, and a missing parent folder is a failure: the call creates the file but
    // not the path to it.
    EXPECT_EQ(OpenAppendNoFollow(tree_.Path("tmp")), -1);
    EXPECT_EQ(OpenAppendNoFollow(tree_.Path("no/such/folder/x.log")), -1);
}

TEST_F(FilesTest, AppendRefusesAFifoEvenWithAReader) {
    // With a reader present the FIFO opens, and must still be refused as not a plain file.
    const std::string fifo = tree_.Path("tmp/fifo2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without a writer. The descriptor has to stay open until
    // after the call under test, or the FIFO would have no reader again.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(OpenAppendNoFollow(fifo), -1);
    close(reader);
}

TEST_F(FilesTest, CreateExclusiveNeverReusesOrFollows) {
    const std::string path = tree_.Path("tmp/orb.tmp");
    const int fd = CreateExclusive(path, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteText(fd, "abc"));
    // After the write the offset is 3, so reading without going back to the start would return 0
    // bytes.
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    char back[3] = {};
    EXPECT_EQ(read(fd, back, 3), 3);  // open for reading too
    close(fd);
    EXPECT_EQ(std::string(back, 3), "abc");
    EXPECT_EQ(ModeOf(path), 0600u);

    EXPECT_EQ(CreateExclusive(path), -1);  // exists
    EXPECT_EQ(tree_.Read("tmp/orb.tmp"), "abc");

    const std::string dangling = tree_.Path("tmp/planted");
    fs::create_symlink(tree_.Path("target"), dangling);
    EXPECT_EQ(CreateExclusive(dangling), -1);
    EXPECT_FALSE(fs::exists(tree_.Path("target")));
}

TEST_F(FilesTest, ReadFileFollowsOnlyWhenAsked) {
    tree_.Write("data", "bytes");
    tree_.Write("empty", "");
    fs::create_symlink(tree_.Path("data"), tree_.Path("link"));
    EXPECT_EQ(ReadFile(tree_.Path("data")), std::optional<std::string>("bytes"));
    // An empty file gives an optional that holds an empty string, which differs from the nullopt
    // of a failed read.
    EXPECT_EQ(ReadFile(tree_.Path("empty")), std::optional<std::string>(""));
    EXPECT_EQ(ReadFile(tree_.Path("link")), std::optional<std::string>("bytes"));
    EXPECT_EQ(ReadFile(tree_.Path("link"), false), std::nullopt);
    EXPECT_EQ(ReadFile(tree_.Path("missing")), std::nullopt);
    EXPECT_EQ(ReadFile(tree_.Path("tmp")), std::nullopt);

    // One odd byte deep in a large file shows pieces that are lost, repeated or swapped, which a
    // length check alone could miss.
    std::string big(200000, 'x');
    big[123456] = 'y';
    tree_.Write("big", big);
    EXPECT_EQ(ReadFile(tree_.Path("big")), std::optional<std::string>(big));
}

TEST_F(FilesTest, WriteFileReplaceSwapsContentsAndLeavesNoTemporary) {
    const std::string path = tree_.Path("store/settings.dat");
    ASSERT_TRUE(MakeFolders(tree_.Path("store")));
    EXPECT_TRUE(WriteFileReplace(path, "first", 0600));
    EXPECT_EQ(tree_.Read("store/settings.dat"), "first");
    EXPECT_EQ(ModeOf(path), 0600u);
    // The length 7 is given because the text holds a NUL; built from the bare literal, the string
    // would end after "sec".
    EXPECT_TRUE(WriteFileReplace(path, std::string("sec\0ond", 7)));
    EXPECT_EQ(tree_.Read("store/settings.dat"), std::string("sec\0ond", 7));
    EXPECT_EQ(Names(tree_.Path("store")), std::vector<std::string>{"settings.dat"});

    // The parent folder is not created for the caller, and a path that ends in a slash names no
    // file to replace.
    EXPECT_FALSE(WriteFileReplace(tree_.Path("no/folder/x"), "x"));
    EXPECT_FALSE(WriteFileReplace(tree_.Path("store/"), "x"));
}

TEST_F(FilesTest, WriteFileReplaceReplacesALinkNotItsTarget) {
    tree_.Write("victim", "keep");
    const std::string link = tree_.Path("tmp/state");
    fs::create_symlink(tree_.Path("victim"), link);
    EXPECT_TRUE(WriteFileReplace(link, "new"));
    EXPECT_EQ(tree_.Read("victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(tree_.Read("tmp/state"), "new");
}

TEST_F(FilesTest, MakeFoldersCreatesParentsWithTheMode) {
    const std::string deep = tree_.Path("tmp/a/b/c");
    // The trailing slash must not matter, and the mode applies to the new parents as well as to
    // the last folder. 0700 passes the fixture's umask unchanged.
    EXPECT_TRUE(MakeFolders(deep + "/", 0700));
    EXPECT_TRUE(IsDirectory(deep));
    EXPECT_EQ(ModeOf(tree_.Path("tmp/a")), 0700u);
    EXPECT_EQ(ModeOf(deep), 0700u);
    EXPECT_TRUE(MakeFolders(deep));  // already there

    tree_.Write("tmp/file", "x");
    // A plain file is accepted neither as a parent nor as the folder itself, even though the path
    // exists.
    EXPECT_FALSE(MakeFolders(tree_.Path("tmp/file/sub")));
    EXPECT_FALSE(MakeFolders(tree_.Path("tmp/file")));
    EXPECT_FALSE(MakeFolders(""));
}

TEST_F(FilesTest, FileFactsAndFolderListing) {
    tree_.Write("tmp/list/a.txt", "12345");
    ASSERT_TRUE(MakeFolders(tree_.Path("tmp/list/sub")));
    // The relative target resolves from the link's own folder, so this link leads to a regular
    // file; an entry type taken by following it would be wrong.
    fs::create_symlink("a.txt", tree_.Path("tmp/list/ln"));
    const auto entries = ListFolder(tree_.Path("tmp/list"));
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
        if (e.name == "a.txt") {
            EXPECT_TRUE(e.is_regular && !e.is_dir);
        } else if (e.name == "sub") {
            EXPECT_TRUE(e.is_dir && !e.is_regular);
        } else {
            EXPECT_EQ(e.name, "ln");
            EXPECT_FALSE(e.is_dir || e.is_regular);  // a link is neither
        }
    }
    EXPECT_TRUE(ListFolder(tree_.Path("missing")).empty());

    const std::string file = tree_.Path("tmp/list/a.txt");
    EXPECT_EQ(FileSize(file), std::optional<std::uint64_t>(5));
    // The first entry is the access time and the second the modification time. They differ in
    // seconds and nanoseconds, so taking the wrong one shows; the expected value is
    // 1600000000987654321.
    const timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(ModifiedTimeNs(file), std::optional<std::int64_t>(1600000000LL * 1000000000LL + 987654321LL));
    EXPECT_EQ(ModifiedTimeNs(tree_.Path("missing")), std::nullopt);
    EXPECT_EQ(FileSize(tree_.Path("missing")), std::nullopt);

    EXPECT_TRUE(PathExists(file));
    EXPECT_TRUE(PathExists(tree_.Path("tmp/list/ln")));
    EXPECT_FALSE(IsDirectory(file));
    EXPECT_GT(FreeBytes(tree_.Path("tmp")), 0u);
    EXPECT_EQ(FreeBytes(tree_.Path("missing")), 0u);
}

TEST_F(FilesTest, RemoveAndRename) {
    tree_.Write("tmp/a", "A");
    tree_.Write("tmp/b", "B");
    EXPECT_TRUE(RenameFile(tree_.Path("tmp/a"), tree_.Path("tmp/b")));  // replaces the target
    EXPECT_EQ(tree_.Read("tmp/b"), "A");
    EXPECT_FALSE(PathExists(tree_.Path("tmp/a")));
    // The source was moved away by the first rename, so a second one has nothing to move and must
    // report failure.
    EXPECT_FALSE(RenameFile(tree_.Path("tmp/a"), tree_.Path("tmp/c")));
    EXPECT_TRUE(RemoveFile(tree_.Path("tmp/b")));
    EXPECT_FALSE(RemoveFile(tree_.Path("tmp/b")));
    ASSERT_TRUE(MakeFolders(tree_.Path("tmp/dir")));
    EXPECT_FALSE(RemoveFile(tree_.Path("tmp/dir")));
    EXPECT_TRUE(IsDirectory(tree_.Path("tmp/dir")));
}

// A fake sysfs laid out as the kernel does: devices under block/, class/block/<name> links to them,
// partitions inside their disk's folder with a "partition" file.
void Disk(const orb::test::TempTree& tree, const std::string& disk, const char* removable,
          const std::vector<std::string>& partitions) {
    // The flag is written for the disk alone. Partitions get no "removable" file, so their answer
    // has to be found through the disk's folder.
    tree.Write("sys/block/" + disk + "/removable", std::string(removable) + "\n");
    fs::create_directories(tree.Path("sys/class/block"));
    // The target is relative to sys/class/block, so "../../block/sda" leads to sys/block/sda
    // inside the fake tree and not to the real /sys.
    fs::create_directory_symlink("../../block/" + disk, tree.Path("sys/class/block/" + disk));
    for (const auto& p : partitions) {
        tree.Write("sys/block/" + disk + "/" + p + "/partition", "1\n");
        fs::create_directory_symlink("../../block/" + disk + "/" + p, tree.Path("sys/class/block/" + p));
    }
}

TEST_F(FilesTest, FixedMountPointsKeepsNonRemovableDisksInFileOrder) {
    Disk(tree_, "sda", "0", {"sda1", "sda2"});
    Disk(tree_, "sdb", "1", {"sdb1"});
    Disk(tree_, "nvme0n1", "0", {});
    Disk(tree_, "sr0", "1", {});
    Disk(tree_, "loop0", "0", {});
    tree_.Write("tmp/a-file", "bind-mounted file");
    // Besides the plain cases, the lines hold a space written as \040, an nfs mount with a /dev
    // source, a device without a sysfs entry, a loop device whose flag is 0, a mount on a plain
    // file, a repeated "/" and a line with too few fields.
    const std::string mounts =
        "proc /proc proc rw,nosuid 0 0\n"
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/sda2 /mnt/data\\040disk ext4 rw 0 0\n"
        "/dev/sdb1 /media/usb vfat rw 0 0\n"
        "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
        "server:/export /net nfs4 rw 0 0\n"
        "/dev/sda1 /net2 nfs rw 0 0\n"
        "\n"
        "/dev/nvme0n1 /srv xfs rw 0 0\n"
        "/dev/unknown0 /x ext4 rw 0 0\n"
        "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
        "overlay /var/lib/docker/overlay overlay rw 0 0\n"
        "/dev/sda2 " + tree_.Path("tmp/a-file") + " ext4 rw 0 0\n"
        "/dev/sda1 /home ext4 rw 0 0\n"
        "/dev/sda1 / ext4 rw 0 0\n"
        "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
        "broken-line\n";
    tree_.Write("mounts", mounts);
    // Each result ends in one slash, and "/" appears once although two lines mount it. /home/
    // comes last because its line follows that of /srv.
    const std::vector<std::string> expected = {"/", "/mnt/data disk/", "/srv/", "/home/"};
    EXPECT_EQ(FixedMountPoints(tree_.Path("mounts"), tree_.Path("sys")), expected);
    EXPECT_EQ(FixedMountPoints(tree_.Path("mounts"), tree_.Path("sys") + "/"), expected);

    // The removable flag of the disk decides for its partitions.
    tree_.Write("sys/block/sda/removable", "1\n");
    // Changing sda's flag drops the mounts of sda1 and sda2 together. /srv/ stays, since nvme0n1
    // is mounted as a whole disk and has its own flag.
    EXPECT_EQ(FixedMountPoints(tree_.Path("mounts"), tree_.Path("sys")), std::vector<std::string>{"/srv/"});

    EXPECT_TRUE(FixedMountPoints(tree_.Path("no-mounts"), tree_.Path("sys")).empty());
}

}  // namespace
}  // namespace orb::platform
