#pragma once

#include <QByteArray>

class TServerWinSocket;

// The hub's figures now, in the Prometheus text exposition format (0.0.4):
// counters since the start (`trelvana_..._total`), gauges for now, base
// units (bytes, seconds).
QByteArray metricsText(const TServerWinSocket &server);
