#pragma once
// Warnings GCC 12 gives falsely once it inlines the standard library, silenced around the one
// statement that draws them and nowhere else:
//   QUENZAR_GCC_FALSE_RESTRICT_BEGIN
//   const std::string key = "q" + std::to_string(n);
//   QUENZAR_GCC_FALSE_WARNING_END
// Clang knows neither warning (and would warn about the unknown name), so it sees nothing.

#if defined(__GNUC__) && !defined(__clang__)

// GCC bug 105329: a short literal joined to a std::string ("q" + s, s.insert(0, ".")) is reported
// as a copy of exabytes that overlaps itself (-Wrestrict in char_traits.h).
#define QUENZAR_GCC_FALSE_RESTRICT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")

// GCC bug 80635 and its kin: a std::optional or std::variant holding a vector is reported as
// maybe uninitialized where it is moved or destroyed (-Wmaybe-uninitialized in stl_vector.h).
#define QUENZAR_GCC_FALSE_MAYBE_UNINITIALIZED_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")

// GCC meta-bug 99098: a vector destroyed inside a std::variant is reported as freeing memory that
// was never allocated (-Wfree-nonheap-object in new_allocator.h).
#define QUENZAR_GCC_FALSE_FREE_NONHEAP_OBJECT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wfree-nonheap-object\"")

#define QUENZAR_GCC_FALSE_WARNING_END _Pragma("GCC diagnostic pop")

#else

#define QUENZAR_GCC_FALSE_RESTRICT_BEGIN
#define QUENZAR_GCC_FALSE_MAYBE_UNINITIALIZED_BEGIN
#define QUENZAR_GCC_FALSE_FREE_NONHEAP_OBJECT_BEGIN
#define QUENZAR_GCC_FALSE_WARNING_END

#endif
