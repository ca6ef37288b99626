/*
 * The module of a shared object built as libmorva0.so is (the whole
 * platform layer, the same version script) for programs that have it
 * preloaded: it reports on standard error when its init/term routine and
 * its __init_app run, and what __init_app found on the stack.
 */
#include <string.h>
#include <unistd.h>

#include <string>

#include "libc.h"

namespace {

void say(const std::string &text)
{
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

unsigned long init_term(unsigned long, unsigned long flag)
{
    if (flag == 0) {
        if (_CRT_init() != 0)
            return 0;
        __ctordtorInit();
        say("module init\n");
        return 1;
    }
    if (flag == 1) {
        say("module term\n");
        __ctordtorTerm();
        _CRT_term();
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

__libc_Module __libc_this_module = {"morva0preload", nullptr, nullptr, init_term};

/* Above the return address lie argc, argv and envp. */
void __init_app(void)
{
    long *words = static_cast<long *>(__builtin_frame_address(0)) + 2;
    char **argv = reinterpret_cast<char **>(words[1]);
    char **envp = reinterpret_cast<char **>(words[2]);
    say("init_app argc=" + std::to_string(words[0]) + " argv[argc]=" +
        (argv[words[0]] ? "set" : "null") + " envp=" + (envp == environ ? "environ" : "other") +
        "\n");
    _std_init_app();
}

} // extern "C"
