/* A second process for the memory, exception and file tests: reads one
 * command per line on standard input and answers each with one line.
 *
 *   pid                    -> its pid
 *   alloc CB               -> rc address (DosAllocSharedMem, unnamed,
 *                             giveable, read/write)
 *   get NAME ACCESS        -> rc address (DosGetNamedSharedMem)
 *   getaddr ADDR ACCESS    -> rc (DosGetSharedMem)
 *   read ADDR              -> "ok VALUE" or "fault NUM KIND ADDR"
 *   write ADDR VALUE       -> "ok" or "fault NUM KIND ADDR"
 *   query ADDR             -> rc attr bytes (DosQueryMem over 1 MB)
 *   setmem ADDR CB FLAG    -> rc
 *   free ADDR              -> rc
 *   dosread FD ADDR N      -> rc count (DosRead from the start of FD)
 *   fd N                   -> "open" or "closed"
 *   info                   -> pid ppid tid, then the arguments part of
 *                             the command line, as DosGetInfoBlocks has them
 *   rawexec PATH [ARG]     -> "exec", then runs PATH by a bare execve,
 *                             not leaving the instance first
 *   exit                   -> ends the process
 *
 * Numbers are hexadecimal.  Faults are caught by an exception handler of
 * its own, so an access the view service or fault fixup should have made
 * possible shows as "fault", not as a dead helper. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "guarded.h"

namespace {

unsigned long num(const char *s)
{
    return strtoul(s, nullptr, 16);
}

void *ptr(const char *s)
{
    return reinterpret_cast<void *>(num(s));
}

void fault_line(const EXCEPTIONREPORTRECORD &r)
{
    printf("fault %lx %lx %lx\n", (unsigned long)r.ExceptionNum,
           (unsigned long)r.ExceptionInfo[0], (unsigned long)r.ExceptionInfo[1]);
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        char a[8][128] = {};
        int n = sscanf(line, "%127s %127s %127s %127s", a[0], a[1], a[2], a[3]);
        if (n <= 0)
            continue;
        std::string c = a[0];
        if (c == "pid") {
            printf("%lx\n", (unsigned long)getpid());
        } else if (c == "alloc") {
            void *p = nullptr;
            APIRET rc = DosAllocSharedMem(&p, nullptr, num(a[1]), PAG_READ | PAG_WRITE | OBJ_GIVEABLE);
            printf("%lx %lx\n", (unsigned long)rc, (unsigned long)p);
        } else if (c == "get") {
            void *p = nullptr;
            APIRET rc = DosGetNamedSharedMem(&p, a[1], ULONG(num(a[2])));
            printf("%lx %lx\n", (unsigned long)rc, (unsigned long)p);
        } else if (c == "getaddr") {
            printf("%lx\n", (unsigned long)DosGetSharedMem(ptr(a[1]), ULONG(num(a[2]))));
        } else if (c == "read") {
            uint32_t v = 0;
            EXCEPTIONREPORTRECORD r;
            if (kt::guarded([&] { v = *static_cast<volatile uint32_t *>(ptr(a[1])); }, &r))
                printf("ok %lx\n", (unsigned long)v);
            else
                fault_line(r);
        } else if (c == "write") {
            EXCEPTIONREPORTRECORD r;
            uint32_t v = uint32_t(num(a[2]));
            if (kt::guarded([&] { *static_cast<volatile uint32_t *>(ptr(a[1])) = v; }, &r))
                printf("ok\n");
            else
                fault_line(r);
        } else if (c == "query") {
            size_t cb = 1 << 20;
            ULONG attr = 0;
            APIRET rc = DosQueryMem(ptr(a[1]), &cb, &attr);
            printf("%lx %lx %lx\n", (unsigned long)rc, (unsigned long)attr, (unsigned long)cb);
        } else if (c == "setmem") {
            printf("%lx\n", (unsigned long)DosSetMem(ptr(a[1]), num(a[2]), ULONG(num(a[3]))));
        } else if (c == "free") {
            printf("%lx\n", (unsigned long)DosFreeMem(ptr(a[1])));
        } else if (c == "dosread") {
            ULONG got = 0;
            HFILE h = HFILE(num(a[1]));
            LONGLONG pos;
            DosSetFilePtrL(h, 0, FILE_BEGIN, &pos);
            APIRET rc = DosRead(h, ptr(a[2]), ULONG(num(a[3])), &got);
            printf("%lx %lx\n", (unsigned long)rc, (unsigned long)got);
        } else if (c == "fd") {
            printf("%s\n", fcntl(int(num(a[1])), F_GETFD) == -1 ? "closed" : "open");
        } else if (c == "info") {
            PTIB tib;
            PPIB pib;
            DosGetInfoBlocks(&tib, &pib);
            const char *args = pib->pib_pchcmd + strlen(pib->pib_pchcmd) + 1;
            printf("%lx %lx %lx %s\n", (unsigned long)pib->pib_ulpid, (unsigned long)pib->pib_ulppid,
                   (unsigned long)tib->tib_ptib2->tib2_ultid, args);
        } else if (c == "rawexec") {
            printf("exec\n");
            char *argv[] = {a[1], n > 2 ? a[2] : nullptr, nullptr};
            syscall(SYS_execve, a[1], argv, environ);
            printf("exec failed\n");
        } else if (c == "exit") {
            break;
        } else {
            printf("?\n");
        }
    }
    return 0;
}
