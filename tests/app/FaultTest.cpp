// The program as a process under faults: bad starts, an output stage that cannot be completed, a kill in the
// middle of writing the output or of a Ctrl+S save, a log locked by another process, and others in the same
// folder: links and FIFOs planted at the program's names, a second run on the same target, other programs'
// locks. Afterwards the target is unchanged, and an earlier output file and the control file are each the
// complete old or the complete new version.
#include "support/Child.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

const std::string kControl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dorvexer>\n"
                             "  <Remove xpath=\"//intern\"/>\n"
                             "  <Insert xpath=\"/kunden/kunde\" attribute=\"status\" value=\"neu\"/>\n"
                             "</Dorvexer>\n";
const std::string kTarget = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kunden>\n"
                            "  <kunde id=\"1\"><intern/><name>Müller</name></kunde>\n"
                            "</kunden>\n";
const std::string kOutput = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kunden>\r\n"
                            "<kunde id=\"1\" status=\"neu\">\r\n<name>Müller</name>\r\n</kunde>\r\n</kunden>\r\n";
const std::string kEarlier = "frühere Ausgabe\r\n";

// Headless, each status text is one stderr line: its CR LF breaks become LF.
std::string asStderr(std::string status)
{
    for (std::size_t at = status.find("\r\n"); at != std::string::npos; at = status.find("\r\n", at))
        status.erase(at, 1);
    return status + "\n";
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

ChildOptions withArguments(std::vector<std::string> arguments, bool standardOutput = false)
{
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.standardOutput = standardOutput;
    return options;
}

// A copy of the program with its control file in a folder of its own (an installation, as a user has it).
class Installation {
public:
    explicit Installation(const std::string& subfolder = {}, const std::string& programFile = DORVEXER_PROGRAM)
    {
        m_home = subfolder.empty() ? m_dir.path() : m_dir.path() / subfolder;
        std::filesystem::create_directories(m_home);
        std::filesystem::copy_file(programFile, program());
        write("dorvexer.xml", kControl);
    }
    std::string program() const { return (m_home / "dorvexer").string(); }
    std::string path(const std::string& name) const { return (m_home / name).string(); }
    const std::filesystem::path& home() const { return m_home; }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::filesystem::create_directories((m_home / name).parent_path());
        std::ofstream(m_home / name, std::ios::binary | std::ios::trunc) << bytes;
        return path(name);
    }
    // Everybody may read the folders and run the program, as after an install.
    void openToAll() const
    {
        for (std::filesystem::path at = m_home; at != m_dir.path().parent_path(); at = at.parent_path())
            std::filesystem::permissions(at, std::filesystem::perms(0755));
    }

    struct Finished {
        int exitCode;
        std::string errors;
    };
    Finished run(const std::vector<std::string>& arguments, ChildOptions options = {}) const
    {
        options.arguments = arguments;
        Child child(program(), options);
        const int code = child.exitCode();
        return {code, child.output()};
    }

private:
    TempDir m_dir;
    std::filesystem::path m_home;
};

// ---- bad starts ----

TEST(Fault, BadStartsEndWithTheirStatusAndWriteNothing)
{
    struct Case {
        const char* name;
        std::optional<std::string> control;  // none: a folder of that name
        std::optional<std::string> target;   // none: a folder of that name
        int exitCode;
        std::string errors;
    };
    const Case cases[] = {
        {"control file not well-formed", std::string("<Dorvexer><Remove></Dorvexer>"), kTarget, 2,
         asStderr("Fehler: Start- und Endtag passen nicht zusammen: <Remove> in Zeile 1, </Dorvexer> "
                  "(Zeile 1, Spalte 30)\r\nLinie: 1\r\n"
                  "<Dorvexer><Remove></Dorvexer>")},
        {"control file empty", std::string(), kTarget, 2,
         asStderr("Fehler: Das Dokument ist leer (Zeile 1, Spalte 1)\r\nLinie: 1\r\n")},
        {"control file is a folder", std::nullopt, kTarget, 2, "Steuerdatei dorvexer.xml nicht gefunden!\n"},
        {"target empty", kControl, std::string(), 1,
         "Laden...\n" + asStderr("Fehler: Das Dokument ist leer (Zeile 1, Spalte 1)\r\nLinie: 1\r\n")},
        {"target not well-formed", kControl, std::string("<kunden><kunde></kunden>"), 1,
         "Laden...\n" + asStderr("Fehler: Start- und Endtag passen nicht zusammen: <kunde> in Zeile 1, </kunden> "
                                 "(Zeile 1, Spalte 25)\r\nLinie: 1\r\n<kunden><kunde></kunden>")},
        {"target is a folder", kControl, std::nullopt, 2, "XML-Datei kunden.xml ist keine gewöhnliche Datei!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        if (c.control) {
            installation.write("dorvexer.xml", *c.control);
        } else {
            std::filesystem::remove(installation.path("dorvexer.xml"));
            std::filesystem::create_directory(installation.path("dorvexer.xml"));
        }
        if (c.target)
            installation.write("kunden.xml", *c.target);
        else
            std::filesystem::create_directory(installation.path("kunden.xml"));
        installation.write("kunden.xml_dorvexed.xml", kEarlier);
        const std::set<std::string> before = filesIn(installation.home());

        const auto finished = installation.run({"kunden", "/q"});

        EXPECT_EQ(finished.exitCode, c.exitCode);
        EXPECT_EQ(finished.errors, c.errors);
        EXPECT_EQ(readBytes(installation.path("kunden.xml_dorvexed.xml")), kEarlier);
        EXPECT_EQ(filesIn(installation.home()), before);
    }
}

TEST(Fault, NamesWithBlanksAndUmlauts)
{
    Installation installation("Prögramme mit Leerzeichen");
    const std::string target = installation.write("Kunden Liste äöü.xml", kTarget);

    const auto finished = installation.run({"Kunden Liste äöü", "/l", "/q"});

    EXPECT_EQ(finished.exitCode, 0) << finished.errors;
    EXPECT_EQ(readBytes(target + "_dorvexed.xml"), kOutput);
    EXPECT_EQ(readBytes(installation.path("dorvexer.log")),
              "Kunden Liste äöü.xml\r\nGelöschte XML-Knoten: 1\r\nDurchgeführte Einfügungen: 1\r\n\r\n");
}

// ---- an output stage that cannot be completed ----

// Runs the program as an unprivileged user where the test runs as root, for whom permissions do not count.
std::optional<std::pair<uid_t, gid_t>> unprivilegedUser()
{
    if (::geteuid() != 0)
        return std::pair<uid_t, gid_t>{::geteuid(), ::getegid()};
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return std::nullopt;
    return std::pair<uid_t, gid_t>{nobody->pw_uid, nobody->pw_gid};
}

TEST(Fault, ReadOnlyTargetFolder)
{
    const auto user = unprivilegedUser();
    if (!user)
        GTEST_SKIP() << "no unprivileged user to run the program as";
    Installation installation;
    const std::string target = installation.write("daten/kunden.xml", kTarget);
    const std::string earlier = installation.write("daten/kunden.xml_dorvexed.xml", kEarlier);
    installation.openToAll();
    std::filesystem::permissions(installation.path("daten"), std::filesystem::perms(0555));

    ChildOptions options;
    if (::geteuid() == 0) {
        options.user = user->first;
        options.group = user->second;
    }
    const auto finished = installation.run({"daten/kunden", "/q"}, options);

    if (finished.exitCode == 121 || finished.exitCode == 122)
        GTEST_SKIP() << "the program cannot be run as another user here";
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_EQ(finished.errors,
              "Laden...\nLösche...\nSpeichern...\nFehler: Zwischendatei kann nicht erstellt werden: \"" +
                  installation.path("daten/kunden.xml_temp.xml") + "\": Zugriff verweigert\n");
    EXPECT_EQ(readBytes(earlier), kEarlier);
    EXPECT_EQ(readBytes(target), kTarget);
    EXPECT_EQ(filesIn(installation.path("daten")), (std::set<std::string>{"kunden.xml", "kunden.xml_dorvexed.xml"}));
    std::filesystem::permissions(installation.path("daten"), std::filesystem::perms(0755));
}

// A file-size limit stops the save of the intermediate file, or the line pass into the output file. The
// program is started with SIGXFSZ at its default, as from a shell: a write past the limit must end the run
// with its error, not kill the program.
TEST(Fault, FileSizeLimit)
{
    // A text of many lines in the root: the intermediate file has them with LF, the output with CR LF, so
    // a limit between the two sizes lets the save through and stops the line pass.
    std::string target = "<?xml version=\"1.0\"?>\n<kunden>";
    for (int i = 0; i < 20000; ++i)
        target += "Zeile " + std::to_string(i) + "\n";
    target += "</kunden>\n";

    Installation reference;
    reference.write("kunden.xml", target);
    ASSERT_EQ(reference.run({"kunden", "/q"}).exitCode, 0);
    const std::string output = readBytes(reference.path("kunden.xml_dorvexed.xml"));
    const auto lines = static_cast<rlim_t>(std::count(output.begin(), output.end(), '\n'));
    const rlim_t intermediate = output.size() - lines;

    struct Case {
        const char* name;
        rlim_t limit;
        std::string status;
    };
    const Case cases[] = {
        {"the intermediate file is cut short", intermediate / 2,
         "Fehler: Datei kann nicht geschrieben werden: \"%/kunden.xml_temp.xml\": Datei zu groß"},
        {"the output file is cut short", intermediate + lines / 2,
         "Fehler: Ausgabedatei kann nicht geschrieben werden: \"%/kunden.xml_dorvexed.xml\": Datei zu groß"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        installation.write("kunden.xml", target);
        const std::string earlier = installation.write("kunden.xml_dorvexed.xml", kEarlier);
        ChildOptions options;
        options.fileSizeLimit = c.limit;

        const auto finished = installation.run({"kunden", "/q"}, options);

        EXPECT_EQ(finished.exitCode, 1);
        std::string status = c.status;
        status.replace(status.find('%'), 1, installation.home().string());
        EXPECT_EQ(finished.errors, "Laden...\nLösche...\nSpeichern...\n" + status + "\n");
        EXPECT_EQ(readBytes(earlier), kEarlier);
        EXPECT_EQ(readBytes(installation.path("kunden.xml")), target);
        EXPECT_EQ(filesIn(installation.home()),
                  (std::set<std::string>{"dorvexer", "dorvexer.xml", "kunden.xml", "kunden.xml_dorvexed.xml"}));
    }
}

// ---- killed while writing ----

// A step where a test build of the program stops itself (tests/support/StopAtStep.cpp), to be killed there:
// the kill lands at that step for certain, however busy the machine.
struct KillPoint {
    const char* name;
    const char* stopAt;  // DORVEXER_STOP_AT: step, count, part of the file's path
};

ChildOptions stoppingAt(const KillPoint& point, std::vector<std::string> arguments, bool toStandardOutput = false)
{
    ChildOptions options = withArguments(std::move(arguments), toStandardOutput);
    options.environment.push_back(std::string("DORVEXER_STOP_AT=") + point.stopAt);
    return options;
}

TEST(Fault, KilledDuringTheOutputStage)
{
    // More than the line pass takes in one piece (1 MiB), so that a kill can find its file half-written.
    std::string target = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kunden>\n";
    for (int i = 0; i < 30000; ++i)
        target += "  <kunde id=\"" + std::to_string(i) + "\"><intern/><name>Müller " + std::to_string(i) +
                  "</name></kunde>\n";
    target += "</kunden>\n";
    Installation installation({}, DORVEXER_STOPPABLE_PROGRAM);
    installation.write("kunden.xml", target);
    ASSERT_EQ(installation.run({"kunden", "/q"}).exitCode, 0);
    const std::string output = "kunden.xml_dorvexed.xml";
    const std::string fresh = readBytes(installation.path(output));
    ASSERT_NE(fresh.find("<kunde id=\"29999\" status=\"neu\">"), std::string::npos);
    ASSERT_GT(fresh.size(), std::size_t{1} << 20);

    // The new output file is made beside the output under the output's name with a random ending.
    const KillPoint points[] = {
        {"the intermediate file was just created", "created:1:/kunden.xml_temp.xml"},
        {"the intermediate file is partly written", "written:20:/kunden.xml_temp.xml"},
        {"the line pass has just made its file", "created:1:/kunden.xml_dorvexed.xml."},
        {"the line pass has written part of its file", "written:1:/kunden.xml_dorvexed.xml."},
        {"the new output file is complete", "complete:1:/kunden.xml_dorvexed.xml."},
        {"the output file was just renamed into place", "in place:1:/kunden.xml_dorvexed.xml"},
    };
    std::set<std::string> leftOver;
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        // Each run starts from the earlier output; only the rename replaces it by `fresh`.
        installation.write(output, kEarlier);
        Child child(installation.program(), stoppingAt(point, {"kunden", "/q"}));
        ASSERT_TRUE(child.waitForStop()) << child.output();
        child.kill();
        EXPECT_EQ(child.exitCode(), -SIGKILL);

        const std::string& expected = startsWith(point.stopAt, "in place") ? fresh : kEarlier;
        const std::string now = readBytes(installation.path(output));
        EXPECT_TRUE(now == expected) << now.size() << " bytes, not " << expected.size();
        EXPECT_EQ(readBytes(installation.path("kunden.xml")), target);
        for (const std::string& name : filesIn(installation.home()))
            if (startsWith(name, "kunden.xml_") && name != output)
                leftOver.insert(name);
    }
    // What a kill leaves behind (the intermediate file, a new output file not yet in place) is never taken
    // for the output: the next run removes it and writes the complete output.
    EXPECT_TRUE(std::any_of(leftOver.begin(), leftOver.end(),
                            [&](const std::string& name) { return startsWith(name, output + ".dorvexer-"); }));
    EXPECT_EQ(installation.run({"kunden", "/q"}).exitCode, 0);
    EXPECT_EQ(readBytes(installation.path(output)), fresh);
    EXPECT_EQ(filesIn(installation.home()),
              (std::set<std::string>{"dorvexer", "dorvexer.xml", "kunden.xml", "kunden.xml_dorvexed.xml"}));
    std::string names;
    for (const std::string& name : leftOver)
        names += name + " ";
    RecordProperty("left_over_after_kills", names);
    std::printf("left over after the kills: %s\n", names.c_str());
}

TEST(Fault, KilledDuringACtrlSSave)
{
    // A control file large enough that a save takes a while: many rules, the layout kept as written.
    std::string control = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dorvexer>\n"
                          "  <Window x=\"10\" y=\"10\" width=\"272\" height=\"192\" transparent=\"-1\"/>\n";
    for (int i = 0; i < 20000; ++i)
        control += "  <Remove xpath=\"//kunde[@id='" + std::to_string(i) + "']/intern\"/>\n";
    control += "</Dorvexer>\n";
    Installation installation;
    const std::string file = installation.write("dorvexer.xml", control);
    std::filesystem::permissions(file, std::filesystem::perms(0640));

    // The two contents the saves alternate between: the window at x 100, then at x 200.
    const auto saveTimes = [&](int saves) {
        Child driver(DORVEXER_SAVE_DRIVER, withArguments({installation.program(), std::to_string(saves)}, true));
        EXPECT_EQ(driver.exitCode(), 0) << driver.output();
        return readBytes(file);
    };
    const std::string first = saveTimes(1);
    const std::string second = saveTimes(2);
    ASSERT_NE(first, control);
    ASSERT_NE(first, second);
    ASSERT_NE(first.find("<Window x=\"100\""), std::string::npos) << first.substr(0, 200);
    installation.write("dorvexer.xml", control);

    // A save writes a new file beside the control file, under its name with a random ending, in pieces of a
    // few KiB, syncs it and renames it into place.
    const KillPoint points[] = {
        {"the first save has just begun", "created:1:/dorvexer.xml."},
        {"a save is partly written", "written:300:/dorvexer.xml."},
        {"the first save's file is complete", "complete:1:/dorvexer.xml."},
        {"the third save was just renamed into place", "in place:3:/dorvexer.xml"},
        {"the fourth save's file was just made", "created:4:/dorvexer.xml."},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        const std::string before = readBytes(file);
        // Ten saves are more than any point needs: a driver that ends without reaching it fails the test.
        Child driver(DORVEXER_SAVE_DRIVER, stoppingAt(point, {installation.program(), "10"}, true));
        ASSERT_TRUE(driver.waitForStop()) << driver.output();
        driver.kill();
        driver.waitForExit();

        const std::string now = readBytes(file);
        EXPECT_TRUE(now == before || now == first || now == second) << now.size() << " bytes";
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
    }
}

// ---- the log ----

TEST(Fault, LogLockedByAnotherProcess)
{
    Installation installation;
    installation.write("kunden.xml", kTarget);
    const std::string log = installation.write("dorvexer.log", "alter Eintrag\r\n\r\n");
    const int held = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    const auto finished = installation.run({"kunden", "/l", "/q"});
    ::close(held);

    EXPECT_EQ(finished.exitCode, 1);  // the run ended with its report, but its entry is missing from the log
    EXPECT_EQ(finished.errors, "Laden...\nLösche...\nSpeichern...\n"
                               "Gelöschte XML-Knoten: 1\nDurchgeführte Einfügungen: 1\n"
                               "Datei " +
                                   log +
                                   " kann nicht geöffnet werden. Datei wird von einem anderen Programm benutzt\n");
    EXPECT_EQ(readBytes(log), "alter Eintrag\r\n\r\n");
    EXPECT_EQ(readBytes(installation.path("kunden.xml_dorvexed.xml")), kOutput);
}

// A log entry that the file-size limit cuts short: the message in place of the report, exit status 1, the
// log as it was before (an earlier one) or not there at all (one this run created), the output written.
TEST(Fault, LogEntryThatCannotBeWritten)
{
    // A long target name makes the entry longer than the output file, so that a limit can let the output
    // through and stop the entry of a new log.
    const std::string name = std::string(200, 'k') + ".xml";
    const std::string earlierEntries(300, 'E');
    struct Case {
        const char* name;
        bool earlierLog;
        rlim_t limit;
    };
    const Case cases[] = {
        {"an earlier log", true, earlierEntries.size() + 20},
        {"a new log", false, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        installation.write(name, kTarget);
        const std::string log = installation.path("dorvexer.log");
        if (c.earlierLog)
            installation.write("dorvexer.log", earlierEntries);
        ChildOptions options;
        options.fileSizeLimit = c.limit;

        const auto finished = installation.run({name, "/l", "/q"}, options);

        EXPECT_EQ(finished.exitCode, 1);
        EXPECT_EQ(finished.errors, "Laden...\nLösche...\nSpeichern...\n"
                                   "Gelöschte XML-Knoten: 1\nDurchgeführte Einfügungen: 1\n"
                                   "Datei " +
                                       log + " kann nicht geschrieben werden. Datei zu groß\n");
        EXPECT_EQ(readBytes(installation.path(name + "_dorvexed.xml")), kOutput);
        if (c.earlierLog)
            EXPECT_EQ(readBytes(log), earlierEntries);
        else
            EXPECT_FALSE(fileExists(log));
        std::set<std::string> expected{"dorvexer", "dorvexer.xml", name, name + "_dorvexed.xml"};
        if (c.earlierLog)
            expected.insert("dorvexer.log");
        EXPECT_EQ(filesIn(installation.home()), expected);
    }
}

// ---- others in the same folder ----

// The last status line a headless run wrote, without its LF.
std::string lastLine(const std::string& errors)
{
    const std::string text = errors.substr(0, errors.size() - (errors.ends_with('\n') ? 1 : 0));
    return text.substr(text.rfind('\n') + 1);
}

TEST(Fault, LinksAndFifosPlantedAtTheProgramsNames)
{
    enum class Planted { Link, Fifo };
    struct Case {
        const char* name;
        Planted planted;
        int exitCode;
        const char* lastLine;  // %1 stands for the program's folder
    };
    const Case cases[] = {
        {"kunden.xml_temp.xml", Planted::Link, 1,
         "Fehler: Zwischendatei kann nicht erstellt werden: \"%1/kunden.xml_temp.xml\": "
         "Symbolische Verknüpfung wird nicht verfolgt"},
        {"kunden.xml_temp.xml", Planted::Fifo, 1,
         "Fehler: Zwischendatei kann nicht erstellt werden: \"%1/kunden.xml_temp.xml\": Keine gewöhnliche Datei"},
        // The output takes the place of the entry, as of an earlier output.
        {"kunden.xml_dorvexed.xml", Planted::Link, 0, "Durchgeführte Einfügungen: 1"},
        {"kunden.xml_dorvexed.xml", Planted::Fifo, 0, "Durchgeführte Einfügungen: 1"},
        // The output is written, the log entry is not: a script must not take the run for recorded.
        {"dorvexer.log", Planted::Link, 1,
         "Datei %1/dorvexer.log kann nicht geöffnet werden. Symbolische Verknüpfung wird nicht verfolgt"},
        {"dorvexer.log", Planted::Fifo, 1, "Datei %1/dorvexer.log kann nicht geöffnet werden. Keine gewöhnliche Datei"},
        {"dorvexer.xml", Planted::Fifo, 2, "Steuerdatei dorvexer.xml nicht gefunden!"},
        {"kunden.xml", Planted::Fifo, 2, "XML-Datei kunden.xml ist keine gewöhnliche Datei!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.planted == Planted::Link ? " as a link" : " as a FIFO"));
        Installation installation;
        installation.write("kunden.xml", kTarget);
        const std::string elsewhere = installation.write("wichtig.txt", "wichtig\n");
        const std::string planted = installation.path(c.name);
        std::filesystem::remove(planted);
        if (c.planted == Planted::Link)
            std::filesystem::create_symlink("wichtig.txt", planted);
        else
            ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);

        // A program that opened the FIFO would wait here for ever (and fail the test by its time limit).
        const auto finished = installation.run({"kunden", "/l", "/q"});

        std::string expected = c.lastLine;
        if (const auto at = expected.find("%1"); at != std::string::npos)
            expected.replace(at, 2, installation.home().string());
        EXPECT_EQ(finished.exitCode, c.exitCode) << finished.errors;
        EXPECT_EQ(lastLine(finished.errors), expected);
        EXPECT_EQ(readBytes(elsewhere), "wichtig\n");
        const auto type = std::filesystem::symlink_status(planted).type();
        if (c.exitCode == 0 && std::string(c.name) == "kunden.xml_dorvexed.xml") {
            EXPECT_EQ(type, std::filesystem::file_type::regular);
            EXPECT_EQ(readBytes(planted), kOutput);
        } else {
            EXPECT_EQ(type, c.planted == Planted::Link ? std::filesystem::file_type::symlink
                                                       : std::filesystem::file_type::fifo);
        }
        if (std::string(c.name) != "kunden.xml_temp.xml") {
            EXPECT_FALSE(fileExists(installation.path("kunden.xml_temp.xml")));
        }
    }
}

// Two runs started together on the same target, again and again: a run that meets the other one's output
// stage ends with an error naming the intermediate file; every run that ends with its report leaves the
// complete right output, never a mix of the two.
TEST(Fault, TwoRunsOnOneTarget)
{
    std::string target = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kunden>\n";
    for (int i = 0; i < 40000; ++i)
        target += "  <kunde id=\"" + std::to_string(i) + "\"><intern/><name>Müller " + std::to_string(i) +
                  "</name></kunde>\n";
    target += "</kunden>\n";
    Installation installation;
    installation.write("kunden.xml", target);
    ASSERT_EQ(installation.run({"kunden", "/q"}).exitCode, 0);
    const std::string output = installation.path("kunden.xml_dorvexed.xml");
    const std::string right = readBytes(output);
    const std::string inUse = "Fehler: Zwischendatei wird von einem anderen Programm benutzt: \"" +
                              installation.path("kunden.xml_temp.xml") + "\"";

    constexpr int kPairs = 20;
    int reports = 0;
    int inUseErrors = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        SCOPED_TRACE(pair);
        std::filesystem::remove(output);
        Child first(installation.program(), withArguments({"kunden", "/q"}));
        Child second(installation.program(), withArguments({"kunden", "/q"}));
        bool reported = false;
        for (Child* child : {&first, &second}) {
            const int code = child->exitCode();
            if (code == 0) {
                reported = true;
                ++reports;
                EXPECT_EQ(lastLine(child->output()), "Durchgeführte Einfügungen: 40000");
            } else {
                ++inUseErrors;
                EXPECT_EQ(code, 1);
                EXPECT_EQ(lastLine(child->output()), inUse);
            }
        }
        EXPECT_TRUE(reported);  // the two never shut each other out
        const std::string now = readBytes(output);
        EXPECT_TRUE(now == right) << now.size() << " bytes, not " << right.size();
        EXPECT_EQ(filesIn(installation.home()),
                  (std::set<std::string>{"dorvexer", "dorvexer.xml", "kunden.xml", "kunden.xml_dorvexed.xml"}));
    }
    const std::string figures = std::to_string(2 * kPairs) + " runs, " + std::to_string(reports) +
                                " with the report, " + std::to_string(inUseErrors) +
                                " found the other one's intermediate file in use";
    RecordProperty("two_runs_on_one_target", figures);
    std::printf("two runs on one target: %s\n", figures.c_str());
}

TEST(Fault, AnotherProgramsLockOnTheIntermediateOrOutputFile)
{
    struct Case {
        const char* name;
        const char* error;  // %1 stands for the program's folder
    };
    const Case cases[] = {
        {"kunden.xml_temp.xml",
         "Fehler: Zwischendatei wird von einem anderen Programm benutzt: \"%1/kunden.xml_temp.xml\""},
        {"kunden.xml_dorvexed.xml",
         "Fehler: Ausgabedatei ist von einem anderen Programm gesperrt: \"%1/kunden.xml_dorvexed.xml\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        installation.write("kunden.xml", kTarget);
        installation.write("kunden.xml_dorvexed.xml", kEarlier);
        const std::string locked = installation.write(c.name, "fremd\n");
        const int held = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_SH | LOCK_NB), 0);

        const auto finished = installation.run({"kunden", "/q"});
        ::close(held);

        std::string expected = c.error;
        expected.replace(expected.find("%1"), 2, installation.home().string());
        EXPECT_EQ(finished.exitCode, 1);
        EXPECT_EQ(lastLine(finished.errors), expected);
        EXPECT_EQ(readBytes(locked), "fremd\n");
        EXPECT_EQ(filesIn(installation.home()),
                  (std::set<std::string>{"dorvexer", "dorvexer.xml", "kunden.xml", c.name, "kunden.xml_dorvexed.xml"}));
    }
}

TEST(Fault, ReplacedFilesKeepTheirPermissions)
{
    Installation installation;
    installation.write("kunden.xml", kTarget);
    const std::string output = installation.path("kunden.xml_dorvexed.xml");
    const std::string control = installation.path("dorvexer.xml");
    for (const auto mode : {std::filesystem::perms(0600), std::filesystem::perms(0664)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        installation.write("kunden.xml_dorvexed.xml", kEarlier);
        std::filesystem::permissions(output, mode);
        std::filesystem::permissions(control, mode);

        EXPECT_EQ(installation.run({"kunden", "/q"}).exitCode, 0);
        Child driver(DORVEXER_SAVE_DRIVER, withArguments({installation.program(), "1"}, true));
        EXPECT_EQ(driver.exitCode(), 0) << driver.output();

        EXPECT_EQ(readBytes(output), kOutput);
        EXPECT_EQ(std::filesystem::status(output).permissions(), mode);
        EXPECT_NE(readBytes(control).find("<Window x=\"100\""), std::string::npos);
        EXPECT_EQ(std::filesystem::status(control).permissions(), mode);
    }
    // A new output file gets what the umask leaves; the umask is the test's, which the program inherits.
    std::filesystem::remove(output);
    const mode_t previous = ::umask(027);
    const int code = installation.run({"kunden", "/q"}).exitCode;
    ::umask(previous);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::filesystem::status(output).permissions(), std::filesystem::perms(0640));
}

TEST(Fault, OutputNameOfTheLongestAllowedLength)
{
    // The output's name, the target's name with "_dorvexed.xml", is 255 bytes long.
    const std::string name = std::string(255 - 13 - 4, 'k') + ".xml";
    Installation installation;
    installation.write(name, kTarget);

    const auto finished = installation.run({name, "/q"});

    EXPECT_EQ(finished.exitCode, 0) << finished.errors;
    EXPECT_EQ(readBytes(installation.path(name + "_dorvexed.xml")), kOutput);
    EXPECT_EQ(filesIn(installation.home()),
              (std::set<std::string>{"dorvexer", "dorvexer.xml", name, name + "_dorvexed.xml"}));
}

}  // namespace
