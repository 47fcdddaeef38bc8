// Child processes (capture tool, text recognition) and the clock.
#include "linux_backend.h"

#include <X11/Xlib.h>
#include <dbus/dbus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace drapix_ui {

namespace {

struct Finished {
    int status = 0;
    std::string output;
};

// Runs a program directly, never through a shell, so a path is never
// interpreted. Its standard output is collected when asked for and never
// reaches ours, which carries the one answer.
Finished runProgram(const std::vector<std::string> &arguments, bool collect)
{
    int pipeFds[2] = {-1, -1};
    if (collect && pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("Cannot start ") + arguments.front() + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (collect)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (collect)
        close(pipeFds[1]);
    if (started != 0) {
        if (collect)
            close(pipeFds[0]);
        throw std::runtime_error(std::string("Cannot start ") + arguments.front() + ": " + std::strerror(started));
    }

    Finished finished;
    if (collect) {
        char buffer[4096];
        ssize_t count;
        while ((count = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
            if (count > 0)
                finished.output.append(buffer, size_t(count));
        }
        close(pipeFds[0]);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return finished;
}

// ImageMagick reads meaning into file names: a leading "|" runs a command and
// a "format:" prefix picks a coder; to any tool a leading "-" is an option.
// Spelled from the root or from ".", the same file is only ever a file.
std::string literalPath(const std::string &path)
{
    if (path.empty() || path.front() == '/')
        return path;
    return "./" + path;
}

struct TemporaryFile {
    TemporaryFile()
    {
        const char *directory = std::getenv("TMPDIR");
        path = std::string(directory && *directory ? directory : "/tmp") + "/drapix_ui_XXXXXX.png";
        const int fd = mkstemps(path.data(), 4);
        if (fd < 0)
            path.clear();
        else
            close(fd);
    }
    ~TemporaryFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    std::string path;
};

} // namespace

// The display is opened at once: the frontmost application is asked for
// before anything else.
LinuxBackend::LinuxBackend() { sharedApplication(); }

LinuxBackend::~LinuxBackend()
{
    if (bus) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    if (display)
        XCloseDisplay(display);
}

int LinuxBackend::runCaptureTool(std::int64_t windowNumber, const std::string &path)
{
    return runProgram({"import", "-window", std::to_string(windowNumber), literalPath(path)}, false).status;
}

std::vector<std::optional<std::string>> LinuxBackend::recognizeText(const std::string &path)
{
    // Dialog text is small at screen resolution; twice the size reads far more reliably.
    TemporaryFile enlarged;
    std::string source = literalPath(path);
    if (!enlarged.path.empty()
        && runProgram({"convert", literalPath(path), "-resize", "200%", literalPath(enlarged.path)}, false).status == 0)
        source = enlarged.path;
    Finished finished = runProgram({"tesseract", source, "stdout", "-l", "eng"}, true);
    if (finished.status != 0)
        throw std::runtime_error("Text recognition failed for " + path + " (tesseract exit status "
                                 + std::to_string(finished.status) + ").");
    // Each line tesseract prints is one observation; blank lines separate blocks.
    std::vector<std::optional<std::string>> lines;
    size_t start = 0;
    while (start <= finished.output.size()) {
        size_t end = finished.output.find('\n', start);
        if (end == std::string::npos)
            end = finished.output.size();
        std::string line = finished.output.substr(start, end - start);
        const size_t first = line.find_first_not_of(" \t\r\f\v");
        if (first != std::string::npos)
            lines.push_back(line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1));
        start = end + 1;
    }
    return lines;
}

double LinuxBackend::now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LinuxBackend::runUntil(double time)
{
    // Nothing here needs dispatching between queries: waiting is all there is to do.
    const double left = time - now();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

} // namespace drapix_ui
