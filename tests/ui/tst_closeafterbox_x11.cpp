// The window in a real X session, in this process: right after the info box
// or an error box has closed, a close request such as a window manager sends
// (ICCCM's WM_DELETE_WINDOW) closes the window at once, with a window manager
// (openbox) and without. The box is closed with a real Escape key (xdotool),
// the close request comes from the X server like any other event.

#include "ErrorBox.h"
#include "LoopbackSettings.h"
#include "ModalProbe.h"
#include "PortHolder.h"
#include "TMenuItem.h"
#include "Unit1.h"
#include "XServer.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kToolMs = 10000;
constexpr int kCloseWithinMs = 2000;

QByteArray tool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(kToolMs))
        process.kill();
    return process.readAllStandardOutput();
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// Sent to the window as a window manager sends it, to the X server and back.
bool askToClose(QWidget &window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window.winId());
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
    return true;
}

} // namespace

class TestCloseAfterBox : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void closeRightAfterTheBox_data();
    void closeRightAfterTheBox();

private:
    QProcess windowManager_;
};

// The window manager is started before any window of the test's is shown: a
// window mapped while it is still starting has been seen never to be exposed.
void TestCloseAfterBox::initTestCase()
{
    windowManager_.start(QStringLiteral("openbox"), {});
    QVERIFY2(windowManager_.waitForStarted(kToolMs), "openbox is missing (scripts/ensure-deps.sh test)");
    QTRY_VERIFY_WITH_TIMEOUT(tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"), kToolMs);
}

void TestCloseAfterBox::cleanupTestCase()
{
    windowManager_.terminate();
    windowManager_.waitForFinished(kToolMs);
}

void TestCloseAfterBox::closeRightAfterTheBox_data()
{
    QTest::addColumn<bool>("errorBox");
    QTest::addColumn<bool>("windowManager");
    for (const bool windowManager : {true, false}) {
        const char *where = windowManager ? "under openbox" : "with no window manager";
        QTest::addRow("info box, %s", where) << false << windowManager;
        QTest::addRow("error box, %s", where) << true << windowManager;
    }
}

void TestCloseAfterBox::closeRightAfterTheBox()
{
    QFETCH(bool, errorBox);
    QFETCH(bool, windowManager);
    // The rows under openbox come first, while it runs.
    QVERIFY(!windowManager || windowManager_.state() == QProcess::Running);
    if (!windowManager && windowManager_.state() != QProcess::NotRunning) {
        windowManager_.terminate();
        QVERIFY(windowManager_.waitForFinished(kToolMs));
    }

    auto form = std::make_unique<TForm1>(loopbackSettings());
    form->onException = showErrorBox;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    std::unique_ptr<PortHolder> holder;
    if (errorBox) {
        holder = std::make_unique<PortHolder>();
        form->ServerSocket1->SetActive(false);
        form->ServerSocket1->Port = holder->port();
    }

    // Inside the box's own loop: Escape as a keyboard sends it, to the box.
    bool escaped = false;
    const ModalProbe probe([&](QMessageBox *box) {
        QVERIFY(QTest::qWaitForWindowExposed(box));
        box->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(box->isActiveWindow(), kToolMs);
        tool(QStringLiteral("xdotool"), {"key", "Escape"});
        QTRY_VERIFY_WITH_TIMEOUT(!box->isVisible(), kToolMs);
        escaped = true;
    });
    if (errorBox)
        QTest::keyClick(form->Memo1, Qt::Key_S, Qt::ControlModifier);
    else
        form->info1->action()->trigger(); // Ctrl+I is the hidden "podaj IP"'s

    QCOMPARE(probe.opened(), 1);
    QVERIFY2(escaped, "Escape did not close the box");

    QVERIFY(form->isVisible());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(askToClose(*form));
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), kCloseWithinMs);
    qInfo("closed %lld ms after the request", qlonglong(clock.elapsed()));
}

int main(int argc, char **argv)
{
    const XServer server("800x600x24");
    if (server.display().isEmpty()) {
        std::fputs("FAIL: Xvfb did not start (scripts/ensure-deps.sh test installs it)\n", stderr);
        return 1;
    }
    qputenv("DISPLAY", server.display());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // The test's own windows come and go; the program must not end with them.
    QApplication::setQuitOnLastWindowClosed(false);
    TestCloseAfterBox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_closeafterbox_x11.moc"
