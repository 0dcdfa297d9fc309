#pragma once

#include "AdmissionPolicy.h"
#include "ServerSettings.h"
#include "TServerClientWinSocket.h"
#include "TServerWinSocket.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>

// The server component a window carries: settings plus the listening socket.
// Like a component read from a stored layout, it notes Active while loading
// and opens the endpoint only when Loaded() says loading has finished.
class TServerSocket final : public QObject {
    Q_OBJECT
public:
    using ClientReadEvent = std::function<void(QObject *sender, TServerClientWinSocket &socket)>;
    using ExceptionEvent = std::function<void(const std::exception &error)>;

    explicit TServerSocket(QObject *owner = nullptr);

    bool Active() const { return socket_->listening(); }
    // Activating while active does nothing; activating raises ESocketError
    // when the endpoint cannot be opened.
    void SetActive(bool active);

    bool plain = true; // false: the TLS endpoint alone
    quint16 Port = kDefaultPort;
    QString address = QString::fromLatin1(kDefaultAddress);
    std::optional<TlsEndpoint> tls;
    std::optional<WebEndpoint> web;
    // The threads its clients are served on (TServerWinSocket::setIoThreads).
    int ioThreads = 1;
    // Who may connect and how many; handed to the socket when it opens.
    AdmissionPolicy admission;
    // Endpoints, address and admission from one value.
    void configure(const ServerSettings &settings);
    ClientReadEvent OnClientRead;
    // Where an exception that escapes OnClientRead goes (the application's
    // error box); the hub keeps running either way.
    ExceptionEvent onException;

    void Loaded();
    TServerWinSocket &Socket() const { return *socket_; }

private:
    void dispatchRead(TServerClientWinSocket &client);

    TServerWinSocket *socket_;
    bool loading_ = true;
    bool activeWhenLoaded_ = false;
};
