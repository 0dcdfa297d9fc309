// trelvana: a text relay hub. Without arguments it is a desktop program whose
// window shows the message log, listening on TCP 0.0.0.0:1024; --headless
// runs the same hub without a window.

#include "ApplicationTitle.h"
#include "CommandLine.h"
#include "ErrorBox.h"
#include "ESocketError.h"
#include "HeadlessHub.h"
#include "OpenFilesLimit.h"
#include "ShutdownSignals.h"
#include "StartupFailure.h"
#include "Unit1.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>
#include <memory>

namespace {

void announce(const TServerWinSocket &socket)
{
    std::fprintf(stderr, "trelvana: listening on %s:%u\n", socket.LocalAddress().toLatin1().constData(),
                 socket.LocalPort());
}

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

QString moduleName(const char *argv0)
{
    return QFileInfo(QString::fromLocal8Bit(argv0)).fileName();
}

int runHeadless(int argc, char **argv, const HubOptions &options)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(applicationTitle(QString::fromLocal8Bit(argv[0])));
    std::unique_ptr<HeadlessHub> hub;
    try {
        hub = std::make_unique<HeadlessHub>(options);
    } catch (const Exception &error) {
        reportStartupFailure(error, moduleName(argv[0]), true);
        return 1;
    }
    announce(hub->server().Socket());
    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &app, &QCoreApplication::quit);
    return app.exec();
}

int runWindow(int argc, char **argv, const HubOptions &options)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(applicationTitle(QString::fromLocal8Bit(argv[0])));
    ShutdownSignals shutdownSignals;
    std::unique_ptr<TForm1> Form1;
    try {
        Form1 = std::make_unique<TForm1>(options.port, options.bindAddress);
    } catch (const Exception &error) {
        // The box runs its own loop; exit ends every running loop, so a
        // signal answers it as Ok would and the start still fails.
        QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &app,
                         [] { QCoreApplication::exit(1); });
        reportStartupFailure(error, moduleName(argv[0]), false);
        return 1;
    }
    Form1->OnException = showErrorBox;
    announce(Form1->ServerSocket1->Socket());
    // As closing the window, also while a modal box runs its own loop: quit
    // ends every running loop, not only the innermost.
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, Form1.get(), [&Form1] {
        Form1->close();
        QCoreApplication::quit();
    });
    Form1->show();
    const int code = app.exec();
    Form1.reset(); // FormDestroy: every connection closed, then the listener
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    ShutdownSignals::block();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = parseCommandLine(arguments);
    if (const auto *error = std::get_if<UsageError>(&commandLine)) {
        std::fprintf(stderr, "trelvana: %s (try --help)\n", error->message.toLocal8Bit().constData());
        return 2;
    }
    if (const auto *text = std::get_if<ShowText>(&commandLine)) {
        std::fputs(text->text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    HubOptions options = std::get<HubOptions>(commandLine);
    if (!options.headless && !displayAvailable()) {
        std::fputs("trelvana: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
                   "running headless\n",
                   stderr);
        options.headless = true;
    }
    raiseOpenFilesLimit();
    return options.headless ? runHeadless(argc, argv, options) : runWindow(argc, argv, options);
}
