/*
 * Prepares Qt, the fonts and the optional Chinese texts, then shows the single window and runs the
 * event loop until it ends.
 */
#include <QApplication>
#include <QTranslator>

#include "launcher/ProgramStarter.h"
#include "launcher/Startup.h"
#include "launcher/Widget.h"

int main(int argc, char* argv[]) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);

    launcher::InstallFontSubstitutes();

    QTranslator translator;
    if (launcher::readLanguageSetting() == launcher::Language::Chinese &&
        launcher::LoadChineseTranslation(translator, QCoreApplication::applicationDirPath())) {
        QApplication::installTranslator(&translator);
    }

    // Declared before window, so it is destroyed after it, as Widget's reference to the starter
    // requires.
    const auto starter = launcher::MakeSystemProgramStarter();
    launcher::Widget window(*starter, QCoreApplication::applicationDirPath());
    window.applyStyles();
    window.show();
    return QApplication::exec();
}
