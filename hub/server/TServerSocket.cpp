#include "TServerSocket.h"

#include <QDebug>

TServerSocket::TServerSocket(QObject *owner)
    : QObject(owner), socket_(new TServerWinSocket(this))
{
    socket_->setReadHandler([this](TServerClientWinSocket &client) { dispatchRead(client); });
}

void TServerSocket::SetActive(bool active)
{
    if (loading_) {
        activeWhenLoaded_ = active;
        return;
    }
    if (active == Active())
        return;
    if (active) {
        socket_->setAdmission(admission);
        socket_->setIoThreads(ioThreads);
        if (plain)
            socket_->Listen(address, Port);
        try {
            // TLS before the web endpoint, which then speaks it too.
            if (tls)
                socket_->ListenTls(address, tls->port, tls->context);
            if (web)
                socket_->ListenWeb(address, web->port, web->origins, web->hosts, web->history);
        } catch (...) {
            socket_->Close(); // all or none
            throw;
        }
    }
    else
        socket_->Close();
}

void TServerSocket::configure(const ServerSettings &settings)
{
    plain = settings.plain;
    Port = settings.port;
    address = settings.address;
    admission = settings.admission;
    tls = settings.tls;
    web = settings.web;
    ioThreads = settings.ioThreads;
}

void TServerSocket::Loaded()
{
    loading_ = false;
    if (activeWhenLoaded_)
        SetActive(true);
}

void TServerSocket::dispatchRead(TServerClientWinSocket &client)
{
    if (!OnClientRead) {
        client.ReceiveText();
        return;
    }
    // Nothing may unwind through Qt's event dispatch: the failure is handed
    // to the application and the loop goes on with the next event.
    try {
        OnClientRead(this, client);
    } catch (const std::exception &error) {
        if (onException)
            onException(error);
        else
            qWarning("%s", error.what());
    }
}
