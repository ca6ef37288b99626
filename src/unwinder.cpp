/*
 * The unwinder's entry points that the C++ run-time linked into
 * libmorva0.so calls (its personality routine, the clean-ups of a
 * cancelled wait), passed on to the system's shared unwinder.
 *
 * A forced unwind (a cancelled thread) is driven by the shared unwinder,
 * which the C library loads for it; the personality routine works on the
 * context that unwinder made, so it must use that unwinder's accessors,
 * not a private copy's.  Depending on the shared unwinder would map it
 * (and run its start-up) in every program that loads the library, for
 * the few that ever unwind through it: it is found at the first call
 * instead, which comes only inside an unwind, after whoever started it
 * has loaded it.
 *
 * Each entry ends in a tail call, so that the unwinder sees its caller's
 * frame as its own caller, as with a direct call.
 */
#include <dlfcn.h>
#include <unwind.h>

#include "libc.h"

namespace {

void *g_unwinder;

/* The shared unwinder's function `name`; a process that unwinds without
 * one cannot go on. */
void *unwinder_fn(const char *name)
{
    void *lib = __atomic_load_n(&g_unwinder, __ATOMIC_ACQUIRE);
    if (!lib) {
        lib = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            lib = dlopen("libgcc_s.so.1", RTLD_NOW);
        LIBC_ASSERT(lib != nullptr);
        __atomic_store_n(&g_unwinder, lib, __ATOMIC_RELEASE);
    }
    void *fn = dlsym(lib, name);
    LIBC_ASSERT(fn != nullptr);
    return fn;
}

/* The function of that name, looked up once. */
template <class Fn> Fn resolved(Fn *slot, const char *name)
{
    Fn fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = reinterpret_cast<Fn>(unwinder_fn(name));
        __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

#define UNWINDER(name) resolved(&g_##name, #name)

_Unwind_Reason_Code (*g__Unwind_RaiseException)(_Unwind_Exception *);
void (*g__Unwind_Resume)(_Unwind_Exception *);
_Unwind_Reason_Code (*g__Unwind_Resume_or_Rethrow)(_Unwind_Exception *);
void (*g__Unwind_DeleteException)(_Unwind_Exception *);
void (*g__Unwind_SetGR)(_Unwind_Context *, int, _Unwind_Word);
void (*g__Unwind_SetIP)(_Unwind_Context *, _Unwind_Ptr);
_Unwind_Ptr (*g__Unwind_GetIPInfo)(_Unwind_Context *, int *);
void *(*g__Unwind_GetLanguageSpecificData)(_Unwind_Context *);
_Unwind_Ptr (*g__Unwind_GetRegionStart)(_Unwind_Context *);
_Unwind_Ptr (*g__Unwind_GetDataRelBase)(_Unwind_Context *);
_Unwind_Ptr (*g__Unwind_GetTextRelBase)(_Unwind_Context *);

} // namespace

extern "C" {

_Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception *e)
{
    return UNWINDER(_Unwind_RaiseException)(e);
}

void _Unwind_Resume(_Unwind_Exception *e)
{
    UNWINDER(_Unwind_Resume)(e);
}

_Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception *e)
{
    return UNWINDER(_Unwind_Resume_or_Rethrow)(e);
}

void _Unwind_DeleteException(_Unwind_Exception *e)
{
    UNWINDER(_Unwind_DeleteException)(e);
}

void _Unwind_SetGR(_Unwind_Context *c, int reg, _Unwind_Word value)
{
    UNWINDER(_Unwind_SetGR)(c, reg, value);
}

void _Unwind_SetIP(_Unwind_Context *c, _Unwind_Ptr ip)
{
    UNWINDER(_Unwind_SetIP)(c, ip);
}

_Unwind_Ptr _Unwind_GetIPInfo(_Unwind_Context *c, int *before)
{
    return UNWINDER(_Unwind_GetIPInfo)(c, before);
}

void *_Unwind_GetLanguageSpecificData(_Unwind_Context *c)
{
    return UNWINDER(_Unwind_GetLanguageSpecificData)(c);
}

_Unwind_Ptr _Unwind_GetRegionStart(_Unwind_Context *c)
{
    return UNWINDER(_Unwind_GetRegionStart)(c);
}

_Unwind_Ptr _Unwind_GetDataRelBase(_Unwind_Context *c)
{
    return UNWINDER(_Unwind_GetDataRelBase)(c);
}

_Unwind_Ptr _Unwind_GetTextRelBase(_Unwind_Context *c)
{
    return UNWINDER(_Unwind_GetTextRelBase)(c);
}

} // extern "C"
