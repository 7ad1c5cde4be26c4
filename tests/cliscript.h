#pragma once

// A case of picunite-cli told as the shell a user types it in: a script run by bash in a scratch
// folder holding small fixtures, with $CLI the built program. The script states what must hold
// with `check COND MESSAGE` and friends, and ends in success when every check held; what it
// printed explains a failure. Used where a case needs what only the shell gives: closed
// descriptors, limits (ulimit, prlimit), links, kills, pipes and terminals.

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

namespace picunite::test {

// fg.png 4 x 3 and bg.bmp 7 x 5 (noisy, opaque), st.png 2 x 2, and bg.png: bg.bmp as PNG.
inline bool writeScriptFixtures(const QDir &dir)
{
    return noisyImage(4, 3, 1).save(dir.filePath(QStringLiteral("fg.png")), "PNG")
        && noisyImage(7, 5, 3).save(dir.filePath(QStringLiteral("bg.bmp")), "BMP")
        && noisyImage(7, 5, 3).save(dir.filePath(QStringLiteral("bg.png")), "PNG")
        && noisyImage(2, 2, 9).save(dir.filePath(QStringLiteral("st.png")), "PNG");
}

struct ScriptRun
{
    bool passed = false;
    QString output; // standard output and error of the script, for the failure message
};

inline ScriptRun runScript(const QString &script, const QString &workingDir, int timeoutMs = 120000)
{
    static const QString prelude = QStringLiteral("fail() { echo \"FAILED: $*\"; exit 1; }\n"
                                                  "check() { eval \"$1\" || fail \"$2 [$1]\"; }\n"
                                                  "size() { stat -c %s \"$1\"; }\n");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        env.remove(QString::fromLatin1(name));
    // PICUNITE_TEST_CLI runs the cases against another build, such as one from before a mend.
    const QString other = env.value(QStringLiteral("PICUNITE_TEST_CLI"));
    env.insert(QStringLiteral("CLI"), other.isEmpty() ? QStringLiteral(PICUNITE_BIN_DIR "/picunite-cli") : other);
    env.insert(QStringLiteral("TMPDIR"), workingDir + QStringLiteral("/tmp"));
    QDir(workingDir).mkpath(QStringLiteral("tmp"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), prelude + script});
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {false, QStringLiteral("timed out: ") + QString::fromUtf8(process.readAll())};
    }
    return {
        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, QString::fromUtf8(process.readAll())};
}

} // namespace picunite::test
