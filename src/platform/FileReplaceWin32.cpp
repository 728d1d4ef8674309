// Windows: a temporary file beside the target, flushed, then moved over the target in one step
// (MOVEFILE_REPLACE_EXISTING, which rename() of the C library does not do on this system).
#include <windows.h>

#include <string>

#include "Win32Error.h"
#include "platform/FileReplace.h"

namespace platform {
namespace {

common::Error ioError(const std::string& what, const std::string& path, DWORD code) {
    return common::Error(common::ErrorKind::Io, what + " " + path + ": " + SystemMessage(code));
}

}  // namespace

common::Status SaveFileAtomically(const std::string& path, std::string_view content) {
    // The name joins process id and tick count: process 1234 at tick 5000 writes
    // "a.cfg.tmp1234-5000" for "a.cfg". CREATE_NEW fails if that name exists, so another file is
    // never overwritten.
    const std::string tmp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount64());
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return ioError("create a temporary file for", path, GetLastError());
    auto fail = [&](const char* what) {
        // Read first, since CloseHandle and DeleteFileA may replace the last error.
        const DWORD err = GetLastError();
        CloseHandle(h);
        DeleteFileA(tmp.c_str());
        return ioError(what, path, err);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        // WriteFile takes a DWORD count, so content goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes at least three calls.
        const auto chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        DWORD put = 0;
        if (!WriteFile(h, content.data() + done, chunk, &put, nullptr)) return fail("write");
        done += put;
    }
    if (!FlushFileBuffers(h)) return fail("flush");
    // The handle shares nothing, so it must be closed before the move. fail is not used here
    // because it would close the handle again.
    if (!CloseHandle(h)) {
        const DWORD err = GetLastError();
        DeleteFileA(tmp.c_str());
        return ioError("close", path, err);
    }
    // Until this succeeds the target keeps its old content; on failure only the temporary file is
    // removed.
    if (!MoveFileExA(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileA(tmp.c_str());
        return ioError("rename the temporary file to", path, err);
    }
    return common::Ok();
}

}  // namespace platform
