/*
 * Builds the forum's address and passes it to a caller-supplied opener, doing nothing when that
 * opener is empty.
 */
#include "links/forumlinks.h"

#include <QDesktopServices>

namespace picunite {

QUrl forumUrl()
{
    return QUrl(QString::fromUtf16(ForumAddress) + QLatin1Char('/'), QUrl::StrictMode);
}

void openForum(const UrlOpener &open)
{
    if (open)
        open(forumUrl());
}

UrlOpener desktopUrlOpener()
{
    return [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

} // namespace picunite
