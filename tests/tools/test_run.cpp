/* morva0-run: programs that know nothing of the library run with it
 * preloaded, end as they would without the launcher, and the ones the
 * loader would not preload into are refused with a reason. */
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// Runs the launcher with args and gives back its two outputs and its wait status. The streams go
// to separate pipes, so a test can tell the program's own output from messages on standard error.
// finish() closes the input before it reads, so a program that reads standard input sees its end
// at once instead of waiting.
ts::Outcome launch(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv = {MORVA0_RUN};
    argv.insert(argv.end(), args.begin(), args.end());
    ts::Process p(argv, env, ts::Process::OUT_ERR);
    return p.finish();
}

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first. A child
// killed by a signal therefore never matches a code, and neither does the -1 of a failed wait.
bool exited(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool have(const char *program)
{
    // The shell's own lookup decides, so a program counts as present exactly when sh would find it
    // by that name.
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

/* A scratch directory for programs the tests make. */
class Scratch {
public:
    Scratch()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/morva0-run-XXXXXX";
        if (!mkdtemp(name))
            abort();
        dir = name;
    }
    // Programs under test leave files of their own here, such as a database, so the whole tree has
    // to go; rmdir would fail on it.
    ~Scratch() { system(("rm -rf " + dir).c_str()); }
    std::string write(const std::string &name, const std::string &bytes, mode_t mode)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement. A file
        // still open for writing could not be executed (ETXTBSY).
        std::ofstream(path, std::ios::binary) << bytes;
        // The mode is set after the bytes are written: the stream creates files without execute
        // permission and subject to the umask, and a later write could clear a setuid or setgid
        // bit.
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

/* Programs that run, and what shows the library was loaded into them. */
struct RunCase {
    // Becomes the last part of the test's name, so it must be unique in the table and keep to
    // characters gtest accepts there.
    const char *name;
    const char *needs; /* a program that must be installed */
    std::vector<std::string> argv;
    std::string out; /* what the program prints */
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class Runs : public testing::TestWithParam<RunCase> {};

TEST_P(Runs, ProgramRunsWithTheLibraryLoaded)
{
    const RunCase &c = GetParam();
    if (!have(c.needs))
        GTEST_SKIP() << c.needs << " is not installed";
    Scratch scratch;
    std::vector<std::string> argv;
    // Each argument is copied because the parameter is const. Only the first @DIR@ (five
    // characters) in an argument is replaced: "@DIR@/db" becomes the scratch directory followed by
    // "/db".
    for (std::string a : c.argv) {
        size_t at = a.find("@DIR@");
        if (at != std::string::npos)
            a.replace(at, 5, scratch.dir);
        argv.push_back(a);
    }
    ts::Outcome run = launch(argv);
    EXPECT_TRUE(exited(run.status, 0)) << run.status << ": " << run.err;
    EXPECT_EQ(run.out, c.out);
    // The loader reports a library it cannot preload on standard error and runs the program
    // anyway, so silence here is part of the proof.
    EXPECT_EQ(run.err, "");
}

// How often the library shows up in the maps is not fixed, so sed turns any count from 1 up into
// "loaded"; a count of 0 stays "0" and fails the comparison. In the Python case CDLL(None)
// searches what is already loaded into the process, so print_stats is found only if the preload
// worked.
INSTANTIATE_TEST_SUITE_P(
    Table, Runs,
    testing::Values(
        /* each stage of the pipeline is a process with the library */
        RunCase{"ShellPipeline", "sh",
                {"sh", "-c", "cat /proc/self/maps | grep -c 'libmorva0' | sed 's/^[1-9][0-9]*$/loaded/'"},
                "loaded\n"},
        RunCase{"Python", "python3",
                {"python3", "-c",
                 "import ctypes, sys\n"
                 "lib = ctypes.CDLL(None)\n"
                 "print('loaded' if hasattr(lib, 'print_stats') else 'missing')\n"},
                "loaded\n"},
        /* each exec that fails (one for each directory of PATH) leaves
         * the instance, which goes with its last process, and joins or
         * makes it again; the program goes on and locks */
        RunCase{"PythonAfterAFailedExec", "python3",
                {"python3", "-c",
                 "import errno, fcntl, os\n"
                 "try:\n"
                 "    os.execvp('morva0-no-such-program', ['morva0-no-such-program'])\n"
                 "except OSError as e:\n"
                 "    print(errno.errorcode[e.errno])\n"
                 "with open('@DIR@/f', 'w') as f:\n"
                 "    fcntl.lockf(f, fcntl.LOCK_EX)\n"
                 "    print('locked')\n"},
                "ENOENT\nlocked\n"},
        /* sqlite3 takes its file locks through the library */
        RunCase{"Sqlite", "sqlite3",
                {"sqlite3", "@DIR@/db",
                 "create table t(x); insert into t values (1), (2); select count(*) from t;"},
                "2\n"}),
    [](const testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

/* Programs it refuses, with the status a shell gives and the reason. */
struct RefuseCase {
    // Also selects the branch of Refuses::program that makes the file, so the two spellings must
    // agree.
    const char *name;
    // By shell convention 127 means the command was not found, and 126 that it was found but could
    // not be run.
    int status;
    const char *says;
};

void PrintTo(const RefuseCase &c, std::ostream *os)
{
    *os << c.name;
}

// The table holds only names; program() turns a name into a file or command, and an empty result
// makes the test skip. A new row needs a branch there, or it is skipped rather than tested.
class Refuses : public testing::TestWithParam<RefuseCase> {
protected:
    /* The program of each case, made in the scratch directory. */
    std::string program(const std::string &name)
    {
        if (name == "Static") {
            std::string src = scratch.write("static.c", "int main(void) { return 0; }\n", 0644);
            std::string exe = scratch.dir + "/static";
            std::string cmd = std::string(MORVA0_CC) + " -static -o " + exe + " " + src +
                              " 2>/dev/null";
            // Linking fails where no static C library is installed; that is a reason to skip, not
            // a failure.
            if (system(cmd.c_str()) != 0)
                return "";
            return exe;
        }
        if (name == "Missing")
            return "morva0-no-such-program";
        if (name == "Setuid" || name == "Setgid") {
            std::ifstream in("/bin/true", std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // The bytes are those of an ordinary program, so the one special mode bit is what sets
            // this file apart: 04755 is setuid, 02755 setgid.
            return scratch.write("true", bytes, name == "Setuid" ? 04755 : 02755);
        }
        if (name == "ThirtyTwoBit") {
            // The literal is split because "\x7fE" would read the E as another hex digit. The byte
            // after "ELF" is the class: 1 for 32-bit, 2 for 64-bit.
            std::string head = "\x7f" "ELF\x01\x01\x01";
            head.resize(64, '\0');
            return scratch.write("elf32", head, 0755);
        }
        if (name == "OtherMachine") {
            std::string head = "\x7f" "ELF\x02\x01\x01";
            head.resize(64, '\0');
            // Offsets 16 and 18 are the header's type and machine, low byte first. EM_AARCH64 is
            // 183 and fits in one byte; resize left the high byte zero. With class 2, only the
            // machine is wrong for this platform.
            head[16] = char(ET_EXEC);
            head[18] = char(EM_AARCH64);
            return scratch.write("aarch64", head, 0755);
        }
        if (name == "NotExecutable")
            return scratch.write("plain", "#!/bin/sh\n", 0644);
        if (name == "ScriptOfStatic") {
            // The script itself is executable; its interpreter is the static program, so the
            // launcher has to look through the "#!" line to refuse it.
            std::string exe = program("Static");
            return exe.empty() ? "" : scratch.write("script", "#!" + exe + "\n", 0755);
        }
        return "";
    }
    Scratch scratch;
};

TEST_P(Refuses, ProgramIsRefusedWithAReason)
{
    const RefuseCase &c = GetParam();
    std::string prog = program(c.name);
    if (prog.empty())
        GTEST_SKIP() << "cannot make the program (no static C library?)";
    ts::Outcome run = launch({prog, "arg"});
    EXPECT_TRUE(exited(run.status, c.status)) << run.status << ": " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the launcher's name, not the loader's or a shell's.
    EXPECT_EQ(run.err.rfind("morva0-run: ", 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refuses,
    testing::Values(RefuseCase{"Static", 126, "is statically linked"},
                    RefuseCase{"ScriptOfStatic", 126, "is statically linked"},
                    RefuseCase{"Missing", 127, "morva0-no-such-program: command not found"},
                    RefuseCase{"Setuid", 126, "is a setuid program"},
                    RefuseCase{"Setgid", 126, "is a setgid program"},
                    RefuseCase{"ThirtyTwoBit", 126, "is a 32-bit program"},
                    RefuseCase{"OtherMachine", 126, "is not an x86-64 program"},
                    RefuseCase{"NotExecutable", 126, "permission denied"}),
    [](const testing::TestParamInfo<RefuseCase> &info) { return std::string(info.param.name); });

/* The launcher ends as the program did, with --stats and without. */
TEST(Run, PassesTheProgramsEndOn)
{
    for (bool stats : {false, true}) {
        std::vector<std::string> opt = stats ? std::vector<std::string>{"--stats"}
                                             : std::vector<std::string>{};
        auto with = [&](std::vector<std::string> args) {
            // The launcher's own options must come before the command, or they would be passed to
            // the program as arguments.
            args.insert(args.begin(), opt.begin(), opt.end());
            return launch(args);
        };
        EXPECT_TRUE(exited(with({"sh", "-c", "exit 7"}).status, 7)) << stats;
        EXPECT_TRUE(exited(with({"false"}).status, 1)) << stats;
        for (int sig : {SIGUSR1, SIGTERM, SIGKILL}) {
            // The shell sends the signal to itself through $$. The launcher must then die of that
            // signal too: an exit with 128 plus the number, such as 143 for SIGTERM, does not
            // pass.
            std::string kill = "kill -" + std::to_string(sig) + " $$";
            int status = with({"sh", "-c", kill}).status;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
                << "stats " << stats << " signal " << sig << ": status " << status;
        }
    }
}

TEST(Run, StatsComeOnStandardErrorAfterTheProgramEnds)
{
    ts::Outcome run = launch({"--stats", "sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(exited(run.status, 3)) << run.status;
    EXPECT_EQ(run.out, "out\n");
    const std::string heading =
        "morva0-run: statistics of the library's shared memory after sh ended:\n";
    // Fixes the order as well: the program's "err" comes first, then the heading. It is an
    // assertion because the substr below relies on that prefix, whose first 4 characters are "err"
    // and its newline.
    ASSERT_EQ(run.err.rfind("err\n" + heading, 0), 0u) << run.err;
    std::string figures = run.err.substr(4 + heading.size());
    for (const char *line : {"Reserved memory size:  2097152 bytes\n", "Committed memory size: ",
                             "Heap size total:       ", "Heap size used now:    "})
        EXPECT_NE(figures.find(line), std::string::npos) << line << " in " << figures;
}

/* --system puts the program into the instance it names, and --stats
 * keeps that instance for its figures while the program runs: the
 * observer sees it from outside. */
TEST(Run, SystemNamesTheInstance)
{
    const std::string inst = ts::sub_instance("named");
    std::string block = ts::instance_block(inst);
    // The program prints its instance, checks that the block exists, and counts the lines of
    // figures ending in "bytes", which must be 4. grep comes last, so the script's status is 0
    // only if such a line was found.
    std::string script = "echo $MORVA0_SYSTEM; test -e '" + block + "' && echo exists; " +
                         MORVA0_STATS + " --system " + inst + " | grep -c 'bytes$'";
    ts::Outcome run = launch({"--stats", "--system", inst, "sh", "-c", script});
    EXPECT_TRUE(exited(run.status, 0)) << run.status << run.err;
    EXPECT_EQ(run.out, inst + "\nexists\n4\n");
    /* gone with its last process, the launcher's second copy */
    EXPECT_NE(access(block.c_str(), F_OK), 0);
}

TEST(Run, PrependsToAnExistingPreload)
{
    ts::Outcome run =
        launch({"sh", "-c", "echo \"$LD_PRELOAD\""}, {"LD_PRELOAD=libdl.so.2"});
    EXPECT_TRUE(exited(run.status, 0)) << run.err;
    ASSERT_GT(run.out.size(), 0u);
    // From the first colon on, only the earlier value may remain, so the library stands in front
    // of it. The next check wants a slash before that colon: the library is given by path, not by
    // a bare name the loader would search for.
    EXPECT_EQ(run.out.substr(run.out.find(':')), ":libdl.so.2\n") << run.out;
    EXPECT_EQ(run.out.rfind("/", run.out.find(':')) != std::string::npos, true);
    EXPECT_NE(run.out.find("libmorva0.so"), std::string::npos) << run.out;
}

TEST(Run, Options)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        // Both are looked for as substrings, and an empty one is found in any text, so "" leaves
        // that stream unchecked.
        const char *out, *err;
    } cases[] = {
        {{"--help"}, 0, "Usage: morva0-run [--stats] [--system NAME] [--] COMMAND", ""},
        {{"--version"}, 0, "morva0-run " MORVA0_VERSION "\n", ""},
        {{}, 2, "", "no command to run"},
        {{"--stats"}, 2, "", "no command to run"},
        {{"--system"}, 2, "", "--system needs an instance name"},
        {{"--bogus", "true"}, 2, "", "unknown option --bogus"},
        {{"--", "--bogus"}, 127, "", "--bogus: command not found"},
    };
    for (const Case &c : cases) {
        ts::Outcome run = launch(c.args);
        EXPECT_TRUE(exited(run.status, c.status)) << c.err << ": " << run.status;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

} // namespace
