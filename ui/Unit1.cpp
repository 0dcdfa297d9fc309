#include "Unit1.h"

#include "LogView.h"
#include "MenuShortcuts.h"
#include "MessageDialog.h"
#include "OuterGeometry.h"
#include "Relay.h"
#include "TMemo.h"
#include "TMenuItem.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

// The stored layout's font. Where the machine lacks the family, the
// closest sans-serif stands in at the same pixel height.
QFont storedFont(int pixelHeight)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelHeight);
    return font;
}

} // namespace

TForm1::TForm1(const ServerSettings &settings, QWidget *parent)
    : QMainWindow(parent),
      Memo1(new TMemo),
      Panel1(new QFrame),
      Label1(new QLabel(QStringLiteral("Moje IP:"), Panel1)),
      Edit1(new QLineEdit(Panel1)),
      ServerSocket1(new TServerSocket(this)),
      MainMenu1(menuBar())
{
    buildLayout();
    buildMenu();
    logView_ = std::make_unique<LogView>(log_, Memo1, kMaxLogLines + 1);

    ServerSocket1->configure(settings);
    ServerSocket1->onException = [this](const std::exception &error) { handleException(error); };
    openRelayHub(*ServerSocket1, log_, [this](QObject *sender, TServerClientWinSocket &socket) {
        ServerSocket1ClientRead(sender, socket);
    });
}

TForm1::~TForm1()
{
    FormDestroy(this);
}

void TForm1::buildLayout()
{
    setWindowTitle(QStringLiteral("trelvana"));
    setFont(storedFont(11));
    // The menu bar keeps the platform's menu font, as menus do: a font with
    // every property set does not take the window's.
    QFont menuFont = QApplication::font(MainMenu1);
    menuFont.setResolveMask(QFont::AllPropertiesResolved);
    MainMenu1->setFont(menuFont);

    // The platform's edit control neither kerns nor makes ligatures; without
    // them a row is as wide as its characters' advances, which the log's
    // line counter adds up without laying the row out.
    QFont memoFont = font();
    memoFont.setKerning(false);
    memoFont.setStyleStrategy(QFont::PreferNoShaping);
    Memo1->setFont(memoFont);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A memo leaves Tab to the dialog keys unless told to want it.
    Memo1->setTabChangesFocus(true);

    Panel1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Panel1->setFixedHeight(41);
    Label1->setGeometry(8, 8, 60, 20);
    Label1->setFont(storedFont(16));
    Edit1->setGeometry(72, 8, 289, 21);
    Panel1->setEnabled(false);
    Panel1->setVisible(false);

    auto *client = new QWidget;
    auto *layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Memo1);
    layout->addWidget(Panel1);
    setCentralWidget(client);
    Memo1->setFocus();

    new OuterGeometry(this, [](const QMargins &) { return QRect(192, 107, 392, 269); });
    // Lays the children out now, so that the log view's width is known
    // before the window is first shown.
    this->layout()->activate();
    layout->activate();
}

void TForm1::buildMenu()
{
    Menu1 = new TMenuItem(QStringLiteral("Menu"), this);
    podajIP1 = new TMenuItem(QStringLiteral("podaj IP"), this);
    sluchaj1 = new TMenuItem(QStringLiteral("sluchaj"), this);
    info1 = new TMenuItem(QStringLiteral("info"), this);

    podajIP1->SetEnabled(false);
    podajIP1->SetVisible(false);
    podajIP1->SetShortCut(QKeySequence(Qt::CTRL | Qt::Key_I)); // the stored layout's ShortCut value 16457
    podajIP1->OnClick = command(&TForm1::podajIP1Click);
    sluchaj1->SetVisible(false);
    sluchaj1->SetShortCut(QKeySequence(Qt::CTRL | Qt::Key_S)); // the stored layout's ShortCut value 16467
    sluchaj1->OnClick = command(&TForm1::sluchaj1Click);
    info1->SetShortCut(QKeySequence(Qt::CTRL | Qt::Key_I)); // the stored layout's ShortCut value 16457
    info1->OnClick = command(&TForm1::info1Click);

    Menu1->Add(podajIP1);
    Menu1->Add(sluchaj1);
    Menu1->Add(info1);
    MainMenu1->addAction(Menu1->action());
    shortcuts_ = new MenuShortcuts(this, {Menu1}, this);
}

// Commands run inside the guard the application puts around every command.
std::function<void(QObject *)> TForm1::command(void (TForm1::*handler)(QObject *))
{
    return [this, handler](QObject *sender) {
        try {
            (this->*handler)(sender);
        } catch (const std::exception &error) {
            handleException(error);
        }
    };
}

void TForm1::handleException(const std::exception &error)
{
    if (onException)
        onException(error);
    else
        qWarning("%s", error.what());
}

void TForm1::ServerSocket1ClientRead(QObject *, TServerClientWinSocket &Socket)
{
    relayClientRead(*ServerSocket1, log_, Socket);
}

void TForm1::info1Click(QObject *)
{
    MessageDialog::ShowMessage(QString::number(ServerSocket1->Socket().ActiveConnections()));
}

void TForm1::podajIP1Click(QObject *)
{
    Edit1->setText(ServerSocket1->Socket().LocalAddress());
}

void TForm1::sluchaj1Click(QObject *)
{
    ServerSocket1->SetActive(true);
}

void TForm1::FormDestroy(QObject *)
{
    ServerSocket1->Socket().Close();
}
