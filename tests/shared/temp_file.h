/* A scratch file for the library's tests. */
#ifndef MORVA0_TESTS_SHARED_TEMP_FILE_H
#define MORVA0_TESTS_SHARED_TEMP_FILE_H

#include <stdlib.h>
#include <unistd.h>

#include <string>

/* A new empty file in /tmp, open read-write, removed at the end. */
struct TempFile {
    TempFile()
    {
        char name[] = "/tmp/morva0-test-XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~TempFile()
    {
        close(fd);
        unlink(path.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd;
    std::string path;
};

#endif
