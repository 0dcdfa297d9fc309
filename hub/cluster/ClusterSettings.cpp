/*
 * Drops everything before the '@' of a URL, tokens included, and keeps the rest.
 */
#include "ClusterSettings.h"

#include <QUrl>

QByteArray shownNatsUrl(const QByteArray &url)
{
    return QUrl::fromEncoded(url).adjusted(QUrl::RemoveUserInfo).toEncoded();
}
