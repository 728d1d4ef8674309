/*
 * Drives the real launcher window with simulated mouse clicks and events and checks what it shows,
 * stores and starts. init() gives each test a fresh Sandbox with an existing data folder and an
 * emptied starter record; shownWindow() then builds the window, whose parts are found by object
 * name. A _data method fills the rows that the method of the same name fetches. Results are read
 * from widget properties, pixels of a grabbed image, files in the sandbox, captured debug output
 * and the recorded program paths. The object names, sizes and style texts are therefore fixed by
 * these tests: changing one in the window means changing it here.
 */
#include <QAbstractButton>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "TestSupport.h"
#include "launcher/Widget.h"

using launcher::Widget;
using launcher::test::MessageBoxProbe;
using launcher::test::MessageCapture;
using launcher::test::RecordingStarter;
using launcher::test::Sandbox;

namespace {

// The maximum a widget has when none was set, so rows use it to say that this direction is not
// limited.
constexpr int kNoLimit = QWIDGETSIZE_MAX;
// Tells layout() to skip the position check. The positions that are checked have no negative
// coordinates, so the value cannot be mistaken for one.
const QPoint kAnyPlace(-1, -1);
const QByteArray kNoFile;  // null: the file does not exist

// Takes the text from a label or a button and otherwise from the window title, which is empty for
// the plain container widgets. The object must be a QWidget, because the result of the last cast
// is used directly.
QString textOf(const QObject* object) {
    if (const auto* label = qobject_cast<const QLabel*>(object)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(object)) {
        return button->text();
    }
    return qobject_cast<const QWidget*>(object)->windowTitle();
}

// pos is relative to child and is mapped to the window before the lookup. For widget_12K, (100, 0)
// becomes x = 492 + 100 = 592 and y = 433 + 24 + 28 = 485, adding the positions of panel, list and
// row. The image must be a grab of the same window with one pixel per unit, since pixel() counts
// image pixels.
QColor pixelAt(const QImage& image, const QWidget* window, const QWidget* child, QPoint pos) {
    return QColor(image.pixel(child->mapTo(window, pos)));
}

// Asks for the button's own icon size. The conversion matters because QImage compares unequal when
// the formats differ, even if the pixels look the same.
QImage iconImage(const QIcon& icon) {
    return icon.pixmap(QSize(12, 12)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Converted to the same format as iconImage() but not scaled, so the two match only when the
// picture already has the size that the icon delivers.
QImage resourceImage(const QString& path) {
    return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

// Holds the sandbox, the starter and the window of the running test. QTest uses one object for all
// tests, so whatever a test leaves in these members has to be reset by init() or cleanup().
class WidgetTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void layouts_data();
    void layouts();
    void widgetFlags();
    void selection_data();
    void selection();
    void next_data();
    void next();
    void version_data();
    void version();
    void closeButtonEndsWithoutStarting();
    void closeIconFollowsMouse_data();
    void closeIconFollowsMouse();
    void paintsBackground();
    void finalStyles();

private:
    Widget& shownWindow();
    template <class T>
    T* child(const char* name) {
        // Searches all levels below window_, so shownWindow() must have run first. A missing name
        // ends the whole run, which lets callers use the pointer without a check.
        T* found = window_->findChild<T*>(QString::fromLatin1(name));
        if (found == nullptr) {
            qFatal("no child %s", name);
        }
        return found;
    }

    std::unique_ptr<Sandbox> sandbox_;
    // Declared before window_, so it is destroyed later: the window keeps a reference to it.
    RecordingStarter starter_;
    std::unique_ptr<Widget> window_;
};

// The data folder is made here because the window does not create it: in the program
// readLanguageSetting() has done that before the window is built. The starter lives as long as the
// test object, so its list is emptied for each row.
void WidgetTest::init() {
    sandbox_ = std::make_unique<Sandbox>();
    QVERIFY(sandbox_->IsValid());
    QVERIFY(QDir().mkpath(sandbox_->DataDir()));
    starter_.started.clear();
}

// The window goes first, so that it never outlives the folders and the HOME setting it was built
// with.
void WidgetTest::cleanup() {
    window_.reset();
    sandbox_.reset();
}

// The returned reference is valid until cleanup() or until another call replaces window_.
Widget& WidgetTest::shownWindow() {
    window_ = std::make_unique<Widget>(starter_, sandbox_->program);
    window_->show();
    // Waiting lets the layouts place the children before positions and pixels are read. qFatal()
    // is used because QVERIFY returns without a value, which a function returning a reference
    // cannot do.
    if (!QTest::qWaitForWindowExposed(window_.get())) {
        qFatal("window not exposed");
    }
    return *window_;
}

void WidgetTest::layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QSize>("minSize");
    QTest::addColumn<QSize>("maxSize");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QString>("fontFamily");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<QString>("text");

    // An empty family makes layout() skip the font checks, so the point size 0 next to it is never
    // compared.
    const QString noFont;
    QTest::newRow("window") << "Widget"
                            << "" << QSize(800, 600) << QSize(800, 600) << kAnyPlace << noFont << 0
                            << "Widget";
    // Equal minimum and maximum fix the size. The height 142 is the sum of the header's 24, the
    // list's 84 and the footer's 34, so changing one of them means changing the panel and the
    // positions below it.
    QTest::newRow("panel") << "widgetSelect"
                           << "Widget" << QSize(266, 142) << QSize(266, 142) << QPoint(492, 433)
                           << noFont << 0 << "";
    QTest::newRow("header") << "widget_3"
                            << "widgetSelect" << QSize(266, 24) << QSize(266, 24) << QPoint(0, 0)
                            << noFont << 0 << "";
    QTest::newRow("header text") << "label"
                                 << "widget_3" << QSize(0, 24) << QSize(kNoLimit, 24) << kAnyPlace
                                 << "Misans-Regular" << 10 << "Please select your product mode";
    QTest::newRow("list") << "widget"
                          << "widgetSelect" << QSize(266, 84) << QSize(266, 84) << QPoint(0, 24)
                          << noFont << 0 << "";
    // The three rows are 28 high and lie without gaps at y = 0, 28 and 56, which fills the list's
    // height of 84.
    const struct {
        const char* row;
        const char* indicator;
        const char* button;
        const char* model;
        int y;
    } rows[] = {{"widget_8J", "label_8J", "btn_8J", "LV-8J", 0},
                {"widget_12K", "label_12K", "btn_12K", "LV-12K", 28},
                {"widget_16K", "label_16K", "btn_16K", "LV-16K", 56}};
    for (const auto& r : rows) {
        QTest::newRow(r.row) << r.row << "widget" << QSize(266, 28) << QSize(266, 28)
                             << QPoint(0, r.y) << noFont << 0 << "";
        QTest::newRow(r.indicator) << r.indicator << r.row << QSize(0, 0) << QSize(10, 22)
                                   << kAnyPlace << noFont << 0 << "";
        QTest::newRow(r.button) << r.button << r.row << QSize(0, 26) << QSize(kNoLimit, 26)
                                << kAnyPlace << "Misans-Mdeium" << 12 << r.model;
    }
    QTest::newRow("footer") << "widgetLoad"
                            << "widgetSelect" << QSize(0, 34) << QSize(kNoLimit, 34)
                            << QPoint(0, 108) << noFont << 0 << "";
    QTest::newRow("version") << "labelVersion"
                             << "widgetLoad" << QSize(0, 28) << QSize(kNoLimit, 28) << kAnyPlace
                             << "Misans" << 7 << "V0.0.0";
    QTest::newRow("next") << "btnNext"
                          << "widgetLoad" << QSize(62, 28) << QSize(62, 28) << kAnyPlace
                          << "Misans-Mdeium" << 10 << "NEXT>";
    // Ends at x = 773 + 25 = 798, which leaves 2 pixels to the right edge of the 800 wide window,
    // the same as above it.
    QTest::newRow("close") << "toolButton"
                           << "Widget" << QSize(25, 25) << QSize(25, 25) << QPoint(773, 2) << noFont
                           << 0 << "";
}

void WidgetTest::layout() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QSize, minSize);
    QFETCH(QSize, maxSize);
    QFETCH(QPoint, pos);
    QFETCH(QString, fontFamily);
    QFETCH(int, pointSize);
    QFETCH(QString, text);

    Widget& window = shownWindow();
    // findChild() looks only below the window and never returns the window itself, so that row is
    // handled apart.
    QWidget* w = name == "Widget" ? &window : window.findChild<QWidget*>(name);
    QVERIFY2(w != nullptr, qPrintable(name));
    QCOMPARE(w->objectName(), name);
    // The window has no parent, which gives the empty name that its row expects.
    QCOMPARE(w->parentWidget() ? w->parentWidget()->objectName() : QString(), parent);
    QCOMPARE(w->minimumSize(), minSize);
    QCOMPARE(w->maximumSize(), maxSize);
    if (pos != kAnyPlace) {
        QCOMPARE(w->pos(), pos);
    }
    // family() returns the name that was asked for, not the font found for it, so this passes on
    // machines without these fonts.
    if (!fontFamily.isEmpty()) {
        // The fonts as set at construction; the final styles may restyle some of them later.
        QCOMPARE(w->font().family(), fontFamily);
        QCOMPARE(w->font().pointSize(), pointSize);
    }
    QCOMPARE(textOf(w), text);
}

void WidgetTest::layouts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<int>("spacing");         // -1: not prescribed
    QTest::addColumn<QList<int>>("margins");  // left, top, right, bottom
    QTest::addColumn<QStringList>("items");

    QTest::newRow("panel") << "verticalLayout_3"
                           << "widgetSelect" << 0 << QList<int>{0, 0, 0, 0}
                           << QStringList{"widget_3", "widget", "widgetLoad"};
    QTest::newRow("header") << "verticalLayout"
                            << "widget_3" << -1 << QList<int>{10, 0, 0, 0} << QStringList{"label"};
    QTest::newRow("list") << "verticalLayout_2"
                          << "widget" << 0 << QList<int>{0, 0, 0, 0}
                          << QStringList{"widget_8J", "widget_12K", "widget_16K"};
    // The left margin of 10 is the strip where selection() reads the row's background colour, so a
    // smaller margin can break that test.
    QTest::newRow("row 8J") << "horizontalLayout_3"
                            << "widget_8J" << 10 << QList<int>{10, 0, 0, 0}
                            << QStringList{"label_8J", "btn_8J"};
    QTest::newRow("row 12K") << "horizontalLayout_8"
                             << "widget_12K" << 10 << QList<int>{10, 0, 0, 0}
                             << QStringList{"label_12K", "btn_12K"};
    QTest::newRow("row 16K") << "horizontalLayout_4"
                             << "widget_16K" << 10 << QList<int>{10, 0, 0, 0}
                             << QStringList{"label_16K", "btn_16K"};
    // The margins 3 above and 3 below plus the 28 of the button give the footer's height of 34.
    QTest::newRow("footer") << "horizontalLayout"
                            << "widgetLoad" << 0 << QList<int>{10, 3, 6, 3}
                            << QStringList{"labelVersion", "btnNext"};
}

void WidgetTest::layouts() {
    QFETCH(QString, name);
    QFETCH(QString, owner);
    QFETCH(int, spacing);
    QFETCH(QList<int>, margins);
    QFETCH(QStringList, items);

    Widget& window = shownWindow();
    auto* l = window.findChild<QLayout*>(name);
    QVERIFY2(l != nullptr, qPrintable(name));
    QCOMPARE(l->parentWidget()->objectName(), owner);
    if (spacing >= 0) {
        QCOMPARE(l->spacing(), spacing);
    }
    const QMargins m = l->contentsMargins();
    QCOMPARE((QList<int>{m.left(), m.top(), m.right(), m.bottom()}), margins);
    QStringList found;
    // Compares the order as well as the content. A spacer or nested layout has no widget, so it
    // appears as "<item>" and makes the comparison fail.
    for (int i = 0; i < l->count(); ++i) {
        found.append(l->itemAt(i)->widget() ? l->itemAt(i)->widget()->objectName() : "<item>");
    }
    QCOMPARE(found, items);
}

void WidgetTest::widgetFlags() {
    Widget& window = shownWindow();
    QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    for (const char* name : {"btn_8J", "btn_12K", "btn_16K"}) {
        auto* b = child<QPushButton>(name);
        QVERIFY2(b->isCheckable() && !b->isChecked() && b->isFlat(), name);
        QCOMPARE(b->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    }
    auto* version = child<QLabel>("labelVersion");
    // The masks cut the value down to its horizontal and vertical parts, so one comparison covers
    // both directions.
    QCOMPARE(version->alignment() & (Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask),
             Qt::AlignLeft | Qt::AlignBottom);
    auto* close = child<QToolButton>("toolButton");
    QVERIFY(!close->autoRaise());
    QCOMPARE(close->iconSize(), QSize(12, 12));
    QCOMPARE(iconImage(close->icon()), resourceImage(":/img/close_white.png"));
}

void WidgetTest::selection_data() {
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<int>("selected");  // index of the row that ends selected

    // Starts with the last row and ends with the first, so it shows that an earlier selection is
    // undone whatever the order.
    QTest::newRow("LV-16K then LV-8J") << QStringList{"btn_16K", "btn_8J"} << 0;
    QTest::newRow("LV-12K") << QStringList{"btn_12K"} << 1;
    // A second click on the selected button must leave it checked, although a checkable button on
    // its own would switch off.
    QTest::newRow("LV-8J twice") << QStringList{"btn_8J", "btn_8J"} << 0;
    QTest::newRow("each in turn") << QStringList{"btn_8J", "btn_12K", "btn_16K"} << 2;
}

void WidgetTest::selection() {
    QFETCH(QStringList, clicks);
    QFETCH(int, selected);

    Widget& window = shownWindow();
    window.applyStyles();
    for (const QString& name : clicks) {
        QTest::mouseClick(window.findChild<QPushButton*>(name), Qt::LeftButton);
    }
    // Grabbed once after the last click, so the pixels belong to the final state. In the checks
    // below, x = 5 lies in the row's left margin of 10, and y = 14 is half its height of 28.
    const QImage image = window.grab().toImage();

    const char* const rows[] = {"widget_8J", "widget_12K", "widget_16K"};
    const char* const indicators[] = {"label_8J", "label_12K", "label_16K"};
    const char* const buttons[] = {"btn_8J", "btn_12K", "btn_16K"};
    // Goes through the unselected rows too, since a click has to restore the colours of the row
    // selected before it.
    for (int i = 0; i < 3; ++i) {
        const bool on = i == selected;
        auto* row = child<QWidget>(rows[i]);
        auto* indicator = child<QLabel>(indicators[i]);
        auto* button = child<QPushButton>(buttons[i]);
        const QString rowName = QString::fromLatin1(rows[i]);

        QCOMPARE(button->isChecked(), on);
        QCOMPARE(
            button->styleSheet(),
            on ? "font-family: Misans-Mdeium;color: white;text-align: left;border-radius: 0px;"
               : "font-family: Misans-Mdeium;color: black;text-align: left;border-radius: 0px;");
        // The border rule names the row, because a plain QWidget rule also reaches the widgets
        // inside and would draw a line on them as well. The hover rule belongs to unselected rows
        // only, so a selected row stays black under the mouse.
        QCOMPARE(row->styleSheet(),
                 on ? "QWidget{background-color: black;}QWidget#" + rowName +
                          "{border-top: 1px solid #BBBBBB;}"
                    : "QWidget{background-color: white;}QWidget:hover{background-color: "
                      "#AAAAAA;}QWidget#" +
                          rowName + "{border-top: 1px solid #BBBBBB;}");
        QCOMPARE(indicator->styleSheet(),
                 on ? "background-color: #3CCAF9;" : "background-color: #E0E0E0;");

        // What the user sees: the row's margin left of the indicator, the indicator's middle,
        // the row's top border.
        QCOMPARE(pixelAt(image, &window, row, QPoint(5, 14)),
                 on ? QColor(Qt::black) : QColor(Qt::white));
        // The indicator has a maximum size but no fixed one, so its middle is computed from the
        // size the layout gave it.
        const QPoint indicatorMiddle(indicator->width() / 2, indicator->height() / 2);
        QCOMPARE(pixelAt(image, &window, indicator, indicatorMiddle),
                 on ? QColor("#3CCAF9") : QColor("#E0E0E0"));
        QCOMPARE(pixelAt(image, &window, row, QPoint(100, 0)), QColor("#BBBBBB"));
    }
}

void WidgetTest::next_data() {
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<bool>("dataDirExists");
    QTest::addColumn<QByteArray>("before");  // device-type file before NEXT>
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("ended");  // window closed and tuning program started
    QTest::addColumn<QStringList>("debug");

    QTest::newRow("LV-12K") << QStringList{"btn_12K"} << true << kNoFile << QByteArray("LV-12K")
                            << false << true << QStringList();
    // The old text has six bytes and the new one five. Writing without truncating the file would
    // leave "LV-8JK", which the tuning program would then read.
    QTest::newRow("LV-8J replaces a longer earlier choice")
        << QStringList{"btn_8J"} << true << QByteArray("LV-16K") << QByteArray("LV-8J") << false
        << true << QStringList();
    QTest::newRow("LV-16K") << QStringList{"btn_16K"} << true << QByteArray("LV-8J")
                            << QByteArray("LV-16K") << false << true << QStringList();
    QTest::newRow("last click counts") << QStringList{"btn_16K", "btn_8J"} << true << kNoFile
                                       << QByteArray("LV-8J") << false << true << QStringList();
    // The warning comes before any write, so the earlier choice stays in the file, the window
    // stays open and nothing is started.
    QTest::newRow("no selection keeps the earlier choice")
        << QStringList() << true << QByteArray("LV-16K") << QByteArray("LV-16K") << true << false
        << QStringList();
    QTest::newRow("no selection creates no file")
        << QStringList() << true << kNoFile << kNoFile << true << false << QStringList();
    // A model is chosen but the file cannot be opened. The user gets no message box, only a debug
    // line is written, and the window stays open without starting the program.
    QTest::newRow("data folder missing") << QStringList{"btn_12K"} << false << kNoFile << kNoFile
                                         << false << false << QStringList{"File open failed"};
}

void WidgetTest::next() {
    QFETCH(QStringList, clicks);
    QFETCH(bool, dataDirExists);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, warned);
    QFETCH(bool, ended);
    QFETCH(QStringList, debug);

    if (!dataDirExists) {
        // init() has already created the folder, so this row has to take it away again.
        QVERIFY(QDir(sandbox_->DataDir()).removeRecursively());
    }
    if (!before.isNull()) {
        QVERIFY(Sandbox::WriteFile(sandbox_->DeviceTypeFile(), before));
    }
    Widget& window = shownWindow();
    for (const QString& name : clicks) {
        QTest::mouseClick(window.findChild<QPushButton*>(name), Qt::LeftButton);
    }

    // Both must exist before the click: the warning's event loop blocks mouseClick() until the
    // probe presses its button, and the debug lines are written during the click. The capture must
    // not start before the window is built, because the constructor writes its version message,
    // which would end up in the compared list.
    MessageBoxProbe probe;
    MessageCapture capture;
    QTest::mouseClick(child<QPushButton>("btnNext"), Qt::LeftButton);

    // An empty array equals a null one: existence is checked apart.
    QCOMPARE(QFile::exists(sandbox_->DeviceTypeFile()), !after.isNull());
    // ReadFile() returns an empty array for a missing file, which equals the null kNoFile, so rows
    // without a file pass here too.
    QCOMPARE(Sandbox::ReadFile(sandbox_->DeviceTypeFile()), after);
    QCOMPARE(probe.Box().shown, warned);
    if (warned) {
        QCOMPARE(probe.Box().title, QString("warning"));
        QCOMPARE(probe.Box().text, QString("please select a device tool"));
        QCOMPARE(probe.Box().icon, QMessageBox::Warning);
        QCOMPARE(probe.Box().buttons, QStringList{"OK"});
        QVERIFY(!probe.Box().hadParent);
    }
    QCOMPARE(window.isVisible(), !ended);
    // Comparing the whole list also catches a second start, not just a wrong path.
    QCOMPARE(starter_.started,
             ended ? QStringList{sandbox_->program + "/TAVIRO_DSP_TOOLS.exe"} : QStringList());
    QCOMPARE(capture.Messages(), debug);
}

void WidgetTest::version_data() {
    QTest::addColumn<QByteArray>("content");  // null: no file; "<dir>": a folder of that name
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("debug");

    QTest::newRow("missing") << kNoFile << "V0.0.0"
                             << QStringList{QString::fromUtf8("版本信息文件不存在")};
    // A folder named qel.info exists but cannot be opened as a file. The label keeps its default
    // as it does for a missing file, and only the debug line differs.
    QTest::newRow("unreadable") << QByteArray("<dir>") << "V0.0.0"
                                << QStringList{QString::fromUtf8("info文件打开失败")};
    QTest::newRow("plain") << QByteArray("1.0.3") << "V1.0.3" << QStringList{"version = V1.0.3"};
    // The content is not trimmed, so a line break at the end of the file reaches both the label
    // and the debug line.
    QTest::newRow("line break kept") << QByteArray("1.0.3\n") << "V1.0.3\n"
                                     << QStringList{"version = V1.0.3\n"};
    // An empty file still counts as read: the label becomes a bare "V" and does not fall back to
    // "V0.0.0".
    QTest::newRow("empty") << QByteArray("") << "V" << QStringList{"version = V"};
    // The six escaped bytes must arrive as two characters. Decoding them one byte at a time would
    // give six.
    QTest::newRow("UTF-8") << QByteArray("2.0.1-\xE6\xB5\x8B\xE8\xAF\x95")
                           << QString::fromUtf8("V2.0.1-测试")
                           << QStringList{QString::fromUtf8("version = V2.0.1-测试")};
}

void WidgetTest::version() {
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    QFETCH(QStringList, debug);

    const QString path = sandbox_->program + "/qel.info";
    if (content == "<dir>") {
        QVERIFY(QDir().mkpath(path));
    } else if (!content.isNull()) {
        QVERIFY(Sandbox::WriteFile(path, content));
    }
    // Starts before the window is built, because the constructor is what reads qel.info and writes
    // the message. The window is never shown, as the label's text is already set by then.
    MessageCapture capture;
    Widget window(starter_, sandbox_->program);
    QCOMPARE(window.findChild<QLabel*>("labelVersion")->text(), shown);
    QCOMPARE(capture.Messages(), debug);
}

// A model is selected first, so the test shows that closing neither stores the choice nor starts
// the program, even when NEXT> would do both.
void WidgetTest::closeButtonEndsWithoutStarting() {
    Widget& window = shownWindow();
    QTest::mouseClick(child<QPushButton>("btn_12K"), Qt::LeftButton);
    QTest::mouseClick(child<QToolButton>("toolButton"), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    QVERIFY(starter_.started.isEmpty());
    QVERIFY(!QFile::exists(sandbox_->DeviceTypeFile()));
}

void WidgetTest::closeIconFollowsMouse_data() {
    QTest::addColumn<QList<int>>("events");
    QTest::addColumn<QString>("icon");

    QTest::newRow("enter") << QList<int>{QEvent::Enter} << "://img/close-red.png";
    QTest::newRow("enter, leave") << QList<int>{QEvent::Enter, QEvent::Leave}
                                  << "://img/close_white.png";
    // Leave without an earlier enter must not upset the following enter: the icon depends on the
    // last event alone.
    QTest::newRow("leave, enter") << QList<int>{QEvent::Leave, QEvent::Enter}
                                  << "://img/close-red.png";
}

void WidgetTest::closeIconFollowsMouse() {
    QFETCH(QList<int>, events);
    QFETCH(QString, icon);

    shownWindow();
    auto* close = child<QToolButton>("toolButton");
    for (int type : events) {
        // Sent straight to the button instead of moving the pointer, so the result depends on the
        // listed events. The button's filter is expected to consume them, which sendEvent()
        // reports by returning true.
        QEvent event(static_cast<QEvent::Type>(type));
        QVERIFY2(QApplication::sendEvent(close, &event), "event not consumed");
    }
    QCOMPARE(iconImage(close->icon()), resourceImage(icon));
    // The two icons differ, so the comparison above tells them apart.
    QVERIFY(resourceImage("://img/close-red.png") != resourceImage("://img/close_white.png"));
}

void WidgetTest::paintsBackground() {
    Widget& window = shownWindow();
    const QImage background = QImage("://img/back.png");
    // The picture has exactly the window's size, so each window pixel can be compared with the
    // picture's pixel at the same place, without scaling.
    QCOMPARE(background.size(), QSize(800, 600));
    const QImage image = window.grab().toImage();
    // Places that no child covers.
    for (const QPoint p : {QPoint(0, 0), QPoint(120, 90), QPoint(400, 300), QPoint(700, 100),
                           QPoint(60, 560), QPoint(799, 599)}) {
        QCOMPARE(QColor(image.pixel(p)), QColor(background.pixel(p)));
    }
}

// The sheets are compared as exact text, so even a changed space fails. They name another font
// family than the one set at construction, which is why layout() checks the fonts without calling
// applyStyles().
void WidgetTest::finalStyles() {
    Widget& window = shownWindow();
    window.applyStyles();
    QCOMPARE(child<QLabel>("label")->styleSheet(),
             QString("font-family: Microsoft-YaHei;font-weight: bold;color: #1D1D1B;"));
    auto* next = child<QPushButton>("btnNext");
    QCOMPARE(
        next->styleSheet(),
        QString("QPushButton{font-family: Microsoft-YaHei;font-weight: bold;background-color: "
                "#000000;border-radius: 8px;color: #FFFFFF;}QPushButton:hover{background-color: "
                "#888888;color: #000000;}"));
    const QImage image = window.grab().toImage();
    // Black button: the middle of its top edge, inside the rounded corners, clear of the text.
    QCOMPARE(pixelAt(image, &window, next, QPoint(31, 2)), QColor(Qt::black));
}

// Runs the tests under a QApplication, without which no widget can be created.
QTEST_MAIN(WidgetTest)
#include "WidgetTest.moc"
