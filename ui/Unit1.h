#pragma once

#include "MessageLog.h"
#include "RelayHub.h"
#include "ServerSettings.h"
#include "TMemo.h"
#include "TServerSocket.h"

#include <QMainWindow>

#include <exception>
#include <functional>
#include <memory>

class LogView;
class MenuShortcuts;
class QFrame;
class QLabel;
class QLineEdit;
class QMenuBar;
class TMenuItem;

// The main window with the components of its stored layout. It owns the
// server component and the message log; Memo1 is the log's view, which the
// operator may edit. Destroying the window releases the network
// (FormDestroy).
class TForm1 final : public QMainWindow {
    Q_OBJECT
public:
    // Opens the endpoint the settings name once the window is built; raises
    // ESocketError when it cannot be opened, and then the half-built window
    // runs no FormDestroy.
    explicit TForm1(const ServerSettings &settings, QWidget *parent = nullptr);
    ~TForm1() override;

    TMemo *Memo1;
    QFrame *Panel1;
    QLabel *Label1;
    QLineEdit *Edit1;
    TServerSocket *ServerSocket1;
    QMenuBar *MainMenu1;
    TMenuItem *Menu1;
    TMenuItem *podajIP1;
    TMenuItem *sluchaj1;
    TMenuItem *info1;

    // The application's error box, for an exception that escapes a handler
    // or a menu command; the program goes on.
    std::function<void(const std::exception &)> onException;

    void ServerSocket1ClientRead(QObject *Sender, TServerClientWinSocket &Socket);
    void info1Click(QObject *Sender);
    void podajIP1Click(QObject *Sender);
    void sluchaj1Click(QObject *Sender);
    void FormDestroy(QObject *Sender);

    MessageLog &log() { return log_; }
    LogView &logView() { return *logView_; }
    const MenuShortcuts &shortcuts() const { return *shortcuts_; }

private:
    void buildLayout();
    void buildMenu();
    std::function<void(QObject *)> command(void (TForm1::*handler)(QObject *));
    void handleException(const std::exception &error);

    MessageLog log_;
    std::unique_ptr<LogView> logView_;
    MenuShortcuts *shortcuts_ = nullptr;
};
