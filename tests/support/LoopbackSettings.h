#pragma once

#include "ServerSettings.h"

// A server on a free port of 127.0.0.1, admitting anyone: what an in-process
// hub of the tests listens on unless the test says otherwise.
inline ServerSettings loopbackSettings()
{
    ServerSettings settings;
    settings.port = 0;
    settings.address = QStringLiteral("127.0.0.1");
    return settings;
}
