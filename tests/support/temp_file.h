/* A scratch file for the tests. */
#ifndef MORVA0_TESTS_SUPPORT_TEMP_FILE_H
#define MORVA0_TESTS_SUPPORT_TEMP_FILE_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace ts {

/* A new file in /tmp of size bytes, open read-write, removed at the end. */
class TempFile {
public:
    explicit TempFile(off_t size = 0)
    {
        char name[] = "/tmp/morva0-test-XXXXXX";
        fd = mkstemp(name);
        if (fd < 0 || ftruncate(fd, size) != 0)
            abort();
        path = name;
    }
    ~TempFile()
    {
        close(fd);
        unlink(path.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    /* A second, independent open of the file. */
    int open_again(int flags = O_RDWR) const { return open(path.c_str(), flags); }

    int fd;
    std::string path;
};

} // namespace ts

#endif
