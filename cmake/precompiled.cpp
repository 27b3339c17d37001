// The one source of the targets that only build precompiled headers (larchmoor_precompiled in
// larchmoor_module.cmake); it is compiled but never linked.
