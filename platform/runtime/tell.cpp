/* tell: the descriptor's current position, which POSIX spells lseek. */
#include <unistd.h>

#include "libc.h"

extern "C" off_t tell(int fh)
{
    return lseek(fh, 0, SEEK_CUR);
}
