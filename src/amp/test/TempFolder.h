#pragma once
// A test's own folder, removed when the test object goes. Declared before the device link object
// that writes its log file there, so that it is removed after that object has closed the file
// (members go in reverse order): Windows refuses to remove a file that is still open.
#include <filesystem>
#include <system_error>

namespace amp::test {

struct TempFolder {
    std::filesystem::path path;
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    operator const std::filesystem::path&() const { return path; }
    std::filesystem::path operator/(const char* name) const { return path / name; }
};

}  // namespace amp::test
