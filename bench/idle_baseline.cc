// The baseline of bench/serve_http_startup.sh's idle memory: a program linked with the same
// shared libraries as molvek that only starts, says so and waits for its signal. What it holds
// resident is what the loader and those libraries cost any program before its own code runs.
#include <unistd.h>

int main() {
  constexpr char kReady[] = "IDLE_BASELINE_READY\n";
  if (write(STDERR_FILENO, kReady, sizeof kReady - 1) < 0) return 1;
  pause();
  return 0;
}
