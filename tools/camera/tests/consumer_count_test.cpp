/*
 * Checks how processes holding a device node open are counted, using a made-up /proc tree in a
 * temporary folder so that the machine's real processes play no part. Each test builds pid folders
 * with fd links through ProcFixture, then passes that root to countNodeOpeners with a node path
 * and the one pid to leave out. The last test adds canonicalNodePath, whose result is what has to
 * be compared with the fd links.
 */
#include "ConsumerCount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/testing/TempDir.h"

namespace cameratool {
namespace {

namespace fs = std::filesystem;

// A fixture /proc: processes with fd folders whose entries link where the
// test says.
class ProcFixture {
public:
    std::string root() const { return (fs::path(mDir.path()) / "proc").string(); }
    // The links are created without looking at their targets, so "/dev/video4" and "socket:[123]"
    // need not exist. Entries are numbered from 0, so a second call for the same pid throws on the
    // name "0".
    void process(int pid, std::initializer_list<std::string> targets) {
        const fs::path fd = fs::path(root()) / std::to_string(pid) / "fd";
        fs::create_directories(fd);
        int n = 0;
        for (const std::string& target : targets) fs::create_symlink(target, fd / std::to_string(n++));
    }
    void remove(int pid) { fs::remove_all(fs::path(root()) / std::to_string(pid)); }
    std::string dir() const { return mDir.path(); }

private:
    foundation::test::TempDir mDir;
};

TEST(ConsumerCountTest, CountsOtherProcessesHoldingTheNodeOncePerProcess) {
    ProcFixture proc;
    proc.process(100, {"/dev/video4"});                           // this process: never counted
    proc.process(200, {"/dev/null", "/dev/video4", "/dev/video4"});  // two fds, one consumer
    // "/dev/video40" begins with "/dev/video4", so a match by prefix would count this process too.
    proc.process(300, {"socket:[123]", "/dev/video40"});          // another node only
    proc.process(400, {"/dev/video4"});
    fs::create_directories(fs::path(proc.root()) / "self" / "fd");  // not a pid
    EXPECT_EQ(countNodeOpeners(proc.root(), "/dev/video4", 100), 2u);
    proc.remove(400);
    EXPECT_EQ(countNodeOpeners(proc.root(), "/dev/video4", 100), 1u);
    proc.remove(200);
    EXPECT_EQ(countNodeOpeners(proc.root(), "/dev/video4", 100), 0u);
}

TEST(ConsumerCountTest, ProcessesWhoseFilesCannotBeReadAreLeftOut) {
    ProcFixture proc;
    proc.process(200, {"/dev/video4"});
    fs::create_directories(fs::path(proc.root()) / "300");  // gone, or another user's: no fd folder to read
    EXPECT_EQ(countNodeOpeners(proc.root(), "/dev/video4", 1), 1u);
    // A root that does not exist gives zero, not an error.
    EXPECT_EQ(countNodeOpeners(proc.dir() + "/no-proc", "/dev/video4", 1), 0u);
}

TEST(ConsumerCountTest, ANodeNamedThroughALinkIsCountedUnderItsRealName) {
    ProcFixture proc;
    const fs::path node = fs::path(proc.dir()) / "dev" / "video7";
    fs::create_directories(node.parent_path());
    // A plain file is enough as the node, but it must exist for the link to resolve to it.
    std::ofstream(node).put('\0');
    const fs::path link = fs::path(proc.dir()) / "by-id-lumivo";
    fs::create_symlink(node, link);
    EXPECT_EQ(canonicalNodePath(link.string()), node.string());
    proc.process(200, {node.string()});
    EXPECT_EQ(countNodeOpeners(proc.root(), canonicalNodePath(link.string()), 1), 1u);
    // A path that cannot be resolved comes back unchanged.
    EXPECT_EQ(canonicalNodePath("/no/such/node"), "/no/such/node");
}

}  // namespace
}  // namespace cameratool
