#pragma once

#include <QByteArray>
#include <QString>

// File names as the system gives them. A name from the command line that is not UTF-8 cannot be
// held in a QString as it stands (Qt decodes file names as UTF-8 and replaces what is not), so
// such a name is reached through a symbolic link, valid UTF-8, in a private folder that lives as
// long as the process; messages show the name's own bytes, escaped. Valid names pass unchanged.
// An output is written through its link as the shell's ">" writes through one: the file is made
// where the link points, under its final name only once complete. A folder that a killed run
// left ("picunite-names-PID-XXXXXX", PID no longer running) is removed by the next run.
namespace picunite::cli::names {

// The name an argument stands for, usable with every file call of the program.
QString fromArgument(const QByteArray &bytes);

// The name's bytes as the user gave them: those of `name` itself, or of the name a link of
// fromArgument() stands for.
QByteArray originalBytes(const QString &name);

// A name that fromArgument() made up, or any other.
bool isStandIn(const QString &name);

// Makes `name` (a name that needs no link, such as /proc/self/fd/N) show as `given`.
void alias(const QString &name, const QByteArray &given);

// Makes the folder `name` and its parents, as mkdir -p does; false with errno set when it cannot.
bool makeFolders(const QString &name);

// Makes the folder that the file `name` is to be written in, with its parents, when missing (for
// a stand-in, the folder of the name it stands for); false with errno set when it cannot.
bool makeFolderOf(const QString &name);

// --out-dir: the output for `background` named after its own bytes.
QString outputNameFor(const QString &background, const QString &outDir, const QString &suffix);

// A one-line form of `bytes`: UTF-8 as it stands, other bytes as \xNN, and control characters,
// the backslash and the quote escaped; quoted.
QString shown(const QByteArray &bytes);

} // namespace picunite::cli::names
