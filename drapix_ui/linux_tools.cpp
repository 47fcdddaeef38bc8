// Processes (the host's state, the capture tool, text recognition) and the clock.
#include "linux_atspi.h"

#include <X11/Xlib.h>
#include <dbus/dbus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace drapix_ui {

namespace {

struct Finished {
    int status = 0;
    std::string output;
};

// The environment with the tools' thread pools held to one thread. Tesseract
// and ImageMagick start a thread per core and spin waiting for each other:
// on a loaded machine a capture that takes 0.7 s single-threaded took over
// a minute.
std::vector<std::string> singleThreaded()
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("OMP_THREAD_LIMIT=", 0) != 0 && text.rfind("MAGICK_THREAD_LIMIT=", 0) != 0)
            environment.push_back(text);
    }
    environment.push_back("OMP_THREAD_LIMIT=1");
    environment.push_back("MAGICK_THREAD_LIMIT=1");
    return environment;
}

// Runs a program directly, never through a shell, so a path is never
// interpreted. Its standard output is collected when asked for and never
// reaches ours, which carries the one answer.
Finished runProgram(const std::vector<std::string>& arguments, bool collect)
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

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    std::vector<std::string> environment = singleThreaded();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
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

// A folder of the helper's own for the files the tools write and read: its
// names are chosen here, so no tool can read a format, a frame number or a
// command into them. ImageMagick is still told the format explicitly.
struct TemporaryFolder {
    TemporaryFolder()
    {
        const char* directory = std::getenv("TMPDIR");
        std::string base = directory && *directory ? directory : "/tmp";
        if (base.find_first_of("%[]{}|<>:*?~@") != std::string::npos)
            base = "/tmp";
        std::string name = base + "/drapix_ui_XXXXXX";
        if (mkdtemp(name.data()))
            path = name;
    }
    ~TemporaryFolder()
    {
        for (const std::string& file : files)
            unlink(file.c_str());
        if (!path.empty())
            rmdir(path.c_str());
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string file(const std::string& name)
    {
        if (path.empty())
            throw std::runtime_error(std::string("Cannot create a temporary folder: ") + std::strerror(errno));
        files.push_back(path + "/" + name);
        return files.back();
    }

    std::string path;
    std::vector<std::string> files;
};

[[noreturn]] void cannotWrite(const std::string& path, int error)
{
    throw std::runtime_error("Cannot write the capture to " + path + ": " + std::strerror(error));
}

// Copies a file byte for byte; false with errno set on failure.
bool copyFile(const std::string& from, const std::string& to, int flags)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // A capture shows the user's work: the user's alone.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (out < 0) {
        const int saved = errno;
        close(in);
        errno = saved;
        return false;
    }
    char buffer[65536];
    bool ok = true;
    ssize_t count;
    while (ok && (count = read(in, buffer, sizeof buffer)) != 0) {
        if (count < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < count;) {
            const ssize_t written = write(out, buffer + done, size_t(count - done));
            if (written < 0)
                ok = errno == EINTR;
            else
                done += written;
        }
    }
    const int saved = errno;
    ok = close(out) == 0 && ok;
    close(in);
    errno = saved;
    return ok;
}

// Puts the finished file at the caller's path exactly as given, replacing
// what is there in one step.
void moveTo(const std::string& file, const std::string& path)
{
    // The capture tool creates its file with the umask's mode.
    if (chmod(file.c_str(), 0600) != 0)
        cannotWrite(path, errno);
    if (rename(file.c_str(), path.c_str()) == 0)
        return;
    if (errno != EXDEV)
        cannotWrite(path, errno);
    // Another file system: a copy beside the target, then the rename.
    std::string beside = path + ".drapix_ui_XXXXXX";
    const int fd = mkstemp(beside.data());
    if (fd < 0)
        cannotWrite(path, errno);
    close(fd);
    if (!copyFile(file, beside, O_TRUNC) || rename(beside.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        unlink(beside.c_str());
        cannotWrite(path, saved);
    }
}

}  // namespace

// The display is opened at once: the frontmost application is asked for
// before anything else.
LinuxBackend::LinuxBackend() { sharedApplication(); }

LinuxBackend::LinuxBackend(std::unique_ptr<BusTransport> transport) : transport(std::move(transport))
{
    busLookedFor = true;
}

LinuxBackend::LinuxBackend(TransportWrapper wrap) : wrapTransport(std::move(wrap)) { sharedApplication(); }

LinuxBackend::~LinuxBackend()
{
    transport.reset();
    if (display)
        XCloseDisplay(display);
}

int LinuxBackend::runCaptureTool(std::int64_t windowNumber, const std::string& path)
{
    // import reads the screen: whatever lies on top of the window would be captured as the window.
    if (std::optional<std::string> refusal = captureRefusal(static_cast<unsigned long>(windowNumber)))
        throw std::runtime_error(*refusal);
    TemporaryFolder folder;
    const std::string shot = folder.file("capture.png");
    // -silent: no bell for every capture.
    const int status =
        runProgram({"import", "-silent", "-window", std::to_string(windowNumber), "png:" + shot}, false).status;
    if (status == 0)
        moveTo(shot, path);
    return status;
}

std::vector<std::optional<std::string>> LinuxBackend::recognizeText(const std::string& path)
{
    // The tools read a copy under a name of our own, never the caller's path.
    TemporaryFolder folder;
    const std::string copy = folder.file("input.png");
    if (!copyFile(path, copy, O_EXCL))
        throw std::runtime_error("Cannot read the capture " + path + ": " + std::strerror(errno));
    // Dialog text is small at screen resolution; twice the size reads far more reliably.
    const std::string enlarged = folder.file("enlarged.png");
    std::string source = copy;
    if (runProgram({"convert", "png:" + copy, "-resize", "200%", "png:" + enlarged}, false).status == 0)
        source = enlarged;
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

namespace {

// The fields of /proc/<pid>/stat after the parenthesised command name (which
// may itself hold spaces and parentheses), from the state on; none when the
// process is gone.
std::optional<std::vector<std::string>> processStat(std::int64_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    if (fields.empty())
        return std::nullopt;
    return fields;
}

// The process's state letter (R, S, T, Z, ...); none when it is gone.
std::optional<char> processState(std::int64_t pid)
{
    const std::optional<std::vector<std::string>> fields = processStat(pid);
    if (!fields)
        return std::nullopt;
    return fields->front().front();
}

}  // namespace

bool LinuxBackend::isTerminated(const RunningApp& app)
{
    // A zombie has exited.
    const std::optional<char> state = processState(app.pid);
    return !state || *state == 'Z' || *state == 'X';
}

bool LinuxBackend::cannotAnswer(std::int64_t pid)
{
    // Stopped (a signal, a debugger) or ended.
    const std::optional<char> state = processState(pid);
    return !state || *state == 'T' || *state == 't' || *state == 'Z' || *state == 'X';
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

}  // namespace drapix_ui
