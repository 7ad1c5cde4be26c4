// Every picunite-cli example in README.md runs as written: each code block that holds a
// picunite-cli command is run whole, line by line, by the shell in a scratch folder of its own,
// with made-up pictures for the names it reads.

#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace picunite;

namespace {

const QString BinDir = QStringLiteral(PICUNITE_BIN_DIR);
const QString Readme = QStringLiteral(PICUNITE_SOURCE_DIR "/README.md");

struct Block
{
    int line = 0; // where it starts in README.md
    QStringList commands;
};

// The fenced code blocks that hold a command starting with "picunite-cli".
QList<Block> exampleBlocks()
{
    QFile file(Readme);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QList<Block> blocks;
    std::optional<Block> open;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.startsWith(QLatin1String("```"))) {
            if (!open) {
                open = Block{i + 1, {}};
                continue;
            }
            const bool example = std::any_of(open->commands.begin(), open->commands.end(),
                [](const QString &c) { return c.startsWith(QLatin1String("picunite-cli ")); });
            if (example)
                blocks << *open;
            open.reset();
        } else if (open && !line.trimmed().isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            open->commands << line;
        }
    }
    return blocks;
}

// Words as the shell splits them, quotes taken off (no expansion): enough to find file names.
QStringList shellWords(const QString &command)
{
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (const QChar c : command) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            inWord = true;
        } else if (c.isSpace() || c == QLatin1Char('|') || c == QLatin1Char('>') || c == QLatin1Char('<')) {
            if (inWord)
                words << word;
            if (!c.isSpace()) // the operator as a word of its own: what follows a '>' is written
                words << QString(c);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

bool isPictureName(const QString &word)
{
    static const QRegularExpression suffix(
        QStringLiteral("\\.(png|bmp|jpg|jpeg|gif|webp|tif|tiff)$"), QRegularExpression::CaseInsensitiveOption);
    return suffix.match(word).hasMatch();
}

// Marks a name in inputsOf() that is a list of stamps, not a picture.
const QString StampsList = QStringLiteral("stamps-list:");

// The names a block reads, to be made up: picture names that are not outputs, two files for a
// glob ("shots/*.png"), two for each pattern a `find DIR -name PATTERN` looks for, what a `<`
// reads (a `>` writes its word), the " - B"
// twin of every " - A" name, since a pairs list pairs them, the picture of each --stamp, and a
// list of two stamps for --stamps.
QStringList inputsOf(const Block &block)
{
    QStringList inputs;
    for (const QString &command : block.commands) {
        const QStringList words = shellWords(command);
        for (qsizetype i = 0; i < words.size(); ++i) {
            const QString &word = words[i];
            const QString previous = i > 0 ? words[i - 1] : QString();
            if (previous == QLatin1String("-name")) {
                const qsizetype find = words.indexOf(QStringLiteral("find"));
                const QString dir = find >= 0 && find + 1 < i - 1 ? words[find + 1] : QStringLiteral(".");
                for (const char *stem : {"pair 1", "pair 2"})
                    inputs << dir + QLatin1Char('/') + QString(word).replace(QLatin1Char('*'), QLatin1String(stem));
                continue;
            }
            if (previous == QLatin1String("--stamp")) { // FILE@X,Y[:MODE]
                inputs << word.section(QLatin1Char('@'), 0, 0);
                continue;
            }
            if (previous == QLatin1String("--stamps")) { // a list of stamps, made up with its pictures
                const QString folder = QFileInfo(word).path();
                inputs << StampsList + word << folder + QStringLiteral("/stamp-one.png")
                       << folder + QStringLiteral("/stamp-two.png");
                continue;
            }
            if (!isPictureName(word) || previous == QLatin1String("-o") || previous == QLatin1String("--output")
                || previous == QLatin1String("--report") || previous == QLatin1String(">"))
                continue;
            if (word.contains(QLatin1Char('*'))) {
                for (const char *stem : {"one", "two"})
                    inputs << QString(word).replace(QLatin1Char('*'), QLatin1String(stem));
                continue;
            }
            inputs << word;
        }
    }
    for (const QString &name : QStringList(inputs))
        if (name.contains(QLatin1String(" - A.")))
            inputs << QString(name).replace(QLatin1String(" - A."), QLatin1String(" - B."));
    inputs.removeDuplicates();
    return inputs;
}

} // namespace

class TstReadme : public QObject
{
    Q_OBJECT

private slots:
    void examplesRun_data();
    void examplesRun();
};

void TstReadme::examplesRun_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("inputs");

    const QList<Block> blocks = exampleBlocks();
    QVERIFY2(!blocks.isEmpty(), "README.md holds no picunite-cli example");
    for (const Block &block : blocks)
        QTest::addRow("README.md line %d", block.line) << block.commands << inputsOf(block);
}

void TstReadme::examplesRun()
{
    QFETCH(QStringList, commands);
    QFETCH(QStringList, inputs);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir dir(tmp.path());
    int seed = 1;
    for (const QString &input : inputs) {
        if (input.startsWith(StampsList)) {
            QFile list(dir.filePath(input.mid(StampsList.size())));
            QVERIFY(QDir().mkpath(QFileInfo(list).path()));
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write("stamp-one.png,3,4\nstamp-two.png,-5,2,xor\n");
            continue;
        }
        const QString path = dir.filePath(input);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        // Sizes vary so that offsets such as 1200,900 twips land inside some and outside others.
        const QImage picture = test::noisyImage(40 + 7 * seed, 30 + 5 * seed, seed);
        const QString suffix = QFileInfo(input).suffix().toLower();
        QVERIFY2(picture.save(path, suffix == QLatin1String("tif") ? "tiff" : suffix.toLatin1().constData()),
            qPrintable(input));
        ++seed;
    }

    for (const QString &command : commands) {
        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), BinDir + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        shell.setProcessEnvironment(env);
        shell.setWorkingDirectory(tmp.path());
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-ec"), command});
        QVERIFY(shell.waitForFinished(60000));
        const QString err = QString::fromUtf8(shell.readAllStandardError());
        QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0,
            qPrintable(command + QStringLiteral("\n") + err));
        QVERIFY2(err.isEmpty(), qPrintable(command + QStringLiteral("\n") + err));
    }
    // Something was made: a pairs list that found no pairs would pass without it.
    QDirIterator it(tmp.path(), QDir::Files, QDirIterator::Subdirectories);
    qsizetype pictures = 0;
    while (it.hasNext())
        pictures += isPictureName(it.next()) ? 1 : 0;
    const qsizetype madeUp = std::count_if(
        inputs.begin(), inputs.end(), [](const QString &input) { return !input.startsWith(StampsList); });
    QVERIFY2(pictures > madeUp, qPrintable(commands.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TstReadme)
#include "tst_readme.moc"
