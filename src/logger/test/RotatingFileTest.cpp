/*
 * Tests rotation and pruning on real files, comparing the set of names left in a directory. Each
 * test gives RotatingFile a clock that reads the fixture's now_, so the stamps in the names are
 * known in advance and time moves only when a test changes it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "logger/RotatingFile.h"

namespace logger {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

class RotatingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture do not share a directory.
        dir_ = fs::temp_directory_path() /
               ("rotating-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        return names;
    }

    fs::path dir_;
    system_clock::time_point now_ = sys_days{2026y / March / 1} + 6h + 5min + 9s + 42ms;
};

TEST_F(RotatingFileTest, RotatedNameInsertsUtcTimeBeforeExtension) {
    EXPECT_EQ(RotatedName("./swdl.log", now_), fs::path("./swdl-2026-03-01T06-05-09.042.log"));
}

TEST_F(RotatingFileTest, RotatesPastFiveMegabytesAndKeepsThreeBackups) {
    RotatingFile file(dir_ / "swdl.log", RotationPolicy{}, [this] { return now_; });
    // One byte short of 1 MiB; the added line feed makes each write 1048576 bytes, and five of
    // them exactly 5242880, the default limit.
    const std::string line(1024 * 1024 - 1, 'x');
    for (int i = 0; i < 5; ++i) file.Write(line + "\n");
    EXPECT_EQ(files(), std::set<std::string>{"swdl.log"}) << "5 MB exactly must not rotate yet";
    EXPECT_EQ(fs::file_size(dir_ / "swdl.log"), 5u * 1024 * 1024);

    file.Write("next\n");
    EXPECT_EQ(files(), (std::set<std::string>{"swdl.log", "swdl-2026-03-01T06-05-09.042.log"}));
    EXPECT_EQ(fs::file_size(dir_ / "swdl.log"), 5u);

    // Three more rotations, one second apart: the oldest backup goes.
    for (int r = 1; r <= 3; ++r) {
        // Each round rotates once, at its fifth write. In the first, 5 bytes plus four lines still
        // fit; later rounds start with the 1 MiB left over and reach the limit exactly after four.
        // The new second gives each copy its own name.
        now_ += 1s;
        for (int i = 0; i < 5; ++i) file.Write(line + "\n");
    }
    // Four copies were made; sorted newest first, the one stamped 09.042 has index 3 and is
    // removed.
    EXPECT_EQ(files(), (std::set<std::string>{"swdl.log", "swdl-2026-03-01T06-05-10.042.log",
                                              "swdl-2026-03-01T06-05-11.042.log",
                                              "swdl-2026-03-01T06-05-12.042.log"}));
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanSevenDays) {
    std::ofstream(dir_ / "swdl-2026-02-01T00-00-00.000.log") << "old";
    std::ofstream(dir_ / "swdl-2026-02-27T00-00-00.000.log") << "recent";
    std::ofstream(dir_ / "swdl-notes.log") << "not a backup";
    // Seven days before now_ is February 22, 06:05:09.042, so only the February 1 copy is too old.
    // With the new one there are three copies, so the count limit plays no part.
    RotatingFile file(dir_ / "swdl.log", RotationPolicy{.maxBytes = 10}, [this] { return now_; });
    file.Write("0123456789");
    // The eleventh byte forces the rotation, and pruning runs only then. "notes" does not have a
    // stamp's length, so that file stays.
    file.Write("a");
    EXPECT_EQ(files(),
              (std::set<std::string>{"swdl.log", "swdl-2026-02-27T00-00-00.000.log",
                                     "swdl-2026-03-01T06-05-09.042.log", "swdl-notes.log"}));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
    std::ofstream(dir_ / "swdl.log") << "123456";
    RotatingFile file(dir_ / "swdl.log", RotationPolicy{.maxBytes = 10}, [this] { return now_; });
    file.Write("7890");
    EXPECT_EQ(files().size(), 1u);
    // 6 existing bytes and 4 new ones fill the limit of 10, so this byte rotates. Had the count
    // started at 0, it would be only the fifth.
    file.Write("x");
    EXPECT_EQ(files().size(), 2u);
}

}  // namespace
}  // namespace logger
