#include "HeadlessHub.h"

#include "CommandLine.h"
#include "ErrorBox.h"

#include <cstdio>

HeadlessHub::HeadlessHub(const HubOptions &options, QObject *parent)
    : QObject(parent), ServerSocket1(new TServerSocket(this)), relay_(*ServerSocket1, log_)
{
    ServerSocket1->Port = options.port;
    ServerSocket1->Address = options.bindAddress;
    ServerSocket1->OnException = [](const std::exception &error) {
        std::fprintf(stderr, "trelvana: %s\n",
                     messageWithFullStop(QString::fromUtf8(error.what())).toLocal8Bit().constData());
    };
    relay_.open();
}

HeadlessHub::~HeadlessHub()
{
    ServerSocket1->Socket().Close();
}
