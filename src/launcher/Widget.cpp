/*
 * Shows a frameless window in which the user picks an amplifier model, stores the choice in a text
 * file and starts the tuning program. The constructor builds the widget tree from a table of
 * models, then collects the named row parts into parallel lists that share one index with the
 * button group. A click on a model restyles the rows through that index and remembers the button;
 * NEXT> turns the remembered button into the stored text. Texts are translated while the window is
 * built, so a translator must be installed before construction.
 */
#include "launcher/Widget.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "launcher/ProgramStarter.h"
#include "launcher/Startup.h"

// The pictures are compiled into this static library; registering them by hand keeps the linker
// from dropping them. Q_INIT_RESOURCE must be used outside any namespace.
static void initPorticoResources() { Q_INIT_RESOURCE(portico); }

namespace launcher {
namespace {

constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr int kPanelWidth = 266;
// The sum of the three stacked parts built in setupUi: header 24, list 84 and footer 34 make 142.
constexpr int kPanelHeight = 142;

const char* const kBackgroundImage = "://img/back.png";
const char* const kCloseIcon = ":/img/close_white.png";
const char* const kCloseIconHover = "://img/close-red.png";
const char* const kCloseIconNormal = "://img/close_white.png";

// The translation context of every text of the window.
QString translate(const char* text) { return QCoreApplication::translate("Widget", text); }

QFont namedFont(const char* family, int pointSize) {
    QFont font;
    font.setFamily(QString::fromUtf8(family));
    font.setPointSize(pointSize);
    return font;
}

void setFixed(QWidget* w, int width, int height) {
    w->setMinimumSize(QSize(width, height));
    w->setMaximumSize(QSize(width, height));
}

// The width stays free up to Qt's maximum, so the surrounding layout decides it.
void setFixedHeightOnly(QWidget* w, int height) {
    w->setMinimumSize(QSize(0, height));
    w->setMaximumSize(QSize(QWIDGETSIZE_MAX, height));
}

// Setting a style sheet replaces the former one completely, so both variants repeat the font,
// alignment and radius and differ only in the text colour.
QString buttonStyle(bool selected) {
    return selected
               ? "font-family: Misans-Mdeium;color: white;text-align: left;border-radius: 0px;"
               : "font-family: Misans-Mdeium;color: black;text-align: left;border-radius: 0px;";
}

// The plain QWidget rules also reach the button inside the row, which sets no background of its
// own. The border rule is tied to the row's object name, so the children get no line of their own.
// Only an unselected row has a hover rule; a selected one stays black under the pointer.
QString rowStyle(bool selected, const QString& rowName) {
    const QString border = "QWidget#" + rowName + "{border-top: 1px solid #BBBBBB;}";
    if (selected) {
        return "QWidget{background-color: black;}" + border;
    }
    return "QWidget{background-color: white;}" +
           QString("QWidget:hover{background-color: #AAAAAA;}") + border;
}

QString indicatorStyle(bool selected) {
    return selected ? "background-color: #3CCAF9;" : "background-color: #E0E0E0;";
}

// The first four fields become Qt object names, and the constructor finds the widgets again by
// three of them, so they must be unique within the window. The model is both the button's text and
// the text written to the file.
struct ModelRow {
    const char* rowName;
    const char* layoutName;
    const char* indicatorName;
    const char* buttonName;
    const char* model;
};

// Top to bottom; also the order of the button group and of the three lists.
constexpr ModelRow kModelRows[] = {
    {"widget_8J", "horizontalLayout_3", "label_8J", "btn_8J", "LV-8J"},
    {"widget_12K", "horizontalLayout_8", "label_12K", "btn_12K", "LV-12K"},
    {"widget_16K", "horizontalLayout_4", "label_16K", "btn_16K", "LV-16K"},
};

}  // namespace

Widget::Widget(ProgramStarter& starter, const QString& programDir, QWidget* parent)
    : QWidget(parent), starter_(starter), programDir_(programDir) {
    // Has to come before setupUi, which already loads the close icon from the resources.
    initPorticoResources();
    setupUi();

    label_->setText(translate("Please select your product mode"));

    btnGroup_ = new QButtonGroup(this);
    btnGroup_->setExclusive(true);
    // One pass fills the group and the three lists, so entry i of each belongs to the same row.
    // slgBtnGroupClicked relies on this; adding to one of them alone would style the wrong row.
    for (const ModelRow& row : kModelRows) {
        auto* rowWidget = findChild<QWidget*>(row.rowName);
        btnGroup_->addButton(findChild<QPushButton*>(row.buttonName));
        rowWidgets_.append(rowWidget);
        rowLabels_.append(findChild<QLabel*>(row.indicatorName));
        rowNames_.append(QString::fromUtf8(row.rowName));
    }

    // setupUi has already set the window size, so the panel lands at x = 800 - 266 - 42 = 492 and
    // y = 600 - 142 - 25 = 433. The close button, 25 wide, lands at x = 773 and keeps 2 pixels to
    // the right edge.
    widgetSelect_->move(width() - kPanelWidth - 42, height() - kPanelHeight - 25);
    toolButton_->move(width() - 27, 2);

    connect(btnNext_, &QPushButton::clicked, this, &Widget::sltBtnNextClicked);
    // buttonClicked has several overloads in some Qt releases; QOverload picks the one that passes
    // the button.
    connect(btnGroup_, QOverload<QAbstractButton*>::of(&QButtonGroup::buttonClicked), this,
            &Widget::slgBtnGroupClicked);
    connect(toolButton_, &QToolButton::clicked, this, &QWidget::close);
    toolButton_->installEventFilter(this);

    loadVersion();
}

Widget::~Widget() = default;

// Creates each widget with a parent, which then owns and deletes it. Only the widgets needed later
// are kept in members; the row parts are reached by object name.
void Widget::setupUi() {
    setObjectName("Widget");
    setFixed(this, kWindowWidth, kWindowHeight);
    resize(kWindowWidth, kWindowHeight);
    // Without a frame there is no system title bar, hence the window's own close button.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setWindowTitle(translate("Widget"));

    widgetSelect_ = new QWidget(this);
    widgetSelect_->setObjectName("widgetSelect");
    setFixed(widgetSelect_, kPanelWidth, kPanelHeight);
    widgetSelect_->setStyleSheet(
        "QWidget#widgetSelect{background-color: #FFFFFF;border-radius: 8px;}");
    auto* verticalLayout_3 = new QVBoxLayout(widgetSelect_);
    verticalLayout_3->setObjectName("verticalLayout_3");
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);

    // Header: the prompt text.
    auto* widget_3 = new QWidget(widgetSelect_);
    widget_3->setObjectName("widget_3");
    setFixed(widget_3, kPanelWidth, 24);
    widget_3->setStyleSheet("QWidget#widget_3{border-top-left-radius: 8px;}");
    auto* verticalLayout = new QVBoxLayout(widget_3);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setContentsMargins(10, 0, 0, 0);
    label_ = new QLabel(widget_3);
    label_->setObjectName("label");
    setFixedHeightOnly(label_, 24);
    label_->setFont(namedFont("Misans-Regular", 10));
    verticalLayout->addWidget(label_);
    verticalLayout_3->addWidget(widget_3);

    // List: one row per model, an indicator then the model button.
    auto* widget = new QWidget(widgetSelect_);
    widget->setObjectName("widget");
    // Three rows of 28 make 84. Another model in the table needs a larger value here and in
    // kPanelHeight.
    setFixed(widget, kPanelWidth, 84);
    auto* verticalLayout_2 = new QVBoxLayout(widget);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    for (const ModelRow& row : kModelRows) {
        auto* rowWidget = new QWidget(widget);
        rowWidget->setObjectName(row.rowName);
        setFixed(rowWidget, kPanelWidth, 28);
        // Applies until the first click on a model; from then on rowStyle replaces it for all
        // rows.
        rowWidget->setStyleSheet("QWidget:hover{background-color: #AAAAAA;}QWidget#" +
                                 QString::fromUtf8(row.rowName) +
                                 "{border-top: 1px solid #BBBBBB;}");
        auto* rowLayout = new QHBoxLayout(rowWidget);
        rowLayout->setObjectName(row.layoutName);
        rowLayout->setSpacing(10);
        rowLayout->setContentsMargins(10, 0, 0, 0);

        auto* indicator = new QLabel(rowWidget);
        indicator->setObjectName(row.indicatorName);
        indicator->setMaximumSize(QSize(10, 22));
        indicator->setStyleSheet(indicatorStyle(false));
        rowLayout->addWidget(indicator);

        auto* button = new QPushButton(rowWidget);
        button->setObjectName(row.buttonName);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setSizePolicy(policy);
        setFixedHeightOnly(button, 26);
        // The style sheet below names only a family, so the point size comes from this font.
        button->setFont(namedFont("Misans-Mdeium", 12));
        button->setStyleSheet(buttonStyle(false));
        button->setText(QString::fromUtf8(row.model));
        // The exclusive group can keep one button checked only if the buttons are checkable.
        button->setCheckable(true);
        button->setChecked(false);
        button->setFlat(true);
        rowLayout->addWidget(button);

        verticalLayout_2->addWidget(rowWidget);
    }
    verticalLayout_3->addWidget(widget);

    // Footer: the version text and NEXT>.
    auto* widgetLoad = new QWidget(widgetSelect_);
    widgetLoad->setObjectName("widgetLoad");
    setFixedHeightOnly(widgetLoad, 34);
    widgetLoad->setStyleSheet("QWidget#widgetLoad{border-top: 1px solid #BBBBBB;}");
    auto* horizontalLayout = new QHBoxLayout(widgetLoad);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(10, 3, 6, 3);
    labelVersion_ = new QLabel(widgetLoad);
    labelVersion_->setObjectName("labelVersion");
    setFixedHeightOnly(labelVersion_, 28);
    labelVersion_->setFont(namedFont("Misans", 7));
    labelVersion_->setStyleSheet("color: #888888;");
    labelVersion_->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignBottom);
    // Stays visible if loadVersion cannot read the version file.
    labelVersion_->setText("V0.0.0");
    horizontalLayout->addWidget(labelVersion_);
    btnNext_ = new QPushButton(widgetLoad);
    btnNext_->setObjectName("btnNext");
    setFixed(btnNext_, 62, 28);
    btnNext_->setFont(namedFont("Misans-Mdeium", 10));
    btnNext_->setText(translate("NEXT>"));
    horizontalLayout->addWidget(btnNext_);
    verticalLayout_3->addWidget(widgetLoad);

    // The close button sits on the background, outside the panel.
    toolButton_ = new QToolButton(this);
    toolButton_->setObjectName("toolButton");
    setFixed(toolButton_, 25, 25);
    toolButton_->setIcon(QIcon(kCloseIcon));
    toolButton_->setIconSize(QSize(12, 12));
    toolButton_->setAutoRaise(false);
}

// Needs the label and button made by setupUi. The family named here is one that
// InstallFontSubstitutes gives fallbacks for.
void Widget::applyStyles() {
    label_->setStyleSheet("font-family: Microsoft-YaHei;font-weight: bold;color: #1D1D1B;");
    btnNext_->setStyleSheet(
        "QPushButton{font-family: Microsoft-YaHei;font-weight: bold;background-color: #000000;"
        "border-radius: 8px;color: #FFFFFF;}"
        "QPushButton:hover{background-color: #888888;color: #000000;}");
}

// Puts a "V" before the file's content, so "1.2.0" is shown as "V1.2.0". A missing or unreadable
// file is only logged and leaves the label as it was. It must run after setupUi, which creates the
// label.
void Widget::loadVersion() {
    QFile file(programDir_ + "/qel.info");
    if (!file.exists()) {
        qDebug().noquote() << QString::fromUtf8("版本信息文件不存在");
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug().noquote() << QString::fromUtf8("info文件打开失败");
        return;
    }
    // Shown as read: a trailing line break stays part of the text.
    const QString version = "V" + QString::fromUtf8(file.readAll());
    file.close();
    qDebug().noquote() << "version = " + version;
    labelVersion_->setText(version);
}

void Widget::slgBtnGroupClicked(QAbstractButton* btn) {
    // sltBtnNextClicked reads this pointer and takes null to mean that no model has been clicked
    // yet.
    selectedBtn_ = btn;
    const QList<QAbstractButton*> buttons = btnGroup_->buttons();
    // Every row is restyled, which also resets the one selected before. A click on LV-12K matches
    // at i = 1: that row turns black with white text and a blue indicator, while rows 0 and 2 get
    // the unselected look.
    for (int i = 0; i < buttons.size(); ++i) {
        const bool selected = buttons[i] == btn;
        buttons[i]->setStyleSheet(buttonStyle(selected));
        rowWidgets_[i]->setStyleSheet(rowStyle(selected, rowNames_[i]));
        rowLabels_[i]->setStyleSheet(indicatorStyle(selected));
    }
}

void Widget::sltBtnNextClicked() {
    // Without a model there is nothing to store: the choice of an earlier run stays in the file.
    if (selectedBtn_ == nullptr) {
        // The button is added by hand so that its text goes through the window's own translation
        // context. exec() blocks until the box is dismissed; the window then stays open for a
        // choice.
        QMessageBox box(QMessageBox::Warning, translate("warning"),
                        translate("please select a device tool"), QMessageBox::NoButton, nullptr);
        box.addButton(translate("OK"), QMessageBox::AcceptRole);
        box.exec();
        return;
    }

    QFile file(DeviceTypeFilePath());
    // Truncating drops the earlier choice. If opening fails, the method returns before close(), so
    // the window stays open and no program is started.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        qDebug().noquote() << "File open failed";
        return;
    }
    QString model;
    const QString text = selectedBtn_->text();
    // The button texts were set from this same table, so the comparison leads back to the clicked
    // row. The file then holds just the model, such as LV-12K, without a line break.
    for (const ModelRow& row : kModelRows) {
        if (text == QLatin1String(row.model)) {
            model = QString::fromLatin1(row.model);
            break;
        }
    }
    file.write(model.toLocal8Bit());
    file.close();

    // The choice is written and the file closed by now, so it is in place before the other program
    // runs. close() returns here, and the start still happens within this slot.
    close();
    starter_.Start(programDir_ + "/TAVIRO_DSP_TOOLS.exe");
}

// Swaps the close icon while the pointer is over the button; it sees those events because the
// constructor installed the window as the button's filter. Returning true ends the event here, so
// the button does not handle it itself. Everything else goes on to the base class.
bool Widget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == toolButton_) {
        if (event->type() == QEvent::Enter) {
            toolButton_->setIcon(QIcon(kCloseIconHover));
            return true;
        }
        if (event->type() == QEvent::Leave) {
            toolButton_->setIcon(QIcon(kCloseIconNormal));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Stretches the picture over the whole window. The panel and the close button are child widgets,
// so Qt paints them afterwards, on top of it.
void Widget::paintEvent(QPaintEvent* event) {
    Q_UNUSED(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawPixmap(QRect(0, 0, width(), height()), QPixmap(kBackgroundImage));
}

}  // namespace launcher
