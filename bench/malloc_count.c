/* Counts the heap calls of the process it is preloaded into (LD_PRELOAD), for
 * bench/mallocs.sh: malloc, calloc, realloc, free, aligned_alloc, posix_memalign,
 * memalign, valloc and pvalloc, each passed on to the next definition (glibc's).
 * operator new and delete reach these through libstdc++, so C++ allocations
 * count too. free(NULL) is not counted: it frees nothing.
 *
 * On SIGUSR2 the counts so far are appended, as one line, to the file named by
 * MALLOC_COUNT_FILE (stderr when unset):
 *   malloc N calloc N realloc N aligned_alloc N posix_memalign N memalign N valloc N pvalloc N free N
 * The handler formats the line itself and writes it with one write(2), so it
 * allocates nothing and counts nothing of its own. The line is also written at
 * exit.
 *
 * dlsym may itself allocate (calloc for its error state) before the real calloc
 * is known; those calls are served from a small static buffer and never passed
 * to the real free.
 *
 * build: cc -shared -fPIC -O2 -o malloc_count.so malloc_count.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { MALLOC, CALLOC, REALLOC, ALIGNED_ALLOC, POSIX_MEMALIGN, MEMALIGN, VALLOC, PVALLOC, FREE, KINDS };
static const char* const names[KINDS] = {
    "malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign", "valloc", "pvalloc", "free"};
static unsigned long counts[KINDS];

static void counted(int kind) { __atomic_fetch_add(&counts[kind], 1, __ATOMIC_RELAXED); }

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static void* (*real_aligned_alloc)(size_t, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_memalign)(size_t, size_t);
static void* (*real_valloc)(size_t);
static void* (*real_pvalloc)(size_t);

/* What dlsym allocates while the real functions are being looked up. */
static _Alignas(16) unsigned char bootstrap[4096];
static size_t bootstrap_used;
static int resolving;

static int from_bootstrap(const void* p) {
    return (const unsigned char*)p >= bootstrap && (const unsigned char*)p < bootstrap + sizeof bootstrap;
}

static void* bootstrap_alloc(size_t size) {
    size_t start = (bootstrap_used + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - start) {
        return NULL;
    }
    bootstrap_used = start + size;
    return bootstrap + start; /* static storage: already zero */
}

static void resolve(void) {
    if (real_malloc || resolving) {
        return;
    }
    resolving = 1;
    real_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    real_aligned_alloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    real_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    real_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    real_valloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "valloc");
    real_pvalloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "pvalloc");
    real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

void* malloc(size_t size) {
    resolve();
    if (!real_malloc) {
        return bootstrap_alloc(size);
    }
    counted(MALLOC);
    return real_malloc(size);
}

void* calloc(size_t n, size_t size) {
    resolve();
    if (!real_calloc || !real_malloc) {
        if (size && n > SIZE_MAX / size) {
            return NULL;
        }
        return bootstrap_alloc(n * size);
    }
    counted(CALLOC);
    return real_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    resolve();
    if (!real_realloc || !real_malloc || from_bootstrap(p)) {
        /* A block of the buffer moves out of it (or, still resolving, within it). */
        void* moved = malloc(size);
        if (moved && p) {
            size_t left = (size_t)(bootstrap + sizeof bootstrap - (unsigned char*)p);
            memcpy(moved, p, size < left ? size : left);
        }
        return moved;
    }
    counted(REALLOC);
    return real_realloc(p, size);
}

void free(void* p) {
    if (!p || from_bootstrap(p) || !real_free) {
        return;
    }
    counted(FREE);
    real_free(p);
}

/* The aligned calls are not made while resolving; should one be, it fails. */
void* aligned_alloc(size_t alignment, size_t size) {
    resolve();
    if (!real_aligned_alloc) {
        return NULL;
    }
    counted(ALIGNED_ALLOC);
    return real_aligned_alloc(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    resolve();
    if (!real_posix_memalign) {
        return ENOMEM;
    }
    counted(POSIX_MEMALIGN);
    return real_posix_memalign(out, alignment, size);
}

void* memalign(size_t alignment, size_t size) {
    resolve();
    if (!real_memalign) {
        return NULL;
    }
    counted(MEMALIGN);
    return real_memalign(alignment, size);
}

void* valloc(size_t size) {
    resolve();
    if (!real_valloc) {
        return NULL;
    }
    counted(VALLOC);
    return real_valloc(size);
}

void* pvalloc(size_t size) {
    resolve();
    if (!real_pvalloc) {
        return NULL;
    }
    counted(PVALLOC);
    return real_pvalloc(size);
}

/* MALLOC_COUNT_FILE, read once at start: getenv is no call for a signal handler. */
static char output[4096];

/* Appends the counts as one line; async-signal-safe. */
static void dump(void) {
    char line[512];
    size_t at = 0;
    for (int k = 0; k < KINDS; ++k) {
        char digits[24];
        int n = 0;
        unsigned long v = __atomic_load_n(&counts[k], __ATOMIC_RELAXED);
        do {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        size_t name = strlen(names[k]);
        memcpy(line + at, names[k], name);
        at += name;
        line[at++] = ' ';
        while (n) {
            line[at++] = digits[--n];
        }
        line[at++] = k + 1 < KINDS ? ' ' : '\n';
    }
    int fd = output[0] ? open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : 2;
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, line, at);
    (void)written;
    if (fd != 2) {
        close(fd);
    }
}

static void on_signal(int sig) {
    (void)sig;
    int saved = errno;
    dump();
    errno = saved;
}

__attribute__((constructor)) static void start(void) {
    resolve();
    const char* path = getenv("MALLOC_COUNT_FILE");
    if (path && strlen(path) < sizeof output) {
        strcpy(output, path);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, NULL);
}

__attribute__((destructor)) static void finish(void) { dump(); }
