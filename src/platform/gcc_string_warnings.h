#pragma once
// GCC 12 at -O2 reports copies inside std::string's operator+, insert, assign
// and move as overlapping (-Wrestrict) where no overlap can happen: GCC's
// false positive, PR105651. The impossible length it assumes also shows as
// -Wstringop-overflow, -Wstringop-overread or -Warray-bounds when the
// standard headers come from the precompiled header. The lines it names are
// wrapped in these, so that the warnings stay on everywhere else and for
// other compilers.

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN                                                         \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")                          \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")                                          \
          _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")                                     \
              _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")
#define TESSARY_GCC12_STRING_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
#define TESSARY_GCC12_STRING_FALSE_POSITIVE_END
#endif
