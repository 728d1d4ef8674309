#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include "launcher/ProgramStarter.h"

namespace launcher::test {

/// Records the paths it is asked to start instead of starting anything.
class RecordingStarter final : public ProgramStarter {
public:
    void Start(const QString& path) override { started.append(path); }
    QStringList started;
};

/// Collects the debug output while alive; warnings and worse go on to the test log.
class MessageCapture {
public:
    MessageCapture() {
        store().clear();
        previous() = qInstallMessageHandler(&handle);
    }
    ~MessageCapture() { qInstallMessageHandler(previous()); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    QStringList Messages() const { return store(); }

private:
    static QStringList& store() {
        static QStringList messages;
        return messages;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtDebugMsg) {
            store().append(message);
        } else if (previous() != nullptr) {
            previous()(type, context, message);
        }
    }
};

/// A fresh home folder and program folder; HOME points at the home folder while alive, so that
/// nothing reaches the real home folder.
class Sandbox {
public:
    Sandbox() : oldHome_(qgetenv("HOME")) {
        home = dir_.path() + "/home";
        program = dir_.path() + "/program";
        QDir().mkpath(home);
        QDir().mkpath(program);
        qputenv("HOME", QFile::encodeName(home));
    }
    ~Sandbox() { qputenv("HOME", oldHome_); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool IsValid() const { return dir_.isValid() && QDir(home).exists() && QDir(program).exists(); }
    QString DataDir() const { return home + "/Documents/.qel"; }
    QString DeviceTypeFile() const { return DataDir() + "/deviceType.txt"; }

    static bool WriteFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(bytes) == bytes.size();
    }
    /// The file's bytes; empty when it cannot be read. Check existence apart: an empty array
    /// equals a null one.
    static QByteArray ReadFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString home;
    QString program;

private:
    QTemporaryDir dir_;
    QByteArray oldHome_;
};

/// What a modal message box showed.
struct ShownBox {
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool hadParent = false;
};

/// Watches for the next modal message box, records what it shows and presses its first button.
/// The watch runs from the event loop of the box itself; it ends with the probe.
class MessageBoxProbe {
public:
    MessageBoxProbe() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    const ShownBox& Box() const { return box_; }

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        timer_.stop();
        box_.shown = true;
        box_.title = box->windowTitle();
        box_.text = box->text();
        box_.icon = box->icon();
        box_.hadParent = box->parentWidget() != nullptr;
        for (QAbstractButton* b : box->buttons()) {
            box_.buttons.append(b->text());
        }
        if (!box->buttons().isEmpty()) {
            box->buttons().first()->click();
        } else {
            box->reject();
        }
    }

    QTimer timer_;
    ShownBox box_;
};

}  // namespace launcher::test
