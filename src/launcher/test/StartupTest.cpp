/*
 * Tests the launcher's start-up steps: reading the language, creating the data folder, loading the
 * translation and starting a program. Each test works in its own Sandbox, so lang.txt,
 * deviceType.txt and the program folder begin empty and HOME points away from the real one. A
 * _data method supplies the rows that the method of the same name fetches. The translation and
 * text-width tests repeat the order used by main() and then build a real Widget to read its texts.
 */
#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>
#include <memory>

#include "TestSupport.h"
#include "launcher/Startup.h"
#include "launcher/Widget.h"

using launcher::Language;
using launcher::test::MessageBoxProbe;
using launcher::test::MessageCapture;
using launcher::test::RecordingStarter;
using launcher::test::Sandbox;

// Lets a QTest column and QFETCH carry a Language inside a QVariant. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(launcher::Language)

namespace {
const QByteArray kNoFile;  // null: the file does not exist
// A marker, not file content: the test creates a folder named lang.txt, which exists but cannot be
// opened as a file.
const QByteArray kFolder("<dir>");
}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readLanguageSetting_data();
    void readLanguageSetting();
    void createsDataFolder_data();
    void createsDataFolder();
    void translation_data();
    void translation();
    void textsFit_data();
    void textsFit();
    void systemStarterRunsProgramByPath();

private:
    std::unique_ptr<Sandbox> sandbox_;
};

// QTest calls this before each data row too, so no row sees files left by another.
void StartupTest::init() {
    sandbox_ = std::make_unique<Sandbox>();
    QVERIFY(sandbox_->IsValid());
}

// Must run before the next init(): a Sandbox made while another is alive would save that one's
// home as the HOME to restore, and destroying the older one would then undo the new setting.
void StartupTest::cleanup() { sandbox_.reset(); }

void StartupTest::readLanguageSetting_data() {
    QTest::addColumn<QByteArray>("content");  // of lang.txt
    QTest::addColumn<Language>("language");
    QTest::addColumn<QStringList>("debug");  // after "folder path = ..."

    // The debug line expected when lang.txt exists but opening it fails.
    const QString opened = QString::fromUtf8("文件打开失败");
    QTest::newRow("missing") << kNoFile << Language::English << QStringList{"file not exists"};
    QTest::newRow("zh") << QByteArray("zh") << Language::Chinese
                        << QStringList{"file exists", "language type = zh"};
    // The comparison is exact: the three bytes of "zh\n" differ from "zh", so a single trailing
    // line break already gives English.
    QTest::newRow("zh and a line break") << QByteArray("zh\n") << Language::English
                                         << QStringList{"file exists", "language type = zh\n"};
    QTest::newRow("upper case") << QByteArray("ZH") << Language::English
                                << QStringList{"file exists", "language type = ZH"};
    QTest::newRow("en") << QByteArray("en") << Language::English
                        << QStringList{"file exists", "language type = en"};
    QTest::newRow("empty") << QByteArray("") << Language::English
                           << QStringList{"file exists", "language type = "};
    QTest::newRow("unreadable") << kFolder << Language::English
                                << QStringList{"file exists", opened};
}

void StartupTest::readLanguageSetting() {
    QFETCH(QByteArray, content);
    QFETCH(Language, language);
    QFETCH(QStringList, debug);

    const QString langFile = sandbox_->DataDir() + "/lang.txt";
    if (content == kFolder) {
        QVERIFY(QDir().mkpath(langFile));
    } else if (!content.isNull()) {
        QVERIFY(QDir().mkpath(sandbox_->DataDir()));
        QVERIFY(Sandbox::WriteFile(langFile, content));
    }
    // Installed after the files are prepared, so it collects the debug lines of the call below and
    // nothing earlier.
    MessageCapture capture;
    QCOMPARE(launcher::readLanguageSetting(), language);
    // The path line is added here because QTest runs the _data method before init(), when there is
    // no sandbox to ask for its folder.
    debug.prepend("folder path = " + sandbox_->DataDir());
    QCOMPARE(capture.Messages(), debug);
}

void StartupTest::createsDataFolder_data() {
    QTest::addColumn<QString>("existing");  // folder under home that exists before start-up

    QTest::newRow("fresh home") << "";
    QTest::newRow("Documents exists") << "Documents";
    QTest::newRow("data folder exists") << "Documents/.qel";
}

// deviceType.txt is the witness: where the data folder already existed, its content must survive
// start-up, and in the other rows start-up must not create it.
void StartupTest::createsDataFolder() {
    QFETCH(QString, existing);

    const QString keptFile = sandbox_->DataDir() + "/deviceType.txt";
    if (!existing.isEmpty()) {
        QVERIFY(QDir(sandbox_->home).mkpath(existing));
    }
    if (existing.endsWith(".qel")) {
        QVERIFY(Sandbox::WriteFile(keptFile, "LV-8J"));
    }
    QCOMPARE(launcher::DataFolderPath(), sandbox_->DataDir());
    QCOMPARE(launcher::DeviceTypeFilePath(), keptFile);

    launcher::readLanguageSetting();
    QVERIFY(QFileInfo(sandbox_->DataDir()).isDir());
    if (existing.endsWith(".qel")) {
        QCOMPARE(Sandbox::ReadFile(keptFile), QByteArray("LV-8J"));
    } else {
        QVERIFY(!QFile::exists(keptFile));
    }
}

void StartupTest::translation_data() {
    QTest::addColumn<QByteArray>("content");  // of lang.txt
    QTest::addColumn<bool>("withTranslationFile");
    QTest::addColumn<bool>("chinese");

    QTest::newRow("zh") << QByteArray("zh") << true << true;
    QTest::newRow("zh and a line break") << QByteArray("zh\n") << true << false;
    QTest::newRow("no language file") << kNoFile << true << false;
    QTest::newRow("translation file missing") << QByteArray("zh") << false << false;
}

void StartupTest::translation() {
    QFETCH(QByteArray, content);
    QFETCH(bool, withTranslationFile);
    QFETCH(bool, chinese);

    if (!content.isNull()) {
        QVERIFY(QDir().mkpath(sandbox_->DataDir()));
        QVERIFY(Sandbox::WriteFile(sandbox_->DataDir() + "/lang.txt", content));
    }
    if (withTranslationFile) {
        QVERIFY(
            QFile::copy(QStringLiteral(PORTICO_QM_FILE), sandbox_->program + "/Portico_zh_CN.qm"));
    }

    // The start-up sequence of the program, with the program folder of the sandbox.
    QTranslator translator;
    // Stays false for English, where && skips the loading, and also when the language is Chinese
    // but the .qm file is missing.
    bool installed = false;
    if (launcher::readLanguageSetting() == Language::Chinese &&
        launcher::LoadChineseTranslation(translator, sandbox_->program)) {
        installed = QCoreApplication::installTranslator(&translator);
    }
    QCOMPARE(installed, chinese);

    RecordingStarter starter;
    launcher::Widget window(starter, sandbox_->program);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto zh = [&](const char* english, const char* chineseText) {
        return chinese ? QString::fromUtf8(chineseText) : QString::fromLatin1(english);
    };
    QCOMPARE(window.findChild<QPushButton*>("btnNext")->text(), zh("NEXT>", "下一步>"));
    QCOMPARE(window.findChild<QLabel*>("label")->text(),
             zh("Please select your product mode", "请选择你的设备类型"));

    // The probe must exist before the click. NEXT> without a selection opens a modal box whose
    // event loop holds up mouseClick() until the probe's timer presses the button.
    MessageBoxProbe probe;
    QTest::mouseClick(window.findChild<QPushButton*>("btnNext"), Qt::LeftButton);
    QVERIFY(probe.Box().shown);
    QCOMPARE(probe.Box().title, zh("warning", "警告"));
    QCOMPARE(probe.Box().text, zh("please select a device tool", "请选择一个设备工具"));
    QCOMPARE(probe.Box().buttons, QStringList{zh("OK", "确定")});

    // In the English rows nothing was installed, and removeTranslator() then just returns false.
    QCoreApplication::removeTranslator(&translator);
}

void StartupTest::textsFit_data() {
    QTest::addColumn<QByteArray>("content");  // of lang.txt

    QTest::newRow("English") << QByteArray("en");
    QTest::newRow("Chinese") << QByteArray("zh");
}

void StartupTest::textsFit() {
    QFETCH(QByteArray, content);

    QVERIFY(QDir().mkpath(sandbox_->DataDir()));
    QVERIFY(Sandbox::WriteFile(sandbox_->DataDir() + "/lang.txt", content));
    QVERIFY(QFile::copy(QStringLiteral(PORTICO_QM_FILE), sandbox_->program + "/Portico_zh_CN.qm"));
    // Makes the label show "V10.10.10", nine characters against the six of the default "V0.0.0".
    QVERIFY(Sandbox::WriteFile(sandbox_->program + "/qel.info", "10.10.10"));

    launcher::InstallFontSubstitutes();
    QTranslator translator;
    if (launcher::readLanguageSetting() == Language::Chinese) {
        QVERIFY(launcher::LoadChineseTranslation(translator, sandbox_->program));
        QVERIFY(QCoreApplication::installTranslator(&translator));
    }
    RecordingStarter starter;
    launcher::Widget window(starter, sandbox_->program);
    window.applyStyles();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    for (const char* name : {"label", "labelVersion", "btn_8J", "btn_12K", "btn_16K", "btnNext"}) {
        auto* w = window.findChild<QWidget*>(name);
        QVERIFY2(w != nullptr, name);
        // The names above belong to labels or push buttons, so whatever is not a QLabel is read as
        // a QPushButton. A new name of another type would need its own case here.
        const auto* label = qobject_cast<QLabel*>(w);
        const QString text = label ? label->text() : qobject_cast<QPushButton*>(w)->text();
        // Measured after the window is shown, when fonts from style sheets are in effect. Qt cuts
        // off a text that is too wide without reporting it, so the width is compared explicitly.
        const int needed = w->fontMetrics().horizontalAdvance(text);
        QVERIFY2(needed <= w->contentsRect().width(),
                 qPrintable(QString("%1: \"%2\" needs %3 px of %4")
                                .arg(name, text)
                                .arg(needed)
                                .arg(w->contentsRect().width())));
    }
    QCoreApplication::removeTranslator(&translator);
}

// The space in the file name checks that the path reaches the system as one piece and is not split
// like a command line. The script needs /bin/sh and the execute permission set below.
void StartupTest::systemStarterRunsProgramByPath() {
    // A stand-in for the tuning program that leaves a mark beside itself.
    const QString program = sandbox_->program + "/tuning tool.sh";
    const QString mark = sandbox_->program + "/started";
    QVERIFY(
        Sandbox::WriteFile(program, "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n"));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    launcher::MakeSystemProgramStarter()->Start(program);
    // Start() does not wait, so the mark is polled for up to 10 seconds. The second wait is needed
    // because the shell creates the file for the redirection before echo writes into it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(Sandbox::ReadFile(mark), QByteArray("started\n"), 10000);
}

// Supplies main() with a QApplication, which widgets need. The .moc include follows because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(StartupTest)
#include "StartupTest.moc"
