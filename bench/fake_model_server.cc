// The fake Anthropic endpoint alone, for whole-process runs: every POST /v1/messages gets a
// streamed reply of the given number of text deltas. Prints "listening <base URL>" and stops
// when standard input ends.
//
//   fake_model_server <deltas>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/long_reply.h"

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 0;
  if (deltas <= 0) {
    std::cout << "usage: fake_model_server <deltas>" << std::endl;
    return 2;
  }
  molvek::testutil::FakeAnthropic api;
  api.SetReply(molvek::bench::LongReply(deltas));
  std::cout << "listening " << api.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
