// Assertions that stop programming errors. Unlike assert(), they stay active
// in every build type: a Release build's NDEBUG does not remove them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void rt_check_failed(const char *cond, const char *file, int line,
                                  const char *func);

#ifdef __cplusplus
}
#endif

#define RT_CHECK(cond)                                                        \
    ((cond) ? (void)0                                                         \
            : rt_check_failed(#cond, __FILE__, __LINE__, __func__))
