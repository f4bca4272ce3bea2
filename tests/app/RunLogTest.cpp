#include "app/RunLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool isFifo(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// The user-visible message of a failing append; empty when the append did not throw.
QString failureOf(const QString& logPath)
{
    try {
        app::appendLogEntry(logPath.toStdString(), "Dorvexer", "Fertig");
    } catch (const std::runtime_error& error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

// A second open file description holding an flock, as another running instance would.
class LockHolder {
public:
    LockHolder(const QString& path, int operation)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        locked_ = fd_ >= 0 && ::flock(fd_, operation | LOCK_NB) == 0;
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

enum class Obstacle { Folder, MissingFolder, WriteProtected, FifoWithoutReader, ExclusiveLock, SharedLock };

// A file-size limit on this process for one scope, with SIGXFSZ ignored so that a write past it fails with
// EFBIG instead of ending the test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isSet() const { return m_set; }

private:
    rlimit m_previous{};
    void (*m_handler)(int) = SIG_DFL;
    bool m_set = false;
};

// A small file system of its own at a folder, unmounted with the scope. Mounting needs the right to mount
// (root in most set-ups); without it isMounted() is false.
class SmallDisk {
public:
    explicit SmallDisk(const QString& folder) : m_folder(QFile::encodeName(folder))
    {
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool isMounted() const { return m_mounted; }

    // Writes a file until the disk takes no more.
    bool fill(const QString& path) const
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'x');
        ssize_t written = 0;
        while ((written = ::write(fd, block.constData(), static_cast<size_t>(block.size()))) > 0) {
        }
        const bool full = written < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

enum class WriteObstacle { FileSizeLimit, FullDisk };

}  // namespace

Q_DECLARE_METATYPE(Obstacle)
Q_DECLARE_METATYPE(WriteObstacle)

class RunLogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void logFileName_data();
    void logFileName();
    void appendsEntryBytes_data();
    void appendsEntryBytes();
    void appendsEntriesInOrder();
    void releasesLogAfterEntry();
    void waitsForSiblingRun();
    void refusesUnusableLog_data();
    void refusesUnusableLog();
    void failedEntryLeavesNothingBehind_data();
    void failedEntryLeavesNothingBehind();
};

void RunLogTest::initTestCase()
{
    // The reasons in the messages are the OS's texts; QCoreApplication adopts the user's locale, which could
    // translate them, so the tests pin the untranslated ones.
    std::setlocale(LC_ALL, "C");
}

void RunLogTest::logFileName_data()
{
    // clang-format off
    QTest::addColumn<QString>("programPath");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no extension") << "/opt/d/dorvexer" << "/opt/d/dorvexer.log";
    QTest::newRow("extension replaced") << "/opt/d/dorvexer.bin" << "/opt/d/dorvexer.log";
    QTest::newRow("program named .log") << "/opt/d/dorvexer.log" << "/opt/d/dorvexer.log.log";
    QTest::newRow("derivation gives the program back")
        << "/opt/a.log/dorvexer.log" << "/opt/a.log/dorvexer.log.log";
    // clang-format on
}

void RunLogTest::logFileName()
{
    QFETCH(QString, programPath);
    QFETCH(QString, expected);

    QCOMPARE(QString::fromStdString(app::logFileName(programPath.toStdString())), expected);
}

void RunLogTest::appendsEntryBytes_data()
{
    // clang-format off
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("caption");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("new log")
        << false << QByteArray()
        << QByteArray("Dorvexer kunden") << QByteArray("Fertig")
        << QByteArray("Dorvexer kunden\r\nFertig\r\n\r\n");
    QTest::newRow("empty existing log")
        << true << QByteArray()
        << QByteArray("A") << QByteArray("B")
        << QByteArray("A\r\nB\r\n\r\n");
    QTest::newRow("hand-edited without final line break")
        << true << QByteArray("Alt\r\nvon Hand")
        << QByteArray("Neu") << QByteArray("Fertig")
        << QByteArray("Alt\r\nvon HandNeu\r\nFertig\r\n\r\n");
    const QByteArray odd("\xEF\xBB\xBF" "alt\n\0mit Null", 16); // BOM, bare LF, NUL byte
    QTest::newRow("earlier bytes untouched")
        << true << odd
        << QByteArray("Neu") << QByteArray("Fertig")
        << odd + "Neu\r\nFertig\r\n\r\n";
    QTest::newRow("UTF-8 unchanged")
        << false << QByteArray()
        << QByteArray("Dorvexer Bestände") << QByteArray("Gelöschte XML-Knoten: 3")
        << QByteArray("Dorvexer Bestände\r\nGelöschte XML-Knoten: 3\r\n\r\n");
    QTest::newRow("empty texts")
        << false << QByteArray()
        << QByteArray() << QByteArray()
        << QByteArray("\r\n\r\n\r\n");
    // clang-format on
}

void RunLogTest::appendsEntryBytes()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, caption);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath("dorvexer.log");
    if (exists)
        QVERIFY(writeFile(logPath, before));

    app::appendLogEntry(logPath.toStdString(), caption.toStdString(), status.toStdString());

    QCOMPARE(readAll(logPath), after);
}

void RunLogTest::appendsEntriesInOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string logPath = dir.filePath("dorvexer.log").toStdString();

    // The umask is process-wide; this test sets a known one to check the mode a new log is created with.
    const mode_t previousMask = ::umask(022);
    app::appendLogEntry(logPath, "Erster Lauf", "Gelöschte XML-Knoten: 3");
    ::umask(previousMask);
    app::appendLogEntry(logPath, "Zweiter Lauf", "Fertig");

    QCOMPARE(readAll(QString::fromStdString(logPath)),
             QByteArray("Erster Lauf\r\nGelöschte XML-Knoten: 3\r\n\r\nZweiter Lauf\r\nFertig\r\n\r\n"));
    struct stat status {};
    QCOMPARE(::stat(logPath.c_str(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0644));
}

void RunLogTest::releasesLogAfterEntry()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath("dorvexer.log");

    app::appendLogEntry(logPath.toStdString(), "Lauf", "Fertig");

    // A descriptor left open would keep its lock and shut every later run out of the log.
    const LockHolder next(logPath, LOCK_EX);
    QVERIFY(next.locked());
}

// Another process of this program (a child of this one runs the same program file) holds the log while it
// writes its own entry: this entry follows it instead of failing.
void RunLogTest::waitsForSiblingRun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string logPath = dir.filePath("dorvexer.log").toStdString();
    int locked[2];
    int release[2];
    QCOMPARE(::pipe(locked), 0);
    QCOMPARE(::pipe(release), 0);
    const pid_t sibling = ::fork();
    QVERIFY(sibling >= 0);
    if (sibling == 0) {
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(locked[1], "l", 1) != 1)
            ::_exit(1);
        char go = 0;
        (void)::read(release[0], &go, 1);
        const char entry[] = "Geschwister\r\nFertig\r\n\r\n";
        ::_exit(::write(fd, entry, sizeof entry - 1) == static_cast<ssize_t>(sizeof entry - 1) ? 0 : 1);
    }
    char ready = 0;
    QCOMPARE(::read(locked[0], &ready, 1), ssize_t(1));
    std::string failure;
    std::thread append([&] {
        try {
            app::appendLogEntry(logPath, "Lauf", "Fertig");
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    QCOMPARE(::write(release[1], "g", 1), ssize_t(1));
    append.join();
    int status = 0;
    QCOMPARE(::waitpid(sibling, &status, 0), sibling);
    for (const int fd : {locked[0], locked[1], release[0], release[1]})
        ::close(fd);
    QCOMPARE(QString::fromStdString(failure), QString());
    QCOMPARE(status, 0);
    QCOMPARE(readAll(QString::fromStdString(logPath)),
             QByteArray("Geschwister\r\nFertig\r\n\r\nLauf\r\nFertig\r\n\r\n"));
}

void RunLogTest::refusesUnusableLog_data()
{
    // clang-format off
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<QString>("expectedPattern"); // %1 stands for the log path

    QTest::newRow("folder in place of the log")
        << Obstacle::Folder << "Datei \"%1\" kann nicht erstellt werden. Ist ein Ordner";
    QTest::newRow("missing folder")
        << Obstacle::MissingFolder << "Datei \"%1\" kann nicht erstellt werden. Datei oder Ordner nicht gefunden";
    QTest::newRow("write-protected log")
        << Obstacle::WriteProtected << "Datei %1 kann nicht geöffnet werden. Zugriff verweigert";
    // Opening fails here for every user, root included, and must not wait for a reader.
    QTest::newRow("FIFO without reader")
        << Obstacle::FifoWithoutReader << "Datei %1 kann nicht geöffnet werden. Keine gewöhnliche Datei";
    QTest::newRow("exclusive lock held by another")
        << Obstacle::ExclusiveLock << "Datei %1 kann nicht geöffnet werden. Datei wird von einem anderen Programm benutzt";
    QTest::newRow("shared lock held by another")
        << Obstacle::SharedLock << "Datei %1 kann nicht geöffnet werden. Datei wird von einem anderen Programm benutzt";
    // clang-format on
}

void RunLogTest::refusesUnusableLog()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(QString, expectedPattern);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString logPath = dir.filePath("dorvexer.log");
    const QByteArray earlier("Alter Eintrag\r\nFertig\r\n\r\n");
    std::optional<LockHolder> lock;

    switch (obstacle) {
    case Obstacle::Folder: QVERIFY(QDir(dir.path()).mkdir("dorvexer.log")); break;
    case Obstacle::MissingFolder: logPath = dir.filePath("fehlt/dorvexer.log"); break;
    case Obstacle::WriteProtected:
        QVERIFY(writeFile(logPath, earlier));
        QVERIFY(QFile::setPermissions(logPath, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        // Privileged users (tests often run as root) write through missing permissions.
        if (::access(QFile::encodeName(logPath).constData(), W_OK) == 0)
            QSKIP("write protection does not apply to this user");
        break;
    case Obstacle::FifoWithoutReader: QCOMPARE(::mkfifo(QFile::encodeName(logPath).constData(), 0666), 0); break;
    case Obstacle::ExclusiveLock:
    case Obstacle::SharedLock:
        QVERIFY(writeFile(logPath, earlier));
        lock.emplace(logPath, obstacle == Obstacle::ExclusiveLock ? LOCK_EX : LOCK_SH);
        QVERIFY(lock->locked());
        break;
    }

    QCOMPARE(failureOf(logPath), expectedPattern.arg(logPath));

    if (obstacle == Obstacle::Folder)
        QVERIFY(QFileInfo(logPath).isDir());
    else if (obstacle == Obstacle::MissingFolder)
        QVERIFY(!QFileInfo::exists(QFileInfo(logPath).path()));
    else if (obstacle == Obstacle::FifoWithoutReader)
        QVERIFY(isFifo(logPath));
    else
        QCOMPARE(readAll(logPath), earlier);
}

void RunLogTest::failedEntryLeavesNothingBehind_data()
{
    // clang-format off
    QTest::addColumn<WriteObstacle>("obstacle");
    QTest::addColumn<QByteArray>("earlier");       // null: no log yet
    QTest::addColumn<QString>("expectedPattern");  // %1 stands for the log path

    // The limit lies inside the entry: a part of it is written before the write fails.
    QTest::newRow("file-size limit, existing log")
        << WriteObstacle::FileSizeLimit << QByteArray("Alter Eintrag\r\nFertig\r\n\r\n")
        << "Datei %1 kann nicht geschrieben werden. Datei zu groß";
    QTest::newRow("file-size limit, new log")
        << WriteObstacle::FileSizeLimit << QByteArray()
        << "Datei %1 kann nicht geschrieben werden. Datei zu groß";
    // The earlier entry's page has room for the start of the new one, the next page is not to be had.
    QTest::newRow("full disk, existing log")
        << WriteObstacle::FullDisk << QByteArray("Alter Eintrag\r\nFertig\r\n\r\n")
        << "Datei %1 kann nicht geschrieben werden. Kein Platz mehr auf dem Datenträger";
    QTest::newRow("full disk, new log")
        << WriteObstacle::FullDisk << QByteArray()
        << "Datei %1 kann nicht geschrieben werden. Kein Platz mehr auf dem Datenträger";
    // clang-format on
}

void RunLogTest::failedEntryLeavesNothingBehind()
{
    QFETCH(WriteObstacle, obstacle);
    QFETCH(QByteArray, earlier);
    QFETCH(QString, expectedPattern);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::optional<SmallDisk> disk;
    if (obstacle == WriteObstacle::FullDisk) {
        disk.emplace(dir.path());
        if (!disk->isMounted())
            QSKIP("no right to mount a small file system here");
    }
    const QString logPath = dir.filePath("dorvexer.log");
    if (!earlier.isNull())
        QVERIFY(writeFile(logPath, earlier));
    if (disk)
        QVERIFY(disk->fill(dir.filePath("voll")));
    // Longer than a page, so that it cannot fit in what the earlier entry's page has left.
    const std::string status(6000, 'S');

    QString failure;
    {
        std::optional<FileSizeLimit> limit;
        if (obstacle == WriteObstacle::FileSizeLimit) {
            limit.emplace(static_cast<rlim_t>(earlier.size()) + 100);
            QVERIFY(limit->isSet());
        }
        try {
            app::appendLogEntry(logPath.toStdString(), "Dorvexer", status);
        } catch (const std::runtime_error& error) {
            failure = QString::fromUtf8(error.what());
        }
    }

    QCOMPARE(failure, expectedPattern.arg(logPath));
    if (earlier.isNull())
        QVERIFY(!QFileInfo::exists(logPath));
    else
        QCOMPARE(readAll(logPath), earlier);
}

QTEST_GUILESS_MAIN(RunLogTest)
#include "RunLogTest.moc"
