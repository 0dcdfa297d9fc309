/*
 * Looks a request path up in a fixed table and reads the matching file from the binary's Qt
 * resources.
 */
#include "WebPage.h"

#include <QFile>

std::optional<WebResource> webResource(QByteArrayView path)
{
    struct Entry {
        QByteArrayView path;
        const char *file;
        QByteArrayView contentType;
    };
    static constexpr Entry kEntries[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/trelvana.js", ":/web/trelvana.js", "text/javascript; charset=utf-8"},
        {"/trelvana.css", ":/web/trelvana.css", "text/css; charset=utf-8"},
    };
    for (const Entry &entry : kEntries) {
        // Whole and case-sensitive: the path selects an entry and never becomes part of a file
        // name.
        if (entry.path != path)
            continue;
        QFile file(QString::fromLatin1(entry.file));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return WebResource{entry.contentType, file.readAll()};
    }
    return std::nullopt;
}
