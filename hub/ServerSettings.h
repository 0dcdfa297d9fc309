#pragma once

#include "AdmissionPolicy.h"

#include <QString>

// Everything the server component is given before it opens its endpoint,
// in one value, so that the window and the headless hub take the same.
// The defaults are the stored layout's: port 1024 on every IPv4 address,
// anyone admitted.
struct ServerSettings {
    quint16 port = 1024;
    QString address = QStringLiteral("0.0.0.0");
    AdmissionPolicy admission;
};
