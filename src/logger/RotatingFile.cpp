/*
 * Appends text to a log file and, when a write would take it past the size limit, renames it with
 * a UTC stamp and starts a new one. Write takes the lock and drives the private steps, which rely
 * on it being held: openLocked sets the handle and the size, rotateLocked closes and renames, then
 * calls pruneLocked to delete surplus copies. Pruning recognises copies by their names alone, so
 * utcStamp and parseUtcStamp must keep to one format.
 */
#include "logger/RotatingFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "common/LocalTime.h"

namespace logger {
namespace fs = std::filesystem;

namespace {

// Only the length, 23 characters, is used, to turn away other names before parsing.
constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";

std::string utcStamp(std::chrono::system_clock::time_point t) {
    const auto f = common::SplitTime(t, common::TimeZone::Utc);
    return fmt::format("{}.{:03}", common::DateTimeText(f.calendar, 'T', '-'), f.Millis());
}

// Reads back the time of a rotated name's stamp; false when `stamp` is not one.
bool parseUtcStamp(std::string_view stamp, std::chrono::system_clock::time_point& out) {
    if (stamp.size() != kTimeLayoutExample.size()) return false;
    std::tm tm{};
    int millis = 0;
    std::string s(stamp);
    // All seven numbers must be read; "%4d" and the like limit each field to its width in the
    // stamp.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The calendar of <chrono> instead of timegm, which not every system has.
    const auto day = std::chrono::year(tm.tm_year + 1900) /
                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday));
    // Rejects dates that do not exist, such as February 30.
    if (!day.ok()) return false;
    out = std::chrono::sys_days(day) + std::chrono::hours(tm.tm_hour) +
          std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec) +
          std::chrono::milliseconds(millis);
    return true;
}

}  // namespace

fs::path RotatedName(const fs::path& file, std::chrono::system_clock::time_point t) {
    std::string name = file.stem().string() + "-" + utcStamp(t) + file.extension().string();
    return file.parent_path() / name;
}

RotatingFile::RotatingFile(fs::path path, RotationPolicy policy, Clock now)
    : path_(std::move(path)), policy_(policy), now_(std::move(now)) {}

RotatingFile::~RotatingFile() {
    if (file_) std::fclose(file_);
}

void RotatingFile::Write(std::string_view text) {
    std::lock_guard lk(mu_);
    if (!file_ && !openLocked()) return;
    // An empty file is never rotated, so a text larger than the limit still gets written, to a
    // file of its own. Reaching the limit exactly does not rotate either.
    if (size_ > 0 && size_ + text.size() > policy_.maxBytes) {
        rotateLocked();
        if (!file_ && !openLocked()) return;
    }
    std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    size_ += written;
}

bool RotatingFile::openLocked() {
    std::error_code ec;
    if (!path_.parent_path().empty()) fs::create_directories(path_.parent_path(), ec);
    file_ = std::fopen(path_.string().c_str(), "ab");
    if (!file_) return false;
    // Text from an earlier run counts towards the limit. The same happens if a rename failed: the
    // old file is reopened for appending with its full size.
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    return true;
}

void RotatingFile::rotateLocked() {
    // The handle is closed before the rename, and the null pointer makes Write open a new file at
    // path_.
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    fs::rename(path_, RotatedName(path_, now_()), ec);
    pruneLocked();
}

void RotatingFile::pruneLocked() {
    const std::string prefix = path_.stem().string() + "-";
    const std::string ext = path_.extension().string();
    struct Backup {
        fs::path path;
        std::chrono::system_clock::time_point time;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // The length check comes first so that prefix and extension cannot overlap and the
        // subtraction below cannot wrap around.
        if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
            !name.ends_with(ext))
            continue;
        std::string_view stamp(name);
        stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - ext.size());
        Backup b{entry.path(), {}};
        if (parseUtcStamp(stamp, b.time)) backups.push_back(std::move(b));
    }
    // Newest first, so index i is the number of newer copies: with maxBackups 3, entries from
    // index 3 on are removed, whatever their age.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.time > b.time; });
    const auto oldest = now_() - policy_.maxAge;
    for (std::size_t i = 0; i < backups.size(); ++i)
        if (i >= policy_.maxBackups || backups[i].time < oldest) fs::remove(backups[i].path, ec);
}

}  // namespace logger
