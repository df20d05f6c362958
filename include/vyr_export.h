// Linkage and visibility of the library's external names.
//
// The build compiles everything hidden; a name marked VYR_EXPORT keeps C
// linkage and default visibility, and src/exports.map lets it out of the
// shared library. Declarations in headers that hosts include compile as C too.
#ifndef VYR_EXPORT_H
#define VYR_EXPORT_H

#ifdef __cplusplus
#define VYR_EXTERN_C extern "C"
#define VYR_NOEXCEPT noexcept
#else
#define VYR_EXTERN_C
#define VYR_NOEXCEPT
#endif

#define VYR_EXPORT VYR_EXTERN_C __attribute__((visibility("default")))

#endif
