/*
 * The crash report module, libexceptq.so, and its loaders.
 *
 * The module is optional and separate: the library never links it, and a
 * process that lacks it runs the same, only without a report.  When it is
 * present, each thread the library starts offers it a registration record;
 * the module puts its handler there and, when an exception on that thread
 * ends the process because nothing resolved it, writes a report of it on
 * standard error (exception, faulting address and access, thread,
 * registers, backtrace) just before the process ends.
 *
 * Where it is looked for: the path in the environment setting
 * MORVA0_EXCEPTQ when that is set (an empty value asks for no report, and
 * a secure-execution process reads no setting), else libexceptq.so in the
 * directory of the object these loaders are compiled into.  Loading is
 * tried once per process; every later thread gets the same answer.
 */
#ifndef MORVA0_SRC_EXCEPTQ_EXCEPTQ_H
#define MORVA0_SRC_EXCEPTQ_EXCEPTQ_H

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "os2.h"

/* The kernel's registration, handed to the module: it calls it with the
 * record once it has filled it in. */
typedef APIRET (*EXCEPTQ_SET_HANDLER)(PEXCEPTIONREGISTRATIONRECORD);

/* The module's entry point: registers its handler through pExRegRec on the
 * calling thread; TRUE when it did.  pOpts and pInfo may be null. */
typedef int (*EXCEPTQ_INSTALL)(EXCEPTIONREGISTRATIONRECORD *pExRegRec, const char *pOpts,
                               const char *pInfo, EXCEPTQ_SET_HANDLER setHandler);
#define EXCEPTQ_INSTALL_NAME "InstallExceptq"

namespace exceptq_loader {

/* The module's entry point, or null when there is no module; looked up by
 * the first call in the process, under the language's once-only guard. */
inline EXCEPTQ_INSTALL find()
{
    static const EXCEPTQ_INSTALL install = [] {
        char path[4096];
        const char *setting = secure_getenv("MORVA0_EXCEPTQ");
        if (setting) {
            if (!*setting || strlen(setting) >= sizeof(path))
                return EXCEPTQ_INSTALL(nullptr);
            strcpy(path, setting);
        } else {
            Dl_info self;
            static const char name[] = "libexceptq.so";
            if (!dladdr(reinterpret_cast<void *>(&find), &self) || !self.dli_fname)
                return EXCEPTQ_INSTALL(nullptr);
            const char *slash = strrchr(self.dli_fname, '/');
            size_t dir = slash ? size_t(slash - self.dli_fname) + 1 : 0;
            if (dir + sizeof(name) > sizeof(path))
                return EXCEPTQ_INSTALL(nullptr);
            memcpy(path, self.dli_fname, dir);
            memcpy(path + dir, name, sizeof(name));
        }
        /* kept loaded for the life of the process: its handler sits in
         * every thread's chain */
        void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!h)
            return EXCEPTQ_INSTALL(nullptr);
        return reinterpret_cast<EXCEPTQ_INSTALL>(dlsym(h, EXCEPTQ_INSTALL_NAME));
    }();
    return install;
}

} // namespace exceptq_loader

/* Offer the calling thread to the module: TRUE when its handler is now
 * registered through pExRegRec (which must stay in place while it is),
 * FALSE, with nothing changed, when there is no module. */
inline int LoadExceptq(EXCEPTIONREGISTRATIONRECORD *pExRegRec, char *pOpts, char *pInfo)
{
    EXCEPTQ_INSTALL install = exceptq_loader::find();
    if (!install || !pExRegRec)
        return FALSE;
    return install(pExRegRec, pOpts, pInfo, DosSetExceptionHandler) ? TRUE : FALSE;
}

/* The same for code that lives in a shared object, on a thread of its own. */
inline int LibLoadExceptq(EXCEPTIONREGISTRATIONRECORD *pExRegRec)
{
    return LoadExceptq(pExRegRec, nullptr, nullptr);
}

#endif
