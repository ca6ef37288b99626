/* The records demonstration as a test: no update may be lost. */
#include <gtest/gtest.h>

#include "demo_records.h"

TEST(SharedDemo, RecordsUnderLocks)
{
    EXPECT_EQ(demo_records(4), 0);
}
