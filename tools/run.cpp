/*
 * morva0-run: runs a dynamically linked program with libmorva0.so loaded
 * ahead of the C library.
 *
 * It finds the library itself (beside the launcher, then in the library
 * directory of the prefix it is installed in), looks at the program
 * before it starts it and refuses what the dynamic loader would not
 * preload into (a static program, one for another machine, a setuid,
 * setgid or file-capability program), then puts the library in front of
 * LD_PRELOAD and becomes the program.
 *
 * With --stats it cannot become the program, since someone must still be
 * attached to the instance when the program ends, or the instance would
 * be gone before its figures could be read.  So it starts a second copy of
 * itself with the library preloaded (attached, as any process that loads
 * it), which starts the program, waits for it, prints print_stats on
 * standard error and tells this first copy how the program ended.  The
 * first copy, which never loads the library, then ends the same way: with
 * the program's exit status, or by the signal that ended it, so that a
 * shell sees what it would have seen without the launcher.
 */
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef MORVA0_VERSION
#define MORVA0_VERSION "unknown"
#endif
#ifndef MORVA0_LIBRARY_NAMES
#define MORVA0_LIBRARY_NAMES "libmorva0.so.0", "libmorva0.so"
#endif
#ifndef MORVA0_INSTALL_LIBDIR
#define MORVA0_INSTALL_LIBDIR "lib"
#endif
#ifndef MORVA0_INSTALL_FULL_LIBDIR
#define MORVA0_INSTALL_FULL_LIBDIR "/usr/local/lib"
#endif

extern char **environ;

namespace {

const char *gProg = "morva0-run";

/* The hidden mode of the second copy: "--stats-child FD CMD...", FD the
 * pipe on which it reports the program's wait status. */
const char STATS_CHILD[] = "--stats-child";

void usage(FILE *to)
{
    fprintf(to,
            "Usage: %s [--stats] [--system NAME] [--] COMMAND [ARGUMENT...]\n"
            "Run COMMAND with libmorva0.so loaded ahead of the C library.\n"
            "\n"
            "  --stats        after COMMAND ends, print the statistics of the library's\n"
            "                 shared memory (print_stats) on standard error\n"
            "  --system NAME  run COMMAND in the system instance NAME (sets MORVA0_SYSTEM)\n"
            "  --help         print this help and exit\n"
            "  --version      print the version and exit\n"
            "\n"
            "The exit status is COMMAND's; when a signal ended COMMAND, %s ends by the\n"
            "same signal.  It is 127 when COMMAND cannot be found or the library cannot,\n"
            "126 when COMMAND cannot be run with the library (a statically linked,\n"
            "non-x86-64, setuid or setgid program).\n",
            gProg, gProg);
}

[[noreturn]] void fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", gProg);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(status);
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* The library: beside the launcher (a build tree puts a link there), in
 * the library directory of the prefix the launcher lies in (an install,
 * wherever it was moved), then where the build meant to install it. */
std::string find_library()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> dirs;
    if (n > 0) {
        self[n] = '\0';
        std::string bin = dir_of(self);
        dirs.push_back(bin);
        dirs.push_back(dir_of(bin) + "/" MORVA0_INSTALL_LIBDIR);
    }
    dirs.push_back(MORVA0_INSTALL_FULL_LIBDIR);
    const char *names[] = {MORVA0_LIBRARY_NAMES};
    for (const std::string &dir : dirs)
        for (const char *name : names) {
            std::string path = dir + "/" + name;
            char real[PATH_MAX];
            if (is_file(path) && realpath(path.c_str(), real))
                return real;
        }
    std::string where;
    for (const std::string &dir : dirs)
        where += (where.empty() ? "" : ", ") + dir;
    fail(127, "cannot find %s in %s", names[0], where.c_str());
}

/* COMMAND as execvp finds it: a name with a slash as it is, any other on
 * PATH.  Empty when there is none; *denied tells a file found that may
 * not be run. */
std::string find_command(const char *cmd, bool *denied)
{
    *denied = false;
    if (strchr(cmd, '/')) {
        if (access(cmd, F_OK) != 0)
            return "";
        *denied = access(cmd, X_OK) != 0 || !is_file(cmd);
        return cmd;
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + cmd;
        if (is_file(candidate)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                *denied = false;
                return candidate;
            }
            *denied = true; /* as execvp: go on looking, report it if nothing else */
        }
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

bool read_at(int fd, void *buf, size_t n, off_t at)
{
    return pread(fd, buf, n, at) == ssize_t(n);
}

/* Why the library cannot be loaded into the program at path (following a
 * script's interpreter, as the kernel does); empty when it can. */
std::string refusal(const std::string &path, int depth = 0)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return path + ": " + strerror(errno);
    if (st.st_mode & (S_ISUID | S_ISGID))
        return path + " is a set" + ((st.st_mode & S_ISUID) ? "uid" : "gid") +
               " program: the dynamic loader ignores LD_PRELOAD for it";
    if (getxattr(path.c_str(), "security.capability", nullptr, 0) > 0)
        return path + " has file capabilities: the dynamic loader ignores LD_PRELOAD for it";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + strerror(errno);
    std::string why;
    unsigned char head[256] = {};
    ssize_t got = pread(fd, head, sizeof head - 1, 0);
    Elf64_Ehdr eh;
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        /* a script: what runs is its interpreter */
        char *line = reinterpret_cast<char *>(head) + 2;
        line[strcspn(line, "\n")] = '\0';
        line += strspn(line, " \t");
        line[strcspn(line, " \t")] = '\0';
        if (!*line)
            why = path + " is a script that names no interpreter";
        else if (depth >= 4)
            why = path + ": too many levels of script interpreters";
        else
            why = refusal(line, depth + 1);
    } else if (got < ssize_t(EI_NIDENT) || memcmp(head, ELFMAG, SELFMAG) != 0) {
        why = path + " is not an ELF program";
    } else if (head[EI_CLASS] != ELFCLASS64) {
        why = path + " is a 32-bit program; the library is for x86-64 programs";
    } else if (!read_at(fd, &eh, sizeof eh, 0) || eh.e_machine != EM_X86_64) {
        why = path + " is not an x86-64 program; the library is for x86-64 programs";
    } else if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) {
        why = path + " is not an executable program";
    } else {
        bool interp = false;
        for (unsigned i = 0; i < eh.e_phnum && !interp; i++) {
            Elf64_Phdr ph;
            if (eh.e_phentsize < sizeof ph ||
                !read_at(fd, &ph, sizeof ph, off_t(eh.e_phoff + uint64_t(i) * eh.e_phentsize))) {
                why = path + " has unreadable program headers";
                break;
            }
            interp = ph.p_type == PT_INTERP;
        }
        if (why.empty() && !interp)
            why = path +
                  " is statically linked: no dynamic loader runs in it to load the library";
    }
    close(fd);
    return why;
}

/* LD_PRELOAD with lib first.  The loader splits the list at spaces and
 * colons, so a library path holding one could not be named there. */
void preload(const std::string &lib)
{
    if (lib.find_first_of(" :") != std::string::npos)
        fail(127, "cannot preload %s: LD_PRELOAD cannot name a path with a space or a colon",
             lib.c_str());
    const char *old = getenv("LD_PRELOAD");
    std::string value = lib;
    if (old && *old)
        value += std::string(":") + old;
    setenv("LD_PRELOAD", value.c_str(), 1);
}

/* How the program ended, passed on: its exit status, or its signal.  The
 * signal is raised with its default action and nothing blocking it; a
 * signal whose default is not to end the process, or one that left us
 * standing, gives 128 + its number, as a shell reports it. */
[[noreturn]] void end_as(int status)
{
    if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        fflush(nullptr);
        /* no core of ours on top of the program's */
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        exit(128 + sig);
    }
    exit(127);
}

/* fork, as a shell starts a command: the terminal's interrupt and quit
 * end the child, not this process, which still has work after it; the
 * child gets the actions back. */
pid_t fork_ignoring_interrupts(const char *what)
{
    struct sigaction ign = {}, oint, oquit;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &oint);
    sigaction(SIGQUIT, &ign, &oquit);
    pid_t pid = fork();
    if (pid < 0)
        fail(127, "cannot start %s: %s", what, strerror(errno));
    if (pid == 0) {
        sigaction(SIGINT, &oint, nullptr);
        sigaction(SIGQUIT, &oquit, nullptr);
    }
    return pid;
}

/* The second copy: attached to the instance through the preloaded
 * library, it runs the program, prints the figures, reports. */
[[noreturn]] void stats_child(int report, char **cmd)
{
    pid_t pid = fork_ignoring_interrupts(cmd[0]);
    if (pid == 0) {
        close(report);
        execvp(cmd[0], cmd);
        fprintf(stderr, "%s: cannot run %s: %s\n", gProg, cmd[0], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail(127, "cannot wait for %s: %s", cmd[0], strerror(errno));
    fflush(stdout);
    auto print_stats = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "print_stats"));
    if (!print_stats)
        fail(127, "the library was not loaded: %s", dlerror());
    /* print_stats writes on standard output, which is the program's:
     * the figures go to standard error, as time(1) prints its own */
    int out = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    fprintf(stdout, "%s: statistics of the library's shared memory after %s ended:\n", gProg,
            cmd[0]);
    print_stats();
    fflush(stdout);
    if (out >= 0)
        dup2(out, STDOUT_FILENO);
    char line[32];
    int n = snprintf(line, sizeof line, "%d\n", status);
    if (write(report, line, size_t(n)) != n)
        exit(127);
    exit(0);
}

/* The first copy with --stats: starts the second and ends as the program
 * did. */
[[noreturn]] void run_with_stats(char **cmd, int ncmd)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        fail(127, "cannot make a pipe: %s", strerror(errno));
    char fdtext[16];
    snprintf(fdtext, sizeof fdtext, "%d", pipefd[1]);
    std::vector<char *> argv = {const_cast<char *>(gProg), const_cast<char *>(STATS_CHILD),
                                fdtext};
    argv.insert(argv.end(), cmd, cmd + ncmd);
    argv.push_back(nullptr);

    pid_t pid = fork_ignoring_interrupts(cmd[0]);
    if (pid == 0) {
        close(pipefd[0]);
        fcntl(pipefd[1], F_SETFD, 0);
        execv("/proc/self/exe", argv.data());
        fprintf(stderr, "%s: cannot run itself again: %s\n", gProg, strerror(errno));
        _exit(127);
    }
    close(pipefd[1]);
    std::string report;
    char buf[64];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) != 0)
        if (n > 0)
            report.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail(127, "cannot wait for %s: %s", cmd[0], strerror(errno));
    if (report.empty() || report.back() != '\n')
        end_as(status); /* the second copy failed, and said why */
    end_as(atoi(report.c_str()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], STATS_CHILD) == 0 && argc >= 4)
        stats_child(atoi(argv[2]), argv + 3);

    bool stats = false;
    const char *instance = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        } else if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("%s %s\n", gProg, MORVA0_VERSION);
            return 0;
        } else if (strcmp(a, "--stats") == 0) {
            stats = true;
        } else if (strcmp(a, "--system") == 0 || strncmp(a, "--system=", 9) == 0) {
            if (a[8] == '=')
                instance = a + 9;
            else if (i + 1 < argc)
                instance = argv[++i];
            else
                fail(2, "--system needs an instance name (try --help)");
        } else {
            fail(2, "unknown option %s (try --help)", a);
        }
    }
    if (i >= argc)
        fail(2, "no command to run (try --help)");
    char **cmd = argv + i;

    bool denied;
    std::string path = find_command(cmd[0], &denied);
    if (path.empty())
        fail(denied ? 126 : 127, "%s: %s", cmd[0],
             denied ? "permission denied" : "command not found");
    if (denied)
        fail(126, "%s: permission denied", path.c_str());
    std::string why = refusal(path);
    if (!why.empty())
        fail(126, "cannot run with the library: %s", why.c_str());

    std::string lib = find_library();
    preload(lib);
    if (instance)
        setenv("MORVA0_SYSTEM", instance, 1);
    if (stats)
        run_with_stats(cmd, argc - i);
    execv(path.c_str(), cmd);
    fail(errno == ENOENT ? 127 : 126, "cannot run %s: %s", path.c_str(), strerror(errno));
}
