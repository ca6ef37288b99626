/*
 * A program with an __init_app of its own that does what the library's
 * does to the stack: it lets the runtime's run, then moves the three words
 * lower, clobbers every callee-saved register and jumps back.  main then
 * reports what it got; its result must come out as the exit status, after
 * the atexit handlers.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc.h"

extern "C" {
void *saved_ret;
int init_app_calls;
long *words_at;
int main_started;
}

asm(R"(
	.text
	.globl	__init_app
	.type	__init_app, @function
__init_app:
	cmpl	$0, main_started(%rip)
	jne	1f
	popq	saved_ret(%rip)
	call	_std_init_app@PLT
	incl	init_app_calls(%rip)
	movq	%rsp, words_at(%rip)
	subq	$256, %rsp
	movq	256(%rsp), %rax
	movq	%rax, (%rsp)
	movq	264(%rsp), %rax
	movq	%rax, 8(%rsp)
	movq	272(%rsp), %rax
	movq	%rax, 16(%rsp)
	movq	$-1, %rbx
	movq	$-1, %rbp
	movq	$-1, %r12
	movq	$-1, %r13
	movq	$-1, %r14
	movq	$-1, %r15
	jmp	*saved_ret(%rip)
1:	ud2
	.size	__init_app, .-__init_app
)");

static void at_exit()
{
    printf("atexit ran\n");
}

int main(int argc, char **argv, char **envp)
{
    main_started = 1;
    atexit(at_exit);
    long here;
    bool same = words_at && words_at[0] == argc && words_at[1] == reinterpret_cast<long>(argv) &&
                words_at[2] == reinterpret_cast<long>(envp);
    /* main's frame lies below the moved words */
    bool below = reinterpret_cast<char *>(&here) < reinterpret_cast<char *>(words_at) - 256;
    printf("init_app=%d same=%d below=%d environ=%d argc=%d", init_app_calls, same, below,
           envp == environ, argc);
    for (int i = 1; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf(" env=%s\n", getenv("MORVA0_HELPER_ENV") ? getenv("MORVA0_HELPER_ENV") : "-");
    return argc > 1 ? atoi(argv[1]) : 0;
}
