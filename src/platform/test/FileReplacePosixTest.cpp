// The umask is process-wide: while a save had set it to 0, a file that another thread created
// (a rotated log, say) got mode 0666. This binary puts its own umask() in front of the C
// library's, so that the test sees every change of the mask the save makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/FileReplace.h"

namespace {
std::atomic<int> umaskCalls{0};
}  // namespace

extern "C" mode_t umask(mode_t mask) {
    umaskCalls.fetch_add(1);
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(FileReplacePosix, SaveNeverChangesTheUmaskAndGivesTheUsualMode) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path dir = fs::temp_directory_path() / ("ovra-umask-" + std::to_string(stamp));
    fs::create_directories(dir);
    // The mask as the process has it, read the way the test's umask() does not count.
    const auto mask = static_cast<mode_t>(::syscall(SYS_umask, 022));
    ::syscall(SYS_umask, mask);

    umaskCalls = 0;
    const fs::path target = dir / "DefaultEQ.hex";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SaveFileAtomically(target.string(), ":00000001FF\n").Ok());
    EXPECT_EQ(umaskCalls.load(), 0) << "a save set the process's umask";

    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace platform
