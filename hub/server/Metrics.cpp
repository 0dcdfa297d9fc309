#include "Metrics.h"

#include "TServerClientWinSocket.h"
#include "TServerWinSocket.h"

#include <chrono>

namespace {

// Grows the page in the order of the calls: a family's two header lines, then its samples. Nothing
// checks that a sample's name matches the family above it, so callers must repeat it exactly.
class Exposition {
public:
    void family(const char *name, const char *type, const char *help)
    {
        text_.append("# HELP ").append(name).append(' ').append(help).append('\n');
        text_.append("# TYPE ").append(name).append(' ').append(type).append('\n');
    }
    // Counts exactly, as integers; seconds to the microsecond.
    void sample(const char *name, std::uint64_t value, const char *labels = nullptr)
    {
        line(name, labels, QByteArray::number(value));
    }
    void sample(const char *name, double seconds)
    {
        line(name, nullptr, QByteArray::number(seconds, 'f', 6));
    }
    // For a family of one sample without labels. Value has to be std::uint64_t or double, like the
    // sample() overloads: an int converts to either equally well and would not compile.
    template <typename Value>
    void one(const char *name, const char *type, const char *help, Value value)
    {
        family(name, type, help);
        sample(name, value);
    }
    QByteArray take() { return std::move(text_); }

private:
    // Labels come ready written, quotes included, and only the braces are added here: three
    // refusals by rule read trelvana_connections_refused_total{reason="rule"} 3.
    void line(const char *name, const char *labels, const QByteArray &value)
    {
        text_.append(name);
        if (labels)
            text_.append('{').append(labels).append('}');
        text_.append(' ').append(value).append('\n');
    }

    QByteArray text_;
};

} // namespace

QByteArray metricsText(const TServerWinSocket &server)
{
    std::uint64_t clients = 0, handshaking = 0, held = 0, paced = 0;
    std::uint64_t bytesIn = server.totals().closedBytesIn, bytesOut = server.totals().closedBytesOut, queued = 0;
    for (int i = 0; i < server.ActiveConnections(); ++i) {
        const TServerClientWinSocket &client = server.Connections(i);
        if (!client.connected())
            continue;
        ++clients;
        handshaking += client.handshaking() ? 1 : 0;
        held += client.holds(ReadHold::Flow) ? 1 : 0;
        paced += client.holds(ReadHold::Pacing) ? 1 : 0;
        bytesIn += client.figures().bytesIn;
        bytesOut += client.figures().bytesOut;
        queued += client.queuedBytes();
    }
    const ConnectionTally &tally = server.tally();
    const TServerWinSocket::Totals &totals = server.totals();
    Exposition out;
    out.one("trelvana_clients", "gauge", "Clients connected now.", clients);
    // A connection counts once its handshake is done: one refused for its
    // certificate, or that fetched the page, never joined the room.
    out.one("trelvana_connections_accepted_total", "counter", "Clients admitted to the room.",
            totals.accepted - totals.closedInHandshake - handshaking);
    out.family("trelvana_connections_refused_total", "counter", "Connections refused at the door, by reason.");
    for (const auto &[reason, label] : {std::pair{Refusal::ByRule, "reason=\"rule\""},
                                        std::pair{Refusal::OverTotalLimit, "reason=\"max-conns\""},
                                        std::pair{Refusal::OverAddressLimit, "reason=\"max-per-address\""},
                                        std::pair{Refusal::Handshake, "reason=\"handshake\""}})
        out.sample("trelvana_connections_refused_total", tally.refused(reason), label);
    out.family("trelvana_clients_cut_total", "counter", "Admitted clients reset by the hub, by reason.");
    for (const auto &[reason, label] : {std::pair{CutReason::Lagging, "reason=\"lag\""},
                                        std::pair{CutReason::Stalled, "reason=\"stall\""},
                                        std::pair{CutReason::OverMemoryBudget, "reason=\"memory\""},
                                        std::pair{CutReason::OverQueueCap, "reason=\"queue-cap\""},
                                        std::pair{CutReason::Kicked, "reason=\"kick\""}})
        out.sample("trelvana_clients_cut_total", tally.cut(reason), label);
    out.one("trelvana_received_bytes_total", "counter", "Bytes the clients' transports gave the hub.",
            bytesIn);
    out.one("trelvana_sent_bytes_total", "counter", "Bytes the hub handed the clients' transports.",
            bytesOut);
    out.one("trelvana_received_chunks_total", "counter", "Chunks read from clients.", totals.chunksIn);
    out.one("trelvana_sent_chunks_total", "counter", "Chunks handed to connections, history replies included.",
            totals.chunksOut);
    out.one("trelvana_history_replies_total", "counter", "History requests answered.",
            totals.historyReplies);
    out.one("trelvana_queued_bytes", "gauge", "Bytes waiting in the clients' queues now.", queued);
    out.one("trelvana_memory_budget_used_bytes", "gauge", "Memory the queues hold, as the budget counts it.",
            std::uint64_t(server.memoryInUse()));
    out.one("trelvana_clients_held", "gauge", "Clients not read now while flow control waits.", held);
    out.one("trelvana_clients_paced", "gauge", "Clients not read now for their share of the hub's time.", paced);
    out.one("trelvana_event_loop_busy_seconds_total", "counter", "Time the event loop spent handling events.",
            std::chrono::duration<double>(server.busyTime()).count());
    return out.take();
}
