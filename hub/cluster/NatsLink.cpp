/*
 * Carries a room's chunks to and from one JetStream stream and turns whatever the NATS library
 * reports into LinkEvents in the room's mailbox. The constructor connects, openStream() finds or
 * makes the stream and says what it holds, and follow() then starts delivery from a sequence
 * chosen from that. Callbacks run on the library's threads: they post events and, for delivered
 * messages, raise a count that taken() lowers again. That count and the stopping flag are shared
 * under one mutex, and the destructor uses the flag to free a waiting callback before it takes the
 * handles down.
 */
#include "NatsLink.h"

#include "EClusterError.h"

#include <QFile>
#include <QRandomGenerator>

#include <nats/nats.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// A handle stays null until its step succeeds, and the destructor tests each one: a link on which
// follow() was not called has no subscription to end.
struct NatsLink::Library {
    natsConnection *connection = nullptr;
    jsCtx *jetStream = nullptr;
    natsSubscription *subscription = nullptr;
};

namespace {

// JetStream compares this header's values within the stream's duplicates window. acknowledged()
// also reads it back to learn which publish an answer belongs to.
constexpr char kIdHeader[] = "Nats-Msg-Id";

std::string describe(natsStatus status, jsErrCode code = jsErrCode(0))
{
    // The status text only: the library's last-error text may quote a URL
    // with its credentials.
    std::string text = natsStatus_GetText(status);
    if (code != 0)
        text += " (JetStream error " + std::to_string(int(code)) + ")";
    return text;
}

} // namespace

// The library's callbacks, on its threads.
struct Callbacks {
    static void message(natsConnection *, natsSubscription *, natsMsg *message, void *closure)
    {
        auto &link = *static_cast<NatsLink *>(closure);
        {
            std::unique_lock lock(link.backlogMutex_);
            // Holds up the library's delivery thread while the room is kBacklog messages behind.
            // stopping_ is part of the condition because the room may take nothing more once the
            // link is being destroyed, and the thread would then wait for good.
            link.backlogRoom_.wait(lock, [&] { return link.backlog_ < NatsLink::kBacklog || link.stopping_; });
            if (link.stopping_) {
                natsMsg_Destroy(message);
                return;
            }
            ++link.backlog_;
        }
        LinkEvent event;
        jsMsgMetaData *meta = nullptr;
        if (natsMsg_GetMetaData(&meta, message) == NATS_OK) {
            // The stream's sequence, not the consumer's, which starts over when the consumer is
            // made again. Without metadata it stays 0, which RoomStream::apply() passes over as
            // delivered before.
            event.sequence = meta->Sequence.Stream;
            jsMsgMetaData_Destroy(meta);
        }
        event.marker = link.clears_ == natsMsg_GetSubject(message);
        // The bytes are copied here, since the message that owns them is destroyed on the next
        // line.
        event.payload = QByteArray(natsMsg_GetData(message), natsMsg_GetDataLength(message));
        natsMsg_Destroy(message);
        link.post(std::move(event));
    }

    static void acknowledged(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *closure)
    {
        auto &link = *static_cast<NatsLink *>(closure);
        const char *id = nullptr;
        // Lets through only answers to publish(). A clear point's id begins with "clear-", which
        // cannot match hubId_: that is hex digits and a dash, and 'l' is no hex digit.
        if (natsMsgHeader_Get(message, kIdHeader, &id) == NATS_OK
            && QByteArrayView(id).startsWith(QByteArrayView(link.hubId_))) {
            LinkEvent event;
            event.kind = ack ? LinkEvent::Kind::Acked : LinkEvent::Kind::Failed;
            // What follows the hub's id is the publish's number: with hubId_ "9f3a-", the id
            // "9f3a-42" gives 42.
            event.sequence = QByteArrayView(id).sliced(link.hubId_.size()).toULongLong();
            if (error)
                event.payload = QByteArray::fromStdString(describe(error->Err, error->ErrCode));
            link.post(std::move(event));
        }
        // The handler owns the message, so it is destroyed whether or not an event was posted.
        natsMsg_Destroy(message);
    }

    static void disconnected(natsConnection *, void *closure)
    {
        static_cast<NatsLink *>(closure)->post(LinkEvent{.kind = LinkEvent::Kind::Lost, .payload = {}});
    }

    static void reconnected(natsConnection *, void *closure)
    {
        static_cast<NatsLink *>(closure)->post(LinkEvent{.kind = LinkEvent::Kind::Back, .payload = {}});
    }
};

// The hub id is drawn anew for each link, so publish numbers that start over after a restart are
// not taken for duplicates of earlier ones. For the room "den" the stream is "trelvana-den" and
// everything_ is "trelvana.den.>", which matches both of its subjects.
NatsLink::NatsLink(const ClusterSettings &settings, Mailbox<LinkEvent> &events)
    : events_(events), nats_(std::make_unique<Library>()),
      hubId_(QByteArray::number(QRandomGenerator::system()->generate64(), 16) + '-'),
      stream_("trelvana-" + settings.room), chunks_("trelvana." + settings.room + ".chunks"),
      clears_("trelvana." + settings.room + ".clears"), everything_("trelvana." + settings.room + ".>")
{
    // Only the replica count comes from the settings; the stream's other limits keep the defaults
    // of StreamSettings.
    made_.replicas = settings.replicas;
    std::vector<const char *> urls;
    for (const QByteArray &url : settings.servers) {
        urls.push_back(url.constData());
        shownUrls_ += (shownUrls_.isEmpty() ? "" : ",") + shownNatsUrl(url);
    }
    natsOptions *options = nullptr;
    // Each step below runs only if all before it succeeded, so the first failure is the status
    // that reaches the exception.
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK)
        status = natsOptions_SetServers(options, urls.data(), int(urls.size()));
    if (status == NATS_OK)
        status = natsOptions_SetName(options, "trelvana");
    if (status == NATS_OK)
        status = natsOptions_SetTimeout(options, 2000);
    // Reconnects for as long as the hub runs; its clients wait meanwhile.
    if (status == NATS_OK)
        status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectWait(options, 250);
    // A server that stops answering is given up after about 4 s.
    if (status == NATS_OK)
        status = natsOptions_SetPingInterval(options, 2000);
    if (status == NATS_OK)
        status = natsOptions_SetMaxPingsOut(options, 2);
    if (status == NATS_OK)
        status = natsOptions_SetDisconnectedCB(options, Callbacks::disconnected, this);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectedCB(options, Callbacks::reconnected, this);
    if (status == NATS_OK && !settings.credentialsFile.isEmpty())
        status = natsOptions_SetUserCredentialsFromFiles(
            options, QFile::encodeName(settings.credentialsFile).constData(), nullptr);
    if (status == NATS_OK && !settings.caFile.isEmpty()) {
        status = natsOptions_LoadCATrustedCertificates(options, QFile::encodeName(settings.caFile).constData());
        if (status == NATS_OK)
            status = natsOptions_SetSecure(options, true);
    }
    if (status == NATS_OK)
        status = natsConnection_Connect(&nats_->connection, options);
    // Destroyed before the status is looked at, so that the options are released on the failing
    // path as well.
    natsOptions_Destroy(options);
    if (status != NATS_OK)
        throw EClusterError::because("cannot reach NATS at " + shownUrls_.toStdString() + ": " + describe(status));

    jsOptions jetStream;
    jsOptions_Init(&jetStream);
    jetStream.PublishAsync.AckHandler = Callbacks::acknowledged;
    jetStream.PublishAsync.AckHandlerClosure = this;
    // Above what the room lets be in flight: a publish never stalls.
    jetStream.PublishAsync.MaxPending = 1 << 16;
    status = natsConnection_JetStream(&nats_->jetStream, nats_->connection, &jetStream);
    if (status != NATS_OK)
        throw EClusterError::because("no JetStream at " + shownUrls_.toStdString() + ": " + describe(status));
}

NatsLink::~NatsLink()
{
    {
        const std::lock_guard lock(backlogMutex_);
        // Set under the mutex so that a callback cannot test the condition, miss the change and
        // then sleep through the notification.
        stopping_ = true;
    }
    backlogRoom_.notify_all();
    if (nats_->subscription) {
        // Delivery ends first, so that no new messages come in during the wait for
        // acknowledgements below.
        natsSubscription_Unsubscribe(nats_->subscription);
        natsSubscription_Destroy(nats_->subscription);
    }
    if (nats_->jetStream) {
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
        // Bounds the wait for publishes still in flight; the destructor goes on after it even if
        // some are unanswered.
        wait.MaxWait = kAckWaitMs;
        js_PublishAsyncComplete(nats_->jetStream, &wait);
        jsCtx_Destroy(nats_->jetStream);
    }
    if (nats_->connection) {
        natsConnection_Close(nats_->connection);
        natsConnection_Destroy(nats_->connection);
    }
    // Every library thread gone before the mailbox they post to.
    nats_CloseAndWait(2000);
}

namespace {

// Reads back what an existing stream was made with, in the same form as madeSettings(), so that
// the two can be compared.
StreamSettings settingsOf(const jsStreamConfig &config)
{
    StreamSettings settings;
    settings.replicas = config.Replicas;
    settings.fileStorage = config.Storage == js_FileStorage;
    settings.maxMessages = config.MaxMsgs;
    settings.maxBytes = config.MaxBytes;
    settings.maxAge = config.MaxAge;
    settings.maxMessageSize = config.MaxMsgSize;
    settings.discardNew = config.Discard == js_DiscardNew;
    settings.duplicatesWindow = config.Duplicates;
    return settings;
}

// Servers of a JetStream cluster that start together answer "temporarily
// unavailable" until they have chosen a leader, and then "no suitable
// peers" for a stream of several replicas until each has heard of the
// others: seconds after their start, which may be the hub's too.
bool isTransient(natsStatus status, jsErrCode code)
{
    // A timeout without a JetStream code means that no answer came, not that the request was
    // refused. Trying again is harmless even if the stream was made meanwhile, because each round
    // looks it up first.
    return code == JSClusterNotAvailErr || code == JSClusterNoPeersErr || code == JSInsufficientResourcesErr
           || (status == NATS_TIMEOUT && code == 0);
}

} // namespace

QByteArray NatsLink::connectedUrl() const
{
    // While the link is down there is no current server, and the whole configured list is given
    // instead.
    char url[1024] = {};
    if (natsConnection_GetConnectedUrl(nats_->connection, url, sizeof url) != NATS_OK)
        return shownUrls_;
    return shownNatsUrl(url);
}

// Takes plain ints so that the header needs none of the library's types. The result is appended
// straight to the stream's name, hence the leading colon or space.
std::string NatsLink::whyNoStream(int status, int code) const
{
    const std::string server = connectedUrl().toStdString();
    if (code == JSNotEnabledErr)
        return ": JetStream is not enabled on the NATS server at " + server + " (nats-server -js enables it)";
    if (code == JSNotEnabledForAccountErr)
        return ": JetStream is not enabled for this hub's account on the NATS server at " + server;
    const std::string asked = " with " + std::to_string(made_.replicas) + " replicas: ";
    const std::string number = " (JetStream error " + std::to_string(code) + ")";
    if (code == JSStreamReplicasNotSupportedErr)
        return asked + "the NATS server at " + server + " is in no JetStream cluster: it alone holds the stream"
               + number;
    // With one replica these codes say nothing about the number asked for, so they fall through to
    // the general wording.
    if (made_.replicas > 1 && (code == JSClusterNoPeersErr || code == JSInsufficientResourcesErr))
        return asked + "the NATS cluster at " + server + " has fewer JetStream servers to hold them" + number;
    return ": " + describe(natsStatus(status), jsErrCode(code));
}

StreamState NatsLink::openStream()
{
    jsStreamInfo *info = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus status = NATS_OK;
    bool made = false;
    const auto deadline = std::chrono::steady_clock::now() + kClusterForming;
    do {
        // The first round starts with NATS_OK and does not sleep; a later round is reached only
        // after a failure.
        if (status != NATS_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Cleared each round, or a code left from the last one could be read as this round's
        // answer.
        code = jsErrCode(0);
        status = js_GetStreamInfo(&info, nats_->jetStream, stream_.constData(), nullptr, &code);
        if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
            jsStreamConfig config;
            jsStreamConfig_Init(&config);
            // These two alone: nothing else published under the room's name
            // becomes part of it.
            const char *subjects[] = {chunks_.constData(), clears_.constData()};
            config.Name = stream_.constData();
            config.Subjects = subjects;
            config.SubjectsLen = 2;
            config.Storage = made_.fileStorage ? js_FileStorage : js_MemoryStorage; // file: survives a restart
            config.Retention = js_LimitsPolicy;
            config.Discard = made_.discardNew ? js_DiscardNew : js_DiscardOld;
            config.MaxMsgs = made_.maxMessages;
            config.MaxBytes = made_.maxBytes;
            config.Duplicates = made_.duplicatesWindow;
            config.Replicas = made_.replicas;
            code = jsErrCode(0);
            status = js_AddStream(&info, nats_->jetStream, &config, nullptr, &code);
            // Stays false when another hub's stream is picked up below, so that its settings are
            // reported as found.
            made = status == NATS_OK;
            // Another hub of the room may have made it in between.
            jsErrCode again = jsErrCode(0);
            // This lookup has a code of its own: if it fails too, `code` still holds why the
            // creation failed, which isTransient() and whyNoStream() need.
            if (status != NATS_OK
                && js_GetStreamInfo(&info, nats_->jetStream, stream_.constData(), nullptr, &again) == NATS_OK)
                status = NATS_OK;
        }
    } while (status != NATS_OK && isTransient(status, code) && std::chrono::steady_clock::now() < deadline);
    if (status != NATS_OK)
        throw EClusterError::because("cannot open the room's stream " + stream_.toStdString()
                                     + whyNoStream(status, code));
    StreamState state;
    if (!made)
        state.found = settingsOf(*info->Config);
    // A stream emptied by a purge goes on counting from where it was.
    state.last = info->State.LastSeq;
    state.name = stream_;
    state.created = info->Created;
    // 0 marks an empty stream. After 40 messages and a purge, first is 0 and last is 40, and
    // RoomStream::startOf() begins at 41.
    if (info->State.Msgs > 0)
        state.first = info->State.FirstSeq;
    // Config and State belong to info, so everything needed has been copied out by now.
    jsStreamInfo_Destroy(info);
    // An empty stream holds no clear point; and nats-server 2.9.10 crashes
    // on a message lookup in a stream still being made (a hub of the room
    // starting at the same moment may have just made it).
    if (state.first == 0)
        return state;

    natsMsg *last = nullptr;
    code = jsErrCode(0);
    // Having no clear point is no error: lastClear stays unset and reading starts at the first
    // message held. Any other failure is raised, so that it is not mistaken for that case.
    status = js_GetLastMsg(&last, nats_->jetStream, stream_.constData(), clears_.constData(), nullptr, &code);
    if (status == NATS_OK) {
        state.lastClear = QByteArray(natsMsg_GetData(last), natsMsg_GetDataLength(last));
        natsMsg_Destroy(last);
    } else if (status != NATS_NOT_FOUND && code != JSNoMessageFoundErr) {
        throw EClusterError::because("cannot read the room's stream " + stream_.toStdString() + ": "
                                     + describe(status, code));
    }
    return state;
}

// One subscription covers both subjects, so chunks and clear points arrive in the stream's own
// order. Events may reach the mailbox from a library thread before this returns.
void NatsLink::follow(std::uint64_t from)
{
    jsSubOptions subscription;
    jsSubOptions_Init(&subscription);
    subscription.Stream = stream_.constData();
    subscription.Ordered = true;
    // Sequences count from 1, so 0 and 1 both mean the whole stream; 41 starts delivery at message
    // 41.
    subscription.Config.DeliverPolicy = from <= 1 ? js_DeliverAll : js_DeliverByStartSequence;
    subscription.Config.OptStartSeq = from <= 1 ? 0 : from;
    // A consumer the server lost (it restarted) is noticed within seconds
    // and made again from where the hub was.
    subscription.Config.Heartbeat = std::int64_t(1'000'000'000);
    jsErrCode code = jsErrCode(0);
    const natsStatus status = js_Subscribe(&nats_->subscription, nats_->jetStream, everything_.constData(),
                                           Callbacks::message, this, nullptr, &subscription, &code);
    if (status != NATS_OK)
        throw EClusterError::because("cannot follow the room's stream " + stream_.toStdString() + ": "
                                     + describe(status, code));
}

// Count Message events only, each once: the other kinds never raised backlog_, which is unsigned
// and must not go below zero.
void NatsLink::taken(std::size_t messages)
{
    {
        const std::lock_guard lock(backlogMutex_);
        backlog_ -= messages;
    }
    backlogRoom_.notify_all();
}

// Sending a chunk again must reuse its number: the same number gives the same id, and by that the
// server knows the duplicate.
void NatsLink::publish(std::uint64_t number, const QByteArray &chunk)
{
    natsMsg *message = nullptr;
    natsStatus status = natsMsg_Create(&message, chunks_.constData(), nullptr, chunk.constData(), int(chunk.size()));
    if (status == NATS_OK)
        status = natsMsgHeader_Set(message, kIdHeader, (hubId_ + QByteArray::number(number)).constData());
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kAckWaitMs;
    if (status == NATS_OK)
        status = js_PublishMsgAsync(nats_->jetStream, &message, &options);
    natsMsg_Destroy(message); // null once the library took it
    // A publish that fails before it is sent is reported by the same event as one the server
    // refused, so the room handles both in one way. Here the event is posted on the caller's
    // thread.
    if (status != NATS_OK)
        post({.kind = LinkEvent::Kind::Failed, .sequence = number, .payload = QByteArray::fromStdString(describe(status))});
}

// The payload is the bare decimal digits that RoomStream::clearPointOf() accepts. For sequence 120
// the text is "120" and the id "clear-120", without the hub's id, so that every hub marking this
// point sends the same id.
void NatsLink::markClear(std::uint64_t sequence)
{
    const QByteArray text = QByteArray::number(sequence);
    natsMsg *message = nullptr;
    natsStatus status = natsMsg_Create(&message, clears_.constData(), nullptr, text.constData(), int(text.size()));
    if (status == NATS_OK)
        status = natsMsgHeader_Set(message, kIdHeader, ("clear-" + text).constData());
    if (status == NATS_OK)
        status = js_PublishMsgAsync(nats_->jetStream, &message, nullptr);
    // Losing one costs a later start only a longer read: it begins at an
    // earlier clear point, and ends with the same log.
    natsMsg_Destroy(message);
}

// The server sets the limit for each message: at 1 MiB, 1048576 bytes, a chunk may have 1048320.
qsizetype NatsLink::largestChunk() const
{
    // Room for the headers, which count against the server's limit.
    return qsizetype(natsConnection_GetMaxPayload(nats_->connection)) - 256;
}

// Called from the library's threads as well as from publish()'s caller, so it touches nothing of
// the link but the mailbox, which takes events in batches.
void NatsLink::post(LinkEvent event)
{
    std::vector<LinkEvent> batch;
    batch.push_back(std::move(event));
    events_.post(batch);
}
