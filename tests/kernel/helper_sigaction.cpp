/* Runs one signal through the program's ways of reading and setting its
 * disposition and prints, after each step, what the calls returned and
 * what sigaction reports.  A real-time signal that the kernel leaves alone
 * goes through the same steps by the host's own functions: the answers to
 * compare with.  Then it registers an
 * exit routine, says "ready" and waits to be ended by a signal.
 *
 *     kernel_helper_sigaction SIG CONTROL */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "os2.h"

namespace {

void handler(int) {}
void info_handler(int, siginfo_t *, void *) {}

std::string name_of(void (*h)(int))
{
    if (h == SIG_DFL)
        return "DFL";
    if (h == SIG_IGN)
        return "IGN";
    if (h == handler)
        return "handler";
    if (reinterpret_cast<void *>(h) == reinterpret_cast<void *>(info_handler))
        return "info_handler";
    return "other";
}

/* The record with the two signals' own bits taken out of the mask, so
 * that both lines compare equal. */
std::string describe(const struct sigaction &a, int sig, int control)
{
    unsigned long long mask = 0;
    memcpy(&mask, &a.sa_mask, sizeof mask);
    mask &= ~(1ull << (sig - 1)) & ~(1ull << (control - 1));
    char buf[160];
    snprintf(buf, sizeof buf, "%s flags %#x mask %#llx restorer %p", name_of(a.sa_handler).c_str(),
             unsigned(a.sa_flags), mask, reinterpret_cast<void *>(a.sa_restorer));
    return buf;
}

using Handler = __sighandler_t;

} // namespace

/* the host's headers declare it only for older standards */
extern "C" Handler bsd_signal(int sig, Handler handler) noexcept;

/* 4.2BSD's interface: the host keeps it only for old programs, with no
 * declaration */
struct Sigvec {
    Handler sv_handler;
    int sv_mask;
    int sv_flags;
};
constexpr int SV_ONSTACK = 1, SV_INTERRUPT = 2, SV_RESETHAND = 4;
extern "C" int sigvec(int sig, const Sigvec *vec, Sigvec *ovec) noexcept;

namespace {

/* The calls under test: ours, or the host's own. */
struct Calls {
    int (*sigaction)(int, const struct sigaction *, struct sigaction *);
    Handler (*signal)(int, Handler);
    Handler (*bsd_signal)(int, Handler);
    Handler (*sysv_signal)(int, Handler);
    Handler (*ssignal)(int, Handler);
    int (*siginterrupt)(int, int);
    Handler (*sigset)(int, Handler);
    int (*sigignore)(int);
    int (*sigvec)(int, const Sigvec *, Sigvec *);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const Calls ours = {sigaction, signal, bsd_signal, sysv_signal,
                    ssignal,   siginterrupt, sigset, sigignore, sigvec};
#pragma GCC diagnostic pop

template <typename F> void next(F &f, const char *name)
{
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!f)
        abort();
}

Calls host_calls()
{
    Calls c;
    next(c.sigaction, "sigaction");
    next(c.signal, "signal");
    next(c.bsd_signal, "bsd_signal");
    next(c.sysv_signal, "sysv_signal");
    next(c.ssignal, "ssignal");
    next(c.siginterrupt, "siginterrupt");
    next(c.sigset, "sigset");
    next(c.sigignore, "sigignore");
    c.sigvec = reinterpret_cast<decltype(c.sigvec)>(dlvsym(RTLD_NEXT, "sigvec", "GLIBC_2.2.5"));
    if (!c.sigvec)
        abort();
    return c;
}

/* One step, done to both signals. */
template <typename F> void step(const char *what, int sig, int control, F f)
{
    static const Calls host = host_calls();
    std::string said[2];
    int sigs[2] = {sig, control};
    const Calls *calls[2] = {&ours, &host};
    for (int i = 0; i < 2; i++) {
        said[i] = f(*calls[i], sigs[i]);
        struct sigaction now;
        if (sigaction(sigs[i], nullptr, &now) != 0)
            said[i] += " read failed";
        else
            said[i] += " now " + describe(now, sig, control);
    }
    printf("%s|%s|%s\n", what, said[0].c_str(), said[1].c_str());
}

struct sigaction make(void (*h)(int), int flags, int mask_sig)
{
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = h;
    a.sa_flags = flags;
    sigemptyset(&a.sa_mask);
    sigaddset(&a.sa_mask, mask_sig);
    sigaddset(&a.sa_mask, SIGKILL); /* the host drops it */
    return a;
}

struct sigaction g_saved[NSIG];

std::string h(Handler r)
{
    return r == SIG_ERR ? "ERR" : r == SIG_HOLD ? "HOLD" : name_of(r);
}

void ran_exit_list(ULONG reason)
{
    char line[32];
    int n = snprintf(line, sizeof line, "exit list %u\n", unsigned(reason));
    if (write(1, line, size_t(n)) != n)
        abort();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int sig = atoi(argv[1]), control = atoi(argv[2]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    step("start", sig, control, [](const Calls &, int) { return std::string(); });
    step("set", sig, control, [](const Calls &c, int s) {
        struct sigaction a = make(nullptr, SA_SIGINFO | SA_RESTART | SA_ONSTACK, SIGUSR2);
        a.sa_sigaction = info_handler;
        return c.sigaction(s, &a, &g_saved[s]) == 0 ? "old " + name_of(g_saved[s].sa_handler)
                                                     : std::string("failed");
    });
    step("restore", sig, control, [](const Calls &c, int s) {
        return std::to_string(c.sigaction(s, &g_saved[s], nullptr));
    });
    step("reset", sig, control, [](const Calls &c, int s) {
        struct sigaction a = make(SIG_DFL, SA_RESETHAND | SA_NODEFER | SA_INTERRUPT, SIGUSR2);
        struct sigaction old;
        int rc = c.sigaction(s, &a, &old);
        return std::to_string(rc) + " " + describe(old, s, s);
    });
    step("signal", sig, control, [](const Calls &c, int s) { return h(c.signal(s, handler)); });
    step("bsd_signal", sig, control,
         [](const Calls &c, int s) { return h(c.bsd_signal(s, SIG_DFL)); });
    step("sysv_signal", sig, control,
         [](const Calls &c, int s) { return h(c.sysv_signal(s, handler)); });
    step("ssignal", sig, control, [](const Calls &c, int s) { return h(c.ssignal(s, SIG_DFL)); });
    step("siginterrupt", sig, control, [](const Calls &c, int s) {
        int rc = c.siginterrupt(s, 1);
        return std::to_string(rc) + " " + h(c.signal(s, SIG_DFL));
    });
    step("sigset hold", sig, control, [](const Calls &c, int s) {
        std::string r = h(c.sigset(s, SIG_HOLD));
        r += " " + h(c.sigset(s, SIG_HOLD));
        return r + " " + h(c.sigset(s, SIG_DFL));
    });
    step("sigvec", sig, control, [](const Calls &c, int s) {
        Sigvec v = {handler, int(1u << (SIGUSR2 - 1)), SV_ONSTACK | SV_INTERRUPT | SV_RESETHAND};
        Sigvec old = {}, now = {};
        int set = c.sigvec(s, &v, &old), read = c.sigvec(s, nullptr, &now);
        std::string r = std::to_string(set) + " " + h(old.sv_handler) + " " +
                        std::to_string(read) + " " + h(now.sv_handler);
        /* the signal's own bit (a real-time signal has none) differs */
        unsigned mask = unsigned(now.sv_mask);
        if (s <= 32)
            mask &= ~(1u << (s - 1));
        return r + " mask " + std::to_string(mask) + " flags " + std::to_string(now.sv_flags);
    });
    step("sigignore", sig, control, [](const Calls &c, int s) { return std::to_string(c.sigignore(s)); });
    step("default", sig, control, [](const Calls &c, int s) {
        struct sigaction a = make(SIG_DFL, 0, SIGUSR2);
        return std::to_string(c.sigaction(s, &a, nullptr));
    });
    DosExitList(EXLST_ADD, ran_exit_list);
    printf("ready\n");
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 3;
}
