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

// GCC bug 80635: a std::optional holding a vector is reported as maybe uninitialized in its own
// inlined destructor (-Wmaybe-uninitialized in stl_vector.h).
#define QUENZAR_GCC_FALSE_MAYBE_UNINITIALIZED_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")

#define QUENZAR_GCC_FALSE_WARNING_END _Pragma("GCC diagnostic pop")

#else

#define QUENZAR_GCC_FALSE_RESTRICT_BEGIN
#define QUENZAR_GCC_FALSE_MAYBE_UNINITIALIZED_BEGIN
#define QUENZAR_GCC_FALSE_WARNING_END

#endif
