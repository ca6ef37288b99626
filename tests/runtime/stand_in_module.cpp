/* The test programs' module; see stand_in_module.h. */
#include "stand_in_module.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "libc.h"

namespace test_module {
namespace {

char g_own_log[4096];
// Points at either g_own_log or the page mapped by share_log. Both hold LOG_SIZE bytes, so the
// bound in append fits whichever is in use.
char *g_log = g_own_log;
constexpr size_t LOG_SIZE = sizeof g_own_log;
pid_t g_child;
char g_fail[16];
int g_fail_err;
char g_die[16];
bool g_completions;

/* Plain memory, no allocation: callbacks run in the middle of a fork. */
void append(const char *event)
{
    // The end is found from the text itself rather than a kept counter, so events that a child
    // wrote into a shared page are counted too.
    size_t len = strlen(g_log);
    size_t n = strlen(event);
    // The 2 is for ';' and the terminating zero. With len 4090, a 4-character event just fits in
    // 4096 bytes; one of 5 is dropped whole, never cut.
    if (len + n + 2 > LOG_SIZE)
        return;
    memcpy(g_log + len, event, n);
    g_log[len + n] = ';';
    g_log[len + n + 1] = '\0';
}

int result_of(const char *name)
{
    // Logged before the checks below, so a callback told to die or fail still leaves its name.
    append(name);
    if (strcmp(name, g_die) == 0)
        kill(getpid(), SIGKILL);
    return strcmp(name, g_fail) == 0 ? -g_fail_err : 0;
}

void completion(void *arg, int rc, __LIBC_FORKCTX ctx)
{
    char event[64];
    strcpy(event, static_cast<const char *>(arg));
    strcat(event, ctx == __LIBC_FORK_CTX_CHILD ? "@child" : "@parent");
    if (rc != 0)
        strcat(event, "!");
    append(event);
}

int parent_p0a(__LIBC_PFORKHANDLE h, __LIBC_FORKOP op)
{
    g_child = h->pidChild;
    return op == __LIBC_FORK_OP_FORK_PARENT ? result_of("P0a") : -EINVAL;
}

int parent_p0b(__LIBC_PFORKHANDLE, __LIBC_FORKOP)
{
    return result_of("P0b");
}

int parent_p5(__LIBC_PFORKHANDLE, __LIBC_FORKOP)
{
    return result_of("P5");
}

int parent_pmax(__LIBC_PFORKHANDLE h, __LIBC_FORKOP)
{
    // Registered before result_of, so the completions are in place even when "Pmax" is made to
    // fail.
    if (g_completions) {
        h->pfnCompletionCallback(h, completion, const_cast<char *>("Xchild"),
                                 __LIBC_FORK_CTX_CHILD);
        h->pfnCompletionCallback(h, completion, const_cast<char *>("Xparent"),
                                 __LIBC_FORK_CTX_PARENT);
        h->pfnCompletionCallback(h, completion, const_cast<char *>("Xboth"),
                                 __LIBC_FORK_CTX_BOTH);
    }
    return result_of("Pmax");
}

int child_c7(__LIBC_PFORKHANDLE h, __LIBC_FORKOP op)
{
    // The handle is checked against the kernel's own answers. A mismatch shows as another event
    // name in the log, not as an error result.
    if (op != __LIBC_FORK_OP_FORK_CHILD || h->pidChild != getpid() ||
        h->pidParent != getppid())
        return result_of("C7-wrong-handle");
    return result_of("C7");
}

int child_c1(__LIBC_PFORKHANDLE, __LIBC_FORKOP)
{
    return result_of("C1");
}

/* Out of priority order on purpose, and two of equal priority. */
const __libc_ForkCallback cb_p5 = {parent_p5, 5};
const __libc_ForkCallback cb_pmax = {parent_pmax, 0xFFFFFFFFu};
const __libc_ForkCallback cb_p0a = {parent_p0a, 0};
const __libc_ForkCallback cb_p0b = {parent_p0b, 0};
const __libc_ForkCallback cb_c7 = {child_c7, 7};
const __libc_ForkCallback cb_c1 = {child_c1, 1};
const __libc_ForkCallback *const parent_list[] = {&cb_p5, &cb_pmax, &cb_p0a, &cb_p0b, nullptr};
const __libc_ForkCallback *const child_list[] = {&cb_c7, &cb_c1, nullptr};

/* As the library's routine does: the runtime's set-up on init, its
 * clean-up on term. */
unsigned long init_term(unsigned long, unsigned long flag)
{
    if (flag == 0) {
        // Tested before _CRT_init, so this failure leaves nothing to undo.
        if (getenv("MORVA0_TEST_MODULE_FAILS"))
            return 0;
        if (_CRT_init() != 0)
            return 0;
        __ctordtorInit();
        append("init");
        return 1;
    }
    if (flag == 1) {
        // Term mirrors init: the event is logged while the runtime is still up, then the two
        // set-up steps are undone in reverse order.
        append("term");
        __ctordtorTerm();
        _CRT_term();
        return 1;
    }
    return 0;
}

} // namespace

std::string log()
{
    return g_log;
}

void share_log(bool on)
{
    // Mapped at most once and kept, so turning sharing on again finds the earlier events until
    // clear. If mmap fails, the log stays private.
    static char *shared;
    if (on && !shared) {
        void *page =
            mmap(nullptr, LOG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            shared = static_cast<char *>(page);
    }
    g_log = on && shared ? shared : g_own_log;
}

void clear()
{
    // One zero byte empties the log, since append starts at the first one. Only the log in use is
    // affected.
    g_log[0] = '\0';
}

void record(const std::string &event)
{
    append(event.c_str());
}

pid_t seen_child()
{
    return g_child;
}

void fail(const std::string &name, int err)
{
    // Copies at most 15 characters and pads with zeros, so the last byte stays zero and a shorter
    // name fully replaces a longer one.
    strncpy(g_fail, name.c_str(), sizeof g_fail - 1);
    g_fail_err = err;
}

void die(const std::string &name)
{
    strncpy(g_die, name.c_str(), sizeof g_die - 1);
}

void register_completions(bool on)
{
    g_completions = on;
}

} // namespace test_module

extern "C" {
__libc_Module __libc_this_module = {"morva0test", test_module::parent_list,
                                    test_module::child_list, test_module::init_term};
}

/* The exec hooks, logged as "exec" and "exec failed". */
extern "C" void __libc_exec_prepare(void)
{
    test_module::record("exec");
}

extern "C" void __libc_exec_failed(void)
{
    test_module::record("exec failed");
}
