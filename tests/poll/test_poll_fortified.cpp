/* A program built with _FORTIFY_SOURCE reaches poll through __poll_chk:
 * it must still get the library's answers.  A regular file asked for
 * POLLPRI is the library's tell: the host's poll never reports it. */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_file.h"

namespace {

TEST(PollFortified, RegularFileAnsweredByTheLibrary)
{
    ts::TempFile f;
    int fd = f.fd;
    struct pollfd fds[2] = {{fd, POLLPRI, 0}, {-1, 0, 0}};
    volatile nfds_t n = 1; /* not a constant: the fortified path is taken */
    EXPECT_EQ(poll(fds, n, 0), 1);
    EXPECT_EQ(fds[0].revents, POLLPRI);
}

} // namespace
