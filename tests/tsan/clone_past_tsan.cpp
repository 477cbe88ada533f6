// Linked into the ThreadSanitizer build only (cmake/ThreadSanitizer.cmake): sends
// the service's clone calls straight to the C library, past TSan's interceptor.
//
// TSan's clone interceptor treats the child as a forked process and runs TSan's
// after-fork code in it; with CLONE_VM that code changes the parent's own runtime
// state, and the service's next thread start dies with "starting new threads
// after multi-threaded fork is not supported". The core is started with
// CLONE_VM|CLONE_VFORK: the calling thread is suspended until the exec, and the
// child runs only the uninstrumented child side of core_process.cpp, so to TSan
// it is simply that thread going on.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction c_library_clone() {
    static const CloneFunction function = [] {
        void* library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* symbol = library == nullptr ? nullptr : ::dlsym(library, "clone");
        if (symbol == nullptr) {
            std::fprintf(stderr, "clone_past_tsan: the C library's clone is not found\n");
            std::abort();
        }
        return reinterpret_cast<CloneFunction>(symbol);
    }();
    return function;
}

}  // namespace

// The linker's --wrap=clone sends every call of clone in the service here. Only
// the four arguments the service passes are forwarded: it never asks for TIDs or
// TLS (no CLONE_*TID, no CLONE_SETTLS).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker's --wrap gives
extern "C" int __wrap_clone(int (*function)(void*), void* stack, int flags, void* argument, ...) {
    return c_library_clone()(function, stack, flags, argument);
}
