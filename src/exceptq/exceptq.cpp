/*
 * libexceptq.so: the crash report.
 *
 * Its handler answers every exception with XCPT_CONTINUE_SEARCH and does
 * nothing, until the kernel offers an exception a last time, flagged as
 * the exit unwind: then nothing resolved it (not the library, not an
 * older record, not the program's own action for the signal) and the
 * process is about to end by it.  Only then is the report written.
 *
 * The report is written from the faulting thread inside the fault signal,
 * in whatever state the thread was: so it allocates nothing, uses no
 * stdio and takes no lock that thread may hold.  It formats into a buffer
 * on the stack and writes with the system call; symbol names come from
 * the dynamic symbol tables of the loaded objects (a frame without one
 * is named by its object), reached through the loader's list without its
 * lock; the backtrace comes from the unwinder linked into the module,
 * which neither loads nor allocates anything (the C library's backtrace()
 * would load the shared unwinder, with locks and allocation, inside the
 * crash, or at every start if it were called once beforehand).
 */
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unwind.h>
#include <unistd.h>

#include "exceptq.h"

namespace {

/* ---- output ------------------------------------------------------------ */

class Out {
public:
    ~Out() { flush(); }
    Out &s(const char *t)
    {
        while (t && *t)
            c(*t++);
        return *this;
    }
    Out &c(char ch)
    {
        if (n_ == sizeof(buf_))
            flush();
        buf_[n_++] = ch;
        return *this;
    }
    Out &hex(uintptr_t v, int digits = 16)
    {
        char t[16];
        for (int i = digits - 1; i >= 0; i--, v >>= 4)
            t[i] = "0123456789abcdef"[v & 15];
        for (int i = 0; i < digits; i++)
            c(t[i]);
        return *this;
    }
    /* without leading zeros */
    Out &hexmin(uintptr_t v)
    {
        int digits = 1;
        while (digits < 16 && (v >> (4 * digits)) != 0)
            digits++;
        return hex(v, digits);
    }
    Out &dec(unsigned long v)
    {
        char t[24];
        int i = 0;
        do
            t[i++] = char('0' + v % 10);
        while ((v /= 10) != 0);
        while (i > 0)
            c(t[--i]);
        return *this;
    }
    void flush()
    {
        size_t done = 0;
        while (done < n_) {
            long r = syscall(SYS_write, 2, buf_ + done, n_ - done);
            if (r <= 0 && errno != EINTR)
                break;
            if (r > 0)
                done += size_t(r);
        }
        n_ = 0;
    }

private:
    char buf_[512];
    size_t n_ = 0;
};

/* ---- names ------------------------------------------------------------- */

struct XcptName {
    ULONG num;
    const char *name;
};

const XcptName XCPT_NAMES[] = {
    {XCPT_ACCESS_VIOLATION, "XCPT_ACCESS_VIOLATION"},
    {XCPT_ILLEGAL_INSTRUCTION, "XCPT_ILLEGAL_INSTRUCTION"},
    {XCPT_PRIVILEGED_INSTRUCTION, "XCPT_PRIVILEGED_INSTRUCTION"},
    {XCPT_INTEGER_DIVIDE_BY_ZERO, "XCPT_INTEGER_DIVIDE_BY_ZERO"},
    {XCPT_INTEGER_OVERFLOW, "XCPT_INTEGER_OVERFLOW"},
    {XCPT_IN_PAGE_ERROR, "XCPT_IN_PAGE_ERROR"},
    {XCPT_DATATYPE_MISALIGNMENT, "XCPT_DATATYPE_MISALIGNMENT"},
    {XCPT_FLOAT_DENORMAL_OPERAND, "XCPT_FLOAT_DENORMAL_OPERAND"},
    {XCPT_FLOAT_DIVIDE_BY_ZERO, "XCPT_FLOAT_DIVIDE_BY_ZERO"},
    {XCPT_FLOAT_INEXACT_RESULT, "XCPT_FLOAT_INEXACT_RESULT"},
    {XCPT_FLOAT_INVALID_OPERATION, "XCPT_FLOAT_INVALID_OPERATION"},
    {XCPT_FLOAT_OVERFLOW, "XCPT_FLOAT_OVERFLOW"},
    {XCPT_FLOAT_UNDERFLOW, "XCPT_FLOAT_UNDERFLOW"},
};

const char *xcpt_name(ULONG num)
{
    for (const XcptName &x : XCPT_NAMES)
        if (x.num == num)
            return x.name;
    return "unknown exception";
}

const char *access_name(uintptr_t kind)
{
    switch (kind) {
    case XCPT_READ_ACCESS:
        return "read";
    case XCPT_WRITE_ACCESS:
        return "write";
    case XCPT_EXECUTE_ACCESS:
        return "execute";
    default:
        return "unknown";
    }
}

/* ---- symbols ------------------------------------------------------------- */

struct Symbol {
    const char *name = nullptr; /* null: none found */
    uintptr_t offset = 0;
    const char *object = nullptr;
};

/* The loader rewrites most dynamic entries to addresses, but not those of
 * an object it maps read-only (the vDSO): an entry below the object's base
 * is still an offset. */
uintptr_t dyn_address(const link_map *m, uintptr_t p)
{
    return p < m->l_addr ? p + m->l_addr : p;
}

/* How many entries the dynamic symbol table has: the hash tables know. */
size_t symbol_count(const uint32_t *hash, const uint32_t *gnu)
{
    if (hash)
        return hash[1];
    if (!gnu)
        return 0;
    uint32_t nbuckets = gnu[0], base = gnu[1], bloom = gnu[2];
    const uint32_t *buckets =
        reinterpret_cast<const uint32_t *>(reinterpret_cast<const ElfW(Addr) *>(gnu + 4) + bloom);
    const uint32_t *chains = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; b++)
        if (buckets[b] > last)
            last = buckets[b];
    if (last < base)
        return base;
    while (!(chains[last - base] & 1))
        last++;
    return last + 1;
}

/* The function of a loaded object that holds addr, from the dynamic
 * symbol tables: functions a program does not export have no name here. */
Symbol find_symbol(uintptr_t addr)
{
    Symbol best;
    uintptr_t best_start = 0;
    int objects = 0;
    for (const link_map *m = _r_debug.r_map; m && objects < 4096; m = m->l_next, objects++) {
        const ElfW(Sym) *symtab = nullptr;
        const char *strtab = nullptr;
        const uint32_t *hash = nullptr, *gnu = nullptr;
        int entries = 0;
        for (const ElfW(Dyn) *d = m->l_ld; d && d->d_tag != DT_NULL && entries < 4096;
             d++, entries++) {
            uintptr_t p = dyn_address(m, d->d_un.d_ptr);
            switch (d->d_tag) {
            case DT_SYMTAB:
                symtab = reinterpret_cast<const ElfW(Sym) *>(p);
                break;
            case DT_STRTAB:
                strtab = reinterpret_cast<const char *>(p);
                break;
            case DT_HASH:
                hash = reinterpret_cast<const uint32_t *>(p);
                break;
            case DT_GNU_HASH:
                gnu = reinterpret_cast<const uint32_t *>(p);
                break;
            default:
                break;
            }
        }
        if (!symtab || !strtab)
            continue;
        size_t n = symbol_count(hash, gnu);
        for (size_t i = 0; i < n; i++) {
            const ElfW(Sym) &s = symtab[i];
            int type = ELF64_ST_TYPE(s.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF)
                continue;
            uintptr_t start = m->l_addr + s.st_value;
            uintptr_t size = s.st_size ? s.st_size : 1;
            if (addr >= start && addr - start < size && (!best.name || start > best_start)) {
                best.name = strtab + s.st_name;
                best.offset = addr - start;
                best.object = m->l_name && *m->l_name ? m->l_name : program_invocation_name;
                best_start = start;
            }
        }
    }
    return best;
}

/* The loaded object whose segments hold addr, or null: its program
 * headers are those the system handed the program, or those behind the
 * ELF header at the start of a shared object's first segment. */
const char *find_object(uintptr_t addr)
{
    int objects = 0;
    for (const link_map *m = _r_debug.r_map; m && objects < 4096; m = m->l_next, objects++) {
        const ElfW(Phdr) *ph = nullptr;
        size_t n = 0;
        bool program = !m->l_name || !*m->l_name;
        if (program) {
            ph = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
            n = getauxval(AT_PHNUM);
        } else if (m->l_addr) {
            auto eh = reinterpret_cast<const ElfW(Ehdr) *>(m->l_addr);
            if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr)))
                continue;
            ph = reinterpret_cast<const ElfW(Phdr) *>(m->l_addr + eh->e_phoff);
            n = eh->e_phnum;
        }
        for (size_t i = 0; ph && i < n && i < 256; i++)
            if (ph[i].p_type == PT_LOAD && addr >= m->l_addr + ph[i].p_vaddr &&
                addr - (m->l_addr + ph[i].p_vaddr) < ph[i].p_memsz)
                return program ? program_invocation_name : m->l_name;
    }
    return nullptr;
}

void put_address(Out &o, uintptr_t addr)
{
    o.s("0x").hex(addr);
    Symbol sym = find_symbol(addr);
    if (sym.name) {
        o.s(" ").s(sym.name).s("+0x").hexmin(sym.offset);
        o.s(" (").s(sym.object).s(")");
    } else if (const char *object = find_object(addr)) {
        o.s(" (").s(object).s(")");
    }
}

/* ---- the report ------------------------------------------------------------ */

const char *const REG_NAMES[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",
                                 "r15", "rdi", "rsi", "rbp", "rbx", "rdx",    "rax",
                                 "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno"};

/* The return addresses of the calling thread's frames, innermost first,
 * through the signal frame into the interrupted code. */
struct Frames {
    void **at;
    int n;
    int max;
};

_Unwind_Reason_Code collect_frame(struct _Unwind_Context *uc, void *arg)
{
    Frames *f = static_cast<Frames *>(arg);
    const uintptr_t ip = _Unwind_GetIP(uc);
    if (f->n == f->max || ip == 0)
        return _URC_END_OF_STACK;
    f->at[f->n++] = reinterpret_cast<void *>(ip);
    return _URC_NO_REASON;
}

int backtrace_here(void **at, int max)
{
    Frames f = {at, 0, max};
    _Unwind_Backtrace(collect_frame, &f);
    return f.n;
}

void report(const EXCEPTIONREPORTRECORD *rep, const CONTEXTRECORD *ctx)
{
    Out o;
    const ucontext_t *uc = ctx ? static_cast<const ucontext_t *>(ctx->pUContext) : nullptr;
    long tid = syscall(SYS_gettid), pid = syscall(SYS_getpid);
    o.s("\nmorva0: exception 0x").hex(rep->ExceptionNum, 8).s(" ").s(xcpt_name(rep->ExceptionNum));
    o.s(", nothing resolved it\n");
    o.s("  at ");
    put_address(o, reinterpret_cast<uintptr_t>(rep->ExceptionAddress));
    o.s("\n");
    if (rep->ExceptionNum == XCPT_ACCESS_VIOLATION && rep->cParameters >= 2) {
        o.s("  ").s(access_name(rep->ExceptionInfo[0])).s(" access to 0x");
        o.hex(rep->ExceptionInfo[1]).s("\n");
    } else if ((rep->ExceptionNum == XCPT_IN_PAGE_ERROR ||
                rep->ExceptionNum == XCPT_DATATYPE_MISALIGNMENT) &&
               rep->cParameters >= 1) {
        o.s("  data address 0x").hex(rep->ExceptionInfo[0]).s("\n");
    }
    o.s("  thread ").dec(static_cast<unsigned long>(tid));
    o.s(tid == pid ? " (the main thread)" : "").s(" of process ");
    o.dec(static_cast<unsigned long>(pid)).s(" ").s(program_invocation_name).s("\n");
#if defined(__x86_64__)
    if (uc) {
        o.s("  registers:");
        const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI,
                             REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                             REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
        int col = 0;
        for (int r : order) {
            o.s(col++ % 4 == 0 ? "\n    " : "  ");
            const char *name = REG_NAMES[r];
            o.s(name).s(strlen(name) < 3 ? "  = " : " = ");
            o.hex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[r]));
        }
        o.s("\n");
    }
#endif
    o.s("  backtrace:\n");
    void *frames[64];
    int n = backtrace_here(frames, 64);
    /* The frames of the report and the kernel's dispatch come first; the
     * program's start at the interrupted instruction. */
    uintptr_t ip = reinterpret_cast<uintptr_t>(rep->ExceptionAddress);
    int first = 0;
    for (int i = 0; i < n; i++)
        if (reinterpret_cast<uintptr_t>(frames[i]) == ip) {
            first = i;
            break;
        }
    for (int i = first; i < n; i++) {
        o.s("    #").dec(static_cast<unsigned long>(i - first)).s(" ");
        /* a return address is the instruction after the call: name the
         * call's function, which matters for a call at a function's end */
        uintptr_t at = reinterpret_cast<uintptr_t>(frames[i]);
        uintptr_t lookup = i == first ? at : at - 1;
        o.s("0x").hex(at);
        Symbol sym = find_symbol(lookup);
        if (sym.name) {
            uintptr_t off = at - (lookup - sym.offset);
            o.s(" ").s(sym.name).s("+0x").hexmin(off);
            o.s(" (").s(sym.object).s(")");
        } else if (const char *object = find_object(lookup)) {
            o.s(" (").s(object).s(")");
        }
        o.s("\n");
    }
}

/* One report per process, from the first thread to get here. */
int g_reported;

ULONG exceptq_handler(EXCEPTIONREPORTRECORD *rep, EXCEPTIONREGISTRATIONRECORD *, CONTEXTRECORD *ctx,
                      void *)
{
    if (rep && (rep->fHandlerFlags & EH_EXIT_UNWIND) &&
        !__atomic_exchange_n(&g_reported, 1, __ATOMIC_ACQ_REL)) {
        int saved = errno;
        report(rep, ctx);
        errno = saved;
    }
    return XCPT_CONTINUE_SEARCH;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
InstallExceptq(EXCEPTIONREGISTRATIONRECORD *pExRegRec, const char *, const char *,
               EXCEPTQ_SET_HANDLER setHandler)
{
    if (!pExRegRec || !setHandler)
        return FALSE;
    pExRegRec->prev_structure = END_OF_CHAIN;
    pExRegRec->ExceptionHandler = exceptq_handler;
    return setHandler(pExRegRec) == NO_ERROR ? TRUE : FALSE;
}
