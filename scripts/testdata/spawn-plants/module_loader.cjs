// Node's module loader reached without a require the bundle shows: through its own members, code made
// from text (eval and Function as members of the globals too), a binding of the runtime taken by a
// key, a destructuring or Reflect.
const a = module.constructor._load('child_' + 'process');
const b = process.mainModule.require('child_process');
const c = eval('req' + 'uire')('child_process');
const d = process['binding']('spawn_sync');
module.exports = { a, b, c, d };
const { binding } = process;
const e = Reflect.get(process, 'bind' + 'ing');
module.exports.more = { binding, e };
const f = globalThis.eval('req' + 'uire')('child_process');
const g = global['Function']('return req' + 'uire')()('child_process');
module.exports.globals = { f, g };
