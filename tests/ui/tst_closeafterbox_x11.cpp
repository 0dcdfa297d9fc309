// The window in a real X session, in this process: right after the info box
// or an error box has closed, or 0.4 s after, a close request such as a
// window manager sends (ICCCM's WM_DELETE_WINDOW) closes the window within
// 2 s. The box is closed with a real Escape key (xdotool); the close request
// comes from the X server like any other event. With
// TRELVANA_TEST_WINDOW_MANAGER=openbox the session has openbox, started
// before this process connects; otherwise it has no window manager.

#include "ErrorBox.h"
#include "HeldPort.h"
#include "LoopbackSettings.h"
#include "ModalProbe.h"
#include "TMenuItem.h"
#include "Unit1.h"
#include "WindowManager.h"
#include "XServer.h"
#include "XTools.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr int kCloseWithinMs = 2000;

bool managed()
{
    return qEnvironmentVariable("TRELVANA_TEST_WINDOW_MANAGER") == QLatin1String("openbox");
}

} // namespace

class TestCloseAfterBox : public QObject {
    Q_OBJECT
private slots:
    void closeRightAfterTheBox_data();
    void closeRightAfterTheBox();
};

void TestCloseAfterBox::closeRightAfterTheBox_data()
{
    QTest::addColumn<bool>("errorBox");
    QTest::addColumn<int>("delayMs");
    for (const bool errorBox : {false, true}) {
        const char *box = errorBox ? "error box" : "info box";
        QTest::addRow("%s, at once", box) << errorBox << 0;
        QTest::addRow("%s, 0.4 s later", box) << errorBox << 400;
    }
}

void TestCloseAfterBox::closeRightAfterTheBox()
{
    QFETCH(bool, errorBox);
    QFETCH(int, delayMs);
    auto form = std::make_unique<TForm1>(loopbackSettings());
    form->onException = showErrorBox;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get(), kToolMs));
    // The session is what the run says it is: a managed window is framed.
    if (managed())
        QTRY_VERIFY_WITH_TIMEOUT(form->frameGeometry() != form->geometry(), kToolMs);
    else
        QCOMPARE(form->frameGeometry(), form->geometry());
    std::unique_ptr<HeldPort> holder;
    if (errorBox) {
        holder = std::make_unique<HeldPort>(HeldPort::Mode::Listening);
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
    QTest::qWait(delayMs);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(askToClose(xcb_window_t(form->winId())));
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), kCloseWithinMs);
    qInfo("closed %lld ms after the request", qlonglong(clock.elapsed()));
}

int main(int argc, char **argv)
{
    const XServer server("800x600x24");
    if (!server.useForQt())
        return 1;
    std::optional<WindowManager> windowManager;
    if (managed()) {
        windowManager.emplace(server.display().constData());
        if (!windowManager->ready()) {
            std::fputs("FAIL: openbox did not start (scripts/ensure-deps.sh test installs it)\n", stderr);
            return 1;
        }
    }
    QApplication app(argc, argv);
    // The test's own windows come and go; the program must not end with them.
    QApplication::setQuitOnLastWindowClosed(false);
    TestCloseAfterBox test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_closeafterbox_x11.moc"
