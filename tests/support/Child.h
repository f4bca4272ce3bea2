// A child process for process tests: the built program (or a test driver) started with fork and exec, with
// the limits a test puts on it, its standard error read as it comes, and folder events to wait for.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct ChildOptions {
    std::vector<std::string> arguments;  // after the program
    // RLIMIT_FSIZE, with SIGXFSZ at its default action: the program itself must see to it that a write past
    // the limit fails instead of killing it.
    std::optional<rlim_t> fileSizeLimit;
    std::optional<uid_t> user;  // run as this user and group (the test runs as root)
    std::optional<gid_t> group;
    bool standardOutput = false;           // read the child's stdout instead of its stderr
    std::vector<std::string> environment;  // "NAME=value" entries added to the test's own
};

class Child {
public:
    Child(const std::string& program, const ChildOptions& options)
    {
        // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
        std::vector<std::string> words{program};
        words.insert(words.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string variable(*entry);
            const auto named = [&](const char* prefix) { return variable.rfind(prefix, 0) == 0; };
            if (named("DISPLAY=") || named("WAYLAND_DISPLAY=") || named("QT_QPA_PLATFORM="))
                continue;
            // Another user may not reach the sanitizers' suppression files (in a checkout under /root, say),
            // and a sanitizer that cannot read its file stops the program.
            if (options.user &&
                (named("ASAN_OPTIONS=") || named("LSAN_OPTIONS=") || named("UBSAN_OPTIONS=") || named("TSAN_OPTIONS=")))
                variable = withoutSuppressions(variable);
            variables.push_back(variable);
        }
        variables.push_back("QT_QPA_PLATFORM=offscreen");
        variables.insert(variables.end(), options.environment.begin(), options.environment.end());
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        const int fileSizeResource = RLIMIT_FSIZE;
        rlimit limit{};
        if (options.fileSizeLimit)
            limit.rlim_cur = limit.rlim_max = *options.fileSizeLimit;
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            ::dup2(pipeFds[1], options.standardOutput ? 1 : 2);
            if (options.fileSizeLimit) {
                ::signal(SIGXFSZ, SIG_DFL);  // as a shell starts it, whatever the test's own setting
                if (::setrlimit(fileSizeResource, &limit) != 0)
                    ::_exit(120);
            }
            if (options.group && (::setgroups(0, nullptr) != 0 || ::setgid(*options.group) != 0))
                ::_exit(121);
            if (options.user && ::setuid(*options.user) != 0)
                ::_exit(122);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_output = pipeFds[0];
    }
    ~Child()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            waitForExit();
        }
        if (m_output >= 0)
            ::close(m_output);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // What the child wrote so far on the captured stream.
    const std::string& output() const { return m_text; }

    // Reads what has come; false at the end of the stream.
    bool readSome()
    {
        char buffer[4096];
        const ssize_t got = ::read(m_output, buffer, sizeof buffer);
        if (got > 0)
            m_text.append(buffer, static_cast<std::size_t>(got));
        return got > 0 || (got < 0 && errno == EINTR);
    }
    int outputFd() const { return m_output; }

    void kill() { ::kill(m_pid, SIGKILL); }

    // Reads the stream to its end and waits for the exit; the raw wait status.
    int waitForExit()
    {
        if (!m_status) {
            while (m_output >= 0 && readSome()) {
            }
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_status = status;
        }
        return *m_status;
    }
    // Waits until the child stops (SIGSTOP) or ends; true when it stopped. A stopped child is killed by the
    // destructor, or by kill() and waitForExit().
    bool waitForStop()
    {
        if (m_status)
            return false;
        int status = 0;
        while (::waitpid(m_pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (WIFSTOPPED(status))
            return true;
        while (m_output >= 0 && readSome()) {
        }
        m_status = status;
        return false;
    }
    // The exit code, or -signal when the child was killed.
    int exitCode()
    {
        const int status = waitForExit();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    // "X_OPTIONS=a=1:suppressions=/p/x.supp:b=2" without its suppressions entry.
    static std::string withoutSuppressions(const std::string& variable)
    {
        const std::size_t equals = variable.find('=');
        std::string result = variable.substr(0, equals + 1);
        std::size_t start = equals + 1;
        bool first = true;
        while (start <= variable.size()) {
            std::size_t end = variable.find(':', start);
            if (end == std::string::npos)
                end = variable.size();
            const std::string entry = variable.substr(start, end - start);
            if (!entry.empty() && entry.rfind("suppressions=", 0) != 0) {
                result += (first ? "" : ":") + entry;
                first = false;
            }
            start = end + 1;
        }
        return result;
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
    std::optional<int> m_status;
};

// Events in one folder, waited for without polling: creation, changes and renames of files in it.
class FolderEvents {
public:
    struct Event {
        std::uint32_t mask;
        std::string name;
    };

    explicit FolderEvents(const std::string& folder) : m_fd(::inotify_init1(IN_CLOEXEC))
    {
        if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(),
                                            IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~FolderEvents() { ::close(m_fd); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // Waits for the first event the predicate accepts, reading the child's stream meanwhile. False when
    // the child's stream ends (it exited) before such an event came.
    bool waitFor(Child& child, const std::function<bool(const Event&)>& wanted)
    {
        bool streamOpen = true;
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {child.outputFd(), POLLIN, 0}};
            const int ready = ::poll(fds, streamOpen ? 2 : 1, streamOpen ? -1 : 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return false;  // the stream has ended and no event is left
            if (fds[1].revents)
                streamOpen = child.readSome();
            if (fds[0].revents & POLLIN) {
                alignas(inotify_event) char buffer[8192];
                const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    const Event seen{event->mask, event->len ? std::string(event->name) : std::string()};
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if (wanted(seen))
                        return true;
                }
            }
        }
    }

private:
    int m_fd;
};
