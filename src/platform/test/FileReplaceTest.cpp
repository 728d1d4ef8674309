/*
 * Saves files into a real folder with SaveFileAtomically, then checks both the bytes on disk and
 * the number of directory entries. The parameterised cases vary what stood at the target before
 * and what is saved; a separate test uses a target whose parent folder does not exist. Each test
 * gets its own temporary directory, named from the steady clock and removed afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/FileReplace.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("ovra-file-replace-" + std::to_string(stamp));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through `ec` instead of throwing, so
        // cleaning up does not fail a test that passed.
        fs::remove_all(dir_, ec);
    }
    // Nothing but the target may remain: a temporary file left behind is a fault.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    fs::path dir_;
};

struct ReplaceCase {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::string content;
};

class FileReplaceCases : public FileReplaceTest,
                         public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(FileReplaceCases, LeavesExactlyTheNewContent) {
    const auto& c = GetParam();
    const fs::path target = dir_ / "image.hex";
    // The temporary stream closes at the end of this statement, so the old content is in the file
    // before the save starts. A null `before` leaves the target absent.
    if (c.before) std::ofstream(target, std::ios::binary) << c.before;
    ASSERT_TRUE(SaveFileAtomically(target.string(), c.content).Ok());
    EXPECT_EQ(readAll(target), c.content);
    EXPECT_EQ(entries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    All, FileReplaceCases,
    ::testing::Values(ReplaceCase{"NewFile", nullptr, ":00000001FF\n"},
                      ReplaceCase{"LongerThanBefore", "old", std::string(100000, 'x')},
                      // A shorter content must not keep the old file's tail.
                      ReplaceCase{"ShorterThanBefore", "a much longer old content", "new"},
                      ReplaceCase{"Empty", "old", ""},
                      ReplaceCase{"BinaryBytes", nullptr, std::string("\r\n\0\x1A\xFF", 5)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FileReplaceTest, MissingFolderFailsWithThePath) {
    const std::string target = (dir_ / "missing" / "image.hex").string();
    auto st = SaveFileAtomically(target, "data");
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.Err().Kind(), common::ErrorKind::Io);
    EXPECT_NE(st.Err().Text().find("create a temporary file for " + target), std::string::npos)
        << st.Err().Text();
    // A count of 0 shows that the failed save neither created the missing folder nor left a
    // temporary file in its parent.
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace platform
