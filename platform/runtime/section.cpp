/* The library's locked sections and the stops caught for it, on the
 * kernel's sections and signal counts. */
#include "kcore.h"
#include "libc.h"

extern "C" {

void __libc_section_enter(void)
{
    kern::crit_enter();
}

void __libc_section_enter_no_points(void)
{
    kern::crit_enter_no_points();
}

void __libc_section_leave(void)
{
    kern::crit_leave();
}

void __libc_signal_mark(__libc_SignalMark *mark)
{
    mark->handled = kern::program_handlers_run();
    mark->stopped = kern::stops_taken();
    mark->interrupting = kern::interrupting_handlers_run();
}

int __libc_only_restarting(const __libc_SignalMark *mark)
{
#if defined(KERN_TSAN)
    /* ThreadSanitizer runs the program's handler only after the
     * interrupted call has returned: a wait resumed here would keep it
     * from ever running, so every handler ends the wait. */
    (void)mark;
    return 0;
#else
    return kern::interrupting_handlers_run() == mark->interrupting;
#endif
}

int __libc_only_stopped(const __libc_SignalMark *mark)
{
    return kern::stops_taken() != mark->stopped && kern::program_handlers_run() == mark->handled;
}

} // extern "C"
