/*
 * Launches a program file and returns without waiting for it to end: through the Windows shell on
 * Windows, through a detached QProcess elsewhere. The factory hands out whichever class was
 * compiled in, so callers work with the interface alone.
 */
#include "launcher/ProgramStarter.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <shellapi.h>
#else
#include <QProcess>
#include <QStringList>
#endif

namespace launcher {
namespace {

#ifdef _WIN32
class ShellProgramStarter final : public ProgramStarter {
public:
    void Start(const QString& path) override {
        const QByteArray file = path.toLocal8Bit();
        ShellExecuteA(nullptr, "open", file.constData(), nullptr, nullptr, SW_SHOWNORMAL);
    }
};
using SystemProgramStarter = ShellProgramStarter;
#else
class DetachedProgramStarter final : public ProgramStarter {
public:
    void Start(const QString& path) override { QProcess::startDetached(path, QStringList()); }
};
using SystemProgramStarter = DetachedProgramStarter;
#endif

}  // namespace

// The caller owns the starter and must keep it for as long as something may call Start on it.
std::unique_ptr<ProgramStarter> MakeSystemProgramStarter() {
    return std::make_unique<SystemProgramStarter>();
}

}  // namespace launcher
