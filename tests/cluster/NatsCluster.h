#pragma once

// Three nats-servers of the test's own, one JetStream cluster on loopback:
// each with its client port, its route port and its scratch store, routes
// to all three, a name (n0, n1, n2) and a monitoring port that tells which
// clients are on it. Any one can be killed and started again on the same
// ports and store, as a machine of a real cluster would come back.

#include "HeldPort.h"
#include "NatsClient.h"
#include "NatsServer.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <memory>

class NatsCluster {
public:
    static constexpr int kSize = 3;

    NatsCluster()
    {
        // Ports the kernel has just handed out: routes must name them before
        // any server listens. Released for the servers to take.
        std::array<quint16, kSize> routes{};
        {
            std::array<std::unique_ptr<HeldPort>, 2 * kSize> held;
            for (auto &port : held)
                port = std::make_unique<HeldPort>(HeldPort::Mode::Refusing);
            for (int i = 0; i < kSize; ++i) {
                routes[i] = held[i]->port();
                monitors_[i] = held[kSize + i]->port();
            }
        }
        QStringList all;
        for (const quint16 port : routes)
            all << QStringLiteral("nats://127.0.0.1:%1").arg(port);
        for (int i = 0; i < kSize; ++i)
            servers_[i] = std::make_unique<NatsServer>(QStringList{
                "-n", name(i), "--cluster_name", "trelvana-test", "--cluster",
                QStringLiteral("nats://127.0.0.1:%1").arg(routes[i]), "--routes", all.join(u','), "-m",
                QString::number(monitors_[i])});
    }

    static QString name(int i) { return QStringLiteral("n%1").arg(i); }

    // Starts the three and waits until JetStream answers as one cluster
    // that can hold a stream on all three: its servers have chosen a leader
    // for their metadata and each has heard of the others, seconds after
    // their start.
    bool start(int timeoutMs = 30000)
    {
        for (auto &server : servers_) {
            if (!server->launch())
                return false;
        }
        for (auto &server : servers_) {
            if (!server->up(timeoutMs))
                return false;
        }
        return ready(timeoutMs);
    }
    bool ready(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            for (auto &server : servers_) {
                if (!server->running())
                    continue;
                NatsClient client(server->url());
                if (client.ok() && holdsThreeReplicas(client))
                    return true;
            }
            QThread::msleep(100);
        }
        return false;
    }

    NatsServer &server(int i) { return *servers_[i]; }
    QStringList urls() const
    {
        QStringList urls;
        for (const auto &server : servers_)
            urls << server->url();
        return urls;
    }
    int indexOf(const QString &serverName) const
    {
        for (int i = 0; i < kSize; ++i) {
            if (name(i) == serverName)
                return i;
        }
        return -1;
    }

    // The server that leads `stream` now, asked of any running one; -1 when
    // none answers.
    int leaderOf(const QByteArray &stream)
    {
        for (auto &server : servers_) {
            if (!server->running())
                continue;
            NatsClient client(server->url());
            jsStreamInfo *info = nullptr;
            if (!client.ok() || js_GetStreamInfo(&info, client.js(), stream.constData(), nullptr, nullptr) != NATS_OK)
                continue;
            const int leader = info->Cluster && info->Cluster->Leader ? indexOf(QString::fromUtf8(info->Cluster->Leader))
                                                                      : -1;
            jsStreamInfo_Destroy(info);
            if (leader >= 0)
                return leader;
        }
        return -1;
    }

    // The clients named `clientName` on server i now, from its /connz.
    int clientsOn(int i, const QString &clientName)
    {
        const QJsonArray connections = QJsonDocument::fromJson(httpGet(monitors_[i], "/connz"))
                                           .object()
                                           .value(QStringLiteral("connections"))
                                           .toArray();
        int count = 0;
        for (const QJsonValue &connection : connections)
            count += connection.toObject().value(QStringLiteral("name")).toString() == clientName;
        return count;
    }

    // What every server logged, for a failed case to show.
    QByteArray logs() const
    {
        QByteArray all;
        for (int i = 0; i < kSize; ++i)
            all += "--- " + name(i).toUtf8() + "\n" + servers_[i]->log().right(4000);
        return all;
    }

private:
    // A stream of three replicas can be made (and is removed again).
    static bool holdsThreeReplicas(NatsClient &client)
    {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        const char *subjects[] = {"cluster-ready.probe"};
        config.Name = "cluster-ready";
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_MemoryStorage;
        config.Replicas = kSize;
        jsStreamInfo *info = nullptr;
        if (js_AddStream(&info, client.js(), &config, nullptr, nullptr) != NATS_OK)
            return false;
        jsStreamInfo_Destroy(info);
        return js_DeleteStream(client.js(), "cluster-ready", nullptr, nullptr) == NATS_OK;
    }

    // The body of a GET, read to the server's close; empty on failure.
    static QByteArray httpGet(quint16 port, const QByteArray &path)
    {
        const int fd = NatsServer::connectLoopback(port, 2);
        QByteArray response;
        if (fd >= 0) {
            const QByteArray request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
                char buffer[16384];
                for (ssize_t n; response.size() < (1 << 24) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    response.append(buffer, n);
            }
            ::close(fd);
        }
        const qsizetype body = response.indexOf("\r\n\r\n");
        return body < 0 ? QByteArray() : response.mid(body + 4);
    }

    std::array<std::unique_ptr<NatsServer>, kSize> servers_;
    std::array<quint16, kSize> monitors_{};
};
