#include "Unit1.h"

#include "Relay.h"

#include <QPlainTextEdit>
#include <QTimer>

namespace {
// The view follows the log at most this often, so a flood of chunks costs
// one redraw per interval, not one per chunk.
constexpr int kViewRefreshMs = 16;
} // namespace

TForm1::TForm1(quint16 port, const QString &address, QWidget *parent)
    : QMainWindow(parent),
      Memo1(new QPlainTextEdit(this)),
      ServerSocket1(new TServerSocket(this)),
      repaint_(new QTimer(this))
{
    setWindowTitle(QStringLiteral("trelvana"));
    setGeometry(192, 107, 392, 269);
    Memo1->setReadOnly(true);
    setCentralWidget(Memo1);

    repaint_->setSingleShot(true);
    repaint_->setInterval(kViewRefreshMs);
    connect(repaint_, &QTimer::timeout, this, &TForm1::showLog);
    log_.setChangeListener([this](const MessageLog::Change &) {
        if (!repaint_->isActive())
            repaint_->start();
    });

    ServerSocket1->Port = port;
    ServerSocket1->Address = address;
    ServerSocket1->OnClientRead = [this](QObject *sender, TServerClientWinSocket &socket) {
        ServerSocket1ClientRead(sender, socket);
    };
    ServerSocket1->SetActive(true);
    ServerSocket1->Loaded();
}

TForm1::~TForm1()
{
    FormDestroy(this);
}

void TForm1::ServerSocket1ClientRead(QObject *, TServerClientWinSocket &Socket)
{
    relayChunk(Socket.ReceiveText(), log_, ServerSocket1->Socket());
}

void TForm1::FormDestroy(QObject *)
{
    ServerSocket1->Socket().Close();
}

void TForm1::showLog()
{
    Memo1->setPlainText(QString::fromUtf8(log_.Text()));
}
