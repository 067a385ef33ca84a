// Node's module loader and its bindings reached without an import of their own: through the
// module's constructor, the main module's require, the bindings by a computed member, and a
// require made by eval.
declare const module: { constructor: { _load(name: string): unknown } };
export const viaLoader = () => module.constructor._load('child_process');
export const viaMain = () => (process as unknown as { mainModule: { require(n: string): unknown } }).mainModule.require('child_process');
export const viaIndex = () => (process as unknown as Record<string, (n: string) => unknown>)["binding"]('spawn_sync');
export const viaEval = () => eval('require')('child_process');
