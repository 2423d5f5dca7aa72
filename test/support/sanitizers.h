#pragma once
// Whether this test program runs under a sanitizer. Their runtimes open
// descriptors of their own (UndefinedBehaviorSanitizer's check of an object's
// type probes memory through a pipe): in a process with none left they report
// faults that are not there, so the cases that use them all up run only in
// plain builds.

namespace tessary::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

}  // namespace tessary::testing
