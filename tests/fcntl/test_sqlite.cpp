/*
 * sqlite3 with the library preloaded, against the same run without it: a
 * read-only connection asks with F_GETLK, through its O_RDONLY descriptor,
 * whether a writer holds the reserved lock, whenever it finds a journal
 * beside the database.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

const char *const SQLITE = "/usr/bin/sqlite3";

/* The environment change that preloads the library, or keeps it out. */
std::vector<std::string> preloading(bool preload)
{
    return {preload ? "LD_PRELOAD=" MORVA0_LIBRARY : "LD_PRELOAD"};
}

std::vector<std::string> sqlite(std::vector<std::string> args)
{
    args.insert(args.begin(), SQLITE);
    return args;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* What a read-only reader printed (errors included) and its status. */
struct Reading {
    std::string out;
    int status;
};

/* While a second sqlite3 holds a write transaction with its journal
 * written, each read-only way of opening the database reads once. */
std::vector<Reading> read_during_write(bool preload)
{
    char dir[] = "/tmp/morva0-sqlite-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string db = std::string(dir) + "/db";
    const std::vector<std::string> env = preloading(preload);
    EXPECT_EQ(ts::Process(sqlite({db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"}), env)
                  .finish()
                  .status,
              0);

    ts::Process writer(sqlite({db}), env);
    EXPECT_TRUE(writer.send("BEGIN IMMEDIATE;\nINSERT INTO t VALUES(2);\n"));
    /* the journal appears once the transaction holds the reserved lock
     * and has changed a page */
    EXPECT_TRUE(ts::poll_until([&] { return exists(db + "-journal"); }))
        << "the writer never began its transaction";

    const std::vector<std::vector<std::string>> readers = {
        {"-readonly", db, "SELECT count(*) FROM t;"},
        {"file:" + db + "?mode=ro", "SELECT count(*) FROM t;"},
    };
    std::vector<Reading> r;
    for (const auto &args : readers) {
        ts::Outcome o = ts::Process(sqlite(args), env, ts::Process::OUT_ERR).finish();
        r.push_back({o.out + o.err, o.status});
    }
    EXPECT_EQ(writer.finish().status, 0); /* its transaction rolled back */
    unlink((db + "-journal").c_str());
    unlink(db.c_str());
    rmdir(dir);
    return r;
}

TEST(FcntlSqlite, ReadOnlyConnectionReadsWhileAWriterHoldsATransaction)
{
    if (access(SQLITE, X_OK))
        GTEST_SKIP() << SQLITE << " is not installed";
    const std::vector<Reading> host = read_during_write(false);
    const std::vector<Reading> ours = read_during_write(true);
    const char *how[] = {"-readonly", "mode=ro"};
    for (size_t i = 0; i < host.size(); i++) {
        SCOPED_TRACE(how[i]);
        /* the data, or busy; never an I/O error */
        EXPECT_EQ(ours[i].out.find("I/O error"), std::string::npos) << ours[i].out;
        EXPECT_EQ(ours[i].out, host[i].out);
        EXPECT_EQ(ours[i].status, host[i].status);
    }
}

} // namespace
