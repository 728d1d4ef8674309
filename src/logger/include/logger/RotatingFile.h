#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace logger {

struct RotationPolicy {
    std::uintmax_t maxBytes = 5 * 1024 * 1024;  // rotate when a write would grow the file past this
    std::size_t maxBackups = 3;                 // rotated files kept
    std::chrono::hours maxAge{7 * 24};          // rotated files older than this are deleted
};

/// The name a log file gets when it is rotated at `t`: the UTC time is inserted before the
/// extension, "swdl.log" -> "swdl-2026-03-01T06-05-09.042.log" (no colon, so it is a valid
/// name on Windows too).
std::filesystem::path RotatedName(const std::filesystem::path& file,
                                  std::chrono::system_clock::time_point t);

/// A log file that rotates by size and prunes its rotated copies by count and age.
/// Threads: Write may be called from any thread; writes and rotations are serialised.
/// The file is opened (created if needed) at the first write. A failing file system loses
/// the line, never the caller's progress.
class RotatingFile {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit RotatingFile(
        std::filesystem::path path, RotationPolicy policy = {},
        Clock now = [] { return std::chrono::system_clock::now(); });
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    void Write(std::string_view text);

private:
    bool openLocked();
    void rotateLocked();
    void pruneLocked();

    std::mutex mu_;
    const std::filesystem::path path_;
    const RotationPolicy policy_;
    const Clock now_;
    std::FILE* file_ = nullptr;  // guarded by mu_
    std::uintmax_t size_ = 0;    // guarded by mu_
};

}  // namespace logger
