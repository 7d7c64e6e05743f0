/* The undefined-behaviour sanitizer's report, written where its options'
 * log_path says: linked into every program of the address-sanitizer build.
 * With GCC, the undefined-behaviour runtime beside the address sanitizer's
 * ignores log_path and writes to the program's standard error only, which
 * nobody reads for a program another program started (the channel server,
 * a stand-in). The runtime calls __ubsan_on_report at every report; this one
 * appends the report's kind, text and place to "<log_path>.<pid>", as the
 * runtime itself would, so the test rig finds it beside the other reports.
 *
 * Callers: the sanitizer runtime, once per report, in the reporting thread.
 * Never: allocate (the report may come from inside the allocator). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void __ubsan_get_current_report_data(const char** kind, const char** message, const char** file, unsigned* line,
                                     unsigned* column, char** address);
void __ubsan_on_report(void);

void __ubsan_on_report(void) {
    const char* opts = getenv("UBSAN_OPTIONS");
    const char* at = opts ? strstr(opts, "log_path=") : NULL;
    if (at == NULL) return;
    at += 9;
    const size_t n = strcspn(at, ":");
    char path[4096];
    if (n == 0 || n + 24 >= sizeof path) return;
    memcpy(path, at, n);
    snprintf(path + n, sizeof path - n, ".%ld", (long)getpid());
    const char *kind = "", *message = "", *file = "";
    unsigned line = 0, column = 0;
    char* address = NULL;
    __ubsan_get_current_report_data(&kind, &message, &file, &line, &column, &address);
    char text[2048];
    const int len = snprintf(text, sizeof text, "UndefinedBehaviorSanitizer: %s: %s at %s:%u:%u\n", kind ? kind : "",
                             message ? message : "", file ? file : "?", line, column);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (len > 0) {
        const size_t w = (size_t)len < sizeof text ? (size_t)len : sizeof text - 1;
        ssize_t r = write(fd, text, w);
        (void)r;
    }
    close(fd);
}
