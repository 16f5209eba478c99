/*
 * zelq host ABI: common definitions shared by every header in include/zelq/.
 *
 * Conventions of the whole ABI:
 *  1. Every header is plain C (C99/C11) and wraps its declarations in
 *     ZELQ_BEGIN_DECLS / ZELQ_END_DECLS, so modules may be written in C or C++.
 *  2. Handles are opaque pointers unless a record's layout is part of the ABI
 *     (device interface, module descriptor, console entry, variables).
 *  3. Status results are 0 for success and -1 for failure; functions that hand
 *     out objects return null on failure. Every failure is logged once, where
 *     it is found, with the caller's file, line and function when given.
 *  4. Each function that hands out an object says who owns it and how it is
 *     released. rco objects are released with __rco_ref(obj, -1, ...).
 *  5. No C++ exception ever crosses the ABI.
 */
#ifndef ZELQ_EXPORT_H
#define ZELQ_EXPORT_H

#ifdef __cplusplus
#define ZELQ_BEGIN_DECLS extern "C" {
#define ZELQ_END_DECLS }
#else
#define ZELQ_BEGIN_DECLS
#define ZELQ_END_DECLS
#endif

/* Symbols of libzelq and of modules are hidden unless marked with this. */
#define ZELQ_API __attribute__((visibility("default")))

#define ZELQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* The caller's source position, for the host's diagnostics. */
#define ZELQ_HERE __FILE__, __LINE__, __func__

#endif
