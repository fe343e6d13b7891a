// Giving freed heap pages back to the system after the large bursts (the initial reconcile, a
// refresh of the whole folder tree), which list a whole account at once.
// malloc keeps what they freed for later use, so a large account's idle client would stay as large
// as its largest burst.
//
// Thread safety: callable from any thread.
#pragma once

#include <cstdlib>  // defines __GLIBC__ with the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovra_core {

inline void return_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ovra_core
