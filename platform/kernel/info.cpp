/*
 * Process and thread information, modules, the processors, DosSleep.
 *
 * A module handle is a small number this process gives each loaded
 * object the first time it is asked about it, kept for as long as the
 * object stays loaded (an object is known by its program headers, which
 * no two loaded objects share).
 */
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "system.h"
#include "tables.h"
#include "xcpt.h"

extern char **environ;

namespace kern {

namespace {

/* OS/2's type of a windowed text-mode process: what a Linux process on a
 * terminal is nearest to. */
constexpr ULONG PT_WINDOWABLEVIO = 2;
constexpr ULONG PRTYC_REGULAR = 2;

constexpr int MAX_MODULES = 1024;
MORVA0_TABLE const void *g_modules[MAX_MODULES]; /* handle - 1 -> dlpi_phdr */

PIB g_pib;
pthread_once_t g_pib_once = PTHREAD_ONCE_INIT;
int g_next_ordinal = 1;

/* The whole of a /proc file, zero-terminated; null when unreadable. */
char *read_proc(const char *path, size_t *len)
{
    *len = 0;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    size_t cap = 4096, n = 0;
    char *buf = static_cast<char *>(malloc(cap));
    for (;;) {
        if (!buf)
            break;
        if (n + 1 >= cap) {
            char *more = static_cast<char *>(realloc(buf, cap *= 2));
            if (!more) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = more;
        }
        long r = syscall(SYS_read, fd, buf + n, cap - n - 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += size_t(r);
    }
    syscall(SYS_close, fd);
    if (!buf)
        return nullptr;
    buf[n] = 0;
    *len = n;
    return buf;
}

/* OS/2's command line: the program's name, a zero, the arguments joined
 * by blanks, two zeros. */
char *command_line()
{
    size_t n = 0;
    char *raw = read_proc("/proc/self/cmdline", &n);
    char *cmd = static_cast<char *>(malloc(n + 3));
    if (!cmd) {
        free(raw);
        return nullptr;
    }
    if (!raw)
        n = 0;
    size_t name = strnlen(raw ? raw : "", n);
    if (name)
        memcpy(cmd, raw, name);
    cmd[name] = 0;
    size_t out = name + 1;
    for (size_t i = name + 1; i < n; i++)
        cmd[out++] = raw[i] ? raw[i] : ' ';
    /* the last argument's own zero became a blank */
    if (out > name + 1 && cmd[out - 1] == ' ')
        out--;
    cmd[out++] = 0;
    cmd[out] = 0;
    free(raw);
    return cmd;
}

/* The environment as one block: "NAME=value" strings, then a zero. */
char *environment()
{
    size_t n = 1;
    for (char **e = environ; e && *e; e++)
        n += strlen(*e) + 1;
    char *env = static_cast<char *>(malloc(n));
    if (!env)
        return nullptr;
    size_t at = 0;
    for (char **e = environ; e && *e; e++) {
        size_t l = strlen(*e) + 1;
        memcpy(env + at, *e, l);
        at += l;
    }
    env[at] = 0;
    return env;
}

int handle_of(const void *phdr)
{
    for (int i = 0; i < MAX_MODULES; i++) {
        const void *cur = __atomic_load_n(&g_modules[i], __ATOMIC_ACQUIRE);
        if (cur == phdr)
            return i + 1;
        if (!cur) {
            const void *expected = nullptr;
            if (__atomic_compare_exchange_n(&g_modules[i], &expected, phdr, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                return i + 1;
            if (expected == phdr)
                return i + 1;
        }
    }
    return 0;
}

/* The file name of a loaded object; the program's own has none in the
 * loader's list. */
void object_name(const char *dlname, char *buf, size_t cap)
{
    if (dlname && dlname[0]) {
        strncpy(buf, dlname, cap - 1);
        buf[cap - 1] = 0;
        return;
    }
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", buf, cap - 1);
    buf[n > 0 ? n : 0] = 0;
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

/* "morva0" names libmorva0.so; "prog" names prog and prog.exe. */
bool names_match(const char *want, const char *path)
{
    if (strchr(want, '/'))
        return strcmp(want, path) == 0;
    const char *b = base_name(path);
    if (strcasecmp(want, b) == 0)
        return true;
    if (strncmp(b, "lib", 3) == 0)
        b += 3;
    const char *dot = strchr(b, '.');
    size_t len = dot ? size_t(dot - b) : strlen(b);
    return strlen(want) == len && strncasecmp(want, b, len) == 0;
}

struct Search {
    const char *want;    /* by name */
    const void *phdr;    /* or by handle */
    uintptr_t address;   /* or by an address in its image */
    bool named;          /* by address: its name wanted too */
    char name[4096];
    const void *found;
    ULONG object, offset; /* of the address */
};

/* Whether the loaded segments of info hold s->address: which, and where.
 * Asks the loader's own records alone, so that finding a module by one of
 * its addresses costs no system call, whatever the objects are named. */
bool holds_address(const struct dl_phdr_info *info, Search *s)
{
    ULONG object = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const uintptr_t low = info->dlpi_addr + ph.p_vaddr;
        if (s->address >= low && s->address - low < ph.p_memsz) {
            s->object = object;
            s->offset = ULONG(s->address - low);
            return true;
        }
        object++;
    }
    return false;
}

/* The name of the module s found, into the caller's buffer of size bytes. */
APIRET name_out(const Search &s, ULONG size, PCHAR buf)
{
    const size_t len = strlen(s.name);
    if (len + 1 > size)
        return ERROR_BUFFER_OVERFLOW;
    memcpy(buf, s.name, len + 1);
    return NO_ERROR;
}

int visit(struct dl_phdr_info *info, size_t, void *arg)
{
    auto s = static_cast<Search *>(arg);
    if (s->address) {
        if (!holds_address(info, s))
            return 0;
        s->found = info->dlpi_phdr;
        if (s->named)
            object_name(info->dlpi_name, s->name, sizeof s->name);
        return 1;
    }
    if (s->phdr) {
        if (info->dlpi_phdr != s->phdr)
            return 0;
        object_name(info->dlpi_name, s->name, sizeof s->name);
        s->found = info->dlpi_phdr;
        return 1;
    }
    char name[4096];
    object_name(info->dlpi_name, name, sizeof name);
    if (!name[0] || !names_match(s->want, name))
        return 0;
    s->found = info->dlpi_phdr;
    return 1;
}

void fill_pib()
{
    g_pib.pib_pchcmd = command_line();
    g_pib.pib_pchenv = environment();
    g_pib.pib_ultype = PT_WINDOWABLEVIO;
    /* the program's own object comes first in the loader's list */
    Search s = {};
    s.want = nullptr;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *arg) {
            *static_cast<const void **>(arg) = info->dlpi_phdr;
            return 1;
        },
        &s.found);
    g_pib.pib_hmte = s.found ? ULONG(handle_of(s.found)) : 0;
}

void fill_tib()
{
    PTIB tib = thread_tib();
    PTIB2 tib2 = thread_tib2();
    if (!tib->tib_ptib2) {
        tib->tib_ptib2 = tib2;
        tib->tib_version = 20;
        tib->tib_ordinal = ULONG(__atomic_fetch_add(&g_next_ordinal, 1, __ATOMIC_ACQ_REL));
        tib2->tib2_ulpri = PRTYC_REGULAR << 8;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *low = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attr, &low, &size);
            tib->tib_pstack = low;
            tib->tib_pstacklimit = static_cast<char *>(low) + size;
            pthread_attr_destroy(&attr);
        }
    }
    if (!tib->tib_pexchain)
        tib->tib_pexchain = END_OF_CHAIN;
    /* a fork child's thread has the copied block of its parent's */
    tib2->tib2_ultid = ULONG(syscall(SYS_gettid));
}

} // namespace

int processors()
{
    static int count;
    int n = __atomic_load_n(&count, __ATOMIC_RELAXED);
    if (n == 0) {
        cpu_set_t set;
        n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        __atomic_store_n(&count, n, __ATOMIC_RELAXED);
    }
    return n;
}

} // namespace kern

using namespace kern;

APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib)
{
    if (pptib) {
        fill_tib();
        *pptib = thread_tib();
    }
    if (pppib) {
        pthread_once(&g_pib_once, fill_pib);
        pid_t pid = self_pid();
        g_pib.pib_ulpid = ULONG(pid ? pid : pid_t(syscall(SYS_getpid)));
        g_pib.pib_ulppid = ULONG(syscall(SYS_getppid));
        *pppib = &g_pib;
    }
    return NO_ERROR;
}

APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod)
{
    if (!pszModname || !phmod || !pszModname[0])
        return ERROR_INVALID_PARAMETER;
    Search s = {};
    s.want = pszModname;
    dl_iterate_phdr(visit, &s);
    if (!s.found)
        return ERROR_MOD_NOT_FOUND;
    int h = handle_of(s.found);
    if (!h)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phmod = HMODULE(h);
    return NO_ERROR;
}

APIRET DosQueryModFromEIP(PHMODULE phMod, PULONG pObjNum, ULONG BuffLen, PCHAR pBuff,
                          PULONG pOffset, PVOID Address)
{
    if (!phMod || !pObjNum || !pOffset || (BuffLen && !pBuff))
        return ERROR_INVALID_PARAMETER;
    if (!Address)
        return ERROR_INVALID_ADDRESS;
    Search s = {};
    s.address = reinterpret_cast<uintptr_t>(Address);
    /* the name only when asked for: the program's own costs a readlink */
    s.named = BuffLen != 0;
    dl_iterate_phdr(visit, &s);
    if (!s.found)
        return ERROR_INVALID_ADDRESS;
    int h = handle_of(s.found);
    if (!h)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (BuffLen) {
        APIRET arc = name_out(s, BuffLen, pBuff);
        if (arc != NO_ERROR)
            return arc;
    }
    *phMod = HMODULE(h);
    *pObjNum = s.object;
    *pOffset = s.offset;
    return NO_ERROR;
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch)
{
    if (!pch)
        return ERROR_INVALID_PARAMETER;
    if (hmod == 0 || hmod > ULONG(MAX_MODULES))
        return ERROR_INVALID_HANDLE;
    const void *phdr = __atomic_load_n(&g_modules[hmod - 1], __ATOMIC_ACQUIRE);
    if (!phdr)
        return ERROR_INVALID_HANDLE;
    Search s = {};
    s.phdr = phdr;
    dl_iterate_phdr(visit, &s);
    if (!s.found)
        return ERROR_INVALID_HANDLE; /* unloaded since */
    return name_out(s, cbName, pch);
}

APIRET DosSleep(ULONG msec)
{
    if (msec == 0) {
        /* gives up the rest of the time slice, as OS/2's does */
        sched_yield();
        return NO_ERROR;
    }
    struct timespec t = {time_t(msec / 1000), long(msec % 1000) * 1000000L};
    while (syscall(SYS_nanosleep, &t, &t) != 0 && errno == EINTR)
        ;
    return NO_ERROR;
}
