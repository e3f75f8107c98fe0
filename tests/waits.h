// How long the unit tests wait for a worker or a child process: a number
// of short sleeps, generous for the plain build and multiplied by
// VELMOR_TEST_WAIT_SCALE, which CMake sets higher for the sanitizer builds
// (many times slower), as it does for the end-to-end scripts.
#ifndef TESTS_WAITS_H
#define TESTS_WAITS_H

#ifndef VELMOR_TEST_WAIT_SCALE
#error "VELMOR_TEST_WAIT_SCALE is set by tests/CMakeLists.txt"
#endif

constexpr int ScaledWait(int sleeps)
{
    return sleeps * VELMOR_TEST_WAIT_SCALE;
}

#endif
