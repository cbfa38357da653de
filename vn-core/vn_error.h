// The process-wide error log. The place that first detects a failure writes
// exactly one line naming the source file, function and line, and returns 1;
// callers pass the status on without logging again.
//
//   [syserr]: vn-core/vn_json (vn_json_obj_decode:120); failed to decode json; ....
#pragma once

#include "vn_syslog.h"

// Created on first use (standard error); each program's start-up replaces it
// with an object whose sink suits that program.
extern vn_syslog *syserr;

// The source file as it is named in diagnostics ("vn-core/vn_json"); the
// build defines it for every source.
#ifndef VN_SOURCE
#define VN_SOURCE __FILE__
#endif

int syserr_msg_log(const char *file, const char *function, unsigned line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// As syserr_msg_log, plus the errno number and its description when errno is set.
int syserr_win_log(const char *file, const char *function, unsigned line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// 0 when all `count` pointers are non-null; else reports the first null one
// (1-based) and returns 1.
int syserr_nil_log(const char *file, const char *function, unsigned line, int count, ...);

// syserr("message %d", x)   -> one line, returns 1
// syserr_win("message")     -> after a failed system call, adds errno lines
// syserr_nil(2, a, b)       -> pointer validation
#define syserr(...) syserr_msg_log(VN_SOURCE, __func__, __LINE__, __VA_ARGS__)
#define syserr_win(...) syserr_win_log(VN_SOURCE, __func__, __LINE__, __VA_ARGS__)
#define syserr_nil(count, ...) syserr_nil_log(VN_SOURCE, __func__, __LINE__, count, __VA_ARGS__)
