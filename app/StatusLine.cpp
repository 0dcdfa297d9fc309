/*
 * Turns the connection count and the tally into one line of text: statusLine() reads the counters,
 * group() drops the zero ones and joins the rest.
 */
#include "StatusLine.h"

#include <QStringList>

namespace {

// The word must hold no marker such as "%1", because the count is filled in by a second arg() call
// that would replace it.
struct Named {
    const char *word;
    std::uint64_t count;
};

// "refused: rule 3, max-conns 1", or empty when every count is zero.
QString group(const char *title, std::initializer_list<Named> reasons)
{
    QStringList parts;
    for (const Named &reason : reasons) {
        if (reason.count > 0)
            parts << QStringLiteral("%1 %2").arg(QLatin1String(reason.word)).arg(reason.count);
    }
    // Empty tells statusLine() to leave the group out, title included.
    if (parts.isEmpty())
        return {};
    return QStringLiteral("%1: %2").arg(QLatin1String(title), parts.join(QStringLiteral(", ")));
}

} // namespace

QString statusLine(int connections, const ConnectionTally &tally)
{
    QString line = QStringLiteral("%1 clients connected").arg(connections);
    QStringList groups;
    for (const QString &text :
         {group("refused", {{"rule", tally.refused(Refusal::ByRule)},
                            {"max-conns", tally.refused(Refusal::OverTotalLimit)},
                            {"max-per-address", tally.refused(Refusal::OverAddressLimit)},
                            {"handshake", tally.refused(Refusal::Handshake)}}),
          group("cut", {{"lag", tally.cut(CutReason::Lagging)},
                        {"stall", tally.cut(CutReason::Stalled)},
                        {"memory", tally.cut(CutReason::OverMemoryBudget)},
                        {"queue-cap", tally.cut(CutReason::OverQueueCap)},
                        {"kick", tally.cut(CutReason::Kicked)}})}) {
        if (!text.isEmpty())
            groups << text;
    }
    // With 3 connections, 2 rule refusals and 1 stall the line reads "3 clients connected
    // (refused: rule 2; cut: stall 1)".
    if (!groups.isEmpty())
        line += QStringLiteral(" (%1)").arg(groups.join(QStringLiteral("; ")));
    return line;
}
