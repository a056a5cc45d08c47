// Tests start sessions whose connector and reader threads run for the life of
// the process, as in the program itself; like the program, end without running
// static destructors so that no thread meets a destroyed global.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // Leaks are still looked for; _Exit skips the check that exit would run.
  __lsan_do_leak_check();
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
