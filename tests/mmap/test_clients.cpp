/*
 * Real programs with the library preloaded, each beside the same run
 * without it: python3 (its object arenas and the mmap module are the
 * library's mappings, with threads and os.fork), sqlite3 writers racing
 * in rollback-journal mode, and sqlite3 in WAL mode with memory-mapped
 * I/O across processes, which needs the host's coherent mappings
 * (MORVA0_MMAP=host).
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace {

const char *const PYTHON = "/usr/bin/python3";
const char *const SQLITE = "/usr/bin/sqlite3";

std::vector<std::string> preloading(bool preload, bool host_mappings = false)
{
    std::vector<std::string> env = {preload ? "LD_PRELOAD=" MORVA0_LIBRARY : "LD_PRELOAD"};
    env.push_back(host_mappings ? "MORVA0_MMAP=host" : "MORVA0_MMAP");
    return env;
}

/* Threads allocating and freeing objects (arenas come and go), the mmap
 * module over an anonymous shared map and over a file, and a forked
 * child storing into both and reading memory made before the fork. */
const char *const WORKLOAD = R"PY(
import mmap, os, tempfile, threading, hashlib

def churn(seed, out):
    h = hashlib.sha256()
    for r in range(30):
        objs = [str(seed * 1000003 + r * 7919 + i) * 3 for i in range(3000)]
        h.update("".join(objs[::97]).encode())
        del objs
    out[seed] = h.hexdigest()[:16]

out = {}
threads = [threading.Thread(target=churn, args=(s, out)) for s in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print("threads", sorted(out.items()))

anon = mmap.mmap(-1, 64 * 4096)
big = [bytes([i % 251]) * 1000 for i in range(2000)]  # made before the fork
with tempfile.TemporaryFile() as f:
    f.write(b"." * (16 * 4096)); f.flush()
    fm = mmap.mmap(f.fileno(), 16 * 4096)
    pid = os.fork()
    if pid == 0:
        anon[0:5] = b"child"
        anon[63 * 4096] = sum(b[0] for b in big) % 256
        fm[4096:4101] = b"store"
        fm.flush()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child", status, bytes(anon[0:5]), anon[63 * 4096])
    fm[0:6] = b"parent"
    fm.flush()
    fm.close()
    f.seek(0)
    data = f.read()
    print("file", data[0:6], data[4096:4101], data.count(b"."))
)PY";

TEST(Clients, Python3WithThreadsForkAndMmap)
{
    if (access(PYTHON, X_OK))
        GTEST_SKIP() << PYTHON << " is not installed";
    ts::Outcome host =
        ts::Process({PYTHON, "-c", WORKLOAD}, preloading(false), ts::Process::OUT_ERR).finish();
    ASSERT_EQ(host.status, 0) << host.err;
    ts::Outcome ours =
        ts::Process({PYTHON, "-c", WORKLOAD}, preloading(true), ts::Process::OUT_ERR).finish();
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, host.out);
    EXPECT_EQ(ours.err, "");
}

/* Each writer's rows, one transaction each, while the others write. */
std::string writer_script(int w, int rows)
{
    std::string s;
    for (int i = 0; i < rows; i++)
        s += "BEGIN IMMEDIATE; INSERT INTO t VALUES(" + std::to_string(w) + ", " +
             std::to_string(i) + ", randomblob(300)); COMMIT;\n";
    return s;
}

struct Written {
    std::string check; /* what the final look printed */
    std::vector<int> statuses;
};

/* writers sqlite3 processes at once on one database set up by setup;
 * then one more counts the rows per writer and checks the database. */
Written race(const std::vector<std::string> &env, const std::string &setup, int writers, int rows)
{
    char dir[] = "/tmp/morva0-clients-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string db = std::string(dir) + "/db";
    EXPECT_EQ(ts::Process({SQLITE, db, setup + "CREATE TABLE t(w, i, pad);"}, env).finish().status,
              0);
    Written r;
    {
        std::vector<std::unique_ptr<ts::Process>> ps;
        for (int w = 0; w < writers; w++) {
            ps.push_back(std::make_unique<ts::Process>(std::vector<std::string>{SQLITE, db}, env,
                                                       ts::Process::OUT_ERR));
            ps.back()->send(".timeout 120000\n" + setup + writer_script(w, rows));
        }
        for (auto &p : ps) {
            ts::Outcome o = p->finish();
            EXPECT_EQ(o.err, "");
            r.statuses.push_back(o.status);
        }
    }
    ts::Outcome o = ts::Process({SQLITE, db,
                                 "SELECT w, count(DISTINCT i) FROM t GROUP BY w; "
                                 "SELECT count(*) FROM t; PRAGMA integrity_check;"},
                                env, ts::Process::OUT_ERR)
                        .finish();
    r.check = o.out + o.err;
    system(("rm -rf " + std::string(dir)).c_str());
    return r;
}

std::string every_row(int writers, int rows)
{
    std::string s;
    for (int w = 0; w < writers; w++)
        s += std::to_string(w) + "|" + std::to_string(rows) + "\n";
    return s + std::to_string(writers * rows) + "\nok\n";
}

TEST(Clients, SixSqliteWritersInRollbackJournalModeKeepEveryRow)
{
    if (access(SQLITE, X_OK))
        GTEST_SKIP() << SQLITE << " is not installed";
    constexpr int writers = 6, rows = 40;
    const std::string setup = "PRAGMA journal_mode=DELETE;\n";
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "host");
        Written r = race(preloading(preload), setup, writers, rows);
        EXPECT_EQ(r.check, every_row(writers, rows));
        EXPECT_EQ(r.statuses, std::vector<int>(writers, 0));
    }
}

TEST(Clients, SqliteWalWithMappedIoAcrossProcessesUnderHostMappings)
{
    if (access(SQLITE, X_OK))
        GTEST_SKIP() << SQLITE << " is not installed";
    constexpr int writers = 4, rows = 40;
    const std::string setup = "PRAGMA journal_mode=WAL;\nPRAGMA mmap_size=8388608;\n";
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "host");
        Written r = race(preloading(preload, true), setup, writers, rows);
        EXPECT_EQ(r.check, every_row(writers, rows));
        EXPECT_EQ(r.statuses, std::vector<int>(writers, 0));
    }
}

} // namespace
