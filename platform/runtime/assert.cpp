/*
 * The assertion report.  It is made for a process whose state is already
 * broken, perhaps with the global mutex held or the heap half updated, so
 * it formats by hand and writes with write(2): no stdio buffer, no
 * allocation, nothing that could take a lock the failing code holds.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "runtime.h"
#include "system.h"

namespace rt {

void write_stderr(const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

/* The process ends as abort() ends it, so that a parent or a shell sees
 * SIGABRT; but first the exit list runs on this thread, so that the shared
 * state is left consistent for the processes that go on (the first call
 * decides the termination code; the kernel's own call inside
 * die_by_signal then returns at once). */
[[noreturn]] static void end_aborted()
{
    kern::run_exit_list(TC_KILLPROCESS);
    kern::die_by_signal(SIGABRT);
}

[[noreturn]] void fatal(const char *what)
{
    write_stderr("morva0: ");
    write_stderr(what);
    write_stderr("\n");
    end_aborted();
}

} // namespace rt

extern "C" [[noreturn]] void __libc_assert(const char *expr, const char *file, unsigned line)
{
    char num[16];
    char *p = num + sizeof num;
    *--p = '\0';
    do
        *--p = char('0' + line % 10);
    while ((line /= 10) != 0);

    /* One write, where it fits, so that reports of two processes do not
     * interleave within a line. */
    char text[1024];
    size_t len = 0;
    for (const char *part : {"Assertion failed: ", expr ? expr : "?", ", file ",
                             file ? file : "?", ", line ", static_cast<const char *>(p)}) {
        size_t n = strlen(part);
        if (n > sizeof text - 2 - len)
            n = sizeof text - 2 - len;
        memcpy(text + len, part, n);
        len += n;
    }
    text[len++] = '\n';
    text[len] = '\0';
    rt::write_stderr(text);
    rt::end_aborted();
}
