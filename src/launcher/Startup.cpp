/*
 * Prepares what the launcher window needs before it is built: the data folder, the language
 * choice, font fallbacks and the Chinese texts. The functions share no state apart from the folder
 * below the user's home.
 */
#include "launcher/Startup.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QStringList>
#include <QTranslator>

namespace launcher {

QString DataFolderPath() { return QDir::homePath() + "/Documents" + "/.qel"; }

// Spells out the same folder as DataFolderPath, so the two must change together.
QString DeviceTypeFilePath() { return QDir::homePath() + "/Documents" + "/.qel/deviceType.txt"; }

// Also creates the data folder. QFile does not create folders, so the model choice can be stored
// later only if the folder exists by then.
Language readLanguageSetting() {
    const QString folderPath = DataFolderPath();
    QDir folder(folderPath);
    if (!folder.exists()) {
        folder.mkpath(folderPath);
    }
    qDebug().noquote() << "folder path = " + folderPath;

    QFile file(folder.filePath("lang.txt"));
    if (!file.exists()) {
        qDebug().noquote() << "file not exists";
        return Language::English;
    }
    qDebug().noquote() << "file exists";
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug().noquote() << QString::fromUtf8("文件打开失败");
        return Language::English;
    }
    const QString content = QString::fromUtf8(file.readAll());
    file.close();
    qDebug().noquote() << "language type = " + content;
    // Only the exact content counts: "zh" followed by a line break is not Chinese.
    return content == QLatin1String("zh") ? Language::Chinese : Language::English;
}

void InstallFontSubstitutes() {
    // Narrow sans-serif faces that also carry the Chinese texts, most wanted first.
    const QStringList substitutes = {"Microsoft YaHei", "WenQuanYi Micro Hei", "Noto Sans CJK SC",
                                     "Source Han Sans SC"};
    // Qt looks substitutes up by family name, so these spellings must match the ones used in
    // Widget.cpp.
    for (const char* family : {"Misans-Regular", "Misans-Mdeium", "Misans", "Microsoft-YaHei"}) {
        QFont::insertSubstitutions(QString::fromLatin1(family), substitutes);
    }
}

bool LoadChineseTranslation(QTranslator& translator, const QString& programDir) {
    return translator.load(programDir + "/Portico_zh_CN.qm");
}

}  // namespace launcher
