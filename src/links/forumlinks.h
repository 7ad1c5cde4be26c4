#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace picunite {

// The forum's address as Label4 shows it: a scheme and a host, no path, no port.
inline constexpr char16_t ForumAddress[] = u"http://bbs.example.org";

// Hands a web address to the desktop; the window's is QDesktopServices::openUrl, which returns at
// once and never goes through a shell.
using UrlOpener = std::function<bool(const QUrl &)>;

// The page both link labels open: the address exactly as shown, with "/" appended.
QUrl forumUrl();

// The link command of Label3 and Label4. Nothing is checked or reported: a desktop without a
// browser leaves the window as it was.
void openForum(const UrlOpener &open);

UrlOpener desktopUrlOpener();

} // namespace picunite
