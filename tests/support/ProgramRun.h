// The built program started as a separate process, as a user or a script starts it, for the Qt tests: a
// copy of it with its control file in a folder of its own, and runs of it to their end with the exit status
// and what it wrote on stderr and stdout.
#pragma once

#include "support/QtFiles.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// How a run ended.
struct ProgramRun {
    bool ended = false;  // false: it did not start, crashed, or did not end in time and was killed
    int exitCode = -1;   // when it ended
    QByteArray errors;   // stderr
    QByteArray output;   // stdout

    bool succeeded() const { return ended && exitCode == 0; }
    // For a failure message.
    QByteArray describe() const
    {
        return (ended ? "exit status " + QByteArray::number(exitCode) : QByteArray("no normal end")) +
               ", stderr: " + errors;
    }
};

// An environment as over ssh: no display of any kind, nothing that picks a Qt platform.
inline QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

// The test's own environment on Qt's offscreen platform: the program opens its window where nobody sees it.
inline QProcessEnvironment offscreen()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// Runs a program to its end. Headless or with /q the program never waits for a person, so it ends by
// itself; the time limit only keeps a fault from holding up the whole test.
inline ProgramRun runProgram(const QString& program, const QStringList& arguments, const QString& workingFolder = {},
                             const QProcessEnvironment& environment = withoutDisplay(), int finishMilliseconds = 30000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForFinished(finishMilliseconds)) {
        process.kill();
        process.waitForFinished();
        run.errors = process.readAllStandardError() + "\n(" + process.errorString().toUtf8() + ")";
        return run;
    }
    run.ended = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = run.ended ? process.exitCode() : -1;
    run.errors = process.readAllStandardError();
    run.output = process.readAllStandardOutput();
    return run;
}

// A copy of the built program with its control file beside it, in a temporary folder of its own, as a
// user has it after an install.
class ProgramCopy {
public:
    // A null control: no control file.
    ProgramCopy(const QString& builtProgram, const QByteArray& control)
    {
        const QString copy = program();
        m_valid = m_dir.isValid() && QFile::copy(builtProgram, copy) &&
                  QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner) &&
                  (control.isNull() || writeFile(path(QStringLiteral("dorvexer.xml")), control));
    }

    // The folder was made, the program copied and the control file written.
    bool isValid() const { return m_valid; }
    QString folder() const { return m_dir.path(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString program() const { return path(QStringLiteral("dorvexer")); }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};
