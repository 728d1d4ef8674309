#pragma once

#include <QString>
#include <memory>

namespace launcher {

/// Starts another program by its path and does not wait for it. The outcome is not reported:
/// the launcher has nothing left to do when the program is missing or fails to start.
class ProgramStarter {
public:
    virtual ~ProgramStarter() = default;
    virtual void Start(const QString& path) = 0;
};

/// The starter of this platform: the Windows shell's "open" verb on Windows, a detached process
/// with default settings elsewhere.
std::unique_ptr<ProgramStarter> MakeSystemProgramStarter();

}  // namespace launcher
