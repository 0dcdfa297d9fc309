// What text costs the window's thread, which is also the relay's: for each
// kind of line, chunks are relayed into the window's log until it has been
// cleared twice, the view catching up as it does; then, with the log full,
// the window is resized and three characters are typed. Prints the longest
// single stall of each step, in ms, one line a kind:
//
//   kind  relay-max-ms  refresh-max-ms  resize-ms  typing-ms  log-bytes-max  full-log-bytes
//
// Run with QT_QPA_PLATFORM=offscreen (or under a display). Nothing listens
// beyond loopback: the window's server takes a free port on 127.0.0.1.

#include "LogView.h"
#include "Relay.h"
#include "ServerSettings.h"
#include "TMemo.h"
#include "Unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QResizeEvent>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

struct Kind {
    const char *name;
    QByteArray line;
};

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Runs what is pending, the view's deferred layout and painting included.
double settle()
{
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::processEvents();
    return msSince(timer);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QByteArray devanagari = QByteArray("\xE0\xA4\x95") + QByteArray("\xE0\xA4\xBF\xE0\xA5\x8D").repeated(2000);
    const Kind kinds[] = {
        {"chat-words", QByteArray("a chat line of a few words ").repeated(3)},
        {"one-long-word-4k", QByteArray(4000, 'x')},
        {"one-long-word-12k", QByteArray(12000, 'x')},
        {"e+U0301x2000", QByteArray("e") + QByteArray("\xCC\x81").repeated(2000)},
        {"e+U0301x524000", QByteArray("e") + QByteArray("\xCC\x81").repeated(524000)},
        {"devanagari-12k", devanagari},
        {"devanagari-1M", QByteArray("\xE0\xA4\x95") + QByteArray("\xE0\xA4\xBF\xE0\xA5\x8D").repeated(174000)},
    };
    std::printf("%-20s %12s %14s %10s %10s %14s %14s\n", "kind", "relay-max-ms", "refresh-max-ms", "resize-ms",
                "typing-ms", "log-bytes-max", "full-log-bytes");
    for (const Kind &kind : kinds) {
        ServerSettings settings;
        settings.address = QStringLiteral("127.0.0.1");
        settings.port = 0;
        TForm1 form(settings);
        form.show();
        settle();
        MessageLog &log = form.log();
        double relayMax = 0;
        double refreshMax = 0;
        qsizetype logMax = 0;
        int clears = 0;
        // Chunks from one clear to the next, the clearing one included.
        int perFill = 0;
        int sinceClear = 0;
        // A log that never clears (a build without its byte bound) is
        // stopped at 64 MiB.
        for (int chunk = 0; chunk < 5000 && clears < 2 && log.text().size() < (64 << 20); ++chunk) {
            QElapsedTimer timer;
            timer.start();
            relayChunk(kind.line, log, form.ServerSocket1->Socket());
            relayMax = std::max(relayMax, msSince(timer));
            ++sinceClear;
            if (log.text().isEmpty()) {
                ++clears;
                perFill = std::exchange(sinceClear, 0);
            }
            logMax = std::max(logMax, log.text().size());
            timer.restart();
            form.logView().catchUp();
            refreshMax = std::max(refreshMax, msSince(timer) + settle());
        }
        // Full again, one chunk short of the next clear.
        for (int chunk = 0; clears == 2 && chunk + 1 < perFill - sinceClear; ++chunk)
            relayChunk(kind.line, log, form.ServerSocket1->Socket());
        form.logView().catchUp();
        settle();
        const qsizetype fullBytes = log.text().size();

        QElapsedTimer timer;
        timer.start();
        form.resize(form.width() - 97, form.height());
        const double resizeMs = msSince(timer) + settle();

        form.Memo1->setFocus();
        timer.restart();
        for (const char key : {'a', 'b', 'c'}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar::fromLatin1(key)));
            QCoreApplication::sendEvent(form.Memo1, &press);
        }
        const double typingMs = msSince(timer) + settle();
        std::printf("%-20s %12.2f %14.2f %10.2f %10.2f %14lld %14lld\n", kind.name, relayMax, refreshMax, resizeMs,
                    typingMs, qlonglong(logMax), qlonglong(fullBytes));
        std::fflush(stdout);
    }
    return 0;
}
