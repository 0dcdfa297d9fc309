// The "info" dialog, the error box for a failing command, and the rules for
// their title and for the error message's full stop.

#include "ErrorBox.h"
#include "LoopbackClient.h"
#include "LoopbackSettings.h"
#include "MessageDialog.h"
#include "ModalProbe.h"
#include "HeldPort.h"
#include "TMenuItem.h"
#include "Unit1.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyle>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// A box is wide enough for its caption: the title whole, in the caption
// font and bold, beside the caption's buttons.
void checkCaptionFits(QMessageBox *box)
{
    // The title is measured in bold because bold glyphs are usually wider, so a box that fits only
    // the regular weight fails.
    QFont captionFont = QApplication::font("QMdiSubWindowTitleBar");
    captionFont.setBold(true);
    const QFontMetrics metrics(captionFont);
    // Room for four squares, each as high as the title bar or a line of the caption font,
    // whichever is greater: with 24 and 17 px that is 4 * 24 = 96 px beside the title.
    const int buttons = 4 * std::max(box->style()->pixelMetric(QStyle::PM_TitleBarHeight), metrics.height());
    // A failing QVERIFY2 or QCOMPARE returns from this helper alone; the caller's next statements
    // still run, though the test is already marked as failed.
    QVERIFY2(box->width() >= metrics.horizontalAdvance(box->windowTitle()) + buttons,
             qPrintable(QStringLiteral("%1 px wide").arg(box->width())));
    // manhattanLength() adds the distances on both axes, so the limit of 2 leaves one pixel of
    // rounding for each.
    const QPoint offset = box->frameGeometry().center() - box->screen()->availableGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2, "centred on the screen");
}

// What a box of the platform shows: one button, "OK", for Enter and Esc.
void checkOneOkButton(QMessageBox *box)
{
    const QList<QAbstractButton *> buttons = box->buttons();
    // The count comes first: on a failure the macro returns, so front() is not reached with an
    // empty list.
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons.front()->text(), QStringLiteral("OK"));
    QCOMPARE(box->escapeButton(), buttons.front());
    QCOMPARE(box->defaultButton(), buttons.front());
    QCOMPARE(box->windowTitle(), QCoreApplication::applicationName());
    QVERIFY(box->isModal());
}

} // namespace

// Each test, and each data row, runs between init() and cleanup() with a window of its own, so a
// changed port or an open connection does not reach the next one. Box tests set up a ModalProbe
// first and then trigger the command, because the command does not return until the box has
// closed; the checks run in the probe's callback.
class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void infoShowsTheConnectionCount_data();
    void infoShowsTheConnectionCount();
    void relayGoesOnWhileInfoIsOpen();
    void ctrlCCopiesTheDialog();
    void failingCommandShowsTheErrorBox();

private:
    quint16 port() const { return form_->ServerSocket1->Socket().LocalPort(); }
    // The server lives in this process and takes up connections as events are handled, so the
    // count has to be waited for and not read straight after a client connects.
    bool waitForConnections(int count)
    {
        return pumpUntil([&] { return form_->ServerSocket1->Socket().ActiveConnections() == count; });
    }

    std::unique_ptr<TForm1> form_;
};

void TestDialogs::init()
{
    form_ = std::make_unique<TForm1>(loopbackSettings());
    form_->show();
    // Waits for the active window, not merely a visible one, so that focus has settled before a
    // test sends keys.
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
}

void TestDialogs::cleanup()
{
    form_.reset();
}

void TestDialogs::infoShowsTheConnectionCount_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<Qt::Key>("answer");
    QTest::addColumn<QString>("title");
    // An empty title keeps the application's own name.
    QTest::newRow("none, answered with Enter") << 0 << Qt::Key_Return << QString();
    QTest::newRow("two, answered with Esc") << 2 << Qt::Key_Escape << QString();
    QTest::newRow("a title far wider than the text")
        << 1 << Qt::Key_Return << QStringLiteral("trelvana, the relay hub of the whole floor");
}

void TestDialogs::infoShowsTheConnectionCount()
{
    QFETCH(int, clients);
    QFETCH(Qt::Key, answer);
    QFETCH(QString, title);
    const QString application = QCoreApplication::applicationName();
    // Restores the name on an early return too, since a failing QCOMPARE leaves the function at
    // once; the name is global and would otherwise leak into later rows.
    const auto restore = qScopeGuard([&] { QCoreApplication::setApplicationName(application); });
    if (!title.isEmpty())
        QCoreApplication::setApplicationName(title);
    std::vector<std::unique_ptr<LoopbackClient>> connected;
    for (int i = 0; i < clients; ++i)
        connected.push_back(std::make_unique<LoopbackClient>(port()));
    // The box shows the number of connections, so all the clients must be counted before it opens.
    QVERIFY(waitForConnections(clients));

    bool answered = false;
    const ModalProbe probe([&](QMessageBox *box) {
        QCOMPARE(box->text(), QString::number(clients));
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        checkOneOkButton(box);
        QCOMPARE(box->windowModality(), Qt::ApplicationModal);
        checkCaptionFits(box);
        QTest::keyClick(box, answer);
        // Stays false if a check above fails, because the macro then leaves the lambda before this
        // line. The QVERIFY after the trigger thus also catches a callback that did not run to its
        // end.
        answered = !box->isVisible();
    });
    form_->info1->action()->trigger();
    QCOMPARE(probe.opened(), 1);
    QVERIFY(answered);
}

void TestDialogs::relayGoesOnWhileInfoIsOpen()
{
    LoopbackClient sender(port());
    QVERIFY(waitForConnections(1));
    // Everything in here happens while the box is open: a chunk goes through the hub and back to
    // its sender, and a second client is accepted.
    const ModalProbe probe([&](QMessageBox *) {
        QVERIFY(sender.send("while open"));
        // 10 is the length of "while open", which the hub sends back to the client it came from.
        QVERIFY(sender.waitForBytes(10));
        LoopbackClient late(port());
        QVERIFY(waitForConnections(2));
    });
    form_->info1->action()->trigger();
    QCOMPARE(probe.opened(), 1);
    QCOMPARE(sender.received(), QByteArray("while open"));
    QCOMPARE(form_->log().text(), QByteArray("while open\r\n"));
}

void TestDialogs::ctrlCCopiesTheDialog()
{
    QString copied;
    const ModalProbe probe([&](QMessageBox *box) {
        QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
        copied = QGuiApplication::clipboard()->text();
    });
    form_->info1->action()->trigger();
    const QString rule = QStringLiteral("---------------------------\n");
    // The title, the text and the button, each between rules. The text is "0" because no client is
    // connected.
    QCOMPARE(copied, rule + QCoreApplication::applicationName() + "\n" + rule + "0\n" + rule + "OK\n" + rule);
}

// sluchaj1Click on a port that another listener holds: the guard around the
// command shows the error, and the window goes on.
void TestDialogs::failingCommandShowsTheErrorBox()
{
    form_->onException = showErrorBox;
    const HeldPort holder(HeldPort::Mode::Listening);
    // Listening stops first; the new port is the one that the Ctrl+S below tries to bind.
    form_->ServerSocket1->SetActive(false);
    form_->ServerSocket1->Port = holder.port();

    const ModalProbe probe([&](QMessageBox *box) {
        // Ends with a quote, which sorts before '.': no full stop.
        QCOMPARE(box->text(), QStringLiteral("Windows socket error: Address already in use (98), on API 'bind'"));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        checkOneOkButton(box);
        checkCaptionFits(box);
        // Key_Enter is the keypad's key; the info box is tested with Key_Return, so both are
        // covered.
        QTest::keyClick(box, Qt::Key_Enter);
    });
    QTest::keyClick(form_->Memo1, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(probe.opened(), 1);
    QVERIFY(!form_->ServerSocket1->Active());

    // With port 0 the system picks a free one, so this second attempt cannot meet the holder's
    // port. The probe's count staying at 1 shows that no further box opened.
    form_->ServerSocket1->Port = 0;
    QTest::keyClick(form_->Memo1, Qt::Key_S, Qt::ControlModifier);
    QVERIFY(form_->ServerSocket1->Active());
    QCOMPARE(probe.opened(), 1);
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
