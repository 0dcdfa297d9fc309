// trelvana: a text relay hub. Without arguments it is a desktop program whose
// window shows the message log, listening on TCP 0.0.0.0:1024; --headless
// runs the same hub without a window.

#include "ApplicationTitle.h"
#include "ClusterRoom.h"
#include "CommandLine.h"
#include "ControlChannel.h"
#include "ControlCommand.h"
#include "ControlPath.h"
#include "ErrorBox.h"
#include "Exception.h"
#include "HeadlessHub.h"
#include "HubStatus.h"
#include "IoThreadCount.h"
#include "LargeBlocks.h"
#include "MetricsEndpoint.h"
#include "OpenFilesLimit.h"
#include "ProcessSignals.h"
#include "StartupFailure.h"
#include "StatusLine.h"
#include "Unit1.h"

#include <QApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

// An IPv6 address in brackets, as in a URL, so that the port stands apart.
QByteArray shownAddress(const QString &address)
{
    return (address.contains(u':') ? u'[' + address + u']' : address).toLatin1();
}

// Printed once everything the hub opens at start-up is open, so that a
// script that waits for these lines finds the control socket there too.
void announce(const TServerWinSocket &socket, const MetricsEndpoint *metrics, const ClusterRoom *cluster)
{
    const QByteArray shown = shownAddress(socket.LocalAddress());
    if (socket.listeningPlain())
        std::fprintf(stderr, "trelvana: listening on %s:%u\n", shown.constData(), socket.LocalPort());
    if (socket.listeningTls())
        std::fprintf(stderr, "trelvana: listening for TLS on %s:%u\n", shown.constData(), socket.TlsPort());
    if (socket.listeningWeb())
        std::fprintf(stderr, "trelvana: listening for browsers on %s://%s:%u/\n", socket.webIsSecure() ? "https" : "http",
                     shown.constData(), socket.WebPort());
    if (metrics)
        std::fprintf(stderr, "trelvana: metrics on http://%s:%u/metrics\n",
                     shownAddress(metrics->address()).constData(), metrics->port());
    if (cluster)
        std::fprintf(stderr, "trelvana: room %s over NATS at %s\n", cluster->room().constData(),
                     cluster->shownUrls().constData());
}

// The room across hubs, when --cluster says; raises EClusterError.
std::unique_ptr<ClusterRoom> joinCluster(TServerSocket &server, MessageLog &log, const HubOptions &options)
{
    if (!options.cluster)
        return nullptr;
    return std::make_unique<ClusterRoom>(server, log, *options.cluster);
}

bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// The status line on SIGUSR1 and, under a notify service, READY=1 now that
// the endpoint accepts connections; STOPPING=1 once the loop ends.
std::unique_ptr<HubStatus> reportStatus(const TServerWinSocket &socket, ProcessSignals &processSignals)
{
    auto status = std::make_unique<HubStatus>(
        [&socket] { return statusLine(socket.ActiveConnections(), socket.tally()); }, qgetenv("NOTIFY_SOCKET"));
    QObject::connect(&processSignals, &ProcessSignals::countRequested, status.get(), &HubStatus::printStatus);
    status->ready();
    return status;
}

// SIGHUP reads the TLS files again for the handshakes to come; a file that
// will not do leaves the ones in use, and says so in one line.
void reloadTlsOnHangup(ProcessSignals &processSignals, TServerWinSocket &socket, const HubOptions &options)
{
    if (!options.tlsFiles)
        return;
    QObject::connect(&processSignals, &ProcessSignals::reloadRequested, &socket, [&socket, files = *options.tlsFiles] {
        try {
            socket.setTlsContext(readTlsFiles(files));
            std::fputs("trelvana: TLS certificate and key read again\n", stderr);
        } catch (const TlsSetupError &error) {
            std::fprintf(stderr, "trelvana: TLS files not read again, the ones in use stay: %s\n", error.what());
        }
    });
}

// The control socket (ControlChannel.h) beside the endpoints; a hub that
// cannot have one still runs, and says why in one line.
std::unique_ptr<ControlChannel> openControl(TServerWinSocket &socket)
{
    const quint16 port = socket.listeningPlain() ? socket.LocalPort()
                         : socket.listeningTls() ? socket.TlsPort()
                                                 : socket.WebPort();
    const ControlPlace place = prepareControlPlace(port);
    if (place.socket.isEmpty()) {
        std::fprintf(stderr, "trelvana: no control socket: %s\n", place.problem.toLocal8Bit().constData());
        return nullptr;
    }
    const QString &path = place.socket;
    auto channel = std::make_unique<ControlChannel>(
        socket, [&socket] { return statusLine(socket.ActiveConnections(), socket.tally()); });
    QString why;
    if (!channel->listen(path, why)) {
        std::fprintf(stderr, "trelvana: no control socket at %s: %s\n", path.toLocal8Bit().constData(),
                     why.toLocal8Bit().constData());
        return nullptr;
    }
    return channel;
}

// GET /metrics where --metrics says; raises ESocketError as the endpoints
// do when it cannot be opened.
std::unique_ptr<MetricsEndpoint> openMetrics(TServerWinSocket &socket, const HubOptions &options)
{
    if (!options.metrics)
        return nullptr;
    return std::make_unique<MetricsEndpoint>(socket, options.metrics->address, options.metrics->port);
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
    std::unique_ptr<ClusterRoom> cluster;
    std::unique_ptr<MetricsEndpoint> metrics;
    try {
        hub = std::make_unique<HeadlessHub>(options.server);
        cluster = joinCluster(hub->server(), hub->log(), options);
        metrics = openMetrics(hub->server().Socket(), options);
    } catch (const Exception &error) {
        reportStartupFailure(error, moduleName(argv[0]), true);
        return 1;
    }
    const auto control = openControl(hub->server().Socket());
    ProcessSignals processSignals;
    QObject::connect(&processSignals, &ProcessSignals::shutdownRequested, &app, &QCoreApplication::quit);
    reloadTlsOnHangup(processSignals, hub->server().Socket(), options);
    announce(hub->server().Socket(), metrics.get(), cluster.get());
    const auto status = reportStatus(hub->server().Socket(), processSignals);
    const int code = app.exec();
    status->stopping();
    return code;
}

int runWindow(int argc, char **argv, const HubOptions &options)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(applicationTitle(QString::fromLocal8Bit(argv[0])));
    // Desktops match the window to the installed entry (its icon, its name)
    // by this; on Wayland it is the window's app id.
    QGuiApplication::setDesktopFileName(QStringLiteral("trelvana"));
    ProcessSignals processSignals;
    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<ClusterRoom> cluster;
    std::unique_ptr<MetricsEndpoint> metrics;
    try {
        Form1 = std::make_unique<TForm1>(options.server);
        cluster = joinCluster(*Form1->ServerSocket1, Form1->log(), options);
        metrics = openMetrics(Form1->ServerSocket1->Socket(), options);
    } catch (const Exception &error) {
        // The box runs its own loop; exit ends every running loop, so a
        // signal answers it as Ok would and the start still fails.
        QObject::connect(&processSignals, &ProcessSignals::shutdownRequested, &app,
                         [] { QCoreApplication::exit(1); });
        reportStartupFailure(error, moduleName(argv[0]), false);
        return 1;
    }
    Form1->onException = showErrorBox;
    auto control = openControl(Form1->ServerSocket1->Socket());
    // As closing the window, also while a modal box runs its own loop: quit
    // ends every running loop, not only the innermost.
    QObject::connect(&processSignals, &ProcessSignals::shutdownRequested, Form1.get(), [&Form1] {
        Form1->close();
        QCoreApplication::quit();
    });
    reloadTlsOnHangup(processSignals, Form1->ServerSocket1->Socket(), options);
    announce(Form1->ServerSocket1->Socket(), metrics.get(), cluster.get());
    const auto status = reportStatus(Form1->ServerSocket1->Socket(), processSignals);
    Form1->show();
    const int code = app.exec();
    status->stopping();
    control.reset(); // before the connections it lists
    metrics.reset();
    cluster.reset(); // before the server it reads for
    Form1.reset(); // FormDestroy: every connection closed, then the listener
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    // The hub's own sends say MSG_NOSIGNAL; OpenSSL's writes to a TLS
    // client's socket cannot, and a reset peer must not end the hub.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const std::optional<int> asked = runControlCommand(arguments))
        return *asked;
    // Parsing starts no thread: the mask still reaches every thread there
    // will be, and whether SIGHUP is answered depends on the options.
    const CommandLine commandLine = parseCommandLine(arguments);
    const auto *parsed = std::get_if<HubOptions>(&commandLine);
    ProcessSignals::block(parsed && parsed->tlsFiles);
    if (const auto *error = std::get_if<UsageError>(&commandLine)) {
        std::fprintf(stderr, "trelvana: %s%s\n", error->message.toLocal8Bit().constData(),
                     error->pointToHelp ? " (try --help)" : "");
        return 2;
    }
    if (const auto *text = std::get_if<ShowText>(&commandLine)) {
        std::fputs(text->text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    HubOptions options = std::get<HubOptions>(commandLine);
    for (const QString &warning : options.warnings)
        std::fprintf(stderr, "trelvana: warning: %s\n", warning.toLocal8Bit().constData());
    if (!options.headless && !displayAvailable()) {
        std::fputs("trelvana: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
                   "running headless\n",
                   stderr);
        options.headless = true;
    }
    raiseOpenFilesLimit();
    mapLargeBlocksApart();
    if (options.server.ioThreads > 1)
        useOneAllocatorArena();
    return options.headless ? runHeadless(argc, argv, options) : runWindow(argc, argv, options);
}
