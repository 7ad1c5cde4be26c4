#include "imagefiles/core/quietlibraries.h"

#include <QString>
#include <QtGlobal>

#include <tiffio.h>

#include <cstdio>
#include <mutex>

namespace picunite::imagefiles {

namespace {

thread_local int quietDepth = 0;
QtMessageHandler previousHandler = nullptr;

void filteringHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (quietDepth > 0 && type != QtFatalMsg)
        return;
    if (previousHandler) // Qt hands back its default handler when none was installed
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

QuietLibraries::QuietLibraries()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        previousHandler = qInstallMessageHandler(filteringHandler);
        // libtiff's process-wide handlers print to standard error; each of our handles drops its
        // own messages (tiff/tiffclient.cpp), and these take any sent without a handle.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    ++quietDepth;
}

QuietLibraries::~QuietLibraries()
{
    --quietDepth;
}

} // namespace picunite::imagefiles
