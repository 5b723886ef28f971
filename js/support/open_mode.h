// The mode an open wrapper of the Node tests' LD_PRELOAD shims passes on:
// open's third argument is there only where the flags create a file.
#ifndef LATHE_TEST_OPEN_MODE_H_
#define LATHE_TEST_OPEN_MODE_H_

#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

// In a variadic open wrapper: `mode`, from the arguments after `flags`.
#define MODE_ARG(flags)                            \
  mode_t mode = 0;                                 \
  if ((flags) & (O_CREAT | O_TMPFILE)) {           \
    va_list args;                                  \
    va_start(args, flags);                         \
    mode = (mode_t)va_arg(args, int);              \
    va_end(args);                                  \
  }

#endif  // LATHE_TEST_OPEN_MODE_H_
