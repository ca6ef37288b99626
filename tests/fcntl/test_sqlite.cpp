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

#include "../shared/proc.h"

namespace {

const char *const SQLITE = "/usr/bin/sqlite3";

/* sqlite3 with args, the library preloaded or kept out. */
std::vector<std::string> sqlite_args(bool preload, std::vector<std::string> args)
{
    std::vector<std::string> all = {preload ? "LD_PRELOAD=" MORVA0_LIBRARY : "-uLD_PRELOAD",
                                    SQLITE};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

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
    int status = -1;
    const std::string fill = "CREATE TABLE t(x); INSERT INTO t VALUES(1);";
    run_helper("/usr/bin/env", sqlite_args(preload, {db, fill}), "", &status);
    EXPECT_EQ(status, 0);

    Helper writer = start_helper("/usr/bin/env", sqlite_args(preload, {db}));
    const std::string begin = "BEGIN IMMEDIATE;\nINSERT INTO t VALUES(2);\n";
    EXPECT_EQ(write(writer.in, begin.data(), begin.size()), ssize_t(begin.size()));
    /* the journal appears once the transaction holds the reserved lock
     * and has changed a page */
    for (int i = 0; i < 12000 && !exists(db + "-journal"); i++)
        usleep(10000);
    EXPECT_TRUE(exists(db + "-journal")) << "the writer never began its transaction";

    const std::vector<std::vector<std::string>> readers = {
        {"-readonly", db, "SELECT count(*) FROM t;"},
        {"file:" + db + "?mode=ro", "SELECT count(*) FROM t;"},
    };
    std::vector<Reading> r;
    for (const auto &args : readers) {
        /* sqlite3 reports errors on standard error: the shell joins it to
         * the output read here */
        std::vector<std::string> sh = {"-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env"};
        for (const std::string &a : sqlite_args(preload, args))
            sh.push_back(a);
        Reading one;
        one.out = run_helper("/bin/sh", sh, "", &one.status);
        r.push_back(one);
    }
    close(writer.in); /* the writer ends, its transaction rolled back */
    read_all(writer.out);
    close(writer.out);
    EXPECT_EQ(wait_status(writer.pid), 0);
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
