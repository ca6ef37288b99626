/* A program that uses the library as programs do (linked against the
 * shared object) and prints its statistics. */
#include "morva0.h"

int main()
{
    print_stats();
    return 0;
}
