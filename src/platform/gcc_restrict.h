#pragma once
// GCC 12 at -O2 reports copies inside std::string's operator+, insert and
// assign as overlapping (-Wrestrict) where no overlap can happen: GCC's false
// positive, PR105651. The lines it names are wrapped in these, so that the
// warning stays on everywhere else and for other compilers.

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define TESSARY_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define TESSARY_GCC12_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define TESSARY_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
#define TESSARY_GCC12_RESTRICT_FALSE_POSITIVE_END
#endif
