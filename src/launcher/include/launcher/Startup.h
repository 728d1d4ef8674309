#pragma once

#include <QString>

class QTranslator;

namespace launcher {

enum class Language { English, Chinese };

/// The launcher's data folder: home + "/Documents" + "/.qel", home as Qt reports it.
QString DataFolderPath();

/// The device-type file that the tuning program reads: home + "/Documents" +
/// "/.qel/deviceType.txt".
QString DeviceTypeFilePath();

/// Creates the data folder (with all missing parents) and reads "lang.txt" in it: exactly "zh"
/// chooses Chinese, anything else, a missing or unreadable file chooses English. Writes its
/// findings to the debug output.
Language readLanguageSetting();

/// The window asks for its fonts by family name ("Misans-Regular", "Misans-Mdeium", "Misans",
/// "Microsoft-YaHei"), and they are not shipped. Where they are missing, these substitutes are
/// tried before the platform's default sans-serif, whose wider letters would not fit the window's
/// fixed sizes. Call once, before the window is built.
void InstallFontSubstitutes();

/// Loads programDir + "/Portico_zh_CN.qm" into translator; false when it cannot be loaded.
bool LoadChineseTranslation(QTranslator& translator, const QString& programDir);

}  // namespace launcher
