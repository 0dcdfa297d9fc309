#include "HeadlessHub.h"

#include "CommandLine.h"
#include "ErrorBox.h"
#include "Relay.h"

#include <cstdio>

HeadlessHub::HeadlessHub(const HubOptions &options, QObject *parent)
    : QObject(parent), ServerSocket1(new TServerSocket(this))
{
    ServerSocket1->Port = options.port;
    ServerSocket1->Address = options.bindAddress;
    ServerSocket1->OnClientRead = [this](QObject *, TServerClientWinSocket &socket) {
        relayChunk(socket.ReceiveText(), log_, ServerSocket1->Socket());
    };
    ServerSocket1->OnException = [](const std::exception &error) {
        std::fprintf(stderr, "trelvana: %s\n",
                     messageWithFullStop(QString::fromUtf8(error.what())).toLocal8Bit().constData());
    };
    ServerSocket1->SetActive(true);
    ServerSocket1->Loaded();
}

HeadlessHub::~HeadlessHub()
{
    ServerSocket1->Socket().Close();
}
