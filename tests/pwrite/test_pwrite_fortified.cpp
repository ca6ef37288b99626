/* A program built with _FORTIFY_SOURCE reaches pread through __pread_chk
 * when the buffer's size is known: it must still be the library's pread.
 * A pipe is the tell: the library refuses it with EINVAL (no path), the
 * host's pread with ESPIPE. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_file.h"

namespace {

TEST(PwriteFortified, PreadGoesThroughTheLibrary)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char buf[16];
    volatile size_t n = sizeof buf; /* not a constant: the fortified path is taken */
    errno = 0;
    EXPECT_EQ(pread(p[0], buf, n, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    close(p[0]);
    close(p[1]);

    ts::TempFile f;
    int fd = f.fd;
    ASSERT_EQ(pwrite(fd, "fortified", 9, 0), 9);
    EXPECT_EQ(pread(fd, buf, n, 0), 9);
    EXPECT_EQ(std::string(buf, 9), "fortified");
}

} // namespace
