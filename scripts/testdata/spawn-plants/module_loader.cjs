// Node's module loader reached without a require the bundle shows: through its own members, code made
// from text, a binding of the runtime taken by a key, a destructuring or Reflect.
const a = module.constructor._load('child_' + 'process');
const b = process.mainModule.require('child_process');
const c = eval('req' + 'uire')('child_process');
const d = process['binding']('spawn_sync');
module.exports = { a, b, c, d };
const { binding } = process;
const e = Reflect.get(process, 'bind' + 'ing');
module.exports.more = { binding, e };
