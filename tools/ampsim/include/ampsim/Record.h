#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

namespace ampsim {

/// How many entries each of the device's records keeps at least: the newest ones. Tests read
/// back far fewer; a long run (a soak, a memory measurement) must not grow with every request.
inline constexpr std::size_t kRecordKeep = 4096;

/// Appends `entry` to `record` and, once it holds twice `keep` entries, drops all but the
/// newest `keep` (in one move, so each append costs a constant on average).
template <class T>
void AppendBounded(std::vector<T>& record, T entry, std::size_t keep = kRecordKeep) {
    record.push_back(std::move(entry));
    if (record.size() >= 2 * keep)
        record.erase(record.begin(), record.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace ampsim
