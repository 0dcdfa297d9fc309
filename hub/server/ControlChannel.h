#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

struct ControlRequest;
class RequestListener;
class TServerWinSocket;

// The running hub's control socket: a Unix socket in a directory only its
// user may enter, mode 0600, and a peer that is neither the hub's user nor
// root (SO_PEERCRED) is turned away. One request a connection, a line
// (ControlRequest.h) within kRequestTime; one answer, a JSON object on one
// line; then the connection closes. The newline ends every answer and is its
// only one (JSON text escapes its own), so an answer is whole when it ends
// with it, and a reader that gets less knows it was cut short. A request
// that will not do gets {"error": ...}, never more. Answers go out as the
// peer reads them, within RequestListener's bounds; one those leave no room
// for is an error too.
//
//   status            {"status": "<the status line>"}
//   clients           {"clients": [{"id", "address", "port", "transport",
//                     "connected_seconds", "bytes_in", "bytes_out",
//                     "queued", "state"}, ...]}   state: handshake, reading,
//                     held (flow control) or paced
//   kick ID|ADDRESS   {"kicked": N}: each reset, counted as cut (kick)
//   deny SPEC, allow SPEC   {"ok": true}: added to the running rules, for
//                     connections from now on; not kept across a restart
class ControlChannel final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRequestTime{5000};

    using StatusLine = std::function<QString()>;

    ControlChannel(TServerWinSocket &server, StatusLine status, QObject *parent = nullptr);
    ~ControlChannel() override;

    // Listens at `path`, replacing a socket no hub answers on; false, with
    // the reason, when it cannot.
    bool listen(const QString &path, QString &error);

    // What a whole request is answered with (without its newline).
    QByteArray answer(const ControlRequest &request);

private:
    TServerWinSocket &server_;
    StatusLine status_;
    std::unique_ptr<RequestListener> listener_;
    QString path_;
};
