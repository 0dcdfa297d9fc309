#pragma once

#include "MessageLog.h"
#include "TServerSocket.h"

#include <QMainWindow>

class QPlainTextEdit;
class QTimer;

// The main window. It owns the server component and the message log; Memo1
// shows the log. Destroying the window releases the network (FormDestroy).
class TForm1 final : public QMainWindow {
    Q_OBJECT
public:
    // Opens the endpoint once the window is built; raises ESocketError when
    // it cannot be opened, and then the half-built window runs no FormDestroy.
    TForm1(quint16 port, const QString &address, QWidget *parent = nullptr);
    ~TForm1() override;

    QPlainTextEdit *Memo1;
    TServerSocket *ServerSocket1;

    void ServerSocket1ClientRead(QObject *Sender, TServerClientWinSocket &Socket);
    void FormDestroy(QObject *Sender);

    MessageLog &log() { return log_; }

private:
    void showLog();

    MessageLog log_;
    QTimer *repaint_;
};
