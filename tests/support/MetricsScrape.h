#pragma once

// What a hub's GET /metrics answers, and one sample's value from it.

#include "LoopbackClient.h"

#include <QByteArray>

// The body of one scrape; empty when none came.
inline QByteArray scrapeMetrics(quint16 port)
{
    const QByteArray answer = exchangeOnce(port, "GET /metrics HTTP/1.1\r\nHost: monitor\r\n\r\n");
    const qsizetype body = answer.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : answer.mid(body + 4);
}

// The value of one sample line, `name{labels} value`; -1 when it is absent.
inline double metricValue(const QByteArray &text, const QByteArray &sample)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(sample + ' '))
            return line.mid(sample.size() + 1).toDouble();
    }
    return -1;
}
