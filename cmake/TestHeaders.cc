// The translation unit that carries the tests' precompiled header (see
// cmake/TestStages.cmake); it defines nothing.
