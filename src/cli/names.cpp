/*
 * Turns the bytes of command-line names into QStrings that file calls can use, and turns those
 * names back into the bytes the user gave. Valid UTF-8 passes straight through, while other bytes
 * are entered in one process-wide Registry that holds a symbolic link for each. The later lookups,
 * the folder making and outputNameFor() consult that table, so a name has to come from
 * fromArgument() or alias() before it is recognised. The table is shared between threads under its
 * mutex, and its links are removed when the process exits normally.
 */
#include "cli/names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace picunite::cli::names {

namespace {

// Stateless makes a sequence cut off at the end count as an error, instead of being held back for
// a next call that never comes.
bool isUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily: converting its result to a QString is what runs it, so this has to
    // come before hasError() is asked.
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

// What a registered name stands for. An alias has itself as target and `link` false, so nothing is
// unlinked for it.
struct StandIn
{
    QByteArray target; // absolute, as bytes
    QByteArray given; // as the user gave it
    bool link = true; // a link of our own, removed at the end
};

// Removes the folders of runs that ended without removing their own: their links, then the
// folder. Only ours (by owner) and only of processes that are gone.
void removeStaleFolders(const QByteArray &base)
{
    QDir folder(QFile::decodeName(base));
    const QStringList stale = folder.entryList({QStringLiteral("picunite-names-*")}, QDir::Dirs | QDir::Hidden);
    for (const QString &name : stale) {
        // "picunite-names-123-AbCdEf" splits into four parts with the pid third. Only ESRCH proves
        // that the process is gone: EPERM means it runs under another user, so its folder stays.
        const QStringList parts = name.split(QLatin1Char('-'));
        bool ok = false;
        const pid_t pid = parts.size() == 4 ? pid_t(parts[2].toInt(&ok)) : 0;
        if (!ok || pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const QByteArray path = base + '/' + QFile::encodeName(name);
        struct stat status
        { };
        // lstat() rather than stat(), so that a symbolic link with a matching name is not followed
        // into some other folder.
        if (::lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
            continue;
        if (DIR *links = ::opendir(path.constData())) {
            while (const dirent *entry = ::readdir(links))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlinkat(::dirfd(links), entry->d_name, 0);
            ::closedir(links);
        }
        ::rmdir(path.constData());
    }
}

// The table of names made up or aliased in this process. add() and alias() take the mutex
// themselves, and since it is not recursive they must not be called with it held. find() takes no
// lock: its caller holds m_mutex for as long as it uses the pointer.
class Registry
{
public:
    // Runs at normal exit, as the registry is a function's static object. The links go first,
    // because rmdir() removes only an empty folder.
    ~Registry()
    {
        for (auto it = m_links.cbegin(); it != m_links.cend(); ++it)
            if (it->link)
                ::unlink(QFile::encodeName(it.key()).constData());
        if (!m_folder.isEmpty())
            ::rmdir(m_folder.constData());
    }

    // Makes a link to `given` and returns the link's name. The private folder is made on the first
    // call; if it or the link cannot be made, the lossy decoding of `given` is returned and
    // nothing is registered.
    QString add(const QByteArray &given)
    {
        std::lock_guard lock(m_mutex);
        if (m_folder.isEmpty()) {
            QByteArray base = qgetenv("TMPDIR");
            if (base.isEmpty())
                base = "/tmp";
            removeStaleFolders(base);
            QByteArray pattern = base + "/picunite-names-" + QByteArray::number(::getpid()) + "-XXXXXX";
            if (!::mkdtemp(pattern.data()))
                return QString::fromUtf8(given); // as Qt would have it: the file will not be found
            m_folder = pattern;
        }
        QByteArray target = given;
        // A relative target would be resolved from the link's own folder, so the working directory
        // is put in front: "p.png" given in /home/u becomes "/home/u/p.png".
        if (!target.startsWith('/')) {
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd))
                target = QByteArray(cwd) + '/' + given;
        }
        // The suffix is kept where it is ASCII, since a TGA file is known by it.
        QByteArray suffix;
        // The dot must come after the last slash, or "a.b/pic" would yield the suffix ".b/pic".
        // The suffix, dot included, may be 16 bytes at most.
        const qsizetype slash = given.lastIndexOf('/');
        const qsizetype dot = given.lastIndexOf('.');
        if (dot > slash && dot + 1 < given.size() && isUtf8(given.mid(dot)) && given.size() - dot <= 16)
            suffix = given.mid(dot);
        // Entries are never removed, so the table's size gives each link a number not used before:
        // "0.tga", then "1.png".
        const QByteArray link = m_folder + '/' + QByteArray::number(m_links.size()) + suffix;
        if (::symlink(target.constData(), link.constData()) != 0)
            return QString::fromUtf8(given);
        QString name = QFile::decodeName(link);
        m_links.insert(name, StandIn{target, given, true});
        return name;
    }

    // Registers a name that is already usable, so that originalBytes() answers with `given` for
    // it.
    void alias(const QString &name, const QByteArray &given)
    {
        std::lock_guard lock(m_mutex);
        m_links.insert(name, StandIn{QFile::encodeName(name), given, false});
    }

    StandIn *find(const QString &name)
    {
        const auto it = m_links.find(name);
        return it == m_links.end() ? nullptr : &*it;
    }

    // Public because the free functions below lock it around find() and their use of the result.
    std::mutex m_mutex;

private:
    QByteArray m_folder;
    QHash<QString, StandIn> m_links;
};

Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

QString fromArgument(const QByteArray &bytes)
{
    if (isUtf8(bytes))
        return QString::fromUtf8(bytes);
    return registry().add(bytes);
}

// An unregistered name is its own UTF-8 encoding, as fromArgument() passed it through unchanged.
QByteArray originalBytes(const QString &name)
{
    std::lock_guard lock(registry().m_mutex);
    if (const StandIn *s = registry().find(name))
        return s->given;
    return name.toUtf8();
}

bool isStandIn(const QString &name)
{
    std::lock_guard lock(registry().m_mutex);
    return registry().find(name) != nullptr;
}

void alias(const QString &name, const QByteArray &given)
{
    registry().alias(name, given);
}

bool makeFolders(const QString &name)
{
    if (!isStandIn(name))
        return QDir().mkpath(name);
    QByteArray path;
    {
        std::lock_guard lock(registry().m_mutex);
        // find() cannot return null here: isStandIn() has just found the name, and no entry is
        // ever removed.
        path = registry().find(name)->target;
    }
    // Each level in turn, from the top; one that exists already is fine if it is a folder.
    for (qsizetype slash = path.indexOf('/', 1);; slash = path.indexOf('/', slash + 1)) {
        const QByteArray level = slash < 0 ? path : path.left(slash);
        struct stat status
        { };
        // For "/a/b" the loop tries "/a", then "/a/b". If something other than a folder is in the
        // way, errno is left at EEXIST for the caller's message.
        if (::mkdir(level.constData(), 0777) != 0
            && !(errno == EEXIST && ::stat(level.constData(), &status) == 0 && S_ISDIR(status.st_mode)))
            return false;
        if (slash < 0)
            return true;
    }
}

bool makeFolderOf(const QString &name)
{
    QByteArray target;
    {
        std::lock_guard lock(registry().m_mutex);
        // An alias is left out, since its name is a real path whose folder can be taken from the
        // name itself.
        if (const StandIn *s = registry().find(name); s && s->link)
            target = s->target;
    }
    if (target.isEmpty()) {
        const QString folder = QFileInfo(name).path();
        return QFileInfo(folder).isDir() || makeFolders(folder);
    }
    const qsizetype slash = target.lastIndexOf('/');
    // A slash at 0 means the file lies directly under the root, which needs no making.
    if (slash <= 0)
        return true;
    const QByteArray folder = target.left(slash);
    struct stat status
    { };
    if (::stat(folder.constData(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    // Each level in turn, from the top; one that exists already is fine if it is a folder.
    for (qsizetype at = folder.indexOf('/', 1);; at = folder.indexOf('/', at + 1)) {
        const QByteArray level = at < 0 ? folder : folder.left(at);
        if (::mkdir(level.constData(), 0777) != 0
            && !(errno == EEXIST && ::stat(level.constData(), &status) == 0 && S_ISDIR(status.st_mode)))
            return false;
        if (at < 0)
            return true;
    }
}

// Empty when neither name is registered. Otherwise the name is built from bytes: a background read
// as "-" with folder "out" and suffix "png" gives "out/-.png". The result goes through
// fromArgument() again, since it may need a link of its own.
QString outputNameFor(const QString &background, const QString &outDir, const QString &suffix)
{
    if (!isStandIn(background) && !isStandIn(outDir))
        return {};
    QByteArray base = originalBytes(background);
    base = base.mid(base.lastIndexOf('/') + 1);
    // A dot at 0 is kept, so ".hidden" does not become an empty name.
    const qsizetype dot = base.lastIndexOf('.');
    if (dot > 0)
        base.truncate(dot);
    QByteArray folder = originalBytes(outDir);
    if (!folder.endsWith('/'))
        folder += '/';
    return fromArgument(folder + base + '.' + suffix.toUtf8());
}

// Takes one character at a time, so a stray byte costs only its own escape: the bytes 61 FF 62
// come out as 'a\xff b' without the space.
QString shown(const QByteArray &bytes)
{
    QString out = QStringLiteral("'");
    qsizetype i = 0;
    while (i < bytes.size()) {
        // The longest run that is UTF-8 stands as it is, escaped only where it would break a line.
        qsizetype end = i;
        QString run;
        // Lengths 1 to 4 are tried in turn, as a UTF-8 character has at most four bytes: C3 A9
        // fails at 1 and decodes at 2.
        for (qsizetype len = 1; len <= 4 && i + len <= bytes.size(); ++len) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString c = decoder(QByteArrayView(bytes).sliced(i, len));
            if (!decoder.hasError() && !c.isEmpty()) {
                run = c;
                end = i + len;
                break;
            }
        }
        if (end == i) {
            out += QStringLiteral("\\x%1").arg(uchar(bytes[i]), 2, 16, QLatin1Char('0'));
            ++i;
            continue;
        }
        for (const QChar c : run) {
            if (c == QLatin1Char('\n'))
                out += QLatin1String("\\n");
            else if (c == QLatin1Char('\t'))
                out += QLatin1String("\\t");
            else if (c == QLatin1Char('\\'))
                out += QLatin1String("\\\\");
            else if (c == QLatin1Char('\''))
                out += QLatin1String("\\'");
            else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
        i = end;
    }
    return out + QLatin1Char('\'');
}

} // namespace picunite::cli::names
