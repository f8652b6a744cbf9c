// Whether this build runs under AddressSanitizer or ThreadSanitizer: what a sanitizer cannot
// follow (a released block handed out again unseen) takes its plain form when it does.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLEXA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLEXA_SANITIZED_BUILD 1
#endif
#endif

#ifdef PLEXA_SANITIZED_BUILD
inline constexpr bool PLEXA_SANITIZED = true;
#else
inline constexpr bool PLEXA_SANITIZED = false;
#endif
#undef PLEXA_SANITIZED_BUILD
