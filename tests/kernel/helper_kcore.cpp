/*
 * A second process for the kernel core's tests.  Each argument is one
 * step, run in order; every step prints one line "<step> <result>" on
 * standard output, so a test reads what happened in which order.
 *
 *   cm:NAME / om:NAME   create / open the named mutex semaphore
 *   rm:NAME / xm:NAME   request (indefinite) / release it
 *   ce:NAME / oe:NAME   create / open the named event semaphore
 *   pe:NAME / we:NAME   post / wait (indefinite)
 *   exit:ORDER          register an exit-list routine of that order; it
 *                       prints "exit <order> <reason> <n>" when it runs,
 *                       n counting the registrations from 0
 *   exitterm            register a routine (order 0) that raises SIGTERM,
 *                       then prints "exitterm survived"
 *   mc+ / mc-           enter / exit a must-complete section
 *   ready               print "ready" (the test may act now)
 *   wait                block until standard input has a line or ends
 *   vfork               a vfork child that ends with _exit(0)
 *   end:HOW             end now: main (return), exit, _exit, _Exit,
 *                       abort, kill (SIGKILL itself), term (SIGTERM)
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "os2.h"

namespace {

std::map<std::string, LHANDLE> handles;

void say(const char *step, long rc)
{
    printf("%s %ld\n", step, rc);
    fflush(stdout);
}

/* exit-list routines: one per order used by the tests */
ULONG order_of[256];
extern PFNEXITLIST routines[8];

/* As the library's routine does: take itself off, then say it is done;
 * both must succeed while it runs. */
template <int N> void routine(ULONG reason)
{
    bool ok = DosExitList(EXLST_REMOVE, routines[N]) == NO_ERROR &&
              DosExitList(EXLST_EXIT, nullptr) == NO_ERROR;
    printf("exit %lu %lu %d%s\n", (unsigned long)order_of[N], (unsigned long)reason, N,
           ok ? "" : " (remove or done refused)");
    fflush(stdout);
}
PFNEXITLIST routines[8] = {routine<0>, routine<1>, routine<2>, routine<3>,
                           routine<4>, routine<5>, routine<6>, routine<7>};
int nroutines;

/* an exit routine during which the process is asked to end again */
void term_routine(ULONG)
{
    raise(SIGTERM);
    printf("exitterm survived\n");
    fflush(stdout);
}

int end_now(const std::string &how)
{
    fflush(stdout);
    if (how == "exit")
        exit(3);
    if (how == "_exit")
        _exit(4);
    if (how == "_Exit")
        _Exit(5);
    if (how == "abort")
        abort();
    if (how == "kill")
        raise(SIGKILL);
    if (how == "term")
        raise(SIGTERM);
    return 2; /* main: return from main */
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string step = argv[i];
        std::string op = step.substr(0, step.find(':'));
        std::string arg = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
        std::string name = "\\SEM32\\" + arg;
        const char *s = argv[i];
        if (op == "cm")
            say(s, DosCreateMutexSem(name.c_str(), &handles[arg], 0, FALSE));
        else if (op == "om")
            say(s, DosOpenMutexSem(name.c_str(), &handles[arg]));
        else if (op == "rm")
            say(s, DosRequestMutexSem(handles[arg], SEM_INDEFINITE_WAIT));
        else if (op == "xm")
            say(s, DosReleaseMutexSem(handles[arg]));
        else if (op == "ce")
            say(s, DosCreateEventSem(name.c_str(), &handles[arg], 0, FALSE));
        else if (op == "oe")
            say(s, DosOpenEventSem(name.c_str(), &handles[arg]));
        else if (op == "pe")
            say(s, DosPostEventSem(handles[arg]));
        else if (op == "we")
            say(s, DosWaitEventSem(handles[arg], SEM_INDEFINITE_WAIT));
        else if (op == "exit") {
            int n = nroutines++;
            order_of[n] = ULONG(atoi(arg.c_str()));
            say(s, DosExitList(EXLST_ADD | (order_of[n] << 8), routines[n]));
        } else if (op == "exitterm") {
            say(s, DosExitList(EXLST_ADD, term_routine));
        } else if (op == "mc+") {
            ULONG nest;
            say(s, DosEnterMustComplete(&nest));
        } else if (op == "mc-") {
            ULONG nest;
            say(s, DosExitMustComplete(&nest));
        } else if (op == "ready")
            say(s, 0);
        else if (op == "wait") {
            char line[64];
            say(s, fgets(line, sizeof line, stdin) ? 0 : 1);
        } else if (op == "vfork") {
            pid_t p = vfork();
            if (p == 0)
                _exit(0);
            int st;
            waitpid(p, &st, 0);
            say(s, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        } else if (op == "end")
            return end_now(arg);
        else
            say(s, -1);
    }
    return 0;
}
