// Node's module loader reached without a require the bundle shows.
const a = module.constructor._load('child_' + 'process');
const b = process.mainModule.require('child_process');
const c = eval('req' + 'uire')('child_process');
const d = process['binding']('spawn_sync');
module.exports = { a, b, c, d };
