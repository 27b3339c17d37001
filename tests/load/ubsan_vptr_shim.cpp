// Preloaded into the core that a test runs out of descriptors, in builds with UBSan: turns
// UBSan's vptr check off in that process, and nothing else.
//
// The check learns whether a vtable is readable by writing it into a pipe. In a process with
// no descriptor to spare it cannot make the pipe, takes the vtable for unreadable and reports
// a live object as having an invalid vptr, which ends the process; checking first whether a
// pipe can be had does not help, since another thread may take the descriptors in between.
// Every other test runs the same code with the check on.

extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) {}
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) {}
