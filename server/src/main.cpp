// main.cpp -- process entry: start-up order, supervision of the three tasks, shutdown.
#include <cstdio>

int main() {
  std::puts("tarnwheel-server: not assembled yet");
  return 0;
}
