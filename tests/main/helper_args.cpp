/*
 * A plain program, started with the library preloaded: prints what main
 * got, one item a line, so the test can hold it against what it passed:
 * "argc N", each "argv <string>", each "envp <string>", then whether the
 * auxiliary vector still follows envp ("auxv ok") and whether main's
 * calls are 16-byte aligned ("aligned 1").
 */
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

/* 0 when the caller's stack pointer was 16-byte aligned at its call */
extern "C" long stack_misalignment();
asm(R"(
	.text
	.type	stack_misalignment, @function
stack_misalignment:
	leaq	8(%rsp), %rax
	andq	$15, %rax
	ret
	.size	stack_misalignment, .-stack_misalignment
)");

int main(int argc, char **argv, char **envp)
{
    long misaligned = stack_misalignment();
    printf("argc %d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("argv %s\n", argv[i]);
    if (argv[argc] != nullptr)
        printf("argv not ended\n");
    char **e = envp;
    for (; *e; e++)
        printf("envp %s\n", *e);
    /* the auxiliary vector lies right behind envp's end */
    const Elf64_auxv_t *aux = reinterpret_cast<const Elf64_auxv_t *>(e + 1);
    unsigned long entry = 0;
    for (int i = 0; i < 256 && aux[i].a_type != AT_NULL; i++)
        if (aux[i].a_type == AT_ENTRY)
            entry = aux[i].a_un.a_val;
    printf("auxv %s\n", entry && entry == getauxval(AT_ENTRY) ? "ok" : "lost");
    printf("aligned %d\n", misaligned == 0);
    return 0;
}
