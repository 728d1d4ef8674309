#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPushButton;
class QToolButton;

namespace launcher {

class ProgramStarter;

/// The frameless 800 x 600 model-selection window. The user picks LV-8J, LV-12K or LV-16K;
/// NEXT> stores the choice in the device-type file, closes the window and starts the tuning
/// program from programDir through starter. Lives on the GUI thread only.
class Widget : public QWidget {
    Q_OBJECT

public:
    /// programDir is the launcher's own folder: it holds "qel.info" (read here) and the tuning
    /// program. starter must outlive the window.
    Widget(ProgramStarter& starter, const QString& programDir, QWidget* parent = nullptr);
    ~Widget() override;

    /// The final styles of the header text and the NEXT> button, applied once after construction.
    void applyStyles();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void slgBtnGroupClicked(QAbstractButton* btn);
    void sltBtnNextClicked();

private:
    void setupUi();
    void loadVersion();

    ProgramStarter& starter_;
    const QString programDir_;

    QWidget* widgetSelect_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* labelVersion_ = nullptr;
    QPushButton* btnNext_ = nullptr;
    QToolButton* toolButton_ = nullptr;

    QAbstractButton* selectedBtn_ = nullptr;  // none until a model button is clicked
    QButtonGroup* btnGroup_ = nullptr;
    // In the order LV-8J, LV-12K, LV-16K, matching the buttons of btnGroup_.
    QList<QWidget*> rowWidgets_;
    QList<QLabel*> rowLabels_;
    QStringList rowNames_;
};

}  // namespace launcher
