// The real binary in a real X session (Xvfb and a window manager), driven
// with real key presses and mouse clicks as an operator would: the window
// relays while shown, what the operator types reaches a client's history,
// Ctrl+I, Tab and Alt+letter type nothing, "info" chosen from the menu shows
// the connection count in a box wide enough for its title, and closing the
// window closes the clients with exit code 0. Text that costs the view
// dearly leaves the log small. A close asked for right after the info box
// has gone is taken at once, with a window manager and without.
//
// The test program is itself an X client of the same server: it reads the
// clipboard and takes the screenshots, saved beside the test: window.png
// (the log with bytes that are not text among its lines), window-menu.png
// (the menu open) and window-info.png (the info box and its caption).

#include "LoopbackClient.h"
#include "WindowManager.h"
#include "XServer.h"
#include "XTools.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <optional>
#include <set>
#include <vector>

#ifndef ARTIFACT_DIR
#define ARTIFACT_DIR "."
#endif
#ifndef LSAN_SUPPRESSIONS
#define LSAN_SUPPRESSIONS ""
#endif

namespace {

constexpr int kStepMs = 10000; // the hub reacting to one operator action
const QByteArray kMarker("00000000000000@");

QByteArray xdotool(const QStringList &arguments)
{
    return tool(QStringLiteral("xdotool"), arguments);
}

std::set<QString> visibleWindows(qint64 pid)
{
    const QByteArray out = xdotool({"search", "--onlyvisible", "--pid", QString::number(pid)});
    std::set<QString> windows;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            windows.insert(QString::fromLatin1(line));
    return windows;
}

// The inside of a window in screen coordinates.
QRect clientRect(const QString &window)
{
    const QString out = QString::fromLatin1(tool(QStringLiteral("xwininfo"), {"-id", window}));
    const auto field = [&](const char *name) {
        const QRegularExpressionMatch m = QRegularExpression(QString::fromLatin1(name) + QStringLiteral(":\\s+(-?\\d+)")).match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

// The window with the frame the window manager put around it.
QRect outerRect(const QString &window)
{
    const QString out = QString::fromLatin1(tool(QStringLiteral("xprop"), {"-id", window, "_NET_FRAME_EXTENTS"}));
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(out);
    if (!m.hasMatch())
        return {};
    return clientRect(window).marginsAdded(
        QMargins(m.captured(1).toInt(), m.captured(3).toInt(), m.captured(2).toInt(), m.captured(4).toInt()));
}

void click(const QPoint &at)
{
    xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

} // namespace

class TestWindowX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void operatorSession();
    void costlyTextLeavesTheLogSmall();
    void closeRightAfterTheInfoBox_data();
    void closeRightAfterTheInfoBox();

private:
    bool startWindowManager();
    bool startHub();
    // Opens Menu → info with the mouse; the box's window, or nothing.
    QString openInfo(const QString &main);
    // The windows of the hub that newly became visible, waiting for one.
    QString waitForNewWindow(const std::set<QString> &before);
    // Asks for the history until the reply is the marker and `log`, and
    // takes that reply; the hub takes the operator's keys in its own time.
    bool historyIs(LoopbackClient &client, const QByteArray &log);

    std::optional<WindowManager> windowManager_;
    QProcess hub_;
    quint16 port_ = 0;
};

void TestWindowX11::initTestCase()
{
    QVERIFY2(startWindowManager(), "openbox is missing (scripts/ensure-deps.sh test)");

    QVERIFY(startHub());
}

bool TestWindowX11::startWindowManager()
{
    windowManager_.emplace(qgetenv("DISPLAY").constData(), kStepMs);
    return windowManager_->ready();
}

bool TestWindowX11::startHub()
{
    const QString binary = qEnvironmentVariable("TRELVANA_BINARY");
    if (binary.isEmpty()) {
        qWarning("TRELVANA_BINARY is not set");
        return false;
    }
    if (hub_.state() != QProcess::NotRunning) { // left by a failed case
        hub_.kill();
        hub_.waitForFinished(kToolMs);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" LSAN_SUPPRESSIONS));
    hub_.setProcessEnvironment(environment);
    hub_.start(binary, {"--port", "0", "--bind", "127.0.0.1"});
    if (!hub_.waitForStarted(kToolMs))
        return false;
    const QRegularExpression listening(QStringLiteral("trelvana: listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray stderrText;
    port_ = 0;
    return pumpUntil(
        [&] {
            hub_.waitForReadyRead(10);
            stderrText += hub_.readAllStandardError();
            const QRegularExpressionMatch m = listening.match(QString::fromLatin1(stderrText));
            port_ = m.hasMatch() ? m.captured(1).toUShort() : 0;
            return port_ != 0;
        },
        kStepMs);
}

QString TestWindowX11::openInfo(const QString &main)
{
    const std::set<QString> shown = visibleWindows(hub_.processId());
    click(clientRect(main).topLeft() + QPoint(20, 10));
    const QString popup = waitForNewWindow(shown);
    if (popup.isEmpty())
        return {};
    click(clientRect(popup).center());
    QString info;
    pumpUntil(
        [&] {
            info = waitForNewWindow(shown);
            return info != popup;
        },
        kStepMs);
    return info == popup ? QString() : info;
}

void TestWindowX11::cleanupTestCase()
{
    if (hub_.state() != QProcess::NotRunning) {
        hub_.kill();
        hub_.waitForFinished(kToolMs);
    }
    windowManager_.reset();
}

QString TestWindowX11::waitForNewWindow(const std::set<QString> &before)
{
    QString found;
    pumpUntil(
        [&] {
            for (const QString &window : visibleWindows(hub_.processId()))
                if (!before.count(window))
                    found = window;
            return !found.isEmpty();
        },
        kStepMs);
    return found;
}

bool TestWindowX11::historyIs(LoopbackClient &client, const QByteArray &log)
{
    const QDeadlineTimer deadline(kStepMs);
    while (!deadline.hasExpired()) {
        client.take();
        if (!client.send("%"))
            return false;
        if (client.waitUntil([&] { return client.received() == kMarker + log; }, 500)) {
            client.take();
            return true;
        }
    }
    qWarning("last history reply: %s", client.received().toPercentEncoding(" \\").constData());
    return false;
}

void TestWindowX11::operatorSession()
{
    const QString main = waitForNewWindow({});
    QVERIFY2(!main.isEmpty(), "the window did not show");
    QCOMPARE(QString::fromUtf8(xdotool({"getwindowname", main})).trimmed(), QStringLiteral("trelvana"));
    QTRY_COMPARE_WITH_TIMEOUT(outerRect(main), QRect(192, 107, 392, 269), kStepMs);

    // Relay while shown.
    LoopbackClient alice(port_);
    LoopbackClient bob(port_);
    QVERIFY(alice.send("hello from alice"));
    QVERIFY(alice.waitForBytes(16));
    QVERIFY(bob.waitForBytes(16));
    QCOMPARE(bob.take(), QByteArray("hello from alice"));
    alice.take();
    QByteArray log = "hello from alice\r\n";
    for (const QByteArray &chunk :
         {QByteArray("a longer line, long enough to wrap at the width of the window's log view"),
          QByteArray("raw bytes \xFF\xFE and a lone\rCR"), QByteArray("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85"),
          QByteArray("NUL \0 ESC \x1B DEL \x7F, legacy caf\xE9", 30)}) {
        QVERIFY(bob.send(chunk));
        QVERIFY(alice.waitForBytes(chunk.size()));
        alice.take();
        log += chunk + "\r\n";
    }

    // Typed text reaches the history; Ctrl+I neither opens a box nor
    // reaches the view, and Tab and Alt+M type nothing: the lines typed
    // around them arrive whole.
    xdotool({"windowactivate", "--sync", main});
    xdotool({"type", "--delay", "20", "typed by the operator"});
    xdotool({"key", "Return", "ctrl+i"});
    xdotool({"type", "--delay", "20", "after ctrl+i"});
    xdotool({"key", "Tab", "alt+m", "shift+Tab", "alt+1"});
    xdotool({"type", "--delay", "20", ", tab and alt"});
    xdotool({"key", "Return"});
    QVERIFY(historyIs(bob, log + "typed by the operator\r\nafter ctrl+i, tab and alt\r\n"));
    alice.take();
    const std::set<QString> shown = visibleWindows(hub_.processId());
    QCOMPARE(shown, std::set<QString>{main});
    QScreen *screen = QGuiApplication::primaryScreen();
    const auto screenshot = [&](const QRect &rect, const char *name) {
        const QRect around = rect.adjusted(-8, -8, 8, 8);
        const QString path = QDir(QStringLiteral(ARTIFACT_DIR)).filePath(QString::fromLatin1(name));
        QVERIFY(screen->grabWindow(0, around.x(), around.y(), around.width(), around.height()).save(path));
        qInfo("screenshot: %s", qPrintable(path));
    };
    screenshot(outerRect(main), "window.png");

    // "info" from the menu, with the mouse.
    const QRect client = clientRect(main);
    click(client.topLeft() + QPoint(20, 10));
    const QString popup = waitForNewWindow(shown);
    QVERIFY2(!popup.isEmpty(), "the menu did not open");
    const QRect popupRect = clientRect(popup);
    screenshot(outerRect(main).united(popupRect), "window-menu.png");
    click(popupRect.center());
    const QString info = waitForNewWindow(shown);
    QVERIFY2(!info.isEmpty() && info != popup, "the info box did not open");
    QCOMPARE(QString::fromUtf8(xdotool({"getwindowname", info})).trimmed(), QStringLiteral("trelvana"));
    const auto offCentre = [&] { return (outerRect(info).center() - screen->geometry().center()).manhattanLength(); };
    const auto whereItIs = [&] {
        const QRect outer = outerRect(info);
        return QStringLiteral("the box's frame stands at %1,%2 %3x%4")
            .arg(outer.x()).arg(outer.y()).arg(outer.width()).arg(outer.height());
    };
    QTRY_VERIFY2_WITH_TIMEOUT(offCentre() <= 2, qPrintable(whereItIs()), kStepMs);
    screenshot(outerRect(info), "window-info.png");

    // The relay goes on while the box is open.
    QVERIFY(alice.send("while info is open"));
    QVERIFY(bob.waitForBytes(18));
    QCOMPARE(bob.take(), QByteArray("while info is open"));

    // Its text, as Ctrl+C copies it: the count and nothing else.
    xdotool({"windowactivate", "--sync", info});
    QGuiApplication::clipboard()->clear();
    xdotool({"key", "ctrl+c"});
    const QString rule = QStringLiteral("---------------------------\n");
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                              rule + "trelvana\n" + rule + "2\n" + rule + "OK\n" + rule, kStepMs);
    xdotool({"key", "Return"});
    QTRY_VERIFY_WITH_TIMEOUT(!visibleWindows(hub_.processId()).count(info), kStepMs);

    // Closing the window ends the hub, every client sees the end of the
    // stream, and the exit code is 0.
    xdotool({"windowactivate", "--sync", main});
    xdotool({"key", "alt+F4"});
    QVERIFY(hub_.waitForFinished(kStepMs));
    QCOMPARE(hub_.exitStatus(), QProcess::NormalExit);
    if (hub_.exitCode() != 0)
        qWarning("%s", hub_.readAllStandardError().constData());
    QCOMPARE(hub_.exitCode(), 0);
    QVERIFY(alice.waitForEof());
    QVERIFY(bob.waitForEof());
}

// Lines the view would stack into one row each (a megabyte of combining
// marks) and lines of a megabyte of Devanagari signs: each counts at least a
// row per 256 bytes, so the log is cleared as they come and a history
// request brings a small reply. Kept whole, 40 of them made a 42 MB log,
// whose reply put every reader past its queue's cap at once.
void TestWindowX11::costlyTextLeavesTheLogSmall()
{
    QVERIFY(startHub());
    const QString main = waitForNewWindow({});
    QVERIFY2(!main.isEmpty(), "the window did not show");
    LoopbackClient sender(port_);
    LoopbackClient reader(port_);
    const QByteArray marks = "e" + QByteArray("\xCC\x81").repeated(524000);
    const QByteArray devanagari = QByteArray("\xE0\xA4\x95") + QByteArray("\xE0\xA4\xBF\xE0\xA5\x8D").repeated(175000);
    std::vector<QByteArray> lines(40, marks);
    lines.insert(lines.end(), 3, devanagari);
    lines.push_back("after the costly lines");
    for (const QByteArray &line : lines) {
        QVERIFY(sender.send(line));
        QVERIFY(reader.waitForBytes(line.size(), kStepMs));
        QVERIFY(sender.waitForBytes(line.size(), kStepMs));
        QCOMPARE(reader.take(), line);
        sender.take();
    }
    QVERIFY(sender.send("%"));
    QVERIFY(reader.waitUntil([&] { return reader.received().endsWith("after the costly lines\r\n"); }, kStepMs));
    const QByteArray reply = reader.take();
    QVERIFY(reply.startsWith(kMarker));
    QVERIFY2(reply.size() < 64 * 1024, QByteArray::number(reply.size()).constData());
    QVERIFY(!reader.eof() && !sender.eof());

    QVERIFY(askToClose(xcb_window_t(main.toUInt())));
    QVERIFY(hub_.waitForFinished(kStepMs));
    QCOMPARE(hub_.exitCode(), 0);
}

void TestWindowX11::closeRightAfterTheInfoBox_data()
{
    QTest::addColumn<bool>("windowManager");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("under openbox, at once") << true << 0;
    QTest::newRow("under openbox, 0.4 s later") << true << 400;
    QTest::newRow("with no window manager, at once") << false << 0;
    QTest::newRow("with no window manager, 0.4 s later") << false << 400;
}

// The box is closed with Escape, and the close request follows as soon as
// the box is no longer visible, or 0.4 s after (when an operator's close
// was once seen ignored): the hub must end within 2 s, exit code 0.
void TestWindowX11::closeRightAfterTheInfoBox()
{
    QFETCH(bool, windowManager);
    QFETCH(int, delayMs);
    const bool running = windowManager_.has_value();
    if (windowManager && !running)
        QVERIFY(startWindowManager());
    if (!windowManager && running) {
        windowManager_.reset();
    }
    QVERIFY(startHub());
    const QString main = waitForNewWindow({});
    QVERIFY2(!main.isEmpty(), "the window did not show");
    const QString info = openInfo(main);
    QVERIFY2(!info.isEmpty(), "the info box did not open");
    xdotool({"windowfocus", "--sync", info});
    xdotool({"key", "Escape"});
    QVERIFY(pumpUntil([&] { return !visibleWindows(hub_.processId()).count(info); }, kStepMs));
    QTest::qWait(delayMs);
    QVERIFY(askToClose(xcb_window_t(main.toUInt())));
    QVERIFY2(hub_.waitForFinished(2000), "the close was not taken");
    QCOMPARE(hub_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(hub_.exitCode(), 0);
}

int main(int argc, char **argv)
{
    const XServer server("800x600x24");
    if (!server.useForQt())
        return 1;
    QGuiApplication app(argc, argv);
    TestWindowX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_x11.moc"
