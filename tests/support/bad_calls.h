/*
 * Tables of calls that must fail: what each is, the call, and the result
 * it must give (with the errno for host calls, which give -1).
 */
#ifndef MORVA0_TESTS_SUPPORT_BAD_CALLS_H
#define MORVA0_TESTS_SUPPORT_BAD_CALLS_H

#include <ctype.h>
#include <errno.h>

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace ts {

struct BadCall {
    const char *what;
    std::function<long()> call;
    long result;
    int err = 0; /* the errno that goes with the result, if any */
};

inline void expect_fails(const BadCall &c)
{
    errno = 0;
    EXPECT_EQ(c.call(), c.result) << c.what;
    if (c.err) {
        EXPECT_EQ(errno, c.err) << c.what;
    }
}

template <class Table> void expect_all_fail(const Table &table)
{
    for (const BadCall &c : table)
        expect_fails(c);
}

/* A parameterised suite with one test per entry of table, named
 * Table/suite.GivesTheError/caseN_what. */
#define MORVA0_BAD_CALL_SUITE(suite, table)                                                      \
    class suite : public ::testing::TestWithParam<ts::BadCall> {};                                \
    TEST_P(suite, GivesTheError)                                                                 \
    {                                                                                            \
        ts::expect_fails(GetParam());                                                            \
    }                                                                                            \
    INSTANTIATE_TEST_SUITE_P(Table, suite, ::testing::ValuesIn(table), ts::case_name)

/* What gtest shows of a case. */
inline void PrintTo(const BadCall &c, std::ostream *os)
{
    *os << c.what;
}

/* The name of a case of a parameterised table: its index, then what it
 * does in the letters and digits a test name may hold. */
inline std::string case_name(const ::testing::TestParamInfo<BadCall> &info)
{
    std::string name = "case" + std::to_string(info.index) + "_";
    for (const char *c = info.param.what; *c; c++)
        name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}

} // namespace ts

#endif
