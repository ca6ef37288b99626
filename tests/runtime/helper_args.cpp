/* A plain program started through the runtime's own __init_app: it prints
 * its arguments and one variable of its environment, and returns its
 * first argument as its status. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp)
{
    printf("argc=%d", argc);
    for (int i = 1; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf(" environ=%d env=%s\n", envp == environ,
           getenv("MORVA0_HELPER_ENV") ? getenv("MORVA0_HELPER_ENV") : "-");
    return argc > 1 ? atoi(argv[1]) : 0;
}
