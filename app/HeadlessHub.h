#pragma once

#include "MessageLog.h"
#include "RelayHub.h"
#include "ServerSettings.h"
#include "TServerSocket.h"

#include <QObject>

// The hub without a window: the same server component, log and relay that
// the window carries, bound together the same way.
class HeadlessHub final : public QObject {
    Q_OBJECT
public:
    // Raises ESocketError when the endpoint cannot be opened.
    explicit HeadlessHub(const ServerSettings &settings, QObject *parent = nullptr);
    ~HeadlessHub() override;

    TServerSocket &server() { return *ServerSocket1; }
    MessageLog &log() { return log_; }

private:
    TServerSocket *ServerSocket1;
    MessageLog log_;
};
