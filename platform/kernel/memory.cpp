/*
 * DosAllocMem, DosFreeMem, DosSetMem and DosQueryMem: argument checks and
 * the page state rules that private and shared memory have in common.
 * Addresses in the fixed range are shared objects, all others private.
 * The runtime's mprotect (mem_protect) changes the same page states, by
 * the records: a private allocation lies among the host's own mappings.
 *
 * Results are stored through the caller's pointers only after sys_lock is
 * released: the pointer may lie in a shared page whose view is stale, and
 * the fault that its store raises is resolved under sys_lock.
 */
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kcore.h"
#include "locks.h"
#include "memory.h"
#include "system.h"

namespace kern {

int prot_of(ULONG access)
{
    int prot = PROT_NONE;
    if (access & PAG_READ)
        prot |= PROT_READ;
    if (access & PAG_WRITE)
        prot |= PROT_WRITE;
    if (access & PAG_EXECUTE)
        prot |= PROT_EXEC;
    return prot;
}

char *put_decimal(char *at, unsigned long v)
{
    char digits[24];
    int d = 0;
    do {
        digits[d++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (d)
        *at++ = digits[--d];
    *at = 0;
    return at;
}

APIRET plan_states(PageRun run, ULONG flag, ULONG dflt, StateChange *out)
{
    const uint8_t *const state = run.state;
    const size_t first = run.first, count = run.count;
    *out = {};
    if (flag & PAG_DECOMMIT) {
        for (size_t i = first; i < first + count; i++)
            if (state[i] & PAG_COMMIT)
                out->removes = out->decommits = true;
        return NO_ERROR;
    }
    ULONG access = (flag & PAG_DEFAULT) ? dflt : (flag & ACCESS_BITS);
    if (!(flag & PAG_COMMIT))
        for (size_t i = first; i < first + count; i++)
            if (!(state[i] & PAG_COMMIT))
                return ERROR_ACCESS_DENIED;
    for (size_t i = first; i < first + count; i++)
        if (state[i] & ACCESS_BITS & ~access)
            out->removes = true;
    out->access = access;
    return NO_ERROR;
}

APIRET plan_fill(PageRun run, ULONG flag, ULONG dflt, StateChange *out)
{
    for (size_t i = run.first; i < run.first + run.count; i++)
        if (run.state[i] & PAG_COMMIT)
            return ERROR_ACCESS_DENIED;
    return plan_states(run, PAG_COMMIT | flag, dflt, out);
}

APIRET change_states(PageRun run, ULONG flag, ULONG dflt, StateChange *out)
{
    APIRET rc = plan_states(run, flag, dflt, out);
    if (rc != NO_ERROR)
        return rc;
    uint8_t now = (flag & PAG_DECOMMIT) ? 0 : uint8_t(PAG_COMMIT | out->access);
    memset(run.state + run.first, now, run.count);
    return NO_ERROR;
}

size_t state_run(const uint8_t *state, size_t first, size_t limit, uint8_t mask)
{
    uint8_t a = state[first] & mask;
    size_t n = 1;
    while (n < limit && (state[first + n] & mask) == a)
        n++;
    return n;
}

long read_at(long fd, uint8_t *to, size_t len, int64_t off)
{
    size_t done = 0;
    while (done < len) {
        long r = syscall(SYS_pread64, fd, to + done, len - done, off_t(off + int64_t(done)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += size_t(r);
    }
    return long(done);
}

namespace {

/* Pages [pb, pb + cb) as a page count, 0 when the range wraps. */
size_t pages_of(uintptr_t pb, size_t cb)
{
    uintptr_t end = pb + cb;
    if (end < pb)
        return 0;
    return ((end + PAGE - 1) / PAGE) - pb / PAGE;
}

bool setmem_flag_ok(ULONG flag)
{
    if (flag & ~(ACCESS_BITS | PAG_COMMIT | PAG_DECOMMIT | PAG_DEFAULT))
        return false;
    if ((flag & PAG_COMMIT) && (flag & PAG_DECOMMIT))
        return false;
    if ((flag & PAG_DEFAULT) && (flag & ACCESS_BITS))
        return false;
    /* a protection change needs an access; a commit without one takes the
     * allocation's (what PAG_DEFAULT asks for) */
    if (!(flag & (PAG_COMMIT | PAG_DECOMMIT)) && !(flag & (ACCESS_BITS | PAG_DEFAULT)))
        return false;
    return true;
}

/* One run of mem_protect's range: pages that are all the kernel's (a
 * private allocation, or one shared object) or all the host's. */
struct ProtectRun {
    size_t n;
    bool shared;
    bool owned;
};

ProtectRun protect_run(uintptr_t page, size_t left)
{
    bool owned = false;
    const size_t priv = priv_span(page, left, &owned);
    if (owned)
        return {priv, false, true};
    if (self_slot() < 0 || g_range_size == 0)
        return {priv, false, false};
    const size_t shared = shared_span(page, left, &owned);
    if (owned)
        return {shared, true, true};
    return {priv < shared ? priv : shared, false, false};
}

int protect_errno(APIRET rc)
{
    return rc == ERROR_ACCESS_DENIED ? EACCES : ENOMEM;
}

} // namespace

int mem_protect(void *addr, size_t len, int prot, int (*host)(void *, size_t, int))
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const size_t n = pages_of(a, len);
    /* What the host refuses whoever made the memory it refuses alike;
     * before the process has joined an instance (or once it has left)
     * nothing is the kernel's, and sys_lock is not there to take. */
    if ((a & (PAGE - 1)) || len == 0 || n == 0 || !attached() || in_shared_memory_child())
        return host(addr, len, prot);
    /* A commit as well: a page that is only reserved gets the protection
     * as the host's untouched page would, and none is a state too. */
    const ULONG flag = PAG_COMMIT | ULONG(prot & (PROT_READ | PROT_WRITE | PROT_EXEC));
    SysGuard hold = SysGuard::unless_held();
    /* First every refusal, so that one changes nothing. */
    for (size_t done = 0; done < n;) {
        const uintptr_t page = a + done * PAGE;
        const ProtectRun r = protect_run(page, n - done);
        if (r.owned && (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC))) {
            errno = EINVAL;
            return -1;
        }
        if (r.shared) {
            if (APIRET rc = shared_plan(page, r.n, flag); rc != NO_ERROR) {
                errno = protect_errno(rc);
                return -1;
            }
        }
        done += r.n;
    }
    for (size_t done = 0; done < n;) {
        const uintptr_t page = a + done * PAGE;
        const ProtectRun r = protect_run(page, n - done);
        if (!r.owned) {
            if (host(reinterpret_cast<void *>(page), r.n * PAGE, prot) != 0)
                return -1;
        } else if (APIRET rc = r.shared ? shared_set(page, r.n, flag) : priv_set(page, r.n, flag);
                   rc != NO_ERROR) {
            errno = protect_errno(rc);
            return -1;
        }
        done += r.n;
    }
    return 0;
}

} // namespace kern

using namespace kern;

APIRET DosAllocMem(PPVOID ppb, size_t cb, ULONG flag)
{
    if (!ppb || cb == 0 ||
        (flag & ~(ACCESS_BITS | PAG_COMMIT | OBJ_TILE | OBJ_ANY | OBJ_FILLED)) ||
        !(flag & ACCESS_BITS))
        return ERROR_INVALID_PARAMETER;
    if (cb > MEM_RANGE_MAX)
        return ERROR_NOT_ENOUGH_MEMORY;
    uintptr_t base = 0;
    APIRET rc;
    {
        SysGuard hold;
        rc = priv_alloc(cb, flag, &base);
    }
    if (rc == NO_ERROR)
        *ppb = reinterpret_cast<void *>(base);
    return rc;
}

APIRET DosFreeMem(PVOID pb)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(pb);
    SysGuard hold;
    if (!in_range(a))
        return priv_free(a);
    return shared_free(a);
}

APIRET DosSetMem(PVOID pb, size_t cb, ULONG flag)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(pb);
    if (cb == 0 || !setmem_flag_ok(flag))
        return ERROR_INVALID_PARAMETER;
    size_t n = pages_of(a, cb);
    if (!n)
        return ERROR_INVALID_ADDRESS;
    if ((flag & PAG_COMMIT) && !(flag & ACCESS_BITS))
        flag |= PAG_DEFAULT;
    uintptr_t page = a & ~(PAGE - 1);
    SysGuard hold;
    return in_range(a) ? shared_set(page, n, flag) : priv_set(page, n, flag);
}

APIRET DosFillMem(PVOID pb, size_t cb, ULONG flag, HFILE hFile, LONGLONG ibOffset,
                  PULONG pcbActual)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(pb);
    if (cb == 0 || !pcbActual || ibOffset < 0 || (flag & ~(ACCESS_BITS | PAG_DEFAULT)) ||
        ((flag & PAG_DEFAULT) && (flag & ACCESS_BITS)))
        return ERROR_INVALID_PARAMETER;
    size_t n = pages_of(a, cb);
    if (!n)
        return ERROR_INVALID_ADDRESS;
    if (n > ULONG(-1) / PAGE)
        return ERROR_INVALID_PARAMETER; /* the count would not hold it */
    if (!(flag & ACCESS_BITS))
        flag |= PAG_DEFAULT;
    const uintptr_t page = a & ~(PAGE - 1);
    const long fd = long(int(hFile));
    ULONG got = 0;
    APIRET rc;
    {
        SysGuard hold;
        rc = in_range(a) ? shared_fill(page, n, flag, fd, ibOffset, &got)
                         : priv_fill(page, n, flag, fd, ibOffset, &got);
    }
    if (rc == NO_ERROR)
        *pcbActual = got;
    return rc;
}

APIRET DosQueryMem(PVOID pb, size_t *pcb, PULONG pFlag)
{
    if (!pcb || !pFlag || *pcb == 0)
        return ERROR_INVALID_PARAMETER;
    uintptr_t a = reinterpret_cast<uintptr_t>(pb);
    size_t n = pages_of(a, *pcb);
    if (!n)
        return ERROR_INVALID_ADDRESS;
    uintptr_t page = a & ~(PAGE - 1);
    size_t run = 0;
    ULONG attr = 0;
    APIRET rc;
    {
        SysGuard hold;
        rc = in_range(a) ? shared_query(page, n, &run, &attr) : priv_query(page, n, &run, &attr);
    }
    if (rc == NO_ERROR) {
        *pcb = run * PAGE;
        *pFlag = attr;
    }
    return rc;
}
