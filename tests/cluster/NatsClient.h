#pragma once

#include <QByteArray>
#include <QString>

#include <nats/nats.h>

#include <vector>


// The case's own NATS client, for what no hub client can do: publish to the
// stream and read it.
class NatsClient {
public:
    explicit NatsClient(const QString &url)
    {
        status_ = natsConnection_ConnectTo(&connection_, url.toUtf8().constData());
        if (status_ == NATS_OK)
            status_ = natsConnection_JetStream(&js_, connection_, nullptr);
    }
    ~NatsClient()
    {
        jsCtx_Destroy(js_);
        natsConnection_Destroy(connection_);
    }
    NatsClient(const NatsClient &) = delete;
    NatsClient &operator=(const NatsClient &) = delete;

    bool ok() const { return status_ == NATS_OK; }
    QString error() const { return QString::fromUtf8(natsStatus_GetText(status_)); }
    jsCtx *js() const { return js_; }

    // Publishes `data` with the message id `id`; the ack says whether the
    // stream took it as a duplicate. False when the publish failed.
    bool publish(const QByteArray &subject, const QByteArray &data, const QByteArray &id, bool *duplicate)
    {
        natsMsg *msg = nullptr;
        status_ = natsMsg_Create(&msg, subject.constData(), nullptr, data.constData(), int(data.size()));
        if (status_ == NATS_OK)
            status_ = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.constData());
        jsPubAck *ack = nullptr;
        jsErrCode code = jsErrCode(0);
        if (status_ == NATS_OK)
            status_ = js_PublishMsg(&ack, js_, msg, nullptr, &code);
        if (ack)
            *duplicate = ack->Duplicate;
        jsPubAck_Destroy(ack);
        natsMsg_Destroy(msg);
        return status_ == NATS_OK;
    }

    struct Stored {
        QByteArray subject, data, id;
    };
    // Every message the stream holds, in its order.
    std::vector<Stored> messages(const QByteArray &stream)
    {
        std::vector<Stored> all;
        jsStreamInfo *info = nullptr;
        jsErrCode code = jsErrCode(0);
        status_ = js_GetStreamInfo(&info, js_, stream.constData(), nullptr, &code);
        if (status_ != NATS_OK)
            return all;
        const uint64_t first = info->State.FirstSeq;
        const uint64_t last = info->State.LastSeq;
        jsStreamInfo_Destroy(info);
        for (uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
            natsMsg *msg = nullptr;
            if (js_GetMsg(&msg, js_, stream.constData(), seq, nullptr, &code) != NATS_OK)
                continue; // a deleted one
            const char *id = nullptr;
            if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) != NATS_OK)
                id = nullptr;
            all.push_back({natsMsg_GetSubject(msg), QByteArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)),
                           QByteArray(id ? id : "")});
            natsMsg_Destroy(msg);
        }
        return all;
    }

private:
    natsConnection *connection_ = nullptr;
    jsCtx *js_ = nullptr;
    natsStatus status_ = NATS_OK;
};
