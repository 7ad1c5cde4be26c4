#include "window/launch.h"

#include "version.h"

#include <QApplication>
#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace picunite {

namespace {

constexpr int NoDisplayStatus = 1;

const char NoDisplayLine[] = "picunite: the window needs a display (X11 or Wayland) and found none; "
                             "picunite-cli composites without one (picunite-cli --help)\n";

const char Usage[] = "Usage: picunite [--help | --version]\n"
                     "Opens the window that composites two pictures (its interface is in Simplified Chinese).\n"
                     "It needs a display (X11 or Wayland) and reads no other arguments: pictures are\n"
                     "chosen in the window. For batches, or on a machine without a display, use\n"
                     "picunite-cli (picunite-cli --help, man picunite-cli).\n"
                     "\n"
                     "  --help     print this text and exit\n"
                     "  --version  print the version and exit\n";

bool isSet(const char *name)
{
    return !qEnvironmentVariableIsEmpty(name);
}

// A Wayland compositor is found through WAYLAND_DISPLAY, or by Qt's default socket name.
bool waylandReachable()
{
    if (isSet("WAYLAND_DISPLAY"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime + "/wayland-0"));
}

// Whether Qt can find a display for the platform it will use: xcb without DISPLAY, or Wayland
// without a compositor, cannot; a platform that needs none (offscreen, vnc, eglfs…) can. Qt takes
// QT_QPA_PLATFORM as a list of platforms to try in turn ("wayland;xcb"), options after a colon.
bool displayAvailable()
{
    const QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    if (platforms.isEmpty())
        return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
    for (const QByteArray &entry : platforms.split(';')) {
        const QByteArray name = entry.split(':').constFirst().trimmed();
        if (name.isEmpty())
            continue;
        if (name == "xcb") {
            if (isSet("DISPLAY"))
                return true;
        } else if (name.startsWith("wayland")) {
            if (waylandReachable())
                return true;
        } else {
            return true;
        }
    }
    return false;
}

QtMessageHandler previousHandler = nullptr;

// Qt's warnings before its fatal error name the display it could not reach; the fatal text itself
// (a list of plugins, advice to reinstall) is replaced by the line above.
void exitOnFatal(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        previousHandler(type, context, message);
        return;
    }
    std::fputs(NoDisplayLine, stderr);
    std::fflush(stderr);
    std::_Exit(NoDisplayStatus);
}

} // namespace

std::optional<int> answerWithoutWindow(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(Usage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("picunite %s\n", VersionText);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    if (displayAvailable())
        return std::nullopt;
    std::fputs(NoDisplayLine, stderr);
    return NoDisplayStatus;
}

std::unique_ptr<QApplication> makeApplication(int &argc, char **argv)
{
    previousHandler = qInstallMessageHandler(exitOnFatal);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    return app;
}

} // namespace picunite
