/*
 * Which sanitizer a test binary runs under, for the few tests whose
 * subject the sanitizer's own runtime gets in the way of.  g++ names
 * them with macros, clang through __has_feature.
 */
#ifndef MORVA0_TESTS_SUPPORT_SANITIZER_H
#define MORVA0_TESTS_SUPPORT_SANITIZER_H

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(UNDER_THREAD_SANITIZER)
#define UNDER_THREAD_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(UNDER_ADDRESS_SANITIZER)
#define UNDER_ADDRESS_SANITIZER 1
#endif

#endif
