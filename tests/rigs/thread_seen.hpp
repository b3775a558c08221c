#pragma once
// What the calling thread sees of itself: its name (what top and gdb show) and its stack's size, for
// tests of where work runs. Errors: none (an unreadable attribute reads as empty or 0). Threading:
// call it on the thread in question.
#include <pthread.h>

#include <cstddef>
#include <string>

namespace quenzar::test {

struct ThreadSeen {
  std::string name;
  std::size_t stack = 0;
};

inline ThreadSeen this_thread_seen() {
  ThreadSeen s;
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) s.name = name;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_destroy(&attr);
  }
  return s;
}

}  // namespace quenzar::test
