// The worker script a run's runtime executes. Until the bundled worker is built in, this
// stand-in answers every start with a fatal line, so a run settles as errored with that text
// instead of hanging.
#include "internal/workflow/manager.h"

namespace molvek::workflow {

std::string_view workerScript() {
  static constexpr std::string_view kScript = R"JS('use strict';
const readline = require('node:readline');
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', () => {
  process.stdout.write(JSON.stringify({ event: 'fatal', data: { message: 'workflow worker script is not bundled' } }) + '\n');
  process.exit(1);
});
)JS";
  return kScript;
}

}  // namespace molvek::workflow
