/*
 * Puts a stream's settings into one line of words: a table of small formatters runs over both the
 * found settings and the hub's own, and a differing pair of texts shows both.
 */
#include "StreamSettings.h"

#include <QByteArrayList>

#include <functional>

namespace {

QByteArray count(std::int64_t n, const char *one, const char *many)
{
    return QByteArray::number(n) + ' ' + (n == 1 ? one : many);
}

// Any negative number means unlimited, not just -1; zero is a real limit and reads "at most 0
// bytes".
QByteArray limit(std::int64_t n, const char *unit)
{
    return n < 0 ? QByteArray("no limit of ") + unit : "at most " + QByteArray::number(n) + ' ' + unit;
}

// Six significant digits without trailing zeros: 120'000'000'000 ns gives "120 s", 1'500'000'000
// ns gives "1.5 s".
QByteArray seconds(std::int64_t ns)
{
    return QByteArray::number(double(ns) / 1e9, 'g', 6) + " s";
}

using Words = std::function<QByteArray(const StreamSettings &)>;

// In the order an operator reads them: where the stream lives, then what
// it keeps.
const Words kSettings[] = {
    [](const StreamSettings &s) { return count(s.replicas, "replica", "replicas"); },
    [](const StreamSettings &s) { return QByteArray(s.fileStorage ? "file storage" : "memory storage"); },
    [](const StreamSettings &s) { return limit(s.maxMessages, "messages"); },
    [](const StreamSettings &s) { return limit(s.maxBytes, "bytes"); },
    [](const StreamSettings &s) { return s.maxAge == 0 ? QByteArray("no age limit") : "kept " + seconds(s.maxAge); },
    [](const StreamSettings &s) {
        return s.maxMessageSize < 0 ? QByteArray("the server's message size")
                                    : "messages of at most " + QByteArray::number(s.maxMessageSize) + " bytes";
    },
    [](const StreamSettings &s) { return QByteArray(s.discardNew ? "full: refuses new" : "full: drops oldest"); },
    [](const StreamSettings &s) { return "duplicates dropped within " + seconds(s.duplicatesWindow); },
};

} // namespace

QByteArray describeSettings(const StreamSettings &found, const StreamSettings &made)
{
    QByteArrayList words;
    for (const Words &setting : kSettings) {
        QByteArray text = setting(found);
        const QByteArray ours = setting(made);
        // The texts are compared, not the numbers, so values that read the same, such as limits of
        // -1 and -2, are no difference.
        if (text != ours)
            text += " (not " + ours + ')';
        words.append(text);
    }
    return words.join(", ");
}
