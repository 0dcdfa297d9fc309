/*
 * Runs the server component with its log and reports exceptions on stderr.
 */
#include "HeadlessHub.h"

#include "ErrorBox.h"

#include <cstdio>

HeadlessHub::HeadlessHub(const ServerSettings &settings, QObject *parent)
    : QObject(parent), ServerSocket1(new TServerSocket(this))
{
    ServerSocket1->configure(settings);
    ServerSocket1->onException = [](const std::exception &error) {
        std::fprintf(stderr, "trelvana: %s\n",
                     messageWithFullStop(QString::fromUtf8(error.what())).toLocal8Bit().constData());
    };
    // Opened last, when settings and exception handler are in place.
    openRelayHub(*ServerSocket1, log_);
}

HeadlessHub::~HeadlessHub()
{
    // Closes while log_ still exists: the component, a child object, is deleted only after the
    // members are gone.
    ServerSocket1->Socket().Close();
}
